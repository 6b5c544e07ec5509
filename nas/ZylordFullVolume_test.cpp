// The whole daemon against the test portal program with a share on a small
// volume of its own (a tmpfs in the test's own mount namespace) that fills
// up, as a NAS disk does. The backup leaves that share out, backs up the
// others and ends failed saying the share's volume is full; the share's
// cache is kept as it was; once space is freed the next backup takes the
// share again, with no restart. A restore into the full volume names what
// it could not restore and why, and restores the rest.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cloud/CloudProtocol.h"
#include "nas/tests/TwoShareFixture.h"
#include "testsupport/MountNamespace.h"
#include "testsupport/NetNamespace.h"

using namespace wholetest;

namespace {

const char kFill[] = "fill.bin";

// Writes path until the volume takes no more; true when it ended so.
bool fillVolume(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    bool full = false;
    for (int i = 0; i < (1 << 20) && !full; ++i) {
        ssize_t n = write(fd, block.data(), block.size());
        if (n < 0) full = errno == ENOSPC;
        if (n < 0 && !full) break;
    }
    close(fd);
    return full;
}

// Gives back the last bytes of the fill.
bool freeBytes(const std::string& path, off_t bytes) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size > bytes && truncate(path.c_str(), st.st_size - bytes) == 0;
}

// The rows of a cache database, read without writing; -1 when it can't be read.
int cacheRows(const std::string& db) {
    sqlite3* handle = nullptr;
    int rows = -1;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(handle, "SELECT count(*) FROM files", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            rows = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(handle);
    return rows;
}

// Takes the volume mounted at at off again.
struct Unmount {
    std::string at;
    ~Unmount() { mountns::unmount(at); }
};

std::string lastFailure(WholeDaemon& d) {
    std::vector<DataSet> failed = d.events("BackupFailedLog");
    return failed.empty() ? std::string() : DataSet::toXML(failed.back());
}

}  // namespace

