/*
 * Checks the comparator that treats prefixes as equal, then the status, config, defaults and proc
 * engines, partly through the database and partly by calling an engine directly. Tests through the
 * database stage a change in a transaction, commit it and read it back without one. The proc tests
 * register handlers by pointer and judge the engine by how often these were called and with which
 * paths.
 */
#include "db/DBEngine.h"

#include <gtest/gtest.h>

#include "db/DB.h"
#include "db/DBException.h"
#include "db/DefaultsDBEngine.h"
#include "db/NonPersistentDBEngine.h"
#include "db/ProcDBEngine.h"
#include "db/ProcHandler.h"
#include "db/prefix_comperator.h"
#include "db/tests/DBFixture.h"
#include "db/tests/DataSetTestUtil.h"
#include "testsupport/LogCapture.h"

using dbtest::DBFixture;
using dbtest::failure;

namespace {

// Computes a BackupProc from a counter, and remembers the paths asked.
class CountingHandler : public ProcHandler {
public:
    // The count goes up before the value is built, so the first answer carries progress 1. The
    // full path asked for is recorded, not just the part below the registration.
    DataSet supply(const std::string& path) override {
        paths.push_back(path);
        ++calls;
        DataSet value = makeObject("BackupProc", {{"state", "running"}});
        value.setAttribute("progress", DataSet(calls));
        // For /proc/backup/progress the last element is progress, so the bare number goes back;
        // /proc/backup ends in backup and gets the whole object. The answer must fit the depth of
        // the path asked.
        std::string last = path.substr(path.rfind('/') + 1);
        if (last == "progress") return DataSet(calls);
        if (last == "state") return DataSet("running");
        return value;
    }
    std::vector<std::string> paths;
    int calls = 0;
};

class EngineTest : public DBFixture {
protected:
    ProcDBEngine* proc() { return static_cast<ProcDBEngine*>(db->getEngineByName("proc")); }
};

}  // namespace

