/*
 * Drives commits through the fixture's database and checks how listeners are called: canonize,
 * then verify, then apply, including vetoes, corrections, exceptions and a commit started inside
 * another. A recording listener appends one text per call to a list that belongs to the test, so
 * the order across several listeners can be compared directly. Most tests register listeners, fill
 * a transaction, commit it and then look at the list, the stored values and the captured log.
 */
#include "db/DBListener.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "db/DB.h"
#include "db/DBException.h"
#include "db/tests/DBFixture.h"
#include "db/tests/DataSetTestUtil.h"
#include "testsupport/LogCapture.h"

using dbtest::DBFixture;

namespace {

// Records every call into a log shared by the listeners of a test.
class RecordingListener : public DBListener {
public:
    // Keeps the name as a pointer and the log as a reference, so both must outlive the listener.
    // Listeners given the same vector produce one interleaved sequence.
    RecordingListener(const char* name, std::vector<std::string>& log) : mName(name), mLog(log) {}

    bool canonize(DB* db, DBTransaction* txn, const std::string& path, DataSet data,
                  std::vector<std::string>*) override {
        record("canonize", path, db, txn, data);
        return canonizeResult;
    }
    bool verify(DB* db, DBTransaction* txn, const std::string& path, DataSet data) override {
        record("verify", path, db, txn, data);
        // getPhase is null outside a commit, and a std::string can't be assigned from null, hence
        // the fallback to an empty text.
        phaseSeen = db->getPhase() ? db->getPhase() : "";
        // Has to be noted during the call: once the commit is over, the current listener is null
        // again.
        listenerSeen = db->getCurrentListener() == this;
        // A non-empty text turns the call into a refusal. The reason goes into the transaction
        // before false is returned, as the listener interface asks.
        if (!veto.empty()) {
            txn->setError(veto.c_str());
            return false;
        }
        if (verifyThrows) throw DBException("verify broke", DBEX_INVALID_VALUE, "n", "v", "t");
        return true;
    }
    void apply(DB* db, DBTransaction* txn, const std::string& path, DataSet data) override {
        record("apply", path, db, txn, data);
        // Copied now, because a commit that succeeds leaves the caller's transaction pointer
        // empty.
        applyUser = txn->getUsername();
        // 1 throws a standard exception, 2 an Exception with a cause, 3 a value that is no
        // exception type at all. With 0 nothing is thrown and onApply gets its turn.
        if (applyThrows == 1) throw std::runtime_error("boom");
        if (applyThrows == 2) throw Exception("outer", Exception("inner"));
        if (applyThrows == 3) throw 42;
        // Calling an empty std::function would throw, which the commit would then report as a
        // failure of apply.
        if (onApply) onApply();
    }
    const char* name() override { return mName; }

    // Returned without touching any data, so a test can report a change that never took place.
    bool canonizeResult = false;
    std::string veto;
    bool verifyThrows = false;
    int applyThrows = 0;
    // Runs inside apply, which lets a test start a second commit while the first is still under
    // way.
    std::function<void()> onApply;
    std::string phaseSeen;
    bool listenerSeen = false;
    std::string applyUser;
    DataSet lastData;

private:
    // Runs before the caller vetoes or throws, so a refused or failing call is in the list too.
    // lastData is overwritten in each phase and ends up with the data of the latest call.
    void record(const char* what, const std::string& path, DB*, DBTransaction*, DataSet data) {
        mLog.push_back(std::string(mName) + " " + what + " " + path);
        lastData = data;
    }
    const char* mName;
    std::vector<std::string>& mLog;
};

// A listener that keeps every default.
class NamedOnly : public DBListener {
public:
    const char* name() override { return "named"; }
};

// Adds the shared call list and a shortcut for the usual opening of a test.
class CommitTest : public DBFixture {
protected:
    // Starts a transaction as admin and sets one value in it. Nothing is committed yet: the caller
    // owns the result and may add more changes first.
    std::unique_ptr<DBTransaction> txnSetting(const char* path, DataSet value) {
        std::unique_ptr<DBTransaction> txn = db->startTransaction("admin");
        db->set(path, value, txn.get(), true);
        return txn;
    }
    std::vector<std::string> calls;
};

}  // namespace

