/*
 * Tests the database through its public calls, from schema loading and engine registration to
 * reads, writes and commits by path. Most cases use a fixture with a ready database; they fill it
 * with storeSample, open a transaction, change something and read it back both through the
 * transaction and without it. The construction cases set up a schema directory themselves, because
 * there the constructor is what is tested. Refusals are checked by their text, and where it
 * matters also by the transaction being as it was before the failed call.
 */
#include "db/DB.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "common/MainThread.h"
#include "db/DBEngine.h"
#include "db/DBException.h"
#include "db/DBExceptions.h"
#include "db/Field.h"
#include "db/Schema.h"
#include "db/SchemaClass.h"
#include "db/tests/DBFixture.h"
#include "db/tests/DataSetTestUtil.h"
#include "libagent/tests/LogCapture.h"

using dbtest::DBFixture;
using dbtest::SchemaDir;
using dbtest::failure;

namespace {

DataSet backupSet(const char* name, const char* path = "/vol1") {
    return makeObject("BackupSet", {{"name", name}, {"path", path}});
}

class DBTest : public DBFixture {
protected:
    // Stores three sets and two items through a committed transaction.
    void storeSample() {
        // The sets are addressed by name, the items have no key and are addressed by position;
        // later tests rely on the order a, b, c and x, y, z.
        std::unique_ptr<DBTransaction> txn = db->startTransaction("");
        for (const char* name : {"a", "b", "c"}) db->add("/config/backup/sets", backupSet(name), txn.get(), -1);
        for (const char* label : {"x", "y", "z"})
            db->add("/config/backup/items", makeObject("Item", {{"label", label}}), txn.get(), -1);
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(db->commit(txn));
    }
};

}  // namespace

// SchemaDir supplies a schema file, which is deleted again so that only the file is missing and
// the directory is there.
TEST(DBConstructionTest, MissingSchemaFileIsRefusedWithItsPath) {
    SchemaDir dir;
    std::string file = dir.path() + "/schema.xml";
    std::remove(file.c_str());
    EXPECT_EQ(failure([] { DB db; }), "Can't load schema from file " + file);
}

TEST(DBConstructionTest, BrokenSchemaFileIsRefused) {
    SchemaDir dir("<schema><class id='A'>");
    EXPECT_EQ(failure([] { DB db; }), "Can't load schema from file " + dir.path() + "/schema.xml");
}

// The inner scope destroys the database before the last check, which expects the published schema
// to be withdrawn with it. No engine for "config" is registered by the constructor, hence the
// refusal.
TEST(DBConstructionTest, RegistersStatusDefaultsAndProcAndPublishesTheSchema) {
    SchemaDir dir;
    {
        DB db;
        for (const char* name : {"status", "defaults", "proc"})
            EXPECT_EQ(db.getEngineByName(name)->getName(), name);
        EXPECT_EQ(failure([&] { db.getEngineByName("config"); }), "No DB engine for DB \"config\"");
        EXPECT_EQ(Schema::current(), db.getSchema());
        EXPECT_EQ(db.get("/status/device/state", nullptr, false), DataSet::NullDataSet);
    }
    EXPECT_EQ(Schema::current(), nullptr);
}

// isInit() must not build the instance itself, and it turns false again once the instance is
// deleted.
TEST(DBConstructionTest, InstanceIsBuiltOnce) {
    SchemaDir dir;
    EXPECT_FALSE(DB::isInit());
    DB* db = DB::instance();
    EXPECT_TRUE(DB::isInit());
    EXPECT_EQ(DB::instance(), db);
    delete db;  // only for the test: the daemon keeps it to the end
    EXPECT_FALSE(DB::isInit());
}

// The last argument decides about a name already taken: false refuses the new engine, true puts it
// in place of the old one.
TEST_F(DBTest, EngineRegistryRefusals) {
    EXPECT_EQ(failure([&] {
                  db->registerEngine("status", std::unique_ptr<DBEngine>(new NonPersistentDBEngine(db.get(), "status")),
                                     false);
              }),
              "Another DB engine is already registered on name status");
    try {
        // "nosuch" is refused for its name, with an exception type that callers can tell apart.
        db->registerEngine("nosuch", nullptr, false);
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "Name \"nosuch\" is not allowed for DB engine");
        EXPECT_EQ(e.getExType(), DBEX_NO_SUCH_ELEMENT);
    }
    // Replacing hands the old engine back.
    DBEngine* old = db->getEngineByName("STATUS");
    std::unique_ptr<DBEngine> back =
        db->registerEngine("status", std::unique_ptr<DBEngine>(new NonPersistentDBEngine(db.get(), "status")), true);
    EXPECT_EQ(back.get(), old);
    EXPECT_NE(db->getEngineByName("status"), old);
}

