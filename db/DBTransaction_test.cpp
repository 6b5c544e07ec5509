/*
 * Tests the change set on its own, without a database: changes are recorded by path, then the
 * recorded paths, their trees or the result of a merge are compared. The order of the paths is
 * part of what is checked, since changes are replayed in that order. The cases go from recording
 * and path matching through merging to savepoints, failed writes and the plain flags. Element
 * changes are not recorded here.
 */
#include "db/DBTransaction.h"

#include <gtest/gtest.h>

#include "db/DBException.h"
#include "db/tests/DataSetTestUtil.h"

namespace {

// Returns the paths in recorded order, so a comparison with a literal vector checks count, order
// and form at once.
std::vector<std::string> paths(const DBTransaction& txn) {
    std::vector<std::string> out;
    for (const DBTransaction::SubTreeChange& c : txn) out.push_back(c.path);
    return out;
}

DataSet settings(const char* schedule) {
    return makeObject("BackupSettings", {{"schedule", schedule}});
}

}  // namespace

// The second path lies below the first, so addChange writes "schedule" into the tree already
// recorded and adds no entry.
TEST(DBTransactionTest, RecordingInsideAChangeStoresIntoIt) {
    DBTransaction txn(false, "admin", false);
    txn.addChange("/config/backup", settings("daily"));
    txn.addChange("/config/backup/schedule", DataSet("weekly"));
    EXPECT_EQ(paths(txn), std::vector<std::string>({"/config/backup"}));
    EXPECT_EQ(txn.begin()->data.get("schedule").value(), "weekly");
}

// A trailing slash, a doubled slash and a missing leading one all normalize to "/config/backup",
// so the second call replaces the first value.
TEST(DBTransactionTest, PathFormsNameOnePlace) {
    DBTransaction txn(false, "", false);
    txn.addChange("/config/backup/", settings("daily"));
    txn.addChange("config//backup", settings("weekly"));
    EXPECT_EQ(paths(txn), std::vector<std::string>({"/config/backup"}));
    EXPECT_EQ(txn.begin()->data.get("schedule").value(), "weekly");
}

TEST(DBTransactionTest, WiderChangeReplacesEveryNarrowerOne) {
    DBTransaction txn(false, "", false);
    txn.addChange("/config/backup/a", DataSet("1"));
    txn.addChange("/config/other", DataSet("2"));
    txn.addChange("/config/backup/b", DataSet("3"));
    // Takes the place of "/config/backup/a" at index 0, leaves "/config/other" and erases
    // "/config/backup/b" after it.
    txn.addChange("/config/backup", settings("daily"));
    // The first narrower change keeps its place; none survives to be stored
    // over the wider value.
    EXPECT_EQ(paths(txn), std::vector<std::string>({"/config/backup", "/config/other"}));
    EXPECT_EQ(txn.begin()->data.get("schedule").value(), "daily");
}

TEST(DBTransactionTest, NamesThatShareAPrefixAreSeparatePlaces) {
    DBTransaction txn(false, "", false);
    txn.addChange("/config/backup", settings("daily"));
    txn.addChange("/config/backupSets/x", DataSet("1"));
    EXPECT_EQ(paths(txn), std::vector<std::string>({"/config/backup", "/config/backupSets/x"}));
    // A bare string prefix test would have written the second value into the first change, under
    // "Sets/x".
    EXPECT_FALSE(txn.begin()->data.isExist("Sets"));

    // "/config/back" is a string prefix of both recorded paths but covers neither, so it becomes a
    // third entry.
    txn.addChange("/config/back", DataSet("2"));
    EXPECT_EQ(paths(txn).size(), 3u);

    EXPECT_TRUE(txn.hasChanged("/config/backupSets"));
    EXPECT_FALSE(txn.hasBeenReplaced("/config/backupSet"));
    EXPECT_FALSE(txn.hasChanged("/config/backupS"));
}

// hasChanged looks both ways along the path, hasBeenReplaced only upwards: a change at schedule
// changes "/config/backup" without replacing it. The row with "/" checks that the root covers
// every path.
TEST(DBTransactionTest, HasChangedAndHasBeenReplaced) {
    struct Case {
        const char* change;
        const char* query;
        bool changed;
        bool replaced;
    } cases[] = {
        {"/config/backup/schedule", "/config/backup", true, false},
        {"/config", "/config/backup", true, true},
        {"/config/backup", "/config/backup/", true, true},
        {"/config/services", "/config/backup", false, false},
        {"/config/backup", "/config/backupSets", false, false},
        {"/", "/status/x", true, true},
    };
    for (const Case& c : cases) {
        // A new transaction for each row, because changes in a shared one would merge or answer
        // for each other.
        DBTransaction txn(false, "", false);
        txn.addChange(c.change, DataSet("v"));
        EXPECT_EQ(txn.hasChanged(c.query), c.changed) << c.change << " " << c.query;
        EXPECT_EQ(txn.hasBeenReplaced(c.query), c.replaced) << c.change << " " << c.query;
    }
}

