/*
 * Sends whole requests through the responders that registerAAPISDbFactories puts into a response
 * map, and checks both the recorded channel events and the data left in the database. The tests go
 * through call(), which takes a responder from the map, starts it, hands over an optional body and
 * ends the request. Requests share one admin session unless a test passes another, so a change
 * that one step leaves pending is still there for the next read or commit. TaskListener and Veto
 * supply the outcomes that data alone can't produce: a command that fails or hangs, and a change
 * that is refused.
 */
#include "libaapi/AAPISDbResponders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/CommandListener.h"
#include "db/DBListener.h"
#include "db/DBTransaction.h"
#include "db/OngoingCommandIface.h"
#include "db/tests/DataSetTestUtil.h"
#include "db/tests/SessionFixture.h"
#include "libaapi/tests/RecordingChannel.h"
#include "libaapi/tests/Segments.h"

using conntest::RecordingChannel;

namespace {

// PutOutcomes compares the whole text, so any rewording of the refusal fails there.
const char* const kNoPermission = "You do not have sufficient permissions to perform this operation";

// A command of "Task.start" that answers as the test says: at once with a
// result or an error, or never (until aborted).
class TaskListener : public CommandListener, public OngoingCommandIface {
public:
    // executeOngoing reads the mode when the command starts, so a later change affects the next
    // command and not one that already hangs.
    enum Mode { kComplete, kError, kNever };

    DataSet execute(const std::string&, const std::string&, const std::string&, DataSet*,
                    DataSet*, const std::string&) override {
        return DataSet("started");
    }
    // Both answering modes call response first and return null, since nothing is left to abort.
    // Only kNever returns this, the handle through which the running command is later aborted and
    // asked for its timeout.
    OngoingCommandIface* executeOngoing(const std::string&, const std::string&,
                                        const std::string&, DataSet*, DataSet*,
                                        const std::string&, CmdResponseIface* response) override {
        if (mode == kComplete) {
            response->cmdComplete(DataSet("started"));
            return nullptr;
        }
        if (mode == kError) {
            response->cmdError(3, "The task is locked");
            return nullptr;
        }
        running = response;
        return this;
    }
    // Forgets the response interface, so that running is non-null only for a command nobody has
    // aborted through this handle. The count lets a test check that the abort came exactly once.
    void abortCommand() override {
        ++aborts;
        running = nullptr;
    }
    // Differs from the 60 reported after a predefined command, so a test can tell whose timeout
    // the responder passes on.
    unsigned int getTimeout() override { return 7; }

    Mode mode = kComplete;
    // Borrowed, never deleted here. Tests assert that it is set before they rely on a hanging
    // command.
    CmdResponseIface* running = nullptr;
    int aborts = 0;
};

// Refuses whatever change it is asked about. The reason goes onto the transaction, and PutOutcomes
// expects it back unchanged as the report's message, without an errors list.
class Veto : public DBListener {
public:
    bool verify(DB*, DBTransaction* txn, const std::string&, DataSet) override {
        txn->setError("The server name is not reachable");
        return false;
    }
    const char* name() override { return "veto"; }
};

// An error report parsed from an answer's body. The errors list is optional: a refusal for lack of
// permission has only rc and msg, while a validation failure has a record for each error.
struct Report {
    explicit Report(const std::string& xml) : ds(DataSet::fromXML(xml)) {}
    int rc() const { return ds.get("rc").intValue(); }
    std::string msg() const { return ds.get("msg").value(); }
    bool hasErrors() const { return ds.isExist("errors"); }
    DataSet ds;
};

class DbRespondersTest : public sessiontest::SessionFixture {
protected:
    void SetUp() override {
        registerAAPISDbFactories(&map);
        // The listener is registered by address and is a fixture member, so a test can change its
        // mode between two requests.
        db->registerCommandListener("Task", "start", &tasks, CMD_PERM_WRITE, "");
        DataSet task = makeObject("Task", {{"name", "nightly"}});
        session->add("/config/tasks", &task);
        DataSet share = makeObject("Share", {{"name", "films"}, {"path", "/films"}});
        session->add("/config/shares", &share);
        // Committing here means that the tests begin with one stored task and one stored share,
        // and with nothing pending in the session.
        ASSERT_TRUE(session->commit());
    }

    // One request through the map's responder; the channel's record.
    RecordingChannel& call(eAAPIMethod method, const std::string& uri, const std::string& body = "",
                           NASSession* through = nullptr) {
        // Drops the events of the previous call, so that joined() describes this request alone.
        channel = RecordingChannel();
        // Request and responder stay in members after the call returns, because a POST that is
        // still unanswered is examined and aborted later. A null through selects the shared admin
        // session.
        request.reset(new AAPIRequest(nullptr, 1, method, AAPISessionID(), through ? through : session.get(), uri));
        responder.reset(map.getResponder(request.get()));
        EXPECT_NE(responder, nullptr);
        responder->startRequset(request.get(), &channel);
        // An empty body sends no segment at all; endRequest alone then marks the end.
        if (!body.empty()) responder->rcvRequestBody(conntest::segmentOf(body));
        responder->endRequest();
        return channel;
    }

