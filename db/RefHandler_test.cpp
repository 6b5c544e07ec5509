/*
 * Tests references between objects through the DB interface: storing by UUID and showing by key,
 * refusal of bad references, cascades on deletion, start-up and import. The RefTest cases run on a
 * non-persistent config engine, while those on start-up and import read XML from a temporary
 * store. They change data through transactions, then look at the values and at the size of the
 * index in the RefHandler. Targets are added before their referrers, since a reference by key is
 * resolved when it is added.
 */
#include "db/RefHandler.h"

#include <fstream>

#include <gtest/gtest.h>

#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/DBException.h"
#include "db/DBListener.h"
#include "db/NonPersistentDBEngine.h"
#include "db/tests/DBTestSchema.h"
#include "db/tests/DBTestStore.h"
#include "db/tests/DataSetTestUtil.h"
#include "testsupport/LogCapture.h"

using dbtest::SchemaDir;
using dbtest::failure;
using dbtest::TempStore;

namespace {

// Every kind of referring field: a holder goes with its target, a soft
// reference becomes NULL, a strict one refuses, a group loses the entry;
// chains and links cascade further, links within their own list.
const char kRefSchema[] = R"(<schema>
  <class id="Target"><field id="name" type="str"/></class>
  <class id="Holder"><field id="name" type="str"/><field id="target" type="ref"/></class>
  <class id="Soft"><field id="name" type="str"/>
    <field id="target" type="ref" mandatory="false" cascade="false"/></class>
  <class id="Strict"><field id="name" type="str"/><field id="target" type="ref" cascade="false"/></class>
  <class id="Group"><field id="name" type="str"/><field id="members" type="ref[]" mandatory="false"/></class>
  <class id="Chain"><field id="name" type="str"/><field id="holder" type="ref"/></class>
  <class id="Link"><field id="name" type="str"/><field id="next" type="ref"/></class>
  <class id="Config">
    <field id="targets" type="Target[]" primaryKey="name"/>
    <field id="holders" type="Holder[]" primaryKey="name"/>
    <field id="soft" type="Soft[]" primaryKey="name"/>
    <field id="strict" type="Strict[]" primaryKey="name"/>
    <field id="groups" type="Group[]" primaryKey="name"/>
    <field id="chains" type="Chain[]" primaryKey="name"/>
    <field id="links" type="Link[]" primaryKey="name"/>
  </class>
  <class id="Status"/><class id="Defaults"/><class id="Proc"/><class id="Logs"/>
  <class id="Device">
    <field id="config" type="Config"/><field id="status" type="Status"/>
    <field id="defaults" type="Defaults"/><field id="proc" type="Proc"/><field id="logs" type="Logs"/>
  </class>
</schema>)";

// ref is read only when field is given, so both or neither are passed.
DataSet named(const char* cls, const char* name, const char* field = nullptr, const char* ref = nullptr) {
    DataSet o = makeObject(cls, {{"name", name}});
    if (field) o.setAttribute(field, DataSet(ref));
    return o;
}

// Holds a database over kRefSchema with a non-persistent config engine, and helpers to commit, add
// and look up. Reads without a transaction show committed data.
class RefTest : public ::testing::Test {
protected:
    RefTest() : schemaDir(kRefSchema), db(new DB()) {
        db->registerEngine("config", std::unique_ptr<DBEngine>(new NonPersistentDBEngine(db.get(), "config")),
                           false);
    }

    // ASSERT_TRUE leaves just this helper on failure; the calling test runs on.
    void commit(std::unique_ptr<DBTransaction>& txn) { ASSERT_TRUE(db->commit(txn)); }

    // Adds each element in its own committed transaction.
    void addAll(std::initializer_list<std::pair<const char*, DataSet>> elements) {
        // One transaction each, in the given order, so that a later element can name an earlier
        // one by key.
        for (const auto& e : elements) {
            std::unique_ptr<DBTransaction> txn = db->startTransaction("");
            db->add(e.first, e.second, txn.get(), -1);
            commit(txn);
        }
    }

    std::string uuidOf(const char* path) { return db->get(path, nullptr, false).getUUIDstr(); }
    // Reading a missing path may give NULL or throw; both count as absent.
    bool exists(const std::string& path, DBTransaction* txn = nullptr) {
        try {
            return db->get(path, txn, false) != DataSet::NullDataSet;
        } catch (const DBException&) {
            return false;
        }
    }

    // Declared before db, so the schema directory is there before the database is built and goes
    // after it.
    SchemaDir schemaDir;
    std::unique_ptr<DB> db;
};

}  // namespace