// Drives the recipe `full-volume` of docs/backup.md.
TEST(ZylordFullVolumeTest, AShareOnAFullVolumeSitsOutTheBackupAndTheRestoreUntilSpaceIsFreed) {
    if (geteuid() != 0) GTEST_SKIP() << "a tmpfs of our own needs root";
    ZYLOR_IN_NET_NAMESPACE();
    WholeDaemon d(3);
    const std::string storage = d.dirs.root() + "/storage";
    const std::string p3 = storage + "/p3";
    ASSERT_EQ(mkdir(p3.c_str(), 0755), 0);
    std::string why;
    if (!mountns::mountTmpfsPrivately(p3, 4 << 20, why)) GTEST_SKIP() << why;
    Unmount unmount{p3};
    ASSERT_EQ(mkdir((p3 + "/old").c_str(), 0755), 0);
    std::ofstream(p3 + "/old/kept.txt") << "backed up before the volume filled\n";
    std::ofstream(p3 + "/old/big.bin") << randomBytes(700 * 1024, 3);
    // Enough rows that emptying the cache takes more room than a few pages.
    ASSERT_EQ(mkdir((p3 + "/many").c_str(), 0755), 0);
    for (int i = 0; i < 300; ++i) std::ofstream(p3 + "/many/" + std::to_string(i)) << i << "\n";

    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_EQ(d.easySet({"docs", "media", "p3"}, intervalSchedule(24, 0), "None", nullptr).code, 200);
    ASSERT_TRUE(d.awaitReady()) << d.daemon->output();
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    ASSERT_EQ(d.lastSync("lastSyncRC"), "OK") << d.lastSync("lastSyncResult");
    const std::string cache = p3 + "/.zylor/cloudCache.db";
    const int rowsBefore = cacheRows(cache);
    ASSERT_GT(rowsBefore, 0);

    // Fifty new files, and the volume filled as a NAS disk fills up. With a
    // few pages left the run's first writes fit and its scan runs out of
    // room; with none the share is left out from the start; with a few
    // pages again the cache, stale since, can't be emptied for its rebuild.
    ASSERT_EQ(mkdir((p3 + "/new").c_str(), 0755), 0);
    for (int i = 0; i < 50; ++i)
        std::ofstream(p3 + "/new/file " + std::to_string(i) + ".txt") << "new file " << i << "\n";
    const std::string full = "Backup failed: The volume of share p3 is full";
    struct Round {
        const char* name;
        bool lastByte;
    };
    const Round rounds[] = {{"the scan", false}, {"the start", true}, {"the cache check", false}};
    int round = 0;
    for (const Round& r : rounds) {
        SCOPED_TRACE(std::string("full at ") + r.name);
        ASSERT_TRUE(fillVolume(p3 + "/" + kFill));
        if (!r.lastByte) {
            ASSERT_TRUE(freeBytes(p3 + "/" + kFill, 3 * 4096));
        }
        const std::string name = "/new in round " + std::to_string(++round) + ".txt";
        for (const char* share : {"/docs", "/media"}) std::ofstream(storage + share + name) << "new\n";
        ASSERT_TRUE(d.backupNow()) << d.daemon->output();
        EXPECT_EQ(d.lastSync("lastSyncRC"), "TransientError");
        EXPECT_EQ(d.lastSync("lastSyncResult"), full);
        StoredSnapshot snapshot = d.stored(d.newest());
        EXPECT_EQ(snapshot.message, full);
        // The shares with room are backed up; the full one keeps what it had.
        EXPECT_EQ(snapshot.entries.count("docs" + name), 1u);
        EXPECT_EQ(snapshot.entries.count("media" + name), 1u);
        EXPECT_EQ(snapshot.entries.count("p3/old/kept.txt"), 1u);
        EXPECT_EQ(snapshot.entries.count("p3/many/299"), 1u);
        EXPECT_EQ(snapshot.entries.count("p3/new/file 7.txt"), 0u);
        // The sound cache is kept, rows and all.
        EXPECT_EQ(cacheRows(cache), rowsBefore);
    }

    // Space freed, no restart: the share is backed up again.
    ASSERT_EQ(unlink((p3 + "/" + kFill).c_str()), 0);
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    EXPECT_EQ(d.lastSync("lastSyncRC"), "OK") << d.lastSync("lastSyncResult");
    StoredSnapshot freed = d.stored(d.newest());
    for (int i = 0; i < 50; ++i) EXPECT_EQ(freed.entries.count("p3/new/file " + std::to_string(i) + ".txt"), 1u);
    const std::string copies = d.dirs.root() + "/copies";
    ASSERT_EQ(std::system(("mkdir -p '" + copies + "' && cp -a '" + p3 + "/many' '" + p3 + "/old' '" + storage +
                           "/media/small' '" + copies + "/'").c_str()),
              0);

    // A restore into the full volume: what it can't put there is named with
    // why, and the rest is restored. Filled to the last byte the restore
    // can't record what it lists there; with a few pages left it runs out
    // of room on the way, wherever that is.
    const std::string snapshot = d.newest();
    for (bool lastByte : {true, false}) {
        SCOPED_TRACE(lastByte ? "restore, filled to the last byte" : "restore, a few pages left");
        ASSERT_EQ(std::system(("rm -rf '" + p3 + "/many' '" + storage + "/media/small'").c_str()), 0);
        ASSERT_TRUE(fillVolume(p3 + "/" + kFill));
        if (!lastByte) {
            ASSERT_TRUE(freeBytes(p3 + "/" + kFill, 3 * 4096));
        }
        EXPECT_EQ(d.restore(snapshot, "Overwrite", {"p3/many", "media/small"}), "Failed");
        EXPECT_EQ(differences(copies + "/small", storage + "/media/small"), "");
        // The folder asked for, or the first ten of its files.
        EXPECT_NE(lastFailure(d).find("Some files were not restored - The volume of share p3 is full "
                                      "(not restored: p3/many"),
                  std::string::npos)
            << lastFailure(d);
        EXPECT_GT(cacheRows(cache), rowsBefore);
        ASSERT_EQ(unlink((p3 + "/" + kFill).c_str()), 0);
    }
    // With room again it comes back whole.
    EXPECT_EQ(d.restore(snapshot, "Overwrite", {"p3/many"}), "Completed");
    EXPECT_EQ(differences(copies + "/many", p3 + "/many"), "");

    // Room for the restore's own records, not for the big file: the small
    // one is restored, the big one named.
    ASSERT_EQ(std::system(("rm '" + p3 + "/old/big.bin' '" + p3 + "/old/kept.txt'").c_str()), 0);
    ASSERT_TRUE(fillVolume(p3 + "/" + kFill));
    ASSERT_TRUE(freeBytes(p3 + "/" + kFill, 200 * 1024));
    EXPECT_EQ(d.restore(snapshot, "Overwrite", {"p3/old"}), "Failed");
    EXPECT_NE(lastFailure(d).find("Some files were not restored - The volume of share p3 is full "
                                  "(not restored: p3/old/big.bin)"),
              std::string::npos)
        << lastFailure(d);
    EXPECT_EQ(portalprogram::slurp(p3 + "/old/kept.txt"), "backed up before the volume filled\n");
    ASSERT_EQ(unlink((p3 + "/" + kFill).c_str()), 0);
    EXPECT_EQ(d.restore(snapshot, "Overwrite", {"p3/old"}), "Completed");
    EXPECT_EQ(differences(copies + "/old", p3 + "/old"), "");
    expectCleanExit(d);
}