    // Asks the database and not the session, so it shows whether a change was really committed.
    std::string stored(const char* path) { return db->get(path, nullptr, false).value(""); }

    // Members are destroyed in reverse order: the responder goes first, while the request,
    // channel, session and listener it may refer to still exist.
    AAPISResponseMap map;
    TaskListener tasks;
    std::unique_ptr<NASSession> session = adminSession();
    RecordingChannel channel;
    std::unique_ptr<AAPIRequest> request;
    std::unique_ptr<AAPISResponder> responder;
};

TEST_F(DbRespondersTest, Get) {
    call(AAPI_GET, "/config/shares/films/path");
    EXPECT_EQ(channel.joined(), "start 200,body,end");
    EXPECT_EQ(DataSet::fromXML(channel.body).value(), "/films");

    call(AAPI_GET, "/config/note");  // a null value: an empty answer
    EXPECT_EQ(channel.joined(), "start 200,end");

    call(AAPI_GET, "/config/shares/films/nosuch");
    EXPECT_EQ(channel.code, 404);
    Report missing(channel.body);
    EXPECT_EQ(missing.rc(), 1);
    ASSERT_TRUE(missing.hasErrors());
    EXPECT_EQ(missing.ds.get("errors").length(), 1);

    // The share exists since SetUp, so the 500 comes from the single byte of body alone.
    call(AAPI_GET, "/config/shares/films", "x");
    EXPECT_EQ(channel.code, 500);
    EXPECT_EQ(Report(channel.body).msg(), "Request too long");

    // A pending change of the shared session shows in a read.
    DataSet note("draft");
    session->set("/config/note", &note);
    call(AAPI_GET, "/config/note");
    EXPECT_EQ(DataSet::fromXML(channel.body).value(), "draft");
}

// A successful PUT is checked in the answer and in the database. The failures that follow reuse
// the same session, and the veto at the end must leave the first value in place.
TEST_F(DbRespondersTest, PutOutcomes) {
    call(AAPI_PUT, "/config/services/serverName", "<val>portal.example</val>");
    EXPECT_EQ(channel.joined(), "start 200,body,end");
    EXPECT_EQ(DataSet::fromXML(channel.body).value(), "portal.example");
    EXPECT_EQ(stored("/config/services/serverName"), "portal.example");

    struct Case {
        const char* name;
        const char* uri;
        const char* body;
        // Compared as a prefix, because the tail of a parser message isn't fixed here. An empty
        // string has length 0 and so accepts any message.
        const char* msgStart;
        bool errors;
    } cases[] = {
        {"not XML", "/config/note", "<val>unclosed", "Invalid xml document - ", true},
        {"validation", "/status/shares/films",
         "<obj class=\"ShareUse\"><att id=\"name\"><val>films</val></att>"
         "<att id=\"size\"><val>big</val></att></obj>",
         "", true},
        {"unknown path", "/config/nosuch", "<val>1</val>", "", true},
        {"two validation errors", "/config/services",
         "<obj class=\"Services\"><att id=\"serverName\"><obj/></att>"
         "<att id=\"user\"><obj/></att></obj>",
         "Validation Failed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        call(AAPI_PUT, c.uri, c.body);
        EXPECT_EQ(channel.code, 500);
        Report r(channel.body);
        EXPECT_EQ(r.rc(), 1);
        EXPECT_EQ(r.msg().compare(0, strlen(c.msgStart), c.msgStart), 0) << r.msg();
        EXPECT_EQ(r.hasErrors(), c.errors);
        // One error record: its text is the message.
        if (r.hasErrors() && r.ds.get("errors").length() == 1) {
            // The last row yields two records and the summary "Validation Failed", which equals
            // neither description; hence the condition on a length of 1.
            EXPECT_EQ(r.msg(), r.ds.get("errors").get(0).get("desc").value());
        }
        // A transaction left open would carry the failed change into the next row, which uses the
        // same session.
        EXPECT_FALSE(session->inTransaction());
    }

    // This session may read the share but not change the note, so the PUT is refused and the GET
    // succeeds.
    auto reader = SessionFixture::session(1, "Local");
    call(AAPI_PUT, "/config/note", "<val>x</val>", reader.get());
    EXPECT_EQ(channel.code, 500);
    EXPECT_EQ(Report(channel.body).msg(), kNoPermission);
    EXPECT_FALSE(Report(channel.body).hasErrors());
    call(AAPI_GET, "/config/shares/films/path", "", reader.get());
    EXPECT_EQ(channel.code, 200);

    Veto veto;
    // The listener is a local object, so it has to be unregistered before it goes out of scope.
    db->registerListener("/config/services", veto);
    call(AAPI_PUT, "/config/services/serverName", "<val>nowhere</val>");
    db->unregisterListener("/config/services", veto);
    EXPECT_EQ(channel.code, 500);
    EXPECT_EQ(Report(channel.body).msg(), "The server name is not reachable");
    EXPECT_FALSE(Report(channel.body).hasErrors());
    EXPECT_EQ(stored("/config/services/serverName"), "portal.example");
}

TEST_F(DbRespondersTest, DeleteOutcomes) {
    call(AAPI_DELETE, "/config/shares/nope");
    EXPECT_EQ(channel.code, 404);
    EXPECT_TRUE(Report(channel.body).hasErrors());

    // The path exists, so the answer is 500 and not 404: the parent isn't a list from which an
    // item could be removed.
    call(AAPI_DELETE, "/config/services");
    EXPECT_EQ(channel.code, 500);
    EXPECT_EQ(Report(channel.body).msg(), "Remove is supported only on a list");

    call(AAPI_DELETE, "/config/shares/films");
    EXPECT_EQ(channel.code, 200);
    // The answer carries the removed object, so its path can still be read although the share is
    // gone.
    EXPECT_EQ(DataSet::fromXML(channel.body).get("path").value(), "/films");
    EXPECT_EQ(db->get("/config/shares", nullptr, false).length(), 0);
    EXPECT_FALSE(session->inTransaction());
}

// A body with type "db" selects a predefined command, here an add to the list. The bodies without
// a type name the command registered for the Task class and end up in TaskListener.
TEST_F(DbRespondersTest, PostRunsCommands) {
    // A predefined command answers before the request ends.
    call(AAPI_POST, "/config/shares",
         "<obj><att id=\"type\"><val>db</val></att><att id=\"name\"><val>add</val></att>"
         "<att id=\"param\"><obj class=\"Share\"><att id=\"name\"><val>music</val></att></obj></att></obj>");
    EXPECT_EQ(channel.joined(), "start 200,body,end");
    EXPECT_EQ(responder->getTimeout(), 60u);
    // The films share from SetUp plus music makes 2, counted in the database and so already
    // committed.
    EXPECT_EQ(db->get("/config/shares", nullptr, false).length(), 2);

    const std::string start =
        "<obj><att id=\"name\"><val>start</val></att></obj>";
    call(AAPI_POST, "/config/tasks/nightly", start);
    EXPECT_EQ(channel.code, 200);
    EXPECT_EQ(DataSet::fromXML(channel.body).value(), "started");

    // An error of the command itself carries its own code; what was pending
    // is thrown away.
    tasks.mode = TaskListener::kError;
    DataSet note("draft");
    session->set("/config/note", &note);
    call(AAPI_POST, "/config/tasks/nightly", start);
    EXPECT_EQ(channel.code, 500);
    EXPECT_EQ(Report(channel.body).rc(), 3);
    EXPECT_EQ(Report(channel.body).msg(), "The task is locked");
    EXPECT_FALSE(session->inTransaction());

    // TaskListener is still in kError mode and would give 500, so the 404 shows that the missing
    // object is noticed before the command runs.
    call(AAPI_POST, "/config/tasks/nosuch", start);
    EXPECT_EQ(channel.code, 404);
    call(AAPI_POST, "/config/tasks/nightly", "<obj>");
    EXPECT_EQ(channel.code, 500);
}

TEST_F(DbRespondersTest, AbortedPostLeavesNothingForTheNextCommit) {
    tasks.mode = TaskListener::kNever;
    DataSet note("half-done");
    // Left uncommitted while the command hangs. If the abort kept it, the commit of the later PUT
    // would store it as well.
    session->set("/config/note", &note);
    call(AAPI_POST, "/config/tasks/nightly", "<obj><att id=\"name\"><val>start</val></att></obj>");
    // endRequest has returned without an answer, because the command is still running.
    EXPECT_TRUE(channel.events.empty());
    EXPECT_EQ(responder->getTimeout(), 7u);  // the command's own
    ASSERT_NE(tasks.running, nullptr);

    // The connection gives up on it.
    responder->abortRequest();
    EXPECT_EQ(tasks.aborts, 1);
    EXPECT_TRUE(channel.events.empty());
    EXPECT_FALSE(session->inTransaction());

    // Another request's commit through the same session takes only its own.
    tasks.mode = TaskListener::kComplete;
    call(AAPI_PUT, "/config/services/serverName", "<val>other</val>");
    EXPECT_EQ(channel.code, 200);
    EXPECT_EQ(stored("/config/note"), "");
}

TEST_F(DbRespondersTest, CommandAbortedBySessionEndGivesNoAnswer) {
    tasks.mode = TaskListener::kNever;
    auto own = adminSession();
    call(AAPI_POST, "/config/tasks/nightly", "<obj><att id=\"name\"><val>start</val></att></obj>",
         own.get());
    ASSERT_NE(tasks.running, nullptr);
    // The listener reports the abort: the request is dropped unanswered.
    tasks.running->cmdAborted();
    // Here the abort comes from the command's side, so the channel is told. When the connection
    // itself calls abortRequest, the channel gets no event.
    EXPECT_EQ(channel.joined(), "abort");
}

}  // namespace
