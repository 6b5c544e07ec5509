/*
 * Checks how a response map chooses a responder, how synchronous and asynchronous responders turn
 * a request into one answer, and how error reports are built. Requests are made by hand, and
 * responders are driven in the order start, body pieces, then end or abort. A recording channel
 * keeps what they send, compared as one line such as "start 200,body,end". That channel belongs to
 * the fixture, so a test resets it before a further request whose events it checks.
 */
#include "libaapi/AAPIS.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <string>

#include "db/DBException.h"
#include "db/DBExceptions.h"
#include "db/tests/SessionFixture.h"
#include "libaapi/AAPISAsyncBResponder.h"
#include "libaapi/AAPISSyncResponder.h"
#include "libaapi/tests/RecordingChannel.h"
#include "libaapi/tests/Segments.h"
#include "libaapi/tests/TestResponders.h"
#include "libagent/tests/LogCapture.h"

using conntest::FnCommand;
using conntest::FnFactory;
using conntest::RecordingChannel;
using conntest::segmentOf;

namespace {

// The report's fields, read back from its XML text.
struct Report {
    explicit Report(const std::string& xml) : ds(DataSet::fromXML(xml)) {}
    // getClass can return null, from which a std::string must not be built.
    std::string cls() const { return ds.getClass() ? ds.getClass() : ""; }
    int rc() const { return ds.get("rc").intValue(); }
    std::string msg() const { return ds.get("msg").value(); }
    DataSet ds;
};

class AAPISTest : public sessiontest::SessionFixture {
protected:
    // Runs one whole request through responder on a recording channel.
    void serve(AAPISResponder* responder, AAPIRequest& request, const std::vector<std::string>& body) {
        // Takes the responder, which is gone together with its command when serve returns. Tests
        // that need the responder afterwards drive it themselves.
        std::unique_ptr<AAPISResponder> owned(responder);
        responder->startRequset(&request, &channel);
        // Each string travels as a segment of its own; an empty list sends no body at all.
        for (const std::string& piece : body) responder->rcvRequestBody(segmentOf(piece));
        responder->endRequest();
    }