// The volume fills while a run sends two hundred new files of the share:
// each file's mark meets the full volume, and the log says so for the first
// few and counts the rest; the run's failure is one line that says once
// that the backup failed.
TEST(ZylordFullVolumeTest, AVolumeFullUnderTheSendingLogsABoundedCountOfLines) {
    if (geteuid() != 0) GTEST_SKIP() << "a tmpfs of our own needs root";
    ZYLOR_IN_NET_NAMESPACE();
    WholeDaemon d(3);
    const std::string p3 = d.dirs.root() + "/storage/p3";
    ASSERT_EQ(mkdir(p3.c_str(), 0755), 0);
    std::string why;
    if (!mountns::mountTmpfsPrivately(p3, 4 << 20, why)) GTEST_SKIP() << why;
    Unmount unmount{p3};
    std::ofstream(p3 + "/kept.txt") << "kept\n";
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_EQ(d.easySet({"docs", "media", "p3"}, intervalSchedule(24, 0), "None", nullptr).code, 200);
    ASSERT_TRUE(d.awaitReady()) << d.daemon->output();
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    ASSERT_EQ(d.lastSync("lastSyncRC"), "OK") << d.lastSync("lastSyncResult");
    const int kFiles = 200;
    ASSERT_EQ(mkdir((p3 + "/new").c_str(), 0755), 0);
    for (int i = 0; i < kFiles; ++i) std::ofstream(p3 + "/new/file " + std::to_string(i) + ".txt") << i << "\n";

    // Scanned with room; full from the first commit on.
    const size_t before = d.events("ErrorLog").size() + d.events("WarningLog").size();
    const std::string gate = "open.commit";
    portalprogram::shutGate(d.state.path(), cloudproto::kCommitFileTransaction, gate);
    const int ends = d.ends();
    ASSERT_EQ(d.sync("start").code, 200);
    ASSERT_TRUE(portalprogram::awaitGate(d.state.path(), cloudproto::kCommitFileTransaction)) << d.daemon->output();
    ASSERT_TRUE(fillVolume(p3 + "/" + kFill));
    portalprogram::openGate(d.state.path(), gate);
    ASSERT_TRUE(d.awaitEnd(ends)) << d.daemon->output();
    ASSERT_EQ(d.lastSync("lastSyncResult"), "Backup failed: The volume of share p3 is full");

    std::vector<std::string> lines;
    for (const char* cls : {"ErrorLog", "WarningLog"})
        for (const DataSet& e : d.events(cls)) lines.push_back(item(e, "details"));
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    int failedLines = 0, fileLines = 0, leftOut = -1;
    for (const std::string& line : lines) {
        if (line.compare(0, 15, "Backup failed: ") == 0) ++failedLines;
        if (line.compare(0, 10, "Sent file ") == 0) ++fileLines;
        if (line.find(" more lines on single files sent were left out of the log") != std::string::npos)
            leftOut = atoi(line.c_str());
    }
    EXPECT_EQ(all.find("Backup failed: Backup failed"), std::string::npos) << all;
    EXPECT_EQ(failedLines, 1) << all;
    // Each file sent at least once: shown or counted.
    EXPECT_LE(fileLines, 10) << all;
    EXPECT_GE(fileLines + leftOut, kFiles) << all;
    EXPECT_LT(lines.size() - before, 40u) << all;
    ASSERT_EQ(unlink((p3 + "/" + kFill).c_str()), 0);
    expectCleanExit(d);
}