// Only the two paths on the way to the added element are touched, so services does not appear.
// Each phase finishes for both listeners before the next one starts, and sets comes before its
// parent backup although it was registered last.
TEST_F(CommitTest, PhasesRunInOrderDeeperListenersFirst) {
    RecordingListener backup("backup", calls), sets("sets", calls), services("services", calls);
    db->registerListener("/config/backup", backup);
    db->registerListener("/config/services/", services);
    db->registerListener("/config/backup/sets", sets);

    std::unique_ptr<DBTransaction> txn = db->startTransaction("admin");
    db->add("/config/backup/sets", makeObject("BackupSet", {{"name", "a"}}), txn.get(), -1);
    ASSERT_TRUE(db->commit(txn));
    EXPECT_EQ(calls, std::vector<std::string>({
                         "sets canonize /config/backup/sets", "backup canonize /config/backup",
                         "sets verify /config/backup/sets", "backup verify /config/backup",
                         "sets apply /config/backup/sets", "backup apply /config/backup"}));
    EXPECT_EQ(backup.phaseSeen, "verifying");
    EXPECT_TRUE(backup.listenerSeen);
    EXPECT_EQ(backup.applyUser, "admin");
    // The parent listener receives its whole subtree, so the new element is found under its name
    // below sets.
    EXPECT_EQ(backup.lastData.get("sets/a/name").value(), "a");
    EXPECT_EQ(db->getPhase(), nullptr);
    EXPECT_EQ(db->getCurrentListener(), nullptr);
}

// A change at the registered path itself and a change below it must each cause the same calls,
// whether or not the registration ends in a slash.
TEST_F(CommitTest, RegistrationWithTrailingSlashMatchesTheSubtreeAndItself) {
    RecordingListener services("services", calls);
    db->registerListener("/config/services/", services);
    for (const char* path : {"/config/services", "/config/services/user"}) {
        // Without this the second path would start with three entries and end with six.
        calls.clear();
        // The path itself takes an object, while the field below it takes a plain value.
        std::unique_ptr<DBTransaction> txn =
            txnSetting(path, std::string(path) == "/config/services" ? makeObject("Services", {}) : DataSet("u"));
        ASSERT_TRUE(db->commit(txn));
        EXPECT_EQ(calls.size(), 3u) << path;
    }
}

// Canonize has run for both listeners before backup refuses. Verify stops at that refusal, so
// services is not verified and neither listener is applied.
TEST_F(CommitTest, VetoStoresNothingAndKeepsTheTransaction) {
    RecordingListener backup("backup", calls), services("services", calls);
    db->registerListener("/config/backup", backup);
    db->registerListener("/config/services", services);
    backup.veto = "schedule not allowed";
    LogCapture log(4);

    std::unique_ptr<DBTransaction> txn = txnSetting("/config/backup/schedule", DataSet("weekly"));
    db->set("/config/services/host", DataSet("h"), txn.get(), true);
    EXPECT_FALSE(db->commit(txn));
    // The caller still holds the transaction after a veto, which is how the reason can be read
    // from it.
    ASSERT_TRUE(txn);
    EXPECT_EQ(txn->getError(), "schedule not allowed");
    EXPECT_TRUE(log.contains("verify failed for module backup on path /config/backup"));
    EXPECT_EQ(calls, std::vector<std::string>({"backup canonize /config/backup",
                                               "services canonize /config/services",
                                               "backup verify /config/backup"}));
    // The stored tree still has daily and no host, while a read through the transaction sees the
    // pending weekly.
    EXPECT_EQ(db->get("/config/backup/schedule", nullptr, false).value(), "daily");
    EXPECT_EQ(db->get("/config/services/host", nullptr, false), DataSet::NullDataSet);
    EXPECT_EQ(db->get("/config/backup/schedule", txn.get(), false).value(), "weekly");
    EXPECT_EQ(db->getPhase(), nullptr);
}

