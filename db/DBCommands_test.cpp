/*
 * Runs the predefined database commands through a session and checks their answers, their error
 * texts and what they leave in the session's transaction. DBCommandsTest commits shares, use
 * records and a server name before each test, so a test can tell stored data from pending changes.
 * Commands are built either from XML text or as DataSet values. StoredConfigTest opens its
 * database on a store, which the import and restart tests need.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "db/CommandListener.h"
#include "db/DBException.h"
#include "db/DBExceptions.h"
#include "db/NASSession.h"
#include "db/tests/DBTestStore.h"
#include "db/tests/DataSetTestUtil.h"
#include "db/tests/SessionFixture.h"

using sessiontest::SessionFixture;
using dbtest::failure;

namespace {

const char* const kNoPermission = "You do not have sufficient permissions to perform this operation";

DataSet textList(std::initializer_list<const char*> texts) {
    DataSet list(DataSet::LIST, nullptr, nullptr, false);
    for (const char* t : texts) list.add(DataSet(t), -1);
    return list;
}

DataSet dbCommand(const char* name, DataSet param) {
    return NASSession::generateCmdDS(name, param, NASSession::CMD_DB);
}

// Command objects arrive as XML text from the requester.
DataSet fromXml(const std::string& xml) { return DataSet::fromXML(xml); }

// Answers with the method and the path it was called with, so the result shows which command
// reached the listener and for which object, as in status /config/services. It ignores the stored
// object, the parameters and the user.
class Echo : public CommandListener {
public:
    DataSet execute(const std::string&, const std::string& method, const std::string& path,
                    DataSet*, DataSet*, const std::string&) override {
        return DataSet((method + " " + path).c_str());
    }
};

class DBCommandsTest : public SessionFixture {
protected:
    // Commits three shares but use records for only two: books has none, which gives the join test
    // a row without a partner. The use records are added in a different order from the shares, so
    // a join by position would pair the wrong ones.
    void SetUp() override {
        db->registerCommandListener("Services", "reconnect", &echo, CMD_PERM_WRITE, "");
        db->registerCommandListener("Services", "status", &echo, CMD_PERM_READ, "");
        auto s = adminSession();
        DataSet server("portal.example");
        s->set("/config/services/serverName", &server);
        for (const char* name : {"music", "films", "books"}) {
            DataSet share = makeObject("Share", {{"name", name}, {"path", (std::string("/vol1/") + name).c_str()}});
            s->add("/config/shares", &share);
        }
        for (const char* name : {"films", "music"}) {
            DataSet use = makeObject("ShareUse", {{"name", name}, {"size", "10"}});
            s->add("/status/shares", &use);
        }
        // The commit makes the data visible to other sessions and to reads with a null
        // transaction. If it fails, gtest skips the test body.
        ASSERT_TRUE(s->commit());
    }

    Echo echo;
};

// The cases follow the order of the checks: type, then parameter, then name. frobnicate appears
// twice because without a parameter the missing parameter is reported, and only with one is the
// name looked at.
TEST_F(DBCommandsTest, MalformedDbCommandsAreRefused) {
    auto s = adminSession();
    struct Case {
        const char* xml;
        const char* error;
    } cases[] = {
        {"<obj><att id='type'><val>DB</val></att><att id='name'><val>get-multi</val></att>"
         "<att id='param'><list><val>user</val></list></att></obj>",
         "Unknown command typeDB"},
        {"<obj><att id='type'><val>db</val></att><att id='name'><val>get-multi</val></att></obj>",
         "DB command requires a parameter"},
        {"<obj><att id='type'><val>db</val></att><att id='name'><val>frobnicate</val></att></obj>",
         "DB command requires a parameter"},
        {"<obj><att id='type'><val>db</val></att><att id='name'><val>frobnicate</val></att>"
         "<att id='param'><val>x</val></att></obj>",
         "Unknown DB command frobnicate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        DataSet command = fromXml(c.xml);
        // failure gives the exception's text, or "no exception" when nothing was thrown, so a
        // command that wrongly passes shows up as a mismatch.
        EXPECT_EQ(failure([&] { s->execute("/config", &command); }), c.error);
    }
}

TEST_F(DBCommandsTest, UnknownDbCommandIsADBExceptionNamingIt) {
    auto s = adminSession();
    DataSet command = dbCommand("frobnicate", DataSet("x"));
    // Catches DBException itself, so an exception of an unrelated type escapes and fails the test.
    // The record must carry the refused name as its value and command as its type.
    try {
        s->execute("/config", &command);
        FAIL() << "no exception";
    } catch (const DBException& e) {
        DataSet record = e.toDataSet();
        EXPECT_EQ(record.get("desc").value(), "Unknown DB command frobnicate");
        EXPECT_EQ(record.get("exType").intValue(), 0);
        EXPECT_EQ(record.get("val").value(), "frobnicate");
        EXPECT_EQ(record.get("type").value(), "command");
        EXPECT_EQ(e.getName(), "");
    }
}

TEST_F(DBCommandsTest, AddAppendsInTheSessionsTransaction) {
    auto s = adminSession();
    DataSet command = fromXml(
        "<obj><att id='type'><val>db</val></att><att id='name'><val>add</val></att>"
        "<att id='param'><obj class='Share'><att id='name'><val>games</val></att></obj></att></obj>");
    EXPECT_EQ(s->execute("/config/shares", &command).value(), "/config/shares/games");
    EXPECT_TRUE(s->inTransaction());
    // Three shares are stored and one is pending: the session reads 4, while a read with a null
    // transaction still gives 3.
    EXPECT_EQ(s->get("/config/shares").length(), 4);
    EXPECT_EQ(db->get("/config/shares", nullptr, false).length(), 3);
}

TEST_F(DBCommandsTest, RemoveMultiRemovesInOrderAndKeepsEarlierRemovalsOnFailure) {
    auto s = adminSession();
    DataSet command = fromXml(
        "<obj><att id='type'><val>db</val></att><att id='name'><val>remove-multi</val></att>"
        "<att id='param'><list><val>films</val><val>music</val></list></att></obj>");
    // films and music come back in the order asked for, although music was added first.
    DataSet removed = s->execute("/config/shares", &command);
    ASSERT_EQ(removed.length(), 2);
    EXPECT_EQ(removed.get(0).get("name").value(), "films");
    EXPECT_EQ(removed.get(1).get("name").value(), "music");
    s->rollback();

    // After the rollback there are three shares again. books is removed before nothing fails,
    // which leaves 3 - 1 = 2 in the session's view.
    DataSet partly = dbCommand("remove-multi", textList({"books", "nothing"}));
    EXPECT_THROW(s->execute("/config/shares", &partly), Exception);
    EXPECT_EQ(s->get("/config/shares").length(), 2);  // books stays removed
}

// The access check must not depend on there being work to do: the loop body never runs here, yet
// permission 1 is still refused. As no element is removed, no transaction may be open afterwards.
TEST_F(DBCommandsTest, RemoveMultiOfNothingChecksAccessAndOpensNothing) {
    auto s = adminSession();
    DataSet none = dbCommand("remove-multi", textList({}));
    EXPECT_EQ(s->execute("/config/shares", &none).length(), 0);
    EXPECT_FALSE(s->inTransaction());
    auto reader = session(1, "Local");
    EXPECT_EQ(failure([&] { reader->execute("/config/shares", &none); }), kNoPermission);
}

TEST_F(DBCommandsTest, GetMultiReadsRelativePathsWithPendingChanges) {
    auto s = adminSession();
    DataSet user("alice");
    // Left uncommitted, so alice can only come from the session's own transaction, while
    // portal.example comes from the stored data.
    s->set("/config/services/user", &user);
    DataSet command = fromXml(
        "<obj><att id='type'><val>db</val></att><att id='name'><val>get-multi</val></att>"
        "<att id='param'><list><val>serverName</val><val>user</val></list></att></obj>");
    DataSet result = s->execute("/config/services", &command);
    EXPECT_EQ(result.get("/config/services/serverName").value(), "portal.example");
    EXPECT_EQ(result.get("/config/services/user").value(), "alice");

    auto nobody = session(2, "Local");
    EXPECT_EQ(failure([&] { nobody->execute("/config/services", &command); }), kNoPermission);
}

TEST_F(DBCommandsTest, JoinByPrimaryKeyJoinsTheNamedLists) {
    auto s = adminSession();
    DataSet command = fromXml(
        "<obj><att id='type'><val>db</val></att><att id='name'><val>join-by-primarykey</val></att>"
        "<att id='param'><list>"
        "<obj><att id='name'><val>conf</val></att><att id='path'><val>config/shares</val></att></obj>"
        "<obj><att id='name'><val>use</val></att><att id='path'><val>status/shares</val></att></obj>"
        "</list></att></obj>");
    DataSet rows = s->execute("", &command);
    // The rows follow the shares in the order music, films, books. The share without a use record
    // keeps its row, with a null value under use.
    ASSERT_EQ(rows.length(), 3);
    EXPECT_EQ(rows.get(0).get("conf").get("name").value(), "music");
    EXPECT_EQ(rows.get(0).get("use").get("size").value(), "10");
    EXPECT_EQ(rows.get(2).get("use"), DataSet::NullDataSet);  // books has no use record
}

// Each entry's path is relative to /config, and its answer is stored under the entry's name. The
// commands of state and again carry no type and reach the registered listener, while names runs a
// db command.
TEST_F(DBCommandsTest, ExecMultiRunsEachEntryAndStopsAtTheFirstRefusal) {
    const char* xml =
        "<obj><att id='type'><val>db</val></att><att id='name'><val>exec-multi</val></att>"
        "<att id='param'><list>"
        "<obj><att id='name'><val>names</val></att><att id='path'><val>services</val></att>"
        "<att id='command'><obj><att id='type'><val>db</val></att><att id='name'><val>get-multi</val></att>"
        "<att id='param'><list><val>serverName</val></list></att></obj></att></obj>"
        "<obj><att id='name'><val>state</val></att><att id='path'><val>services</val></att>"
        "<att id='command'><obj><att id='name'><val>status</val></att></obj></att></obj>"
        "<obj><att id='name'><val>again</val></att><att id='path'><val>services</val></att>"
        "<att id='command'><obj><att id='name'><val>reconnect</val></att></obj></att></obj>"
        "</list></att></obj>";
    DataSet command = fromXml(xml);
    auto s = adminSession();
    DataSet result = s->execute("/config", &command);
    EXPECT_EQ(result.get("names").get("/config/services/serverName").value(), "portal.example");
    EXPECT_EQ(result.get("state").value(), "status /config/services");
    EXPECT_EQ(result.get("again").value(), "reconnect /config/services");

    auto reader = session(1, "Local");
    // reconnect needs write access, which permission 1 lacks, so the whole command throws instead
    // of returning the answers before it.
    EXPECT_EQ(failure([&] { reader->execute("/config", &command); }), kNoPermission);
}

// depth exec-multi commands, each the only entry of the one around it, all
// at the same object.
DataSet nestedExecMulti(int depth) {
    // Built from the inside out: each turn wraps the command so far as the single entry of a new
    // exec-multi. A depth of 2 gives status inside exec-multi inside exec-multi, and 0 gives
    // status alone.
    DataSet command = NASSession::generateCmdDS("status", DataSet::NullDataSet,
                                                NASSession::CMD_USER_DEFINED);
    for (int i = 0; i < depth; ++i) {
        DataSet entry = makeObject(nullptr, {{"name", "inner"}, {"path", ""}});
        entry.set("command", command);
        DataSet entries(DataSet::LIST, nullptr, nullptr, false);
        entries.add(entry, -1);
        command = dbCommand("exec-multi", entries);
    }
    return command;
}

TEST_F(DBCommandsTest, ExecMultiNestingIsLimited) {
    auto s = adminSession();
    // The depths come from the constant, but the expected message spells out 8, so a new limit
    // means changing the text too. Running the deepest command again after the refusal shows that
    // the refused one gave back the levels it had counted.
    DataSet deepest = nestedExecMulti(NASSession::kMaxExecMultiDepth);
    EXPECT_EQ(failure([&] { s->execute("/config/services", &deepest); }), "no exception");
    DataSet tooDeep = nestedExecMulti(NASSession::kMaxExecMultiDepth + 1);
    EXPECT_EQ(failure([&] { s->execute("/config/services", &tooDeep); }),
              "exec-multi commands may nest at most 8 deep");
    // The limit counts nesting, not commands run one after another.
    EXPECT_EQ(failure([&] { s->execute("/config/services", &deepest); }), "no exception");
}

TEST_F(DBCommandsTest, QueryMatchesKeyAndValue) {
    auto s = adminSession();
    DataSet command = fromXml(
        "<obj><att id='type'><val>db</val></att><att id='name'><val>query</val></att>"
        "<att id='param'><obj class='DBQueryParam'><att id='key'><val>path</val></att>"
        "<att id='value'><val>/vol1/films</val></att></obj></att></obj>");
    // The key and value become path=/vol1/films, which only the share films has, because SetUp
    // builds each path from the share's name.
    DataSet matches = s->execute("/config/shares", &command);
    ASSERT_EQ(matches.length(), 1);
    EXPECT_EQ(matches.get(0).get("name").value(), "films");

    DataSet bad = dbCommand("query", makeObject("DBQueryParam", {{"key", "path"}}));
    EXPECT_THROW(s->execute("/config/shares", &bad), DBExceptions);
}

TEST_F(DBCommandsTest, ImportNeedsWriteAccess) {
    // The file does not exist, so the expected refusal also shows that access is checked before
    // the file is opened.
    DataSet command = fromXml(
        "<obj><att id='type'><val>db</val></att><att id='name'><val>import</val></att>"
        "<att id='param'><obj><att id='file'><val>/nonexistent/db.xml</val></att></obj></att></obj>");
    for (tUserPermission permission : {1, 2}) {
        auto s = session(permission, "Local");
        EXPECT_EQ(failure([&] { s->execute("/config", &command); }), kNoPermission);
    }
    // Permission 0 is not enough over HTTP without a login, and the message differs from the one
    // for lacking permission.
    auto stranger = session(0, "HTTP");
    EXPECT_EQ(failure([&] { stranger->execute("/config", &command); }),
              "You are not logged into this application");
}

TEST_F(DBCommandsTest, ValidateReportsTheWouldBePath) {
    auto s = adminSession();
    DataSet command = fromXml(
        "<obj><att id='type'><val>db</val></att><att id='name'><val>validate</val></att>"
        "<att id='param'><obj class='Share'><att id='name'><val>games</val></att></obj></att></obj>");
    // The answer is the path the share would have. Nothing is recorded, so no transaction is open
    // afterwards, yet permission 1 is refused all the same.
    EXPECT_EQ(s->execute("/config/shares/games", &command).value(), "/config/shares/games");
    EXPECT_FALSE(s->inTransaction());
    auto reader = session(1, "Local");
    EXPECT_EQ(failure([&] { reader->execute("/config/shares/games", &command); }), kNoPermission);
}

TEST_F(DBCommandsTest, OngoingRunPassesTheResultBeforeReturning) {
    struct Catch : CmdResponseIface {
        void cmdComplete(DataSet r) override { result = r.value(); }
        void cmdError(int, const std::string&) override {}
        void cmdAborted() override {}
        std::string result;
    } response;
    auto s = adminSession();
    DataSet command = dbCommand("validate", makeObject("Share", {{"name", "games"}}));
    // A null return goes with a command that has already finished: the response has been called by
    // then, so its result can be read at once.
    EXPECT_EQ(s->executeOngoing("/config/shares/games", &command, &response), nullptr);
    EXPECT_EQ(response.result, "/config/shares/games");
}

}  // namespace

namespace {

// A database whose configuration lives in a store, as the daemon's does.
class StoredConfigTest : public ::testing::Test {
protected:
    StoredConfigTest() : schemaDir(sessiontest::sessionSchema()) {}

    // The constructor registers no config engine; initPersistent creates it from the store's file.
    // Called again on the same store, this loads what an earlier database committed. Each DB makes
    // its schema the process-wide one, so the earlier DB must be gone first.
    std::unique_ptr<DB> openDB() {
        std::unique_ptr<DB> db(new DB());
        db->initPersistent(1, &store);
        return db;
    }

    dbtest::SchemaDir schemaDir;
    dbtest::TempStore store;
};

TEST_F(StoredConfigTest, ImportReplacesTheConfigurationOutsideTheSessionsTransaction) {
    std::unique_ptr<DB> db = openDB();
    std::unique_ptr<NASSession> s(NASSession::generateSession(db.get(), "admin", 0, "Local", ""));
    DataSet note("pending");
    s->set("/config/note", &note);

    std::string file = store.storeDir + "/upload.xml";
    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before the import reads it.
    std::ofstream(file) << "<?xml version=\"1.0\"?><db id=\"config\" firmware=\"0.0.0.1\">"
                           "<obj class=\"Config\"><att id=\"services\"><obj class=\"Services\">"
                           "<att id=\"serverName\"><val>imported.example</val></att>"
                           "</obj></att></obj></db>";
    DataSet command = DataSet::fromXML(
        "<obj><att id='type'><val>db</val></att><att id='name'><val>import</val></att>"
        "<att id='param'><obj><att id='file'><val>" + file + "</val></att></obj></att></obj>");
    DataSet result = s->execute("/config", &command);
    EXPECT_EQ(result.get("rc").intValue(), 1) << DataSet::toXML(result);
    // Read with a null transaction, so this is the value in force and not a pending one.
    EXPECT_EQ(db->get("/config/services/serverName", nullptr, false).value(), "imported.example");
    EXPECT_TRUE(s->inTransaction());
    EXPECT_EQ(s->get("/config/note").value(), "pending");
}

TEST_F(StoredConfigTest, CommittedValueSurvivesARestart) {
    {
        // The session and then the database are destroyed at the end of this block, in reverse
        // order of declaration, so the second database starts from the store alone.
        std::unique_ptr<DB> db = openDB();
        std::unique_ptr<NASSession> s(NASSession::generateSession(db.get(), "", 0, "Local", ""));
        DataSet name("portal.example");
        s->set("/config/services/serverName", &name);
        ASSERT_TRUE(s->commit());
    }
    std::unique_ptr<DB> db = openDB();
    std::unique_ptr<NASSession> s(NASSession::generateSession(db.get(), "", 0, "Local", ""));
    EXPECT_EQ(s->get("/config/services/serverName").value(), "portal.example");
}

}  // namespace