// A path may lack the leading slash, repeat or end in slashes, use '#' as separator, or write the
// database name in capitals. The results are compared as XML, by content.
TEST_F(DBTest, ReadsByPathInEveryForm) {
    storeSample();
    DataSet a = db->get("/config/backup", nullptr, false);
    for (const char* path : {"config/backup", "/config//backup/", "#config#backup", "/CONFIG/backup"})
        EXPECT_EQ(DataSet::toXML(db->get(path, nullptr, false)), DataSet::toXML(a)) << path;
    EXPECT_EQ(db->get("/config/backup/sets/b/path", nullptr, false).value(), "/vol1");
    EXPECT_EQ(db->get("/config/backup/items/1/label", nullptr, false).value(), "y");
    // storeSample never sets the schedule; "daily" is the value a newly constructed BackupSettings
    // has.
    EXPECT_EQ(db->get("/config/backup/schedule", nullptr, true).value(), "daily");
    EXPECT_EQ(failure([&] { db->get("", nullptr, false); }), "Empty DB name specified");
    EXPECT_EQ(failure([&] { db->get("/nosuch/x", nullptr, false); }), "No DB engine for DB \"nosuch\"");
}

// The database belongs to the recorded main thread: a read, a write or a
// commit from another thread is reported with a soft assertion.
TEST_F(DBTest, ReadsAndWritesFromAnotherThreadAreReported) {
    storeSample();
    ScopedMainThread mainThread;
    const std::string report = "Assertion: \"onMainThread()\" failed";
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    struct Row {
        const char* what;
        std::function<void()> call;
    } rows[] = {
        {"get", [&] { db->get("/config/backup/sets/b/path", nullptr, false); }},
        {"set", [&] { db->set("/config/services/host", DataSet("h"), txn.get(), true); }},
        {"remove", [&] { db->remove("/config/backup/items/0", txn.get()); }},
        {"commit", [&] { db->commit(txn); }},
    };
    // The rows share one transaction, and commit comes last because it uses the transaction up.
    for (const Row& r : rows) {
        // A new capture for each row, so that a report from an earlier call cannot count for this
        // one.
        LogCapture log(1);
        std::thread other(r.call);
        // Joined before the log is read, so the call has finished and the two threads never use
        // the database at once.
        other.join();
        EXPECT_TRUE(log.contains(report)) << r.what;
    }
    // The counterpart: the same kind of read from the main thread must not be reported, or the
    // rows above would prove nothing.
    LogCapture log(1);
    db->get("/config/backup", nullptr, false);
    EXPECT_FALSE(log.contains(report));
}

TEST_F(DBTest, ReadsAreCopies) {
    storeSample();
    DataSet sets = db->get("/config/backup/sets", nullptr, false);
    // Removes from the list handed out; the stored list must still have its three sets.
    sets.remove(0);
    EXPECT_EQ(db->get("/config/backup/sets", nullptr, false).length(), 3);
}

// With a null transaction, set still checks the value and returns the path, but nothing is
// recorded or stored.
TEST_F(DBTest, SetWithoutTransactionOnlyChecks) {
    EXPECT_EQ(db->set("/config/services/host", DataSet("h"), nullptr, true), "/config/services/host");
    EXPECT_EQ(db->get("/config/services/host", nullptr, false), DataSet::NullDataSet);
}

// A bad single value gives a DBException, a bad field inside an object a DBExceptions. The path
// "/CONFIG/backup" is good enough for a read but refused for a write.
TEST_F(DBTest, SetValidatesAgainstTheSchema) {
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    EXPECT_THROW(db->set("/config/backup/limit", DataSet("500"), txn.get(), true), DBException);
    EXPECT_THROW(db->set("/config/backup", makeObject("BackupSettings", {{"limit", "x"}}), txn.get(), true),
                 DBExceptions);
    try {
        db->set("/CONFIG/backup", makeObject("BackupSettings", {}), txn.get(), true);
        FAIL();
    } catch (const NoSuchElementEx& e) {
        EXPECT_EQ(e.getName(), "field");
    }
    // None of the three refused writes may leave a change behind.
    EXPECT_TRUE(txn->isEmpty());
}

