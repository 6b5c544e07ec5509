// The whole daemon against the test portal program when a share's cache
// folder ".zylor" can't be used: replaced by a link to a folder outside the
// storage, or by a file, while the daemon was down. The backup and the
// restore end failed and say which share and why; the other share is
// backed up and restored; nothing is written through the link; once the
// folder is put right the next backup takes the share again.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "nas/tests/TwoShareFixture.h"
#include "testsupport/NetNamespace.h"

using namespace wholetest;

namespace {

// What the portal's store holds of snapshot: the full name of each entry,
// and the result and message it was ended with.
struct StoredSnapshot {
    std::set<std::string> entries;
    std::string result;
    std::string message;
};

StoredSnapshot stored(WholeDaemon& d, const std::string& snapshot) {
    StoredSnapshot out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((d.state.path() + "/cloud/cloud.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        auto text = [](sqlite3_stmt* s, int column) {
            const unsigned char* t = sqlite3_column_text(s, column);
            return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
        };
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT path, name FROM entries WHERE snapshot = ?1", -1, &s, nullptr) ==
            SQLITE_OK) {
            sqlite3_bind_text(s, 1, snapshot.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(s) == SQLITE_ROW) {
                std::string path = text(s, 0), name = text(s, 1);
                out.entries.insert(path.empty() ? name : path + "/" + name);
            }
        }
        sqlite3_finalize(s);
        s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT result, message FROM snapshots WHERE id = ?1", -1, &s, nullptr) ==
            SQLITE_OK) {
            sqlite3_bind_text(s, 1, snapshot.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(s) == SQLITE_ROW) {
                out.result = text(s, 0);
                out.message = text(s, 1);
            }
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return out;
}

std::string newest(WholeDaemon& d) {
    std::vector<std::string> ids = d.snapshots();
    std::string last;
    for (const std::string& id : ids)
        if (last.empty() || std::stoll(id) > std::stoll(last)) last = id;
    return last;
}

std::string history(WholeDaemon& d, const char* path) {
    return item(get(d.c(), "/proc/backup/history"), path);
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(ZylordBackupCacheFolderTest, ACacheFolderMadeALinkOrAFileFailsTheBackupAndTheRestoreOfItsShare) {
    ZYLOR_IN_NET_NAMESPACE();
    WholeDaemon d(3);
    const std::string storage = d.dirs.root() + "/storage";
    // A third share whose cache stays as it is.
    ASSERT_EQ(mkdir((storage + "/photos").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((storage + "/photos/album").c_str(), 0755), 0);
    std::ofstream(storage + "/photos/album/beach.jpg") << "a photo\n";
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_EQ(d.easySet({"docs", "media", "photos"}, intervalSchedule(24, 0), "None", nullptr).code, 200);
    ASSERT_TRUE(d.awaitReady()) << d.daemon->output();
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    ASSERT_EQ(history(d, "syncLastStatus/lastSyncRC"), "OK") << history(d, "syncLastStatus/lastSyncResult");

    // As after a reboot: while the daemon was down, docs' cache folder
    // became a link to a folder outside the storage and media's a file.
    const int exit = d.stop();
    ASSERT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << d.daemon->output();
    const std::string elsewhere = d.dirs.root() + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(std::system(("rm -rf '" + storage + "/docs/.zylor' '" + storage + "/media/.zylor'").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (storage + "/docs/.zylor").c_str()), 0);
    std::ofstream(storage + "/media/.zylor") << "not a folder\n";
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitReady()) << d.daemon->output();
    for (const char* share : {"docs", "media", "photos"})
        std::ofstream(storage + "/" + share + "/new after restart.txt") << "new in " << share << "\n";

    const std::string docsWhy =
        "The share docs has no usable cache: The folder " + storage + "/docs/.zylor is a symbolic link: refused";
    const std::string mediaWhy =
        "The share media has no usable cache: The folder " + storage + "/media/.zylor is no folder: refused";
    {
        SCOPED_TRACE("backup");
        ASSERT_TRUE(d.backupNow()) << d.daemon->output();
        EXPECT_EQ(history(d, "syncLastStatus/lastSyncRC"), "TransientError");
        const std::string result = history(d, "syncLastStatus/lastSyncResult");
        EXPECT_EQ(result, "Backup failed: " + docsWhy + "; " + mediaWhy);
        StoredSnapshot snapshot = stored(d, newest(d));
        EXPECT_EQ(snapshot.result, "TransientError");
        EXPECT_EQ(snapshot.message, result);
        EXPECT_EQ(snapshot.entries.count("docs/new after restart.txt"), 0u);
        EXPECT_EQ(snapshot.entries.count("media/new after restart.txt"), 0u);
        // What the earlier snapshot held of them stays.
        EXPECT_EQ(snapshot.entries.count("docs/modes/kept.txt"), 1u);
        EXPECT_EQ(snapshot.entries.count("media/small/f0001.dat"), 1u);
        EXPECT_EQ(snapshot.entries.count("photos/new after restart.txt"), 1u);
    }
    {
        SCOPED_TRACE("restore");
        for (const char* folder : {"docs/modes", "media/small", "photos/album"})
            ASSERT_EQ(std::system(("rm -rf '" + storage + "/" + folder + "'").c_str()), 0);
        const int failedBefore = static_cast<int>(d.events("BackupFailedLog").size());
        EXPECT_EQ(d.restore(newest(d), "Overwrite", {"docs/modes", "media/small", "photos/album"}), "Failed");
        EXPECT_FALSE(exists(storage + "/docs/modes"));
        EXPECT_FALSE(exists(storage + "/media/small"));
        EXPECT_EQ(portalprogram::slurp(storage + "/photos/album/beach.jpg"), "a photo\n");
        std::vector<DataSet> failed = d.events("BackupFailedLog");
        ASSERT_EQ(static_cast<int>(failed.size()), failedBefore + 1);
        std::string said = DataSet::toXML(failed.back());
        EXPECT_NE(said.find("Some files were not restored - " + docsWhy + "; " + mediaWhy), std::string::npos)
            << said;
    }
    // Nothing went through the link, and media's file is as it was.
    EXPECT_EQ(cloudtest::runCommand("ls -A '" + elsewhere + "'"), "");
    EXPECT_EQ(portalprogram::slurp(storage + "/media/.zylor"), "not a folder\n");

    // Put right, without a restart: the next backup takes both shares again.
    ASSERT_EQ(unlink((storage + "/docs/.zylor").c_str()), 0);
    ASSERT_EQ(unlink((storage + "/media/.zylor").c_str()), 0);
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    EXPECT_EQ(history(d, "syncLastStatus/lastSyncRC"), "OK") << history(d, "syncLastStatus/lastSyncResult");
    StoredSnapshot fixed = stored(d, newest(d));
    EXPECT_EQ(fixed.entries.count("docs/new after restart.txt"), 1u);
    EXPECT_EQ(fixed.entries.count("media/new after restart.txt"), 1u);
    expectCleanExit(d);
}