// backup reports a change in both passes, which keeps the listeners after it from being asked, so
// the raw value is stored. The second transaction leaves backup untouched; the fixer is then
// reached and its correction is what gets stored.
TEST_F(CommitTest, CanonizeCorrectionsAreStoredAndAskedInTwoPassesAtMost) {
    RecordingListener backup("backup", calls), services("services", calls);
    db->registerListener("/config/backup", backup);
    db->registerListener("/config/services", services);
    backup.canonizeResult = true;
    services.canonizeResult = false;

    // A correction made by canonize is stored with the rest.
    class Fixer : public DBListener {
    public:
        bool canonize(DB* db, DBTransaction* txn, const std::string&, DataSet data,
                      std::vector<std::string>*) override {
            // A value without a user needs no correction, so no change is reported.
            if (data.get("user") == DataSet::NullDataSet) return false;
            db->set("/config/services/user", DataSet("fixed"), txn, true);
            return true;
        }
        const char* name() override { return "fixer"; }
    } fixer;
    // A path can have several listeners: this one comes in addition to services.
    db->registerListener("/config/services", fixer);

    std::unique_ptr<DBTransaction> txn = txnSetting("/config/backup/schedule", DataSet("weekly"));
    db->set("/config/services/user", DataSet("raw"), txn.get(), true);
    ASSERT_TRUE(db->commit(txn));
    std::vector<std::string> canonized;
    for (const std::string& c : calls)
        if (c.find("canonize") != std::string::npos) canonized.push_back(c);
    // Pass 1 stops at backup's change; pass 2 stops there again.
    EXPECT_EQ(canonized, std::vector<std::string>({"backup canonize /config/backup",
                                                   "backup canonize /config/backup"}));
    // Neither pass got as far as the fixer, yet the commit succeeded, so the value went in
    // uncorrected.
    EXPECT_EQ(db->get("/config/services/user", nullptr, false).value(), "raw");

    calls.clear();
    backup.canonizeResult = false;
    // Here pass 1 stops at the fixer, which replaces raw by fixed. Pass 2 reaches it again and it
    // still reports a change, but the commit goes ahead after that.
    txn = txnSetting("/config/services/user", DataSet("raw"));
    ASSERT_TRUE(db->commit(txn));
    EXPECT_EQ(db->get("/config/services/user", nullptr, false).value(), "fixed");
}

// first throws from apply in a different way in each case. The commit still returns true and
// second, on the same path, still gets its apply.
TEST_F(CommitTest, ApplyExceptionsAreReportedAndSwallowed) {
    struct Case {
        int kind;
        const char* line;
    } cases[] = {
        {1, "BUG: Unexpected standard exception in apply by listener first. Message:\"boom\""},
        {2, "BUG: Unexpected application exception in apply by listener first. Message:\"outer\ninner\""},
        {3, "BUG: Unexpected <UNKNOWN> exception in apply by listener first. Message:\"<UNKNOWN>\""},
    };
    RecordingListener first("first", calls), second("second", calls);
    db->registerListener("/config/backup", first);
    db->registerListener("/config/backup", second);
    for (const Case& c : cases) {
        calls.clear();
        first.applyThrows = c.kind;
        // A new capture in each round keeps a line from an earlier case from satisfying the check.
        LogCapture log(1);
        // From the second round on, weekly is already stored. Setting the same value again still
        // counts as touching the path, so the listeners are called as before.
        std::unique_ptr<DBTransaction> txn = txnSetting("/config/backup/schedule", DataSet("weekly"));
        EXPECT_TRUE(db->commit(txn));
        // In case 2 the exception has a cause, so the line holds both texts, outer and then inner,
        // with a line break between them.
        EXPECT_TRUE(log.contains(c.line)) << c.kind;
        EXPECT_EQ(calls.back(), "second apply /config/backup");
    }
}

// verify throws a DBException, but what leaves the commit is a plain Exception with the same text.
TEST_F(CommitTest, ExceptionInVerifyReachesTheCommitterAsPlainException) {
    RecordingListener backup("backup", calls);
    db->registerListener("/config/backup", backup);
    backup.verifyThrows = true;
    LogCapture log(1);
    std::unique_ptr<DBTransaction> txn = txnSetting("/config/backup/schedule", DataSet("weekly"));
    // The handler for the subclass has to stand first; behind the one for the base it could not
    // match.
    try {
        db->commit(txn);
        FAIL();
    } catch (const DBException&) {
        FAIL() << "the subclass must not reach the committer";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "verify broke");
    }
    EXPECT_TRUE(log.contains("Error in listener 'backup'"));
    // The transaction survives the exception, and phase and current listener are reset on this way
    // out too.
    ASSERT_TRUE(txn);
    EXPECT_EQ(db->getPhase(), nullptr);
    EXPECT_EQ(db->getCurrentListener(), nullptr);
    EXPECT_EQ(db->get("/config/backup/schedule", nullptr, false).value(), "daily");
}

TEST_F(CommitTest, UntouchedListenersAreNotCalledAndEmptyCommitsSucceed) {
    RecordingListener services("services", calls);
    db->registerListener("/config/services", services);
    std::unique_ptr<DBTransaction> txn = txnSetting("/config/backup/schedule", DataSet("weekly"));
    ASSERT_TRUE(db->commit(txn));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(db->get("/config/backup/schedule", nullptr, false).value(), "weekly");

    txn = db->startTransaction("");
    EXPECT_TRUE(db->commit(txn));
    // A commit that succeeds takes the transaction and leaves the pointer empty, even when there
    // was nothing to store. After a veto or an exception the pointer stays set.
    EXPECT_FALSE(txn);
    EXPECT_TRUE(calls.empty());
}

