// The backup module's walk of the sets against the storage: with
// failIfMissing nothing goes and the first missing folder is named; the
// storage update prunes the kept "directoryTree" of shares that are gone.

#include <gtest/gtest.h>

#include "common/Exception.h"
#include "nas/backup/tests/SyncFixture.h"
#include "testsupport/TempDir.h"

using namespace synctest;

namespace {

// Builds backup sets as DataSet trees, offers folders of a temporary directory as shares, and
// checks what the module does with entries that have no folder behind them. The small builders
// make the trees, and the fixture turns folder names into the volume map, share map and share list
// that a storage update takes. One test calls the module's walk directly on sets held in memory;
// the other stores a tree in the settings and lets the storage update reach it. In both, the
// module is started and the folders made before they are offered.
DataSet entry(const char* name, bool included, DataSet children = DataSet::NullDataSet) {
    DataSet e(DataSet::OBJECT, "DirEntry", nullptr, false);
    e.set("name", DataSet(name));
    e.set("isIncluded", DataSet(included));
    // A leaf gets no "children" attribute at all, rather than an empty list.
    if (children != DataSet::NullDataSet) e.set("children", children);
    return e;
}

DataSet list(std::initializer_list<DataSet> entries) {
    DataSet l(DataSet::LIST, "name", nullptr, false);
    for (const DataSet& e : entries) l.add(e);
    return l;
}

// The set comes back inside a list of one, as the module's walk takes a list; get(0) reaches it
// again.
DataSet setOf(DataSet tree) {
    DataSet s(DataSet::OBJECT, "BackupSet", nullptr, false);
    s.set("name", DataSet("s"));
    s.set("directoryTree", tree);
    s.set("isEnabled", DataSet(true));
    return list({s});
}

}  // namespace

class SyncModuleSettingsTest : public SyncFixture {
protected:
    // The named folders of storage, offered to the module as shares.
    void offer(std::initializer_list<const char*> names) {
        SharePathMap volumes;
        ShareDataMap shares;
        DataSet shareList(DataSet::LIST, "name", nullptr, false);
        for (const char* name : names) {
            volumes[name] = storage.path() + "/" + name;
            shares[name] = ShareData(storage.path() + "/" + name, name);
            DataSet share(DataSet::OBJECT, "Share", nullptr, false);
            share.set("name", DataSet(name));
            shareList.add(share);
        }
        sync->updateLogicalFileSystem(volumes, shares, shareList);
    }
    // Folds the three outcomes of a walk with failIfMissing into one text, so that a table can
    // compare them: the returned flag as "changed" or "unchanged", a throw as its message.
    std::string failure(DataSet sets) {
        try {
            return sync->removeDeletedElementsInBackupSets(sets, "", true) ? "changed" : "unchanged";
        } catch (const Exception& e) {
            return e.what();
        }
    }

    TempDir storage{"settings-storage"};
};

TEST_F(SyncModuleSettingsTest, WithFailIfMissingNothingGoesAndTheFirstMissingIsNamed) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    storage.makeDir("docs");
    storage.makeDir("docs/a");
    storage.makeDir("docs/a/b");
    storage.makeDir("media");
    offer({"docs", "media"});
    const std::string docs = storage.path() + "/docs";
    // A missing share is named by its bare name ("gone"), a missing folder below a share by its
    // full path (storage path + "/docs/a/x"). In the last case "nope" stands before the existing
    // "a", and is still reported.
    struct Case {
        DataSet tree;
        std::string result;
    } cases[] = {
        {entry("root", false, list({entry("docs", true, list({entry("a", false, list({entry("b", true)}))}))})),
         "unchanged"},
        {entry("root", false, list({entry("docs", true), entry("media", true)})), "unchanged"},
        {entry("root", false, list({entry("docs", true), entry("gone", true)})), "Folder gone doesn't exist"},
        {entry("root", false, list({entry("docs", false, list({entry("a", false, list({entry("x", true)}))}))})),
         "Folder " + docs + "/a/x doesn't exist"},
        {entry("root", false, list({entry("docs", false, list({entry("nope", true), entry("a", true)}))})),
         "Folder " + docs + "/nope doesn't exist"},
    };
    for (const Case& k : cases) {
        DataSet sets = setOf(k.tree);
        std::string before = DataSet::toXML(sets);
        EXPECT_EQ(failure(sets), k.result);
        // Holds for the throwing cases too: a refused walk must not leave the sets half pruned.
        EXPECT_EQ(DataSet::toXML(sets), before);
    }
    // Without failIfMissing the missing ones go and the tree is pruned.
    DataSet sets = setOf(entry("root", false, list({entry("docs", false, list({entry("nope", true)})),
                                                   entry("gone", true), entry("media", true)})));
    // Of three children one stays: "gone" is no share, and "docs", though it exists, is not
    // included itself and loses its only child "nope".
    EXPECT_TRUE(sync->removeDeletedElementsInBackupSets(sets, "", false));
    DataSet tree = sets.get(0).get("directoryTree");
    ASSERT_EQ(tree.get("children").length(), 1);
    EXPECT_EQ(tree.get("children").get(0).get("name").value(), "media");
}

TEST_F(SyncModuleSettingsTest, StorageUpdateDropsGoneSharesFromTheKeptDirectoryTree) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    storage.makeDir("docs");
    storage.makeDir("media");
    DataSet conf = backupSettings("None");
    conf.set("directoryTree", entry("root", false, list({entry("docs", true), entry("gone", true)})));
    // Stored before the shares are offered, so that the update finds "gone" in the kept tree.
    setBackup(conf);
    offer({"docs", "media"});
    DataSet kept = db->get("/config/backup/directoryTree", nullptr, false);
    ASSERT_EQ(kept.get("children").length(), 1);
    EXPECT_EQ(kept.get("children").get(0).get("name").value(), "docs");

    // The docs folder is still on disk; leaving it out of the offer is enough to drop its entry.
    offer({"media"});
    kept = db->get("/config/backup/directoryTree", nullptr, false);
    // An absent "children" and a null one both count as empty.
    EXPECT_FALSE(kept.isExist("children") && kept.get("children") != DataSet::NullDataSet);
}
