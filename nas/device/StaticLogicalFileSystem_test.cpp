/*
 * Runs the provider against a live DB whose "config" engine is non-persistent, over a temporary
 * storage directory. The tests point ZYLOR_STORAGEDIR at a directory, build the provider on the DB
 * and commit a new schedule under /config/backup. That commit brings the provider's apply, which
 * lists the directory and calls the registered listener, so the recorded call can be checked as
 * soon as setSchedule returns. Registering alone prompts no listing, and a folder made between two
 * commits shows up with the second.
 */
#include "nas/device/StaticLogicalFileSystem.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/DB.h"
#include "db/NonPersistentDBEngine.h"
#include "testsupport/SchemaFixture.h"
#include "testsupport/ScopedEnv.h"
#include "testsupport/TempDir.h"

namespace {

// BackupSettings has just the field setSchedule writes and no selection of shares, so of names
// equal but for case none is preferred and the first listed wins.
const char kClasses[] = R"(
  <class id="BackupSettings">
    <field id="schedule" type="str" mandatory="false"/>
  </class>
  <class id="Config"><field id="backup" type="BackupSettings" mandatory="false"/></class>
  <class id="Status"/>
)";

// What the backup module would keep of one notification.
struct Received {
    std::vector<std::string> shares;  // "name=path", in map order
    std::vector<std::string> volumes;
    std::vector<std::string> listed;  // the list's names, in list order
};

class RecordingListener : public LogicalFSListener {
public:
    // Copies the names and paths out of the arguments, so a test can compare them after the commit
    // is over. The checks inside hold for every call: a share's map key equals its name, and each
    // list element carries a UUID.
    void updateLogicalFileSystem(SharePathMap& volumes, ShareDataMap& shares, DataSet& shareList) override {
        Received r;
        for (auto& s : shares) {
            EXPECT_EQ(s.first, s.second.name);
            r.shares.push_back(s.second.name + "=" + s.second.path);
        }
        for (auto& v : volumes) r.volumes.push_back(v.first + "=" + v.second);
        for (int i = 0; i < shareList.length(); ++i) {
            DataSet element = shareList.getIndex(i);
            EXPECT_NE(element.getUUIDstr(), "");
            r.listed.push_back(element.get("name").value());
        }
        calls.push_back(r);
    }
    std::vector<Received> calls;
};

class StorageFoldersTest : public ::testing::Test {
protected:
    StorageFoldersTest() : schema(schemaWith(kClasses)), db(new DB()) {
        db->registerEngine("config", std::unique_ptr<DBEngine>(new NonPersistentDBEngine(db.get(), "config")),
                           false);
    }

    void setSchedule(const char* value) {
        std::unique_ptr<DBTransaction> txn = db->startTransaction("admin");
        DataSet settings = db->construct("BackupSettings");
        settings.set("schedule", DataSet(value));
        db->set("/config/backup", settings, txn.get(), true);
        // A failed ASSERT leaves only this helper, not the test that called it; the test's own
        // count of calls then shows the missing notification.
        ASSERT_TRUE(db->commit(txn));
    }

    TempDir storage{"storage"};
    // Declared before db, so the schema is there when the DB is built and is removed only after
    // it.
    TempSchemaDir schema;
    std::unique_ptr<DB> db;
};

