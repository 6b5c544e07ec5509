/*
 * Tests sessions against the fixture's database: who may read and write, how changes stay private
 * until commit, and how a session ends. Most tests make a change through the session and then read
 * it back twice, once through the session and once from the database with a null transaction, to
 * tell pending values from stored ones. A vetoing listener and a recording tracker stand in for
 * the session's partners. Running user-defined or predefined commands is not exercised here.
 */
#include "db/NASSession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Dlog.h"
#include "db/DBListener.h"
#include "db/DBTransaction.h"
#include "db/SessionTracker.h"
#include "db/tests/DataSetTestUtil.h"
#include "db/tests/SessionFixture.h"
#include "testsupport/LogCapture.h"

using sessiontest::SessionFixture;
using dbtest::failure;

namespace {

// The texts are repeated because those in NASSession.cpp have internal linkage; a change of
// wording there must be made here too.
const char* const kNoPermission = "You do not have sufficient permissions to perform this operation";
const char* const kNotLoggedIn = "You are not logged into this application";

class NASSessionTest : public SessionFixture {};

// One row of the access table: the session's permission and source, the operation tried and the
// exact text expected in getError().
struct AccessCase {
    tUserPermission permission;
    const char* source;
    eCmdPermType type;
    const char* refusal;  // null: allowed
};

// Permission is checked before the source.
const AccessCase kAccessCases[] = {
    {0, "Local", CMD_PERM_READ, nullptr},
    {0, "Local", CMD_PERM_WRITE, nullptr},
    {0, "Portal", CMD_PERM_READ, nullptr},
    {0, "Portal", CMD_PERM_WRITE, nullptr},
    {0, "HTTP", CMD_PERM_READ, kNotLoggedIn},
    {0, "HTTP", CMD_PERM_WRITE, kNotLoggedIn},
    {0, "Nowhere", CMD_PERM_READ, kNotLoggedIn},
    {0, "Nowhere", CMD_PERM_WRITE, kNotLoggedIn},
    {1, "Local", CMD_PERM_READ, nullptr},
    {1, "Local", CMD_PERM_WRITE, kNoPermission},
    {1, "Portal", CMD_PERM_WRITE, kNoPermission},
    {1, "Telnet", CMD_PERM_READ, kNotLoggedIn},
    {1, "Telnet", CMD_PERM_WRITE, kNoPermission},
    {2, "Local", CMD_PERM_READ, kNoPermission},
    {2, "Local", CMD_PERM_WRITE, kNoPermission},
    {2, "Portal", CMD_PERM_READ, kNoPermission},
    {2, "HTTPS", CMD_PERM_READ, kNoPermission},
};

TEST_F(NASSessionTest, AccessByPermissionSourceAndOperation) {
    for (const AccessCase& c : kAccessCases) {
        SCOPED_TRACE(std::string(c.source) + " permission " + std::to_string(c.permission) +
                     " type " + std::to_string(c.type));
        // Each row gets a new session, so the error text starts empty and an allowed row can
        // expect it to stay so.
        auto s = session(c.permission, c.source);
        EXPECT_EQ(s->actionAllowed(c.type), c.refusal == nullptr);
        EXPECT_EQ(s->getError(), c.refusal ? c.refusal : "");

        if (c.type == CMD_PERM_WRITE) {
            // A refused change throws the same text and opens nothing.
            DataSet value("srv");
            // The set runs right after actionAllowed on the same session, so both ways of asking
            // must agree. An allowed row must yield "no exception" and leave a transaction open.
            std::string result = failure([&] { s->set("/config/services/serverName", &value); });
            EXPECT_EQ(result, c.refusal ? c.refusal : "no exception");
            EXPECT_EQ(s->inTransaction(), c.refusal == nullptr);
        }
        // Reading makes no check.
        EXPECT_EQ(s->get("/config/note"), DataSet::NullDataSet);
    }
}

TEST_F(NASSessionTest, SourceOrdinalsFromTheSchema) {
    EXPECT_EQ(session(0, "Local")->getSource(), 0);
    EXPECT_EQ(session(0, "Portal")->getSource(), 3);
    // "Nowhere" is not in the schema's enum and so maps to -1, which the last check below shows is
    // no admin source.
    EXPECT_EQ(session(0, "Nowhere")->getSource(), -1);
    EXPECT_TRUE(NASSession::isAdminSessionSource(0));
    EXPECT_TRUE(NASSession::isAdminSessionSource(3));
    EXPECT_FALSE(NASSession::isAdminSessionSource(1));
    EXPECT_FALSE(NASSession::isAdminSessionSource(-1));
}

TEST_F(NASSessionTest, UnknownAccessKindIsAssertedAndRefused) {
    auto s = session(1, "Local");
    // This refused write puts kNoPermission in the error text, so the last line can show that the
    // unknown kind leaves it alone.
    s->actionAllowed(CMD_PERM_WRITE);
    LogCapture log;
    EXPECT_FALSE(s->actionAllowed(static_cast<eCmdPermType>(3)));
    EXPECT_TRUE(log.contains("Assertion: \"0\" failed"));
    EXPECT_EQ(s->getError(), kNoPermission);  // left as it was
}

TEST_F(NASSessionTest, ChangesStayInTheSessionUntilCommit) {
    auto s = adminSession();
    DataSet name("portal.example");
    EXPECT_EQ(s->set("/config/services/serverName", &name), "/config/services/serverName");
    EXPECT_TRUE(s->inTransaction());
    EXPECT_EQ(s->getCurTransaction()->getSession(), s.get());
    EXPECT_EQ(s->getCurTransaction()->getUsername(), "admin");
    EXPECT_EQ(s->get("/config/services/serverName").value(), "portal.example");
    // Read with a null transaction, the database shows only what is stored, and before the commit
    // that is nothing.
    EXPECT_EQ(db->get("/config/services/serverName", nullptr, false), DataSet::NullDataSet);

    EXPECT_TRUE(s->commit());
    EXPECT_FALSE(s->inTransaction());
    EXPECT_EQ(db->get("/config/services/serverName", nullptr, false).value(), "portal.example");
}

TEST_F(NASSessionTest, AddAndRemoveWorkOnLists) {
    auto s = adminSession();
    DataSet share = makeObject("Share", {{"name", "music"}, {"path", "/vol1/music"}});
    // The new element's path ends in its name, "music", and not in a list position.
    EXPECT_EQ(s->add("/config/shares", &share), "/config/shares/music");
    DataSet removed = s->remove("/config/shares/music");
    EXPECT_EQ(removed.get("path").value(), "/vol1/music");
    EXPECT_EQ(s->get("/config/shares").length(), 0);
}

TEST_F(NASSessionTest, RollbackAndDestructionDropPendingChanges) {
    auto s = adminSession();
    DataSet note("draft");
    s->set("/config/note", &note);
    s->rollback();
    EXPECT_FALSE(s->inTransaction());
    EXPECT_EQ(s->get("/config/note"), DataSet::NullDataSet);

    // The same change again, this time dropped by destroying the session with its transaction
    // still open.
    s->set("/config/note", &note);
    s.reset();
    EXPECT_EQ(db->get("/config/note", nullptr, false), DataSet::NullDataSet);
}

// Refuses each change it is asked about. The text it sets on the transaction is what commit copies
// into the session's error.
class Veto : public DBListener {
public:
    bool verify(DB*, DBTransaction* txn, const std::string&, DataSet) override {
        txn->setError("The server name is not reachable");
        return false;
    }
    const char* name() override { return "veto"; }
};

TEST_F(NASSessionTest, VetoedCommitReportsTheListenersTextAndClosesTheTransaction) {
    Veto veto;
    db->registerListener("/config/services", veto);
    auto s = adminSession();
    DataSet name("nowhere");
    s->set("/config/services/serverName", &name);

    EXPECT_FALSE(s->commit());
    EXPECT_EQ(s->getError(), "The server name is not reachable");
    EXPECT_FALSE(s->inTransaction());
    EXPECT_EQ(s->get("/config/services/serverName"), DataSet::NullDataSet);
    // The listener is a local that was registered by reference, while the database belongs to the
    // fixture and outlives it.
    db->unregisterListener("/config/services", veto);
}

TEST_F(NASSessionTest, CommitWithoutWriteAccessKeepsTheTransactionOpen) {
    auto s = session(0, "HTTP");
    // Opening a transaction checks no access, so a session from "HTTP" can hold one that it may
    // not commit. Unlike a veto, this refusal leaves it open until rollback.
    s->startTransaction();
    EXPECT_FALSE(s->commit());
    EXPECT_EQ(s->getError(), kNotLoggedIn);
    EXPECT_TRUE(s->inTransaction());
    s->rollback();
    EXPECT_FALSE(s->inTransaction());
}

TEST_F(NASSessionTest, CommitWithNothingOpenSucceedsForEverySession) {
    for (tUserPermission permission : {0, 1, 2}) {
        auto s = session(permission, "Nowhere");
        // "Nowhere" fails the source check for each permission, so success here shows that commit
        // returns before checking access.
        EXPECT_TRUE(s->commit());
    }
}

TEST_F(NASSessionTest, RefusalTextLastsUntilTheNextTransactionOpens) {
    auto reader = session(1, "Local");
    DataSet note("x");
    EXPECT_EQ(failure([&] { reader->set("/config/note", &note); }), kNoPermission);
    // With nothing open, commit succeeds without touching the error text. Callers should therefore
    // read getError() only after a failure.
    EXPECT_TRUE(reader->commit());
    EXPECT_EQ(reader->getError(), kNoPermission);
    reader->startTransaction();
    EXPECT_EQ(reader->getError(), "");
}

TEST_F(NASSessionTest, ValidateChecksWithoutStoring) {
    auto s = adminSession();
    DataSet share = makeObject("Share", {{"name", "films"}});
    DataSet result = s->validate("/config/shares/films", &share);
    // The value is the path that a real set would have returned, yet no transaction was opened and
    // the list is still empty.
    EXPECT_EQ(result.value(), "/config/shares/films");
    EXPECT_FALSE(s->inTransaction());
    EXPECT_EQ(s->get("/config/shares").length(), 0);

    auto reader = session(1, "Local");
    EXPECT_EQ(failure([&] { reader->validate("/config/shares/films", &share); }), kNoPermission);
}

TEST_F(NASSessionTest, ValidateReturnsTheValidationErrors) {
    auto s = adminSession();
    DataSet bad = makeObject("ShareUse", {{"name", "films"}, {"size", "big"}});
    DataSet result = s->validate("/status/shares/films", &bad);
    ASSERT_TRUE(result.isType(DataSet::LIST));
    EXPECT_GE(result.length(), 1);
    // The errors come back as a list of objects, and the first one's "name" is the offending
    // field, not the share's own name.
    EXPECT_EQ(result.get(0).get("name").value(), "size");
}

// Keeps references as strings, since the session is gone by the time they are compared. Reading
// getDBRef() during removal also requires that the session be intact when it signs off.
class RecordingTracker : public SessionTracker {
public:
    std::string addNASSession(NASSession* session) override {
        added.push_back(session);
        return "ref-" + std::to_string(added.size());
    }
    void removeNASSession(NASSession* session) override {
        removed.push_back(session->getDBRef());
        if (fail) throw Exception("store unavailable");
    }
    std::vector<NASSession*> added;
    std::vector<std::string> removed;
    bool fail = false;
};

TEST_F(NASSessionTest, TrackedSessionReportsItsStartAndEnd) {
    RecordingTracker tracker;
    // Used as a plain pointer so that the test decides when the session ends; the reference stays
    // empty until tracking is enabled.
    auto s = NASSession::generateSession(db.get(), "", 0, "Local", "");
    EXPECT_EQ(s->getDBRef(), "");
    EXPECT_EQ(s->getRemoteIpAddr(), "");
    s->enableTracking(&tracker);
    EXPECT_EQ(s->getDBRef(), "ref-1");
    ASSERT_EQ(tracker.added.size(), 1u);
    EXPECT_EQ(tracker.added[0], s);
    delete s;
    EXPECT_EQ(tracker.removed, std::vector<std::string>{"ref-1"});
}

TEST_F(NASSessionTest, TrackerFailureAtTheEndIsLoggedNotThrown) {
    RecordingTracker tracker;
    tracker.fail = true;
    auto s = session(0, "Portal");
    s->enableTracking(&tracker);
    LogCapture log;
    unsigned oldLevel = gDLevel.load();
    // The destructor logs its message at level 4, so the level is raised for that moment and then
    // put back, as it is global.
    setDebugLevel(4);
    s.reset();
    setDebugLevel(oldLevel);
    EXPECT_TRUE(log.contains("BUG: exception in session destructor store unavailable"));
}

}  // namespace