// Both directions are tested because a map takes two keys as the same when neither is less. Such
// equality is not transitive: ab matches abc and abd, yet abc sorts before abd.
TEST(PrefixComperatorTest, PrefixesAreEquivalentOthersOrderByStrcasecmp) {
    prefix_comperator less;
    struct Case {
        const char* a;
        const char* b;
        bool aLess;
        bool bLess;
    } cases[] = {
        {"abc", "abc", false, false},
        {"abc", "abcdef", false, false},
        {"", "x", false, false},
        {"abc", "ABC", false, false},  // strcasecmp equal
        {"abc", "abd", true, false},
        {"ABC", "abd", true, false},
        {"Abx", "abc", false, true},   // not a prefix by case, ordered without it
        {"b", "ab", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(less(c.a, c.b), c.aLess) << c.a << " " << c.b;
        EXPECT_EQ(less(c.b, c.a), c.bLess) << c.a << " " << c.b;
    }
    std::map<std::string, int, prefix_comperator> map;
    EXPECT_TRUE(map.emplace("SyncTaskStatus.start:", 1).second);
    // The longer key matches the stored shorter one, so nothing is inserted and the value stays 1;
    // looking up another longer key then finds that same entry.
    EXPECT_FALSE(map.emplace("SyncTaskStatus.start:/config/x", 2).second);
    EXPECT_EQ(map.find("SyncTaskStatus.start:/config/backup")->second, 1);
}

TEST_F(EngineTest, StatusEngineStartsWithDefaultsAndStoresCommittedValues) {
    EXPECT_EQ(db->get("/status/device", nullptr, false).getClass(), std::string("DeviceStatus"));
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    db->set("/status/device/uptime", DataSet(42), txn.get(), true);
    ASSERT_TRUE(db->commit(txn));
    EXPECT_EQ(db->get("/status/device/uptime", nullptr, false).intValue(), 42);
}

TEST_F(EngineTest, StatusEngineWholeTreeIsShared) {
    NonPersistentDBEngine engine(db.get(), "status");
    DataSet tree = db->construct("Status");
    std::vector<std::string> none;
    engine.set(none, tree);
    std::vector<std::string> path{"device"};
    // The change is made through the test's own handle after set, so a copying engine would still
    // return the old state.
    tree.get("device").setAttribute("state", DataSet("up"));
    EXPECT_EQ(engine.get(path).get("state").value(), "up");

    std::vector<std::string> state{"device", "state"};
    EXPECT_EQ(engine.remove(state).value(), "up");
    EXPECT_FALSE(tree.get("device").isExist("state"));
}

TEST_F(EngineTest, StatusEngineAddCopiesTheValue) {
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    db->add("/config/backup/items", makeObject("Item", {{"label", "a"}}), txn.get(), -1);
    ASSERT_TRUE(db->commit(txn));
    DBEngine* config = db->getEngineByName("config");
    std::vector<std::string> items{"backup", "items"};
    DataSet item = makeObject("Item", {{"label", "b"}});
    // Position 0 puts b in front, moving a to index 1; the scalar returned is b's index.
    EXPECT_EQ(config->add(items, item, 0).intValue(), 0);
    // Changing the source afterwards shows that the stored item shares nothing with it: index 0
    // still reads b.
    item.setAttribute("label", DataSet("changed"));
    EXPECT_EQ(db->get("/config/backup/items/0/label", nullptr, false).value(), "b");
    EXPECT_EQ(db->get("/config/backup/items/1/label", nullptr, false).value(), "a");
}

TEST_F(EngineTest, DefaultsEngineBuildsFreshDefaults) {
    DataSet first = db->get("/defaults/BackupSettings", nullptr, false);
    EXPECT_EQ(first.get("schedule").value(), "daily");
    // If reads shared one object, this change would show up in the next read of the class.
    first.setAttribute("schedule", DataSet("changed"));
    // The class name matches without regard to case, and the elements after it are ignored, so the
    // whole object comes back rather than steps.
    EXPECT_EQ(db->get("/defaults/backupsettings/ignored/steps", nullptr, false).get("schedule").value(),
              "daily");
    EXPECT_EQ(failure([&] { db->getFromEngine("/defaults"); }),
              "Defaults DB get - a schema class name must be supplied");
    try {
        db->getFromEngine("/defaults/NoSuchClass");
        FAIL();
    } catch (const NoSuchElementEx& e) {
        EXPECT_EQ(e.getName(), "class");
    }
    DBEngine* defaults = db->getEngineByName("defaults");
    std::vector<std::string> path{"BackupSettings"};
    EXPECT_EQ(failure([&] { defaults->set(path, first); }), "Defaults DB does not support updates");
    EXPECT_EQ(failure([&] { defaults->add(path, first, -1); }), "Defaults DB does not support updates");
    EXPECT_EQ(failure([&] { defaults->remove(path); }), "Defaults DB does not support updates");

    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    txn->addChange("/defaults/BackupSettings", first);
    EXPECT_THROW(db->commit(txn), Exception);
}

TEST_F(EngineTest, ProcHandlersComputeOnEveryRead) {
    CountingHandler handler;
    ASSERT_TRUE(proc()->registerHandler("/proc/backup", &handler));
    EXPECT_EQ(db->get("/proc/backup", nullptr, false).get("progress").intValue(), 1);
    EXPECT_EQ(db->get("/proc/backup", nullptr, false).get("progress").intValue(), 2);
    // The handler is also asked for a path below its registration, and this third call returns the
    // bare count 3.
    EXPECT_EQ(db->get("/proc/backup/progress", nullptr, false).intValue(), 3);
    EXPECT_EQ(handler.paths,
              std::vector<std::string>({"/proc/backup", "/proc/backup", "/proc/backup/progress"}));
}

TEST_F(EngineTest, ProcHandlerAnswersItsOwnPathsNotSiblingNames) {
    CountingHandler backup, sets;
    ASSERT_TRUE(proc()->registerHandler("/proc/backup", &backup));
    // "backupSets" is a sibling of "backup", not below it.
    ASSERT_TRUE(proc()->registerHandler("/proc/backupSets", &sets));
    db->get("/proc/backupSets", nullptr, false);
    EXPECT_EQ(backup.calls, 0);
    EXPECT_EQ(sets.paths, std::vector<std::string>({"/proc/backupSets"}));
}

TEST_F(EngineTest, ReadAboveHandlersCollectsEveryValue) {
    CountingHandler backup, sets;
    ASSERT_TRUE(proc()->registerHandler("/proc/backup", &backup));
    ASSERT_TRUE(proc()->registerHandler("/proc/backupSets/state", &sets));
    // The result joins three sources: an object from the first handler, a scalar from the second
    // placed under backupSets, and the schema's default for time, which has no handler.
    DataSet all = db->get("/proc", nullptr, false);
    EXPECT_EQ(all.getClass(), std::string("Proc"));
    EXPECT_EQ(all.get("backup/state").value(), "running");
    EXPECT_EQ(all.get("backupSets/state").value(), "running");
    EXPECT_EQ(all.get("time").value(), "none");
    // Although the read was for /proc, the handler was asked for the path it registered. This is
    // checked before the next read adds another entry.
    EXPECT_EQ(sets.paths, std::vector<std::string>({"/proc/backupSets/state"}));

    DataSet above = db->get("/proc/backupSets", nullptr, false);
    EXPECT_EQ(above.get("state").value(), "running");
}

// Without a handler the schema decides: time has a default, backup/state yields the null DataSet,
// and a name unknown to the schema throws.
TEST_F(EngineTest, ProcPathWithoutHandlerGivesTheSchemaDefault) {
    EXPECT_EQ(db->get("/proc/time", nullptr, false).value(), "none");
    EXPECT_EQ(db->get("/proc/backup/state", nullptr, false), DataSet::NullDataSet);
    EXPECT_THROW(db->get("/proc/nosuch", nullptr, false), DBException);
}

TEST_F(EngineTest, ProcHandlerValueIsChecked) {
    class BadHandler : public ProcHandler {
    public:
        DataSet supply(const std::string&) override {
            return makeObject("BackupProc", {{"progress", "not a number"}});
        }
    } bad;
    ASSERT_TRUE(proc()->registerHandler("/proc/backup", &bad));
    EXPECT_ANY_THROW(db->get("/proc/backup", nullptr, false));
}

TEST_F(EngineTest, ProcRegistrationRefusals) {
    CountingHandler first, second;
    LogCapture log(1);
    ASSERT_TRUE(proc()->registerHandler("/proc/backup", &first));
    // Refused in turn are the same path again, a path below a registered one, and one that differs
    // by case alone.
    EXPECT_FALSE(proc()->registerHandler("/proc/backup", &second));
    EXPECT_FALSE(proc()->registerHandler("/proc/backup/state", &second));
    EXPECT_FALSE(proc()->registerHandler("/proc/Backup", &second));

    EXPECT_FALSE(proc()->registerHandler("/status/device", &second));
    EXPECT_TRUE(log.contains(
        "ProcDBEngine::registerHandler called with path /status/device, which doesn't start with /proc/"));
    EXPECT_FALSE(proc()->registerHandler("/proc/jobs/0", &second));
    EXPECT_TRUE(log.contains("Registering on Array indexes are not allowed : /proc/jobs/0"));
    EXPECT_FALSE(proc()->registerHandler("/proc/nosuch", &second));
    EXPECT_TRUE(log.contains("registerHandler:"));

    // After all the refusals the first registration still answers, even for the path the second
    // handler was denied.
    db->get("/proc/backup/state", nullptr, false);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
}

TEST_F(EngineTest, ProcRefusesWrites) {
    DBEngine* engine = db->getEngineByName("proc");
    std::vector<std::string> path{"backup"};
    DataSet value("x");
    for (auto op : std::vector<std::function<void()>>{[&] { engine->set(path, value); },
                                                     [&] { engine->add(path, value, -1); },
                                                     [&] { engine->remove(path); }})
        EXPECT_EQ(failure(op), "PROC DB does not support this functionality");
}
