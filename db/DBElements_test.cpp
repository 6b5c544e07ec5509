// Adding and removing single list elements: what the transaction, the
// listeners and the stored list see must be what a write of the whole list
// would have given.
#include <functional>

#include <gtest/gtest.h>

#include "db/DB.h"
#include "db/DBException.h"
#include "db/DBListener.h"
#include "db/tests/DBFixture.h"
#include "db/tests/DataSetTestUtil.h"

using dbtest::DBFixture;

namespace {

// The list under test. Its elements are addressed by their name, as in /config/backup/sets/c.
const char kSets[] = "/config/backup/sets";

// Writes down every call with the data it was given.
class Recorder : public DBListener {
public:
    // Keeps a reference to the log, which therefore has to outlive the recorder.
    explicit Recorder(std::vector<std::string>& log) : mLog(log) {}
    bool canonize(DB*, DBTransaction*, const std::string& path, DataSet data,
                  std::vector<std::string>*) override {
        record("canonize", path, data);
        // Reporting a change would make canonizeAll start a second pass and add further entries to
        // the log.
        return false;
    }
    bool verify(DB*, DBTransaction*, const std::string& path, DataSet data) override {
        record("verify", path, data);
        // A refusal here would end the commit before anything is stored or applied.
        return true;
    }
    void apply(DB*, DBTransaction*, const std::string& path, DataSet data) override {
        record("apply", path, data);
    }
    const char* name() override { return "recorder"; }

private:
    // Phase, path and data go into one string, so comparing two logs checks the order of the calls
    // as well as what each was given.
    void record(const char* phase, const std::string& path, DataSet data) {
        mLog.push_back(std::string(phase) + " " + path + " " + DataSet::toXML(data));
    }
    std::vector<std::string>& mLog;
};

// Builds a set that has the key and a path. Without uuid it is left to the add to generate one.
DataSet backupSet(const char* name, const char* uuid = nullptr) {
    DataSet set(DataSet::OBJECT, "BackupSet", uuid, false);
    if (!uuid) set = DataSet(DataSet::OBJECT, "BackupSet", nullptr, false);
    set.setAttribute("name", DataSet(name));
    set.setAttribute("path", DataSet("/vol1"));
    return set;
}

// Fixed, so that an element added by either way has the same UUID and the two logs can be equal.
const char kUuidD[] = "0b9f3c1e-3d4f-4a8e-9e1a-2b3c4d5e6f70";
// A second UUID for elements that return under an old key, to tell the new element from the
// removed one.
const char kUuidE[] = "1c8e2d0f-4e5a-4b9f-8f2b-3c4d5e6f7081";

// Starts each test with the sets a, b and c stored and one recorder registered below, on, above
// and beside the list.
class ElementChangeTest : public DBFixture {
protected:
    ElementChangeTest() : recorder(log) {
        std::unique_ptr<DBTransaction> txn = db->startTransaction("");
        for (const char* name : {"a", "b", "c"}) db->add(kSets, backupSet(name), txn.get(), -1);
        // Committed before the recorder is registered, so this commit leaves no entries in the
        // log.
        EXPECT_TRUE(db->commit(txn));
        // Keeps the list with the UUIDs generated above. Putting it back before each run gives
        // both ways the same starting point.
        stored = db->get(kSets, nullptr, false);
        // A change at /config/backup/sets matches the first three paths: each is a prefix of the
        // change or starts with it. /config/services differs right after /config/ and should stay
        // out of the log.
        for (const char* path : {"/config/backup/sets/c", kSets, "/config/backup", "/config/services"})
            db->registerListener(path, recorder);
    }

    // What the listeners saw while op's transaction was committed; the
    // stored list is put back first.
    std::vector<std::string> seenFor(const std::function<void(DBTransaction*)>& op) {
        std::unique_ptr<DBTransaction> reset = db->startTransaction("");
        // A clone, so that nothing done to the list in a run can reach the saved one.
        db->set(kSets, stored.clone(), reset.get(), false);
        EXPECT_TRUE(db->commit(reset));
        // The reset was a commit too and called the recorder; its entries must not count.
        log.clear();
        std::unique_ptr<DBTransaction> txn = db->startTransaction("");
        op(txn.get());
        EXPECT_TRUE(db->commit(txn));
        // The stored result goes last into the log, so one comparison covers both the listener
        // calls and the final list.
        log.push_back("stored " + DataSet::toXML(db->get(kSets, nullptr, false)));
        return log;
    }