    RecordingChannel channel;
    std::unique_ptr<NASSession> session = adminSession();
};

// Without a session the tested methods all get 401 with rc -1, before the URI matters. With one,
// an unknown URI is 404 for GET but 500 for the methods that would change or run something.
TEST_F(AAPISTest, FallbackAnswersOfTheDefaultMap) {
    AAPISResponseMap map;
    addFallbackFactories(&map);
    struct Case {
        eAAPIMethod method;
        bool withSession;
        int code;
        int rc;
        const char* msg;
    } cases[] = {
        {AAPI_GET, false, 401, -1, "Not logged in"},  {AAPI_PUT, false, 401, -1, "Not logged in"},
        {AAPI_POST, false, 401, -1, "Not logged in"}, {AAPI_GET, true, 404, 1, "Not Found"},
        {AAPI_PUT, true, 500, 1, "Unknown URI"},      {AAPI_DELETE, true, 500, 1, "Unknown URI"},
        {AAPI_POST, true, 500, 1, "Unknown URI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(AAPIRequest::methodName(c.method) + std::string(c.withSession ? " with" : " without"));
        AAPIRequest req(nullptr, 1, c.method, AAPISessionID(), c.withSession ? session.get() : nullptr,
                        "/config");
        // serve records on the fixture's channel, so without this the events of earlier rows would
        // still be in joined().
        channel = RecordingChannel();
        AAPISResponder* r = map.getResponder(&req);
        ASSERT_NE(r, nullptr);
        serve(r, req, {});
        EXPECT_EQ(channel.joined(), "start " + std::to_string(c.code) + ",body,end");
        Report report(channel.body);
        EXPECT_EQ(report.cls(), "ErrorReport");
        EXPECT_EQ(report.rc(), c.rc);
        EXPECT_EQ(report.msg(), c.msg);
    }
    // A URI without a leading slash matches no factory, not even the fallbacks, so the caller must
    // be ready for null.
    AAPIRequest noSlash(nullptr, 1, AAPI_GET, AAPISessionID(), session.get(), "status");
    EXPECT_EQ(map.getResponder(&noSlash), nullptr);
    EXPECT_NE(getDefaultResponseMap(), nullptr);
    // Repeated calls return the same map, so factories added to it stay visible to later callers.
    EXPECT_EQ(getDefaultResponseMap(), getDefaultResponseMap());
}

// Among the factories that fit, the longest path is tried first. An exact factory takes only its
// own path, one that needs a session is passed over without it, and the search then falls back to
// "/".
TEST_F(AAPISTest, MapLookupRules) {
    // With prefix matching switched off, "/ab" isn't taken by "/a" and goes to the root factory.
    struct Exact : FnFactory {
        using FnFactory::FnFactory;
        bool exactMatch() override { return true; }
    };
    // "/s/x" without a session isn't refused; it goes on to the shorter path "/".
    struct NeedsSession : FnFactory {
        using FnFactory::FnFactory;
        bool needSession() override { return true; }
    };
    std::string made;
    // Builds a factory function that notes its name when it is called, so a row can check which
    // entry was used and not merely that a responder came back.
    auto maker = [&made](const char* name) {
        return [&made, name]() -> AAPISResponder* {
            made = name;
            return new AAPISSyncResponder(conntest::echoCommand());
        };
    };
    AAPISResponseMap map;
    map.addFactory(AAPI_GET, "/", new FnFactory(maker("root")));
    map.addFactory(AAPI_GET, "/a", new Exact(maker("exact /a")));
    map.addFactory(AAPI_GET, "/s", new NeedsSession(maker("session /s")));
    // Returns null and leaves made untouched, which is how the row for "/n/x" tells it from a fall
    // back to root.
    map.addFactory(AAPI_GET, "/n", new FnFactory([] { return nullptr; }));
    map.addFactory(AAPI_GET, "/later", new FnFactory(maker("first /later")));
    // Adding the same method and path again replaces the earlier entry, as the "/later" row
    // expects.
    map.addFactory(AAPI_GET, "/later", new FnFactory(maker("second /later")));
    struct Case {
        const char* uri;
        bool withSession;
        const char* expected;  // null: no responder
    } cases[] = {
        {"/a", false, "exact /a"},       {"/ab", false, "root"},
        {"/s/x", true, "session /s"},    {"/s/x", false, "root"},
        {"/n/x", false, nullptr},  // the first match decides, even with null
        {"/later", false, "second /later"},
        {"/A", false, "root"},  // case-sensitive
        {"x", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        // Without this, a row whose factory sets no name would be compared with the name from the
        // row before.
        made.clear();
        AAPIRequest req(nullptr, 1, AAPI_GET, AAPISessionID(), c.withSession ? session.get() : nullptr, c.uri);
        std::unique_ptr<AAPISResponder> r(map.getResponder(&req));
        EXPECT_EQ(r != nullptr, c.expected != nullptr);
        EXPECT_EQ(made, c.expected ? c.expected : "");
    }
    // Both "/a" and "/" are registered for GET only; a path never serves another method.
    AAPIRequest put(nullptr, 1, AAPI_PUT, AAPISessionID(), nullptr, "/a");
    EXPECT_EQ(map.getResponder(&put), nullptr);
}

// The default limit is 102400 bytes, and it applies to the sum of the pieces. 50000 + 52400 =
// 102400 still reaches the command, while 50000 + 50000 + 2401 = 102401 is one byte too many.
TEST_F(AAPISTest, SyncResponderBodyLimit) {
    struct Case {
        std::vector<size_t> pieces;
        bool reachesCommand;
    } cases[] = {
        {{102400}, true},
        {{50000, 52400}, true},
        {{50000, 50000, 2401}, false},
        {{102401}, false},
    };
    for (const Case& c : cases) {
        size_t got = 0;
        bool ran = false;
        // The command writes to got and ran by reference. That holds because serve destroys the
        // responder before these locals end.
        auto* responder = new AAPISSyncResponder(new FnCommand(
            [&](const AAPIRequest&, const std::string& body, AAPIResponse& r, std::string&) {
                ran = true;
                got = body.size();
                r.setRc(AAPI_RC_OK);
            }));
        std::vector<std::string> body;
        size_t total = 0;
        for (size_t n : c.pieces) {
            body.push_back(std::string(n, 'x'));
            total += n;
        }
        SCOPED_TRACE(total);
        channel = RecordingChannel();
        AAPIRequest req(nullptr, 1, AAPI_PUT, AAPISessionID(), session.get(), "/p");
        serve(responder, req, body);
        // Over the limit the command isn't run at all, not even with a shortened body.
        EXPECT_EQ(ran, c.reachesCommand);
        if (c.reachesCommand) {
            EXPECT_EQ(got, total);
            EXPECT_EQ(channel.joined(), "start 200,end");  // an empty answer has no body PDU
        } else {
            EXPECT_EQ(channel.joined(), "start 500,body,end");
            EXPECT_EQ(Report(channel.body).msg(), "Request too long");
        }
    }
}

TEST_F(AAPISTest, FailingCommandsAndWhoIsRunning) {
    EXPECT_EQ(AAPISSyncResponder::WhoIsRunning(), "no AAPISSyncResponder is running\n");
    std::string during;
    auto* throwing = new AAPISSyncResponder(new FnCommand(
        [&](const AAPIRequest&, const std::string&, AAPIResponse&, std::string&) {
            // Asked from inside the command, before doEnd clears the name.
            during = AAPISSyncResponder::WhoIsRunning();
            throw std::runtime_error("no space left");
        }));
    AAPIRequest req(nullptr, 1, AAPI_PUT, AAPISessionID(), session.get(), "/p");
    serve(throwing, req, {"<val>1</val>"});
    // Compared with typeid's own output, since the spelling of a type name is up to the
    // implementation. It is the derived class that shows, not AAPISCommand.
    EXPECT_EQ(during, std::string(typeid(FnCommand).name()) + " is running\n");
    EXPECT_EQ(channel.joined(), "start 500,body,end");
    Report report(channel.body);
    EXPECT_EQ(report.rc(), 1);
    EXPECT_EQ(report.msg(), "no space left");
    EXPECT_EQ(AAPISSyncResponder::WhoIsRunning(), "no AAPISSyncResponder is running\n");

    // Aborted in the middle: nobody runs any more.
    auto* aborted = new AAPISSyncResponder(conntest::echoCommand());
    std::unique_ptr<AAPISResponder> owned(aborted);
    aborted->startRequset(&req, &channel);
    // The name is published from startRequset on, so a request still waiting for its body counts
    // as running.
    EXPECT_NE(AAPISSyncResponder::WhoIsRunning(), "no AAPISSyncResponder is running\n");
    aborted->abortRequest();
    EXPECT_EQ(aborted->getCurRequest(), nullptr);
    EXPECT_EQ(AAPISSyncResponder::WhoIsRunning(), "no AAPISSyncResponder is running\n");

    // The signal-safe form cuts to the buffer and terminates it.
    char small[8];
    // A buffer of 8 holds 7 characters and the terminator. The result is the length after the cut,
    // not that of the full text.
    EXPECT_EQ(AAPISSyncResponder::WhoIsRunning(small, sizeof(small)), 7u);
    EXPECT_STREQ(small, "no AAPI");

    // A foreign exception reaches the guard: logged, the response aborted.
    LogCapture log;
    channel = RecordingChannel();
    // An int isn't a std::exception, so it passes the catch in doEnd before anything was sent; the
    // client gets no error report.
    auto* foreign = new AAPISSyncResponder(new FnCommand(
        [](const AAPIRequest&, const std::string&, AAPIResponse&, std::string&) { throw 42; }));
    serve(foreign, req, {});
    EXPECT_EQ(channel.joined(), "abort");
    EXPECT_TRUE(log.contains("BUG in endRequest: unknown exception thrown"));
    EXPECT_TRUE(log.contains("Request: PUT /p"));
}

TEST_F(AAPISTest, ChannelFailureStopsTheSyncResponder) {
    // The start is accepted and the body then fails. Neither an end nor an abort may follow on a
    // lost channel, yet the name of the running command must still be cleared.
    channel.bodyResult = kAsyncIOError;
    AAPIRequest req(nullptr, 1, AAPI_GET, AAPISessionID(), session.get(), "/p");
    serve(new AAPISSyncResponder(conntest::echoCommand()), req, {});
    EXPECT_EQ(channel.joined(), "start 200,body");
    EXPECT_EQ(AAPISSyncResponder::WhoIsRunning(), "no AAPISSyncResponder is running\n");
}

// An asynchronous command the test answers by hand.
class ManualCommand : public AAPISAsyncCommand {
public:
    void handleRequest(const AAPIRequest&, const std::string& body, unsigned& timeout,
                       AAPISAsyncResponseIface* responder) override {
        seenBody = body;
        // An output for the responder, which reports it from getTimeout while the command is
        // unanswered.
        timeout = setTimeout;
        // Kept so that a test can answer after endRequest has returned. It may be used only while
        // the responder that passed it in is alive.
        iface = responder;
        if (answerAtOnce) responder->sendResponse(AAPIResponse(AAPI_RC_OK), "<val>now</val>");
    }
    void abortRequest() override { ++aborts; }

    unsigned setTimeout = 60;
    bool answerAtOnce = false;
    std::string seenBody;
    AAPISAsyncResponseIface* iface = nullptr;
    int aborts = 0;
};

// Three cases, each with its own responder: an answer from within handleRequest, an answer given
// later, and an abort before any answer. The raw cmd pointer is used only while its responder
// exists.
TEST_F(AAPISTest, AsyncResponderAnswersOnceAtOnceOrLater) {
    AAPIRequest req(nullptr, 1, AAPI_POST, AAPISessionID(), session.get(), "/p");
    {
        auto* cmd = new ManualCommand();
        cmd->answerAtOnce = true;
        AAPISAsyncBResponder r(cmd);
        r.startRequset(&req, &channel);
        r.rcvRequestBody(segmentOf("<obj/>"));
        r.endRequest();
        EXPECT_EQ(channel.joined(), "start 200,body,end");
        EXPECT_EQ(cmd->seenBody, "<obj/>");
        EXPECT_EQ(r.getTimeout(), 60u);
        // A second answer is refused.
        LogCapture log;
        // The event count stays at the 3 of the first answer: start, body and end.
        cmd->iface->sendResponse(AAPIResponse(AAPI_RC_OK), "again");
        EXPECT_EQ(channel.events.size(), 3u);
        r.abortRequest();
        EXPECT_EQ(cmd->aborts, 0);  // nothing was running
    }
    {
        channel = RecordingChannel();
        auto* cmd = new ManualCommand();
        cmd->setTimeout = 0;
        AAPISAsyncBResponder r(cmd);
        r.startRequset(&req, &channel);
        r.endRequest();
        EXPECT_TRUE(channel.events.empty());
        EXPECT_EQ(r.getTimeout(), 1u);  // 0 counts as 1
        // An empty answer text produces no body event, only the start and the end.
        cmd->iface->sendResponse(AAPIResponse(AAPI_RC_NOT_FOUND), "");
        EXPECT_EQ(channel.joined(), "start 404,end");
        // Once answered, the command's own timeout no longer counts and the value goes back from 1
        // to 60.
        EXPECT_EQ(r.getTimeout(), 60u);
    }
    {
        channel = RecordingChannel();
        auto* cmd = new ManualCommand();
        AAPISAsyncBResponder r(cmd);
        r.startRequset(&req, &channel);
        r.endRequest();
        r.abortRequest();
        // The abort is passed on to the waiting command exactly once, and the channel hears
        // nothing, as its owner asked for it.
        EXPECT_EQ(cmd->aborts, 1);
        EXPECT_TRUE(channel.events.empty());
    }
}

TEST_F(AAPISTest, AbortWhoseResponderThrowsStillResets) {
    struct Throwing : AAPISResponder {
        void doStart() override {}
        void doRcvBody(uskb* s) override { delete s; }
        void doEnd() override {}
        // Thrown into abortRequest of the base class, which has to catch and log it and still let
        // go of both the request and the channel. Otherwise the responder would keep pointers to
        // objects its caller may already have freed.
        void doAbort() override { throw std::logic_error("broken abort"); }
    } r;
    LogCapture log;
    AAPIRequest req(nullptr, 1, AAPI_GET, AAPISessionID(), nullptr, "/p");
    r.startRequset(&req, &channel);
    r.abortRequest();
    EXPECT_EQ(r.getCurRequest(), nullptr);
    EXPECT_EQ(r.getRespChannel(), nullptr);
    EXPECT_TRUE(channel.events.empty());
    EXPECT_TRUE(log.contains("BUG in abortRequest: exception thrown"));
    EXPECT_TRUE(log.contains("Error: broken abort"));
}

TEST(AAPISUtilTest, ErrorReports) {
    // The expected text goes through fromXML and toXML, so the comparison doesn't depend on how
    // the literal is laid out. With rc 0 the object has no class, unlike the ErrorReport below.
    EXPECT_EQ(AAPISUtil::createRcResponse(0, "fine"),
              DataSet::toXML(DataSet::fromXML(
                  "<obj><att id=\"rc\"><val>0</val></att><att id=\"msg\"><val>fine</val></att></obj>")));

    DBException single("Value 0 is less than the defined minimum 1", DBEX_INVALID_VALUE, "port", "0", "int");
    Report one(AAPISUtil::createRcResponse(1, single));
    EXPECT_EQ(one.cls(), "ErrorReport");
    EXPECT_EQ(one.msg(), "Value 0 is less than the defined minimum 1");
    // Even a single exception is reported as a list, here of one record, so a client reads one
    // error and several in the same way.
    ASSERT_EQ(one.ds.get("errors").length(), 1);
    EXPECT_EQ(one.ds.get("errors").get(0).get("exType").intValue(), DBEX_INVALID_VALUE);
    EXPECT_EQ(one.ds.get("errors").get(0).get("name").value(), "port");

    DataSet two(DataSet::LIST, nullptr, nullptr, false);
    two.add(NoSuchAttributeEx("junk").toDataSet(), -1, false);
    two.add(single.toDataSet(), -1, false);
    DBExceptions both(two);
    Report many(AAPISUtil::createRcResponse(1, both));
    // With two records no single text fits, so the message is a summary and the details stay in
    // the list.
    EXPECT_EQ(many.msg(), "Validation Failed");
    EXPECT_EQ(many.ds.get("errors").length(), 2);

    DataSet lone(DataSet::LIST, nullptr, nullptr, false);
    lone.add(single.toDataSet(), -1, false);
    DBExceptions justOne(lone);
    // A collection holding one record is reported with that record's own text, just like the plain
    // exception above.
    EXPECT_EQ(Report(AAPISUtil::createRcResponse(1, justOne)).msg(),
              "Value 0 is less than the defined minimum 1");
}

}  // namespace