TEST_F(RefTest, StoredByUUIDShownByKey) {
    // t1 comes first, because the holder's reference is resolved on its add.
    addAll({{"/config/targets", named("Target", "t1")},
            {"/config/holders", named("Holder", "h", "target", "#config#targets#t1")}});
    std::string uuid = uuidOf("/config/targets/t1");
    // The last argument chooses the form: false gives the stored UUID, true the target's current
    // key.
    EXPECT_EQ(db->get("/config/holders/h/target", nullptr, false).value(), "#config#targets#" + uuid);
    EXPECT_EQ(db->get("/config/holders/h/target", nullptr, true).value(), "#config#targets#t1");
    // The translation also reaches references inside a larger value that is read at once.
    EXPECT_EQ(db->get("/config/holders", nullptr, true).get("h/target").value(), "#config#targets#t1");

    // Renaming the target's key keeps the reference, shown with the new key.
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    // The object keeps its UUID, as just the name changes; set() returns the path under the new
    // key.
    DataSet renamed = db->get("/config/targets/t1", nullptr, false);
    renamed.setAttribute("name", DataSet("t9"));
    EXPECT_EQ(db->set("/config/targets/t1", renamed, txn.get(), true), "/config/targets/t9");
    commit(txn);
    EXPECT_EQ(db->get("/config/holders/h/target", nullptr, false).value(), "#config#targets#" + uuid);
    EXPECT_EQ(db->get("/config/holders/h/target", nullptr, true).value(), "#config#targets#t9");

    std::vector<std::string> referrers;
    // The target may be named by key; the referrer comes back in UUID form.
    db->getRefList(referrers, "/config/targets/t9", nullptr, "");
    EXPECT_EQ(referrers, std::vector<std::string>({"/config/holders/" + uuidOf("/config/holders/h") + "/target"}));
}

TEST_F(RefTest, BadReferencesAreRefused) {
    addAll({{"/config/targets", named("Target", "t1")}});
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    // Nothing follows the last #, so validateRefString refuses the text; a find result of 0 means
    // that the message starts with these words.
    EXPECT_EQ(failure([&] { db->add("/config/holders", named("Holder", "h", "target", "#config#targets#"), txn.get(), -1); })
                  .find("Invalid Ref value: #config#targets# at path: /config/holders/"),
              0u);
    // Well formed, but the lookup of the key nosuch finds no object.
    EXPECT_THROW(db->add("/config/holders", named("Holder", "h", "target", "#config#targets#nosuch"), txn.get(), -1),
                 DBException);
    // Both refused adds leave the transaction as if they had not been made.
    EXPECT_TRUE(txn->isEmpty());
    EXPECT_TRUE(txn->getRefsAdded().size() == 0);

    // A UUID is taken without a lookup; the commit finds it missing.
    db->add("/config/holders", named("Holder", "h", "target", "#config#targets#0b9f3c1e-3d4f-4a8e-9e1a-2b3c4d5e6f70"),
            txn.get(), -1);
    // handleCommit throws on the missing target before it merges anything, so the index stays
    // empty and the holder doesn't appear.
    EXPECT_THROW(db->commit(txn), Exception);
    EXPECT_EQ(db->getRefHandler().getRefs().size(), 0u);
    EXPECT_FALSE(exists("/config/holders/h"));
}

TEST_F(RefTest, ReferenceToATargetOfTheSameTransaction) {
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    db->add("/config/targets", named("Target", "new"), txn.get(), -1);
    // The target isn't committed yet; the lookup of its key finds it through the transaction.
    db->add("/config/holders", named("Holder", "h", "target", "#config#targets#new"), txn.get(), -1);
    commit(txn);
    EXPECT_EQ(db->get("/config/holders/h/target", nullptr, true).value(), "#config#targets#new");
    EXPECT_EQ(db->getRefHandler().getRefs().size(), 1u);
}

