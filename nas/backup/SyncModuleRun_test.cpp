// Backup and restore runs of the backup module against the test portal and
// its cloud store: the results of each way a run ends, faults scripted at
// the portal; a restore into the emptied shares; stops; retries on the
// clock; one run at a time.

#include "nas/backup/SyncModule.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "cloud/tests/CloudTestSupport.h"
#include "nas/backup/tests/BackupRunFixture.h"

using namespace synctest;
using cloudtest::runCommand;

namespace {

// Entries below dir with type, mode, owner and group, and the time of
// every file; the caches are left out.
std::string describe(const std::string& dir) {
    return runCommand("cd '" + dir +
                      "' && find . -name .zylor -prune -o -type f -printf '%P f %m %U %G %s %T@\\n' "
                      "-o -type d -printf '%P d %m %U %G\\n' -o -type l -printf '%P -> %l\\n' | sort");
}

}  // namespace

class SyncModuleRunTest : public BackupRunFixture {};

// Each way a backup ends, with the result and message its owner is told,
// the portal's snapshot end, and the running flag let go.
TEST_F(SyncModuleRunTest, BackupResultTableFromScriptedFaults) {
    ZYLOR_IN_NET_NAMESPACE();
    startRuns();
    struct Row {
        const char* name;
        std::vector<std::string> faults;
        bool truncate;   // the uploaded file shrinks while its chunks are asked for
        int rc;
        const char* message;
        int snapshotEnds;
    } rows[] = {
        {"completed", {}, false, 0, "Completed successfully", 1},
        {"a file skipped", {}, true, 3, "Completed successfully [ 1 files were skipped ]", 1},
        {"a file refused", {"50:1:error=1005"}, false, 2, "Backup failed [ 1 files were not backed up ]", 1},
        {"snapshot start refused", {"90:1:error=1002"}, false, 2, nullptr, 0},
        {"a file refused for good", {"50:1:error=7"}, false, 1, nullptr, 1},
        {"link dropped", {"30:1:drop"}, false, 2, "Connection to ZYLOR Portal was lost", 0},
    };
    int round = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++round;
        writeFile("docs/new" + std::to_string(round), 120000, round);
        std::string victim = sharePath("docs") + "/new" + std::to_string(round);
        setFaults(row.faults);
        setHook(row.truncate ? std::function<void(const testportal::SyncRequest&)>(
                                   [victim](const testportal::SyncRequest& r) {
                                       if (r.tag == 60) truncate(victim.c_str(), 10);
                                   })
                             : nullptr);
        clearSeen();
        RecordingEnd end;
        runBackup(end);
        ASSERT_EQ(end.done, 1) << status();
        EXPECT_EQ(end.told, 1);
        EXPECT_EQ(end.rc, row.rc) << end.message;
        if (row.message) {
            EXPECT_EQ(end.message, row.message);
        }
        EXPECT_FALSE(end.onMainThread);
        EXPECT_EQ(count(90), 1);
        EXPECT_EQ(count(100), row.snapshotEnds);
        EXPECT_FALSE(sync->isRunning());
        // The backup connection goes at the next idle call; the management
        // one comes back by itself when the drop took it down.
        setFaults({});
        setHook(nullptr);
        advance(40);
        ASSERT_TRUE(runUntil([&] { return status() == "OK"; }, 20000)) << status();
    }
}

// A backup of both shares, the shares emptied, a restore of the whole
// snapshot: the same trees, modes, owners and file times.
TEST_F(SyncModuleRunTest, RestoreIntoTheEmptiedSharesGivesTheSameTrees) {
    ZYLOR_IN_NET_NAMESPACE();
    startRuns();
    runCommand("mkdir -p '" + sharePath("docs") + "/a/b' '" + sharePath("media") + "/empty'");
    writeFile("docs/a/b/deep", 300000, 1);
    writeFile("docs/top", 70000, 2);
    writeFile("docs/zero", 0, 3);
    writeFile("media/clip", 200000, 4);
    runCommand("cd '" + sharePath("docs") + "' && chmod 0640 top && chmod 0700 a && chown 1234:5678 a/b/deep"
               " && chmod 0751 a/b && ln -s top link && touch -h -d @1500000000 top a/b/deep zero");
    runCommand("cd '" + sharePath("media") + "' && chown 42:43 clip && chmod 0604 clip && touch -d @1600000000 clip");
    TempDir copy("backup-copy");
    runCommand("cp -a '" + storage + "/.' '" + copy.path() + "/'");
    std::string before = describe(storage);

    RecordingEnd backup;
    runBackup(backup);
    ASSERT_EQ(backup.rc, 0) << backup.message;
    std::string snapshot = sync->getBackupSnapshotId();
    ASSERT_FALSE(snapshot.empty());
    advance(2);

    runCommand("cd '" + storage + "' && find docs media -mindepth 1 -maxdepth 1 ! -name .zylor -exec rm -rf {} +");
    ASSERT_NE(describe(storage), before);
    RecordingEnd restore;
    DataSet everything = db->construct("DirEntry");
    everything.set("name", DataSet("root"));
    runRestore(restore, snapshot, everything);
    ASSERT_EQ(restore.done, 1);
    EXPECT_EQ(restore.rc, 0) << restore.message;
    EXPECT_EQ(restore.message, "Completed successfully");
    EXPECT_FALSE(restore.onMainThread);
    EXPECT_EQ(runCommand("diff -r --no-dereference -x .zylor '" + copy.path() + "' '" + storage +
                         "' 2>&1; echo rc=$?"),
              "rc=0");
    EXPECT_EQ(describe(storage), before);
    EXPECT_NE(sync->getRestoreUniqueId().find("R" + snapshot), std::string::npos);
}