    // The same change made on a copy of the whole list.
    std::function<void(DBTransaction*)> wholeList(const std::function<void(DataSet&)>& change) {
        // change is captured by value because the returned function is called after wholeList has
        // ended and its reference parameter is gone.
        return [this, change](DBTransaction* txn) {
            DataSet list = db->get(kSets, txn, false);
            change(list);
            db->set(kSets, list, txn, true);
        };
    }

    std::vector<std::string> log;
    Recorder recorder;
    DataSet stored;
};

// Runs each change twice from the same stored list, once on a copy of the whole list and once by
// element, and expects equal logs. The whole-list run supplies the expected values, so none are
// written out here.
TEST_F(ElementChangeTest, ListenersSeeWhatAWholeListWriteShows) {
    struct Case {
        const char* what;
        std::function<void(DBTransaction*)> byElement;
        std::function<void(DataSet&)> onList;
    };
    DB* d = db.get();
    std::vector<Case> cases = {
        {"add at the end", [d](DBTransaction* t) { d->add(kSets, backupSet("d", kUuidD), t, -1); },
         [](DataSet& l) { l.add(backupSet("d", kUuidD), -1, false); }},
        {"add in front", [d](DBTransaction* t) { d->add(kSets, backupSet("d", kUuidD), t, 0); },
         [](DataSet& l) { l.add(backupSet("d", kUuidD), 0, false); }},
        {"remove", [d](DBTransaction* t) { d->remove("/config/backup/sets/b", t); },
         [](DataSet& l) { l.removeByPrimaryKey("b"); }},
        {"add, change, remove, add again",
         [d](DBTransaction* t) {
             // From a, b, c the list becomes a, d, b, c; then d gets its new path, a and b go,
             // leaving d, c, and the new b is appended: d, c, b. The steps cover a change to a
             // pending element and the reuse of a removed key.
             d->add(kSets, backupSet("d", kUuidD), t, 1);
             d->set("/config/backup/sets/d/path", DataSet("/vol2"), t, true);
             d->remove("/config/backup/sets/a", t);
             d->remove("/config/backup/sets/b", t);
             d->add(kSets, backupSet("b", kUuidE), t, -1);
         },
         [](DataSet& l) {
             l.add(backupSet("d", kUuidD), 1, false);
             l.get("d").set("path", DataSet("/vol2"));
             l.removeByPrimaryKey("a");
             l.removeByPrimaryKey("b");
             l.add(backupSet("b", kUuidE), -1, false);
         }},
    };
    for (const Case& c : cases) {
        std::vector<std::string> expected = seenFor(wholeList(c.onList));
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(seenFor(c.byElement), expected) << c.what;
    }
}

TEST_F(ElementChangeTest, AddAndRemoveRecordOneElementAndReadThroughTheTransaction) {
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    // The returned path names the element by its key, not by position 3 where it was added.
    EXPECT_EQ(db->add(kSets, backupSet("d", kUuidD), txn.get(), -1), "/config/backup/sets/d");
    db->remove("/config/backup/sets/a", txn.get());
    // Two changes, one for each call: the list itself was not recorded.
    ASSERT_EQ(txn->end() - txn->begin(), 2);
    EXPECT_EQ(txn->begin()->kind, DBTransaction::ADD_ELEMENT);
    EXPECT_EQ(txn->begin()->data.get("name").value(), "d");
    EXPECT_EQ((txn->begin() + 1)->kind, DBTransaction::REMOVE_ELEMENT);

    EXPECT_EQ(db->get("/config/backup/sets/d/path", txn.get(), false).value(), "/vol1");
    // A pending element is found by its UUID as well as by its key.
    EXPECT_EQ(db->get("/config/backup/sets/" + std::string(kUuidD), txn.get(), false).get("name").value(), "d");
    // The stored list still holds a; the pending removal hides it from reads through this
    // transaction.
    EXPECT_THROW(db->get("/config/backup/sets/a", txn.get(), false), NoSuchKeyEx);
    EXPECT_EQ(db->get("/config/backup/sets/b/path", txn.get(), false).value(), "/vol1");
    // Three stored, one added, one removed.
    EXPECT_EQ(db->get(kSets, txn.get(), false).length(), 3);
    // Removing what is gone, or adding what is there, is refused.
    EXPECT_THROW(db->remove("/config/backup/sets/a", txn.get()), NoSuchKeyEx);
    // This d has no UUID of its own, so it is the key of the pending element that clashes.
    EXPECT_THROW(db->add(kSets, backupSet("d"), txn.get(), -1), DuplicateElementEx);
    // The two refused calls have recorded nothing.
    EXPECT_EQ(txn->end() - txn->begin(), 2);
    // The stored list is untouched until the commit.
    EXPECT_EQ(db->get(kSets, nullptr, false).length(), 3);
    // Read without the transaction, d does not exist yet.
    EXPECT_THROW(db->get("/config/backup/sets/d", nullptr, false), NoSuchKeyEx);
}

// Each refusal must leave three things alone: the list seen through the transaction, the number of
// recorded changes and the stored list.
TEST_F(ElementChangeTest, ARefusedElementLeavesListAndIndexesAsTheyWere) {
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    db->add(kSets, backupSet("d", kUuidD), txn.get(), -1);
    // The transaction now sees a, b and d, so the refusals are tested against pending changes as
    // well as stored elements.
    db->remove("/config/backup/sets/c", txn.get());
    std::string before = DataSet::toXML(db->get(kSets, txn.get(), false));
    std::string storedBefore = DataSet::toXML(db->get(kSets, nullptr, false));
    size_t changes = txn->end() - txn->begin();

    DataSet noName(DataSet::OBJECT, "BackupSet", nullptr, false);
    noName.setAttribute("path", DataSet("/vol1"));
    DataSet badField = backupSet("f");
    // A list where the other sets have a plain value, so validation has to refuse it.
    badField.setAttribute("path", DataSet(DataSet::LIST, nullptr, nullptr, false));
    // The key g is free, which leaves the UUID of the pending d as the only clash.
    DataSet sameUuid = backupSet("g", kUuidD);
    // The names f, g and h occur nowhere in the list, so those three elements cannot be refused
    // for their key. Position 7 lies beyond the 3 elements that the transaction sees.
    std::vector<std::pair<const char*, std::function<void()>>> refusals = {
        {"duplicate key", [&] { db->add(kSets, backupSet("a"), txn.get(), -1); }},
        {"key of a pending element", [&] { db->add(kSets, backupSet("d"), txn.get(), -1); }},
        {"duplicate UUID", [&] { db->add(kSets, sameUuid, txn.get(), -1); }},
        {"no key", [&] { db->add(kSets, noName, txn.get(), -1); }},
        {"invalid field", [&] { db->add(kSets, badField, txn.get(), -1); }},
        {"position past the end", [&] { db->add(kSets, backupSet("h"), txn.get(), 7); }},
        {"wrong kind", [&] { db->add(kSets, DataSet("x"), txn.get(), -1); }},
    };
    for (const auto& r : refusals) {
        // Any exception will do: the cases differ in the type they throw, and what counts is the
        // state afterwards.
        EXPECT_ANY_THROW(r.second()) << r.first;
        EXPECT_EQ(DataSet::toXML(db->get(kSets, txn.get(), false)), before) << r.first;
        EXPECT_EQ(size_t(txn->end() - txn->begin()), changes) << r.first;
        EXPECT_EQ(DataSet::toXML(db->get(kSets, nullptr, false)), storedBefore) << r.first;
    }
    // The removed key is free again, and the commit stores every element
    // where its key and UUID find it.
    db->add(kSets, backupSet("c", kUuidE), txn.get(), -1);
    ASSERT_TRUE(db->commit(txn));
    DataSet engineList = db->get(kSets, nullptr, false);
    // The stored a and b, the added d and the new c.
    EXPECT_EQ(engineList.length(), 4);
    for (const char* key : {"a", "b", "c", "d"}) {
        DataSet element = engineList.findByPrimaryKey(key);
        ASSERT_NE(element, DataSet::NullDataSet) << key;
        // Looking up by key and by UUID must lead to the same element, which shows that both
        // indexes followed the commit.
        EXPECT_EQ(engineList.getByUUID(element.getUUIDstr()), element) << key;
    }
    // The key c must now lead to the new element, not to the one removed.
    EXPECT_EQ(engineList.findByPrimaryKey("c").getUUIDstr(), std::string(kUuidE));
}

}  // namespace