TEST_F(RefTest, DeletionCascadesToEveryKindOfReferrer) {
    // c refers to h and h to t, so removing t has to reach c in a second step.
    addAll({{"/config/targets", named("Target", "t")},
            {"/config/targets", named("Target", "other")},
            {"/config/holders", named("Holder", "h", "target", "#config#targets#t")},
            {"/config/soft", named("Soft", "s", "target", "#config#targets#t")},
            {"/config/chains", named("Chain", "c", "holder", "#config#holders#h")}});
    DataSet group = named("Group", "g");
    DataSet members(DataSet::LIST, nullptr, nullptr, false);
    // Two entries, so the test can tell losing one entry from losing the list.
    members.add(DataSet("#config#targets#t"), -1, true);
    members.add(DataSet("#config#targets#other"), -1, true);
    group.setAttribute("members", members);
    addAll({{"/config/groups", group}});

    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    db->remove("/config/targets/t", txn.get());
    // Everything happens in the one transaction.
    EXPECT_FALSE(exists("/config/holders/h", txn.get()));
    EXPECT_FALSE(exists("/config/chains/c", txn.get()));
    // Without the transaction the committed state still shows.
    EXPECT_TRUE(exists("/config/holders/h"));
    commit(txn);

    EXPECT_FALSE(exists("/config/targets/t"));
    EXPECT_FALSE(exists("/config/holders/h"));
    EXPECT_FALSE(exists("/config/chains/c"));
    EXPECT_TRUE(exists("/config/soft/s"));
    // The target field of Soft is optional and doesn't cascade, so the object stays and the field
    // turns NULL.
    EXPECT_EQ(db->get("/config/soft/s/target", nullptr, false), DataSet::NullDataSet);
    DataSet left = db->get("/config/groups/g/members", nullptr, true);
    // The group loses just the entry for t.
    ASSERT_EQ(left.length(), 1);
    EXPECT_EQ(left.get(0).value(), "#config#targets#other");
}

TEST_F(RefTest, MandatoryReferenceWithoutCascadeRefusesAndLeavesTheTransaction) {
    // h would go with t, but s has a mandatory reference that doesn't cascade, so the removal of t
    // is refused as a whole.
    addAll({{"/config/targets", named("Target", "t")},
            {"/config/holders", named("Holder", "h", "target", "#config#targets#t")},
            {"/config/strict", named("Strict", "s", "target", "#config#targets#t")}});
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    // An earlier change in the transaction shows that the failed removal is undone back to its own
    // start and no further.
    db->add("/config/targets", named("Target", "kept"), txn.get(), -1);
    // Compared after the failure: the cascade may have noted changes to references before it met
    // s.
    size_t refsBefore = txn->getRefsAdded().size() + txn->getRefsRemoved().size();
    std::string strictRef = "/config/strict/" + uuidOf("/config/strict/s") + "/target";
    // The message names the referrer by its UUID path, as the index holds it.
    EXPECT_EQ(failure([&] { db->remove("/config/targets/t", txn.get()); }),
              "Delete cascade from " + strictRef + ": Cannot delete mandatory field");
    // Neither the removal nor the holder's cascade stays behind.
    ASSERT_EQ(txn->end() - txn->begin(), 1);
    EXPECT_EQ(txn->begin()->path, "/config/targets");
    EXPECT_EQ(txn->getRefsAdded().size() + txn->getRefsRemoved().size(), refsBefore);
    EXPECT_TRUE(exists("/config/targets/t", txn.get()));
    EXPECT_TRUE(exists("/config/holders/h", txn.get()));
    // The transaction is still usable and carries the one addition.
    commit(txn);
    EXPECT_TRUE(exists("/config/targets/t"));
    EXPECT_TRUE(exists("/config/targets/kept"));
}

TEST_F(RefTest, CascadeIntoTheSameListIsKept) {
    // Removing t takes a and c, and a takes b, so three removals hit the one list links. A step
    // that wrote back an older copy of the list would bring an element back.
    addAll({{"/config/targets", named("Target", "t")},
            {"/config/links", named("Link", "a", "next", "#config#targets#t")},
            {"/config/links", named("Link", "b", "next", "#config#links#a")},
            {"/config/links", named("Link", "c", "next", "#config#targets#t")}});
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    db->remove("/config/targets/t", txn.get());
    commit(txn);
    EXPECT_EQ(db->get("/config/links", nullptr, false).length(), 0);
    EXPECT_EQ(db->getRefHandler().getRefs().size(), 0u);
}

TEST_F(RefTest, SettingAListWithoutAnElementCascadesForThatElement) {
    addAll({{"/config/targets", named("Target", "t1")},
            {"/config/targets", named("Target", "t2")},
            {"/config/links", named("Link", "a", "next", "#config#targets#t1")},
            {"/config/links", named("Link", "b", "next", "#config#targets#t2")}});
    DataSet targets = db->get("/config/targets", nullptr, false);
    // Position 0 is t1, which was added first.
    targets.remove(0);
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    // No removal is named here: handleSetClassArray finds t1 missing by comparing the lists, in
    // its branch for classes that hold no references.
    db->set("/config/targets", targets, txn.get(), true);
    commit(txn);
    EXPECT_FALSE(exists("/config/links/a"));
    EXPECT_TRUE(exists("/config/links/b"));
    // What is left is the reference from b to t2.
    EXPECT_EQ(db->getRefHandler().getRefs().size(), 1u);
}