TEST_F(DBTest, PendingChangesOverlayReads) {
    storeSample();
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    db->set("/config/backup/schedule", DataSet("weekly"), txn.get(), true);
    EXPECT_EQ(db->get("/config/backup/schedule", txn.get(), false).value(), "weekly");
    EXPECT_EQ(db->get("/config/backup", txn.get(), false).get("schedule").value(), "weekly");
    // A read above the change must combine both sources: the stored sets are still there beside
    // the pending schedule.
    EXPECT_EQ(db->get("/config", txn.get(), false).get("backup/sets").length(), 3);
    // Nothing is stored before the commit.
    EXPECT_EQ(db->get("/config/backup/schedule", nullptr, false).value(), "daily");
    ASSERT_TRUE(db->commit(txn));
    // commit takes the pointer by reference and leaves it empty on success, so the transaction
    // cannot be used again.
    EXPECT_FALSE(txn);
    EXPECT_EQ(db->get("/config/backup/schedule", nullptr, false).value(), "weekly");
}

// An engine that counts its reads, to see which reads reach it.
class CountingEngine : public NonPersistentDBEngine {
public:
    CountingEngine(DB* db) : NonPersistentDBEngine(db, "config") {}
    DataSet get(std::vector<std::string>& path) override {
        // Counts first and then reads as the base class does, so the results do not differ from
        // those of the plain engine.
        ++reads;
        return NonPersistentDBEngine::get(path);
    }
    int reads = 0;
};

TEST_F(DBTest, AReplacedSubtreeIsReadFromTheTransactionAlone) {
    // The database takes ownership; the raw pointer is kept only to look at the counter while the
    // engine is registered.
    CountingEngine* engine = new CountingEngine(db.get());
    db->registerEngine("config", std::unique_ptr<DBEngine>(engine), true);
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    db->set("/config/backup", makeObject("BackupSettings", {{"schedule", "hourly"}}), txn.get(), false);
    EXPECT_EQ(db->get("/config/backup/schedule", txn.get(), false).value(), "hourly");
    // The change lies above the path read and replaces all of it, so asking the engine would be
    // wasted work.
    EXPECT_EQ(engine->reads, 0);
    DataSet config = db->get("/config", txn.get(), false);
    // "/config" lies above the change, so the engine must supply the rest, in one read.
    EXPECT_EQ(engine->reads, 1);
    EXPECT_EQ(config.get("backup/schedule").value(), "hourly");
}

TEST_F(DBTest, AddAppendsAndReturnsThePathByKeyOrPosition) {
    storeSample();
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    // Items 0 to 2 are stored, so the appended one is 3. The set is inserted at position 0, yet
    // its path ends in its key "d".
    EXPECT_EQ(db->add("/config/backup/items", makeObject("Item", {{"label", "w"}}), txn.get(), -1),
              "/config/backup/items/3");
    EXPECT_EQ(db->add("/config/backup/sets", backupSet("d"), txn.get(), 0), "/config/backup/sets/d");
    std::vector<std::string> changed;
    for (const DBTransaction::SubTreeChange& c : *txn) changed.push_back(c.path);
    // The recorded path is that of the list, not of the new element, and the two lists keep the
    // order of the calls.
    EXPECT_EQ(changed, std::vector<std::string>({"/config/backup/items", "/config/backup/sets"}));
    DataSet sets = db->get("/config/backup/sets", txn.get(), false);
    EXPECT_EQ(sets.get(0).get("name").value(), "d");
    // An added element carries a UUID, by which a later removal can find it.
    EXPECT_TRUE(sets.get(0).hasUUID());
    EXPECT_EQ(db->get("/config/backup/sets/d/path", txn.get(), false).value(), "/vol1");
}