// Registered at /config, so a change two levels down reaches it and runs through the inherited
// methods: canonize reports no change, verify accepts and apply does nothing.
TEST_F(CommitTest, DefaultListenerAcceptsEverything) {
    NamedOnly named;
    db->registerListener("/config", named);
    std::unique_ptr<DBTransaction> txn = txnSetting("/config/backup/schedule", DataSet("weekly"));
    EXPECT_TRUE(db->commit(txn));
    EXPECT_EQ(db->get("/config/backup/schedule", nullptr, false).value(), "weekly");
}

// A refused registration returns normally, so the log line is the sign the test looks for.
TEST_F(CommitTest, RegistrationRefusalsAreLogged) {
    RecordingListener backup("backup", calls);
    LogCapture log(1);
    db->registerListener("/config/nosuch", backup);
    // The text is matched up to the dash only; the reason that follows is left open.
    EXPECT_TRUE(log.contains("Listener backup tried to register on path /config/nosuch - "));
    db->registerListener("/config/backup", backup);
    db->registerListener("/config/backup", backup);
    EXPECT_TRUE(log.contains(
        "Listener backup tried to register on path /config/backup and it is already registered"));
    db->unregisterListener("/config/backup", backup);
    // Removing a listener that is no longer registered must pass without an exception.
    db->unregisterListener("/config/backup", backup);
    std::unique_ptr<DBTransaction> txn = txnSetting("/config/backup/schedule", DataSet("weekly"));
    // One removal was enough although registering was tried twice, so the duplicate had not been
    // added.
    ASSERT_TRUE(db->commit(txn));
    EXPECT_TRUE(calls.empty());
}

// backup's apply runs a whole second commit on /status/device while the outer one is still
// applying. The outer commit must then carry on with its own remaining listeners, which makes the
// apply of services the last entry.
TEST_F(CommitTest, NestedCommitFromApplyRunsToItsEnd) {
    RecordingListener backup("backup", calls), status("status", calls), services("services", calls);
    db->registerListener("/config/backup", backup);
    db->registerListener("/status/device", status);
    db->registerListener("/config/services", services);
    // No transaction is passed in, so this change does not join the outer one and is committed
    // separately.
    backup.onApply = [&] { db->setWithTransaction("/status/device/state", DataSet("changed")); };
    std::unique_ptr<DBTransaction> txn = txnSetting("/config/backup/schedule", DataSet("weekly"));
    db->set("/config/services/host", DataSet("h"), txn.get(), true);
    ASSERT_TRUE(db->commit(txn));
    EXPECT_EQ(db->get("/status/device/state", nullptr, false).value(), "changed");
    EXPECT_EQ(calls.back(), "services apply /config/services");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "status apply /status/device"), calls.end());
}

// Covers two ways to fail: a veto by a listener, and a value that the field does not accept. Both
// have to end as a log line and not as an exception.
TEST_F(CommitTest, SetWithTransactionLogsItsFailures) {
    RecordingListener status("status", calls);
    status.veto = "no";
    db->registerListener("/status/device", status);
    LogCapture log(1);
    db->setWithTransaction("/status/device/state", DataSet("x"));
    EXPECT_TRUE(log.contains("Internal update of DB failed. Error is \"no\""));
    db->setWithTransaction("/status/device/uptime", DataSet("not a number"));
    // The capture spans both calls, so the second failure has to add a line of its own.
    EXPECT_EQ(log.count("Internal update of DB failed."), 2);
    EXPECT_EQ(db->get("/status/device/state", nullptr, false), DataSet::NullDataSet);
}

// Nothing is being changed here: the listeners are handed what is already stored. Both are
// canonized before the first is applied, and verify is left out, so a veto has no say.
TEST_F(CommitTest, NotifyAllListenersIntroducesTheStoredConfiguration) {
    RecordingListener backup("backup", calls), services("services", calls);
    db->registerListener("/config/backup", backup);
    db->registerListener("/config/services", services);
    db->notifyAllListeners(true);
    EXPECT_EQ(calls, std::vector<std::string>({"backup canonize /config/backup",
                                               "services canonize /config/services",
                                               "backup apply /config/backup",
                                               "services apply /config/services"}));
    EXPECT_EQ(backup.lastData.get("schedule").value(), "daily");
}