TEST_F(RefTest, RefListFollowsThePendingTransaction) {
    addAll({{"/config/targets", named("Target", "t")},
            {"/config/holders", named("Holder", "h1", "target", "#config#targets#t")},
            {"/config/soft", named("Soft", "s", "target", "#config#targets#t")}});
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    db->remove("/config/holders/h1", txn.get());
    db->add("/config/holders", named("Holder", "h2", "target", "#config#targets#t"), txn.get(), -1);
    std::vector<std::string> out;
    db->getRefList(out, "/config/targets/t", txn.get(), "/config/holders");
    // h1 is pending removal, h2 is pending addition, and s fails the prefix, which leaves h2.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("/config/holders/"), std::string::npos);
    db->getRefList(out, "/config/targets/t", nullptr, "");
    // Committed data alone: h1 and s.
    EXPECT_EQ(out.size(), 2u);
}

TEST(RefStartupTest, OneUnresolvableReferenceIsSkipped) {
    SchemaDir schemaDir(kRefSchema);
    TempStore store;
    // good is the UUID of the stored target, gone that of no object. Both are well formed, so gone
    // fails when its target is looked up and not on its form.
    std::string good = "5a1d6c2e-8b7f-4c3d-9e2a-1f0b3c4d5e6f";
    std::string gone = "0b9f3c1e-3d4f-4a8e-9e1a-2b3c4d5e6f70";
    store.store("<db id=\"config\" firmware=\"0.0.0.1\"><obj class=\"Config\">"
                "<att id=\"targets\"><list><obj class=\"Target\" uuid=\"" + good + "\">"
                "<att id=\"name\"><val>t</val></att></obj></list></att>"
                "<att id=\"holders\"><list>"
                "<obj class=\"Holder\" uuid=\"11111111-2222-4333-8444-555555555555\"><att id=\"name\"><val>ok</val></att>"
                "<att id=\"target\"><val>#config#targets#" + good + "</val></att></obj>"
                "<obj class=\"Holder\" uuid=\"66666666-7777-4888-9999-000000000000\"><att id=\"name\"><val>bad</val></att>"
                "<att id=\"target\"><val>#config#targets#" + gone + "</val></att></obj>"
                "</list></att></obj></db>");
    DB db;
    // Set up before initPersistent, whose messages it is to count.
    LogCapture log(1);
    db.initPersistent(1, &store);
    EXPECT_EQ(log.count("Problems in verifying Refs on startup: "), 1);
    EXPECT_EQ(db.getRefHandler().getRefs().size(), 1u);

    std::unique_ptr<DBTransaction> txn = db.startTransaction("");
    // The holder ok goes with its target, while bad stays, because its reference never entered the
    // index.
    db.remove("/config/targets/t", txn.get());
    ASSERT_TRUE(db.commit(txn));
    EXPECT_EQ(db.get("/config/holders", nullptr, false).length(), 1);
    EXPECT_EQ(db.get("/config/holders/bad/name", nullptr, false).value(), "bad");
}

TEST(RefImportTest, ImportRebuildsTheIndexFromTheImportedData) {
    SchemaDir schemaDir(kRefSchema);
    TempStore store;
    DB db;
    db.initPersistent(1, &store);
    std::string path = store.storeDir + "/upload.xml";
    // The objects carry no UUIDs and the reference is by key, so the import has to supply UUIDs
    // and resolve the reference against the imported targets.
    std::ofstream(path) << "<db id=\"config\" firmware=\"0.0.0.1\"><obj class=\"Config\">"
                           "<att id=\"targets\"><list><obj class=\"Target\"><att id=\"name\"><val>t</val></att></obj>"
                           "</list></att><att id=\"holders\"><list><obj class=\"Holder\"><att id=\"name\"><val>h</val>"
                           "</att><att id=\"target\"><val>#config#targets#t</val></att></obj></list></att></obj></db>";
    DataSet result = db.import(path, "admin");
    ASSERT_EQ(result.get("rc").intValue(), 1) << DataSet::toXML(result);
    EXPECT_EQ(db.getRefHandler().getRefs().size(), 1u);
    std::unique_ptr<DBTransaction> txn = db.startTransaction("");
    // The holder's disappearance shows that the index entry leads from the new target to the new
    // holder.
    db.remove("/config/targets/t", txn.get());
    ASSERT_TRUE(db.commit(txn));
    EXPECT_EQ(db.get("/config/holders", nullptr, false).length(), 0);
}