// The schedule recorded beforehand must survive both failures, so undoing an add may not simply
// empty the transaction.
TEST_F(DBTest, FailedAddLeavesTheTransactionAsItWas) {
    storeSample();
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    db->set("/config/backup/schedule", DataSet("weekly"), txn.get(), true);
    // A duplicate key and an element the schema refuses.
    EXPECT_THROW(db->add("/config/backup/sets", backupSet("a"), txn.get(), -1), DBException);
    EXPECT_ANY_THROW(db->add("/config/backup/sets", makeObject("BackupSet", {}), txn.get(), -1));
    // ASSERT and not EXPECT, because the next line dereferences begin().
    ASSERT_EQ(txn->end() - txn->begin(), 1);
    EXPECT_EQ(txn->begin()->path, "/config/backup/schedule");
    EXPECT_EQ(db->get("/config/backup/sets", txn.get(), false).length(), 3);
}

TEST_F(DBTest, RemoveRecordsTheShortenedList) {
    storeSample();
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    // remove returns the element taken out: position 0 held label x.
    DataSet removed = db->remove("/config/backup/items/0", txn.get());
    EXPECT_EQ(removed.get("label").value(), "x");
    ASSERT_EQ(txn->end() - txn->begin(), 1);
    EXPECT_EQ(txn->begin()->path, "/config/backup/items");
    EXPECT_EQ(txn->begin()->data.length(), 2);

    EXPECT_EQ(db->remove("/config/backup/sets/b", txn.get()).get("path").value(), "/vol1");
    ASSERT_TRUE(db->commit(txn));
    EXPECT_EQ(db->get("/config/backup/sets", nullptr, false).length(), 2);
    // The items behind a removed one move up, so after the commit position 0 gives y.
    EXPECT_EQ(db->get("/config/backup/items/0/label", nullptr, false).value(), "y");
}

TEST_F(DBTest, RemoveRefusals) {
    storeSample();
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    // The schedule is a plain field of an object; only elements of a list can be removed.
    EXPECT_EQ(failure([&] { db->remove("/config/backup/schedule", txn.get()); }),
              "Remove is supported only on a list");
    // "//" holds no element at all, which remove treats like an empty path.
    EXPECT_EQ(failure([&] { db->remove("//", txn.get()); }), "Invalid or empty path in DB remove");
    EXPECT_THROW(db->remove("/config/backup/sets/nosuch", txn.get()), DBException);
    EXPECT_TRUE(txn->isEmpty());
}

// updatePath replaces the last step by the element's key where the list has one. Items have none
// and a null element gives none, so those paths come back unchanged. No sample is stored here: the
// key is taken from the element passed in.
TEST_F(DBTest, UpdatePathGivesTheKeyOfAListElement) {
    DataSet named = backupSet("b");
    EXPECT_EQ(db->updatePath("/config/backup/sets/0", named), "/config/backup/sets/b");
    DataSet item = makeObject("Item", {{"label", "b"}});
    EXPECT_EQ(db->updatePath("/config/backup/items/0", item), "/config/backup/items/0");
    DataSet none;
    EXPECT_EQ(db->updatePath("/config/backup/sets/0", none), "/config/backup/sets/0");
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    // set returns its path in the same way, even without a transaction: position 0 turns into the
    // new name.
    EXPECT_EQ(db->set("/config/backup/sets/0", backupSet("renamed"), nullptr, false),
              "/config/backup/sets/renamed");
}

TEST_F(DBTest, PathTyping) {
    struct Case {
        const char* path;
        const char* field;  // the field's type, or the failure text
        bool element;
    } cases[] = {
        {"/config/backup/sets/3/name", "str", false},
        {"/config/backup/sets/anykey", "BackupSet[]", true},
        {"/config/backup/items/2", "Item[]", true},
        {"/config/backup/tags/7", "str[]", true},
        {"/config/backup/schedule/extra", "str", true},
        {"/config/backup/items/notanumber", "Type mismatch", false},
        {"/config/backup/schedule/a/b", "Type mismatch", false},
        {"/config/backup/nosuch", "No field", false},
        {"", "Empty DB name specified", false},
    };
    for (const Case& c : cases) {
        // Reset for each row, so that a flag from the row before cannot carry over.
        bool element = false;
        std::string got;
        try {
            got = db->getFieldFromPath(c.path, element)->getType().getTypeID();
        } catch (const DBException& e) {
            got = e.what();
        }
        // Failure rows give only the start of the text, so the result is cut to that length. The
        // element flag is compared only where the text matches in full.
        EXPECT_EQ(got.substr(0, strlen(c.field)), c.field) << c.path;
        if (got == c.field) {
            EXPECT_EQ(element, c.element) << c.path;
        }
    }
    // The result counts the steps up to and including the list: config, backup, sets make 3, and
    // proc, jobs make 2. A path that ends at the list, with no step into it, gives 0.
    EXPECT_EQ(db->hasArrayInPath("/config/backup/sets/a/name"), 3);
    EXPECT_EQ(db->hasArrayInPath("/config/backup/sets"), 0);
    EXPECT_EQ(db->hasArrayInPath("/proc/jobs/0"), 2);
    EXPECT_EQ(db->hasArrayInPath(""), 0);
}