// Takes its argument by value, so a braced list can be passed and the recorded order stays as it
// was. Needed for the share list, which follows the directory's order, unlike the maps.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST_F(StorageFoldersTest, OffersFoldersAndLinksOfTheStorageDirectoryOnEveryApply) {
    storage.makeDir("Music");
    storage.makeDir("Photos");
    storage.write("notes.txt", "x");
    // The link's target is a plain file, yet "Backup" is expected below: a symbolic link is
    // offered whatever it points to, while notes.txt itself and the pipe are not.
    ASSERT_EQ(0, ::symlink("notes.txt", storage.file("Backup").c_str()));
    ASSERT_EQ(0, ::mkfifo(storage.file("pipe").c_str(), 0600));
    ScopedEnv dir("ZYLOR_STORAGEDIR", storage.path().c_str());

    StaticLogicalFileSystem folders(db.get());
    RecordingListener listener;
    folders.registerListener(&listener);
    EXPECT_TRUE(listener.calls.empty()) << "registering sends nothing";

    setSchedule("daily");
    ASSERT_EQ(1u, listener.calls.size());
    const std::string& s = storage.path();
    std::vector<std::string> expected = {"Backup=" + s + "/Backup", "Music=" + s + "/Music",
                                         "Photos=" + s + "/Photos"};
    EXPECT_EQ(expected, listener.calls[0].shares);
    EXPECT_EQ(expected, listener.calls[0].volumes);
    EXPECT_EQ(sorted({"Backup", "Music", "Photos"}), sorted(listener.calls[0].listed));

    // Any change under /config/backup lists the directory afresh.
    storage.makeDir("Video");
    setSchedule("weekly");
    ASSERT_EQ(2u, listener.calls.size());
    EXPECT_EQ(4u, listener.calls[1].shares.size());
}

TEST_F(StorageFoldersTest, NamesEqualButForCaseGiveOneEntryEverywhereTheFirstListed) {
    storage.makeDir("Data");
    storage.makeDir("data");
    ScopedEnv dir("ZYLOR_STORAGEDIR", (storage.path() + "/").c_str());
    StaticLogicalFileSystem folders(db.get());
    RecordingListener listener;
    folders.registerListener(&listener);
    setSchedule("daily");

    ASSERT_EQ(1u, listener.calls.size());
    ASSERT_EQ(1u, listener.calls[0].shares.size());
    ASSERT_EQ(1u, listener.calls[0].listed.size());
    // The one kept is the one the directory listed first; a trailing "/"
    // in the variable doubles the separator.
    const std::string& first = listener.calls[0].listed[0];
    // Which of the two names comes first is up to the file system, so the expected text is built
    // from the name that was listed.
    EXPECT_EQ(first + "=" + storage.path() + "//" + first, listener.calls[0].shares[0]);
}

TEST_F(StorageFoldersTest, WithoutUsableDirectoryOrListenerNothingIsOffered) {
    storage.makeDir("Music");
    struct Case {
        const char* what;
        std::string dir;
        bool set;
    } cases[] = {{"unset", "", false}, {"missing", storage.file("none"), true}, {"a file", storage.write("f", "x"), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv dir("ZYLOR_STORAGEDIR", c.set ? c.dir.c_str() : nullptr);
        StaticLogicalFileSystem folders(db.get());
        RecordingListener listener;
        folders.registerListener(&listener);
        // Each case writes its own text, so each commit really changes the stored value.
        setSchedule(c.what);
        // The listener is called even when there is nothing to offer, with empty lists, so shares
        // offered earlier don't linger with it.
        ASSERT_EQ(1u, listener.calls.size());
        EXPECT_TRUE(listener.calls[0].shares.empty());
        EXPECT_TRUE(listener.calls[0].volumes.empty());
        EXPECT_TRUE(listener.calls[0].listed.empty());
    }

    // No listener: the lists are rebuilt and kept.
    ScopedEnv dir("ZYLOR_STORAGEDIR", storage.path().c_str());
    StaticLogicalFileSystem folders(db.get());
    setSchedule("monthly");
    // Only Music counts: the plain file "f", written for the last case above, lies in the same
    // directory and is not offered.
    EXPECT_EQ(1u, folders.shares().size());
}

// The listener outlives the provider here, so a call that still arrived would be recorded; the
// commit must find no trace of the destroyed object.
TEST_F(StorageFoldersTest, DestroyedProviderIsNoLongerCalled) {
    ScopedEnv dir("ZYLOR_STORAGEDIR", storage.path().c_str());
    RecordingListener listener;
    {
        StaticLogicalFileSystem folders(db.get());
        folders.registerListener(&listener);
    }
    setSchedule("daily");
    EXPECT_TRUE(listener.calls.empty());
}

}  // namespace