TEST_F(RefTest, ListsOfReferencesAndCaseOfStoredForms) {
    addAll({{"/config/targets", named("Target", "t")}, {"/config/holders", named("Holder", "h", "target", "#config#targets#t")}});
    std::string stored = db->get("/config/holders/h/target", nullptr, false).value();
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    // Upper-case letters make a different text but the same reference; handleSetScalar compares
    // without regard to case and records nothing.
    db->set("/config/holders/h/target", DataSet(StringUtils::toUpper(stored).c_str()), txn.get(), true);
    EXPECT_EQ(txn->getRefsAdded().size() + txn->getRefsRemoved().size(), 0u);

    DataSet members(DataSet::LIST, nullptr, nullptr, false);
    members.add(DataSet("#config#targets#t"), -1, true);
    DataSet group = named("Group", "g");
    group.setAttribute("members", members);
    txn = db->startTransaction("");
    db->add("/config/groups", group, txn.get(), -1);
    commit(txn);
    // One from the holder and one from the group's list, both to t.
    EXPECT_EQ(db->getRefHandler().getRefs().size(), 2u);

    txn = db->startTransaction("");
    // A NULL list counts as the removal of its old entries, here one.
    db->set("/config/groups/g/members", DataSet(), txn.get(), true);
    EXPECT_EQ(txn->getRefsRemoved().size(), 1u);
    commit(txn);
    EXPECT_EQ(db->getRefHandler().getRefs().size(), 1u);
}

TEST(RefImportTest, AKeptCurrentSettingStoresItsReferencesByUUID) {
    SchemaDir schemaDir(kRefSchema);
    TempStore store;
    DB db;
    db.initPersistent(1, &store);
    // Committed one by one, as the holder names its target by key.
    for (const auto& e : {std::make_pair("/config/targets", named("Target", "t")),
                          std::make_pair("/config/holders", named("Holder", "h", "target", "#config#targets#t"))}) {
        std::unique_ptr<DBTransaction> txn = db.startTransaction("");
        db.add(e.first, e.second, txn.get(), -1);
        ASSERT_TRUE(db.commit(txn));
    }
    // Refuses the imported holders, so the current ones are kept.
    class Refusing : public DBListener {
    public:
        // data is walked as a list; one element with the name imported is enough to refuse it.
        bool verify(DB*, DBTransaction* txn, const std::string&, DataSet data) override {
            for (DataSet holder : data)
                if (holder.get("name").value() == "imported") {
                    txn->setError("not these");
                    return false;
                }
            return true;
        }
        const char* name() override { return "refusing"; }
    } refusing;
    db.registerListener("/config/holders", refusing);
    std::string path = store.storeDir + "/upload.xml";
    // The file brings a target t without a UUID and a holder that the listener refuses.
    std::ofstream(path) << "<db id=\"config\" firmware=\"0.0.0.1\"><obj class=\"Config\">"
                           "<att id=\"targets\"><list><obj class=\"Target\"><att id=\"name\"><val>t</val></att></obj>"
                           "</list></att><att id=\"holders\"><list><obj class=\"Holder\"><att id=\"name\">"
                           "<val>imported</val></att><att id=\"target\"><val>#config#targets#t</val></att></obj>"
                           "</list></att></obj></db>";
    DataSet result = db.import(path, "admin");
    ASSERT_EQ(result.get("rc").intValue(), 1) << DataSet::toXML(result);
    // Checked against the UUID that t has after the import, whatever it is.
    EXPECT_EQ(db.get("/config/holders/h/target", nullptr, false).value(),
              std::string("#config#targets#") + db.get("/config/targets/t", nullptr, false).getUUIDstr());

    // The kept reference follows its target.
    std::unique_ptr<DBTransaction> txn = db.startTransaction("");
    // The new key can show only if the reference is held by UUID: a stored #config#targets#t would
    // still carry the old name.
    db.set("/config/targets/t/name", DataSet("renamed"), txn.get(), true);
    ASSERT_TRUE(db.commit(txn));
    EXPECT_EQ(db.get("/config/holders/h/target", nullptr, true).value(), "#config#targets#renamed");
}