TEST_F(DBTest, ConstructsDefaultObjects) {
    EXPECT_EQ(db->construct("BackupSettings").get("schedule").value(), "daily");
    // A path to an element yields the class of the elements, not of the list, and the element "a"
    // need not exist.
    EXPECT_EQ(db->constructFromPath("/config/backup/sets/a").getClass(), std::string("BackupSet"));
    EXPECT_EQ(db->constructFromPath("/config/backup").get("schedule").value(), "daily");
    try {
        db->construct("NoSuchClass");
        FAIL();
    } catch (const NoSuchElementEx& e) {
        // getName() says what kind of thing was not found: "class" here, "field" for an unknown
        // path step.
        EXPECT_EQ(e.getName(), "class");
    }
}

TEST_F(DBTest, QueryReadsThroughTheTransaction) {
    storeSample();
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    // The pending set differs from the three stored ones in its path, so one filter finds only the
    // pending element and the other only the stored ones.
    db->add("/config/backup/sets", backupSet("d", "/vol2"), txn.get(), -1);
    EXPECT_EQ(db->querySingle("/config/backup/sets", "path=/vol2", txn.get()).get("name").value(), "d");
    EXPECT_EQ(db->query("/config/backup/sets", "path=/vol1", txn.get()).length(), 3);
}

// The schema file gets the checks of every XML file from outside; a refusal
// names the file and, in its details, the reason.
TEST(DBConstructionTest, HostileSchemaFilesAreRefusedWithTheReason) {
    SchemaDir dir;
    const std::string file = dir.path() + "/schema.xml";
    // Returns details() because what() would show the refusal without the reason behind it. A
    // database that opens after all gives "no exception", so the comparison fails with a readable
    // text.
    auto detailsOfFailure = [] {
        try {
            DB db;
        } catch (const Exception& e) {
            return e.details();
        }
        return std::string("no exception");
    };
    const std::string refusal = "Can't load schema from file " + file + "\n";

    std::remove(file.c_str());
    // Each ASSERT makes sure the odd file is really in place; otherwise the refusal could have
    // another cause.
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(detailsOfFailure(), refusal + "not a regular file");  // no writer: no wait
    std::remove(file.c_str());
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    EXPECT_EQ(detailsOfFailure(), refusal + "not a regular file");
    // The directory must go before a regular file of the same name can be written below.
    rmdir(file.c_str());

    std::string deep = "<schema>";
    // The tags are never closed, so the input is broken as well; the expected text shows that the
    // depth limit of 128 is what stops the reading, long before the end of the file.
    for (int i = 0; i < 200000; ++i) deep += "<a>";
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the constructor reads it.
    std::ofstream(file) << deep;
    EXPECT_EQ(detailsOfFailure(), refusal + "elements nested deeper than 128 levels");

    // A lone comment leaves the file without a root element, which gets a reason of its own.
    std::ofstream(file, std::ios::trunc) << "<!-- nothing -->";
    EXPECT_EQ(detailsOfFailure(), refusal + "no element in the file");
}

// An empty variable counts as unset: both give the same text, which names the variable and not a
// file path built from nothing.
TEST(DBConstructionTest, AnUnsetEtcDirIsNamed) {
    SchemaDir dir;
    unsetenv("ZYLOR_ETCDIR");
    EXPECT_EQ(failure([] { DB db; }), "Can't load schema: ZYLOR_ETCDIR is not set");
    setenv("ZYLOR_ETCDIR", "", 1);
    EXPECT_EQ(failure([] { DB db; }), "Can't load schema: ZYLOR_ETCDIR is not set");
}