TEST(DBTransactionTest, MergeLaysChangesOverTheValueRead) {
    DBTransaction txn(false, "", false);
    txn.addChange("/config/backup/schedule", DataSet("weekly"));
    txn.addChange("/config/services", makeObject("Services", {{"host", "h"}}));

    // Holds an old schedule and no services, so the merge has to overwrite one value and add
    // another.
    DataSet config = makeObject("Config", {});
    config.setAttribute("backup", settings("daily"));
    txn.mergeChanges("/config", config);
    EXPECT_EQ(config.get("backup/schedule").value(), "weekly");
    EXPECT_EQ(config.get("services/host").value(), "h");

    // Reading inside a change takes the part of its value.
    DataSet host;
    // host starts as null and the change lies above it, so "h" can only come from inside the
    // recorded Services object.
    txn.mergeChanges("/config/services/host", host);
    EXPECT_EQ(host.value(), "h");

    // The value handed out is a copy: changing it leaves the change alone.
    DataSet services;
    txn.mergeChanges("config/services", services);
    services.setAttribute("host", DataSet("other"));
    DataSet again;
    txn.mergeChanges("/config/services", again);
    EXPECT_EQ(again.get("host").value(), "h");
}

TEST(DBTransactionTest, NullChangeReadsAsNullAtAndBelowIt) {
    DBTransaction txn(false, "", false);
    txn.addChange("/config/services", DataSet());
    // Both start with a value, so a merge that skipped the null change would be noticed.
    DataSet at = settings("x"), below = DataSet("x");
    txn.mergeChanges("/config/services", at);
    txn.mergeChanges("/config/services/host", below);
    EXPECT_EQ(at, DataSet::NullDataSet);
    EXPECT_EQ(below, DataSet::NullDataSet);
}

// The second value replaces the first within one entry, so the merge has a single change to lay
// over.
TEST(DBTransactionTest, LaterChangesWinOnMerge) {
    DBTransaction txn(false, "", false);
    txn.addChange("/config/backup/schedule", DataSet("weekly"));
    txn.addChange("/config/backup/schedule", DataSet("monthly"));
    DataSet value;
    txn.mergeChanges("/config/backup/schedule", value);
    EXPECT_EQ(value.value(), "monthly");
}

TEST(DBTransactionTest, SavepointRestoresChangesAndTheirTrees) {
    DBTransaction txn(false, "", false);
    txn.addChange("/config/backup", settings("daily"));
    txn.addChange("/config/services/host", DataSet("h"));
    txn.getRefsAdded().insert("#config#a", "/config/x");
    // Keeps hold of the tree as recorded, to check below that the restore brings back this one and
    // not the clone.
    DataSet before = txn.begin()->data;
    {
        DBTransaction::Savepoint savepoint(&txn);
        // Writes inside a recorded change while a savepoint is live, so detachForWrite must clone
        // first; without that the saved tree would read "weekly" too.
        txn.addChange("/config/backup/schedule", DataSet("weekly"));
        // Replaces the narrower "/config/services/host", which the restore has to bring back under
        // its old path.
        txn.addChange("/config/services", DataSet());
        txn.addChange("/status/device", DataSet("y"));
        txn.getRefsAdded().insert("#config#b", "/config/y");
        {
            // Inner savepoints leave the restore to the outermost one.
            DBTransaction::Savepoint inner(&txn);
            txn.addChange("/status/other", DataSet("z"));
        }
        // Four entries: backup, services, device and other. The last was recorded under the inner
        // savepoint and outlives it.
        EXPECT_EQ(paths(txn).size(), 4u);
    }
    EXPECT_EQ(paths(txn), std::vector<std::string>({"/config/backup", "/config/services/host"}));
    EXPECT_EQ(txn.begin()->data, before);
    EXPECT_EQ(txn.begin()->data.get("schedule").value(), "daily");
    EXPECT_EQ(txn.getRefsAdded().size(), 1u);
}

TEST(DBTransactionTest, ReleasedSavepointKeepsTheChanges) {
    DBTransaction txn(false, "", false);
    txn.addChange("/config/backup", settings("daily"));
    {
        DBTransaction::Savepoint savepoint(&txn);
        txn.addChange("/config/backup/schedule", DataSet("weekly"));
        savepoint.release();
    }
    EXPECT_EQ(txn.begin()->data.get("schedule").value(), "weekly");
    // A savepoint without a transaction must be constructed and destroyed without effect.
    DBTransaction::Savepoint none(nullptr);
}

// The path runs through "sets", where the step "missing" does not exist, so the write into the
// covering change throws. The recorded value must then be whole, with its one user still in the
// list.
TEST(DBTransactionTest, FailedRecordingInsideAChangeLeavesIt) {
    DBTransaction txn(false, "", false);
    DataSet value = settings("daily");
    value.setAttribute("sets", makeUsers({"a"}));
    txn.addChange("/config/backup", value);
    EXPECT_THROW(txn.addChange("/config/backup/sets/missing/path", DataSet("x")), DBException);
    EXPECT_EQ(paths(txn), std::vector<std::string>({"/config/backup"}));
    EXPECT_EQ(txn.begin()->data.get("sets").length(), 1);
}

TEST(DBTransactionTest, FlagsUserAndError) {
    DBTransaction txn(true, "admin", true);
    EXPECT_TRUE(txn.isInit());
    EXPECT_TRUE(txn.isImport());
    EXPECT_EQ(txn.getUsername(), "admin");
    EXPECT_TRUE(txn.isEmpty());
    EXPECT_EQ(txn.getError(), "");
    txn.setErrorFmt("bad value %d", 7);
    EXPECT_EQ(txn.getError(), "bad value 7");
    txn.addChange("/status", DataSet("x"));
    EXPECT_FALSE(txn.isEmpty());
    // clear() empties the changes alone; the error text and the pending references stay.
    txn.clear();
    EXPECT_TRUE(txn.isEmpty());
}
