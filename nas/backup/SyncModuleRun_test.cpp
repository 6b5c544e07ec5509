// Backup and restore runs of the backup module against the test portal and
// its cloud store: the results of each way a run ends, faults scripted at
// the portal; a restore into the emptied shares; stops; retries on the
// clock; one run at a time.

#include "nas/backup/SyncModule.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "cloud/CloudFile.h"
#include "cloud/tests/CloudTestSupport.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "nas/backup/tests/BackupRunFixture.h"
#include "testportal/ScriptedAnswers.h"
#include "testsupport/ScopedEnv.h"

using namespace synctest;
using cloudtest::runCommand;

namespace {

// Holds the thread that writes a debug line holding text until the test
// opens it (bounded): a run stands still between two of its steps. The
// log's sink is process wide: one gate at a time. Its state outlives it,
// for threads still logging as it goes.
class LogLineGate {
public:
    explicit LogLineGate(const std::string& text) : mSavedLevel(gDLevel) {
        {
            std::lock_guard<std::mutex> lock(sLock);
            sText = text;
            sActive = true;
            sHeld = false;
            sOpen = false;
        }
        // Level 4 with the backup traces on.
        gDLevel = 4u | 0x800u;
        registerLoggerFunc(&LogLineGate::sink);
    }
    ~LogLineGate() {
        {
            std::lock_guard<std::mutex> lock(sLock);
            sActive = false;
            sOpen = true;
            sChanged.notify_all();
        }
        registerLoggerFunc(nullptr);
        gDLevel = mSavedLevel;
    }
    LogLineGate(const LogLineGate&) = delete;
    LogLineGate& operator=(const LogLineGate&) = delete;

    bool held() {
        std::lock_guard<std::mutex> lock(sLock);
        return sHeld;
    }
    void open() {
        std::lock_guard<std::mutex> lock(sLock);
        sOpen = true;
        sChanged.notify_all();
    }

private:
    static void sink(int, const char* text) {
        std::unique_lock<std::mutex> lock(sLock);
        if (!sActive || std::string(text).find(sText) == std::string::npos) return;
        sHeld = true;
        sChanged.wait_for(lock, std::chrono::seconds(60), [] { return sOpen; });
    }

    static inline std::mutex sLock;
    static inline std::condition_variable sChanged;
    static inline std::string sText;
    static inline bool sActive = false;
    static inline bool sHeld = false;
    static inline bool sOpen = false;
    const uint32_t mSavedLevel;
};

// Entries below dir with type, mode, owner and group, and the time of
// every file; the caches are left out.
std::string describe(const std::string& dir) {
    return runCommand("cd '" + dir +
                      "' && find . -name .zylor -prune -o -type f -printf '%P f %m %U %G %s %T@\\n' "
                      "-o -type d -printf '%P d %m %U %G\\n' -o -type l -printf '%P -> %l\\n' | sort");
}

}  // namespace

class SyncModuleRunTest : public BackupRunFixture {
protected:
    // The portal leaves each backup session request unanswered while
    // sessionsSilent, counting them.
    void silenceSessions() {
        portal995->setAapiHandler([this](const testportal::AapiRequest& r) {
            if (sessionsSilent && testportal::commandName(r) == "addNewSession") {
                ++sessionsAsked;
                return testportal::AapiAnswer::later();
            }
            return accounts.handler()(r);
        });
    }
    // Starts a backup and waits until its first file's commit is at the
    // portal (the faults set for it may hold or slow it there).
    void backUpIntoACommit(RecordingEnd& end, SyncTaskProgCallback& prog) {
        clearSeen();
        sync->backup(&end, &prog);
        ASSERT_TRUE(runUntil([&] { return count(70) >= 1; }, 20000));
    }
    std::atomic<int> sessionsAsked{0};
    std::atomic<bool> sessionsSilent{true};
};

// Each way a backup ends, with the result and message its owner is told,
// the portal's snapshot end, and the running flag let go.
TEST_F(SyncModuleRunTest, BackupResultTableFromScriptedFaults) {
    ZYLOR_IN_NET_NAMESPACE();
    startRuns();
    struct Row {
        const char* name;
        std::vector<std::string> faults;
        // The uploaded file shrinks while its chunks are asked for, at each
        // read: never stored, it is stored as read the second time.
        bool truncate;
        int rc;
        const char* message;
        int snapshotEnds;
    } rows[] = {
        {"completed", {}, false, 0, "Completed successfully", 1},
        {"a file written while read", {}, true, 3,
         "Completed successfully [ 1 files were stored while being written (the first: docs/new2) ]", 1},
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
        // The folder keeps one time, so it is never among the changed
        // entries: each row's fault then meets the new file, not the folder.
        runCommand("touch -d @1500000000 '" + sharePath("docs") + "'");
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
        ASSERT_TRUE(awaitPortalBack()) << state() << " " << status();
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

// Each way a restore ends: completed, files failed, the link lost.
TEST_F(SyncModuleRunTest, RestoreResultTableFromScriptedFaults) {
    ZYLOR_IN_NET_NAMESPACE();
    startRuns();
    writeFile("docs/one", 90000, 1);
    writeFile("media/two", 90000, 2);
    RecordingEnd backup;
    runBackup(backup);
    ASSERT_EQ(backup.rc, 0) << backup.message;
    std::string snapshot = sync->getBackupSnapshotId();
    advance(2);
    DataSet everything = db->construct("DirEntry");
    everything.set("name", DataSet("root"));
    struct Row {
        const char* name;
        std::vector<std::string> faults;
        int mode;          // overwrite mode
        bool keepChanged;  // "one" is changed locally instead of removed
        int rc;
        const char* message;
    } rows[] = {
        {"completed", {}, 0, false, 0, "Completed successfully"},
        {"a file refused", {"40:1:error=1005"}, 0, false, 1, "Some files were not restored"},
        {"link dropped", {"40:1:drop"}, 0, false, 1, "Connection to portal was terminated"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.keepChanged) writeFile("docs/one", 5000, 9);
        else runCommand("rm -f '" + sharePath("docs") + "/one'");
        setFaults(row.faults);
        RecordingEnd end;
        runRestore(end, snapshot, everything, row.mode);
        ASSERT_EQ(end.done, 1);
        EXPECT_EQ(end.told, 1);
        EXPECT_EQ(end.rc, row.rc) << end.message;
        EXPECT_EQ(end.message, row.message);
        EXPECT_FALSE(sync->isRunning());
        setFaults({});
        ASSERT_TRUE(awaitPortalBack()) << state() << " " << status();
    }
}

// termBackup with now leaves the snapshot open; without now (a stop of the
// module) the snapshot is still ended. Both wait for the run's end.
TEST_F(SyncModuleRunTest, TermBackupEndsTheSnapshotUnlessNow) {
    ZYLOR_IN_NET_NAMESPACE();
    startRuns();
    for (bool now : {true, false}) {
        SCOPED_TRACE(now ? "now" : "not now");
        for (int i = 0; i < 4; ++i) writeFile("docs/f" + std::to_string(i), 60000, now ? i : i + 10);
        setFaults({"70:1:delay=400", "70:2:delay=400", "70:3:delay=400", "70:4:delay=400",
                   "70:5:delay=400", "70:6:delay=400", "70:7:delay=400", "70:8:delay=400"});
        RecordingEnd end;
        SyncTaskData data;
        SyncTaskProgCallback prog(db.get(), &data);
        ASSERT_NO_FATAL_FAILURE(backUpIntoACommit(end, prog));
        sync->termBackup("Stopped for the test", now);
        EXPECT_FALSE(sync->isRunning());
        EXPECT_EQ(end.told, 1);
        EXPECT_EQ(end.message, "Stopped for the test");
        EXPECT_EQ(end.rc, 2);
        runUntil([&] { return end.done > 0; }, 10000);
        EXPECT_EQ(end.done, 1);
        EXPECT_EQ(count(100), now ? 0 : 1);
        setFaults({});
        advance(2);
    }
    // With no run it returns at once and tells nobody.
    sync->termBackup("nothing", true);
}

// A stop that gives up a wait for the portal after its grace ends the run
// with its own result and reason, not as a lost connection: the user's
// cancel on a portal that holds a reply and never closes (result 1, no
// retry), and a settings change's stop (transient) on a slow commit, whose
// snapshot end waits behind that commit at the portal.
TEST_F(SyncModuleRunTest, AStopThatGivesUpAWaitEndsTheRunWithItsOwnReason) {
    ZYLOR_IN_NET_NAMESPACE();
    ScopedEnv grace("ZYLOR_STOP_GRACE_MS", "200");
    startRuns();
    struct Row {
        const char* name;
        std::vector<std::string> faults;
        bool cancel;  // the user's cancel, else termBackup's stop
        int rc;
        const char* message;
    } rows[] = {
        // The held portal last: nothing runs after it.
        {"settings change on a slow commit", {"70:1:delay=700", "100:1:delay=100"}, false, 2, "Stopped for the test"},
        {"cancel on a held commit", {"70:1:hold", "70:2:hold"}, true, 1, "Canceled by user"},
    };
    int file = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++file;
        writeFile("docs/stopped" + std::to_string(file), 60000, file);
        setFaults(row.faults);
        RecordingEnd end;
        SyncTaskData data;
        SyncTaskProgCallback prog(db.get(), &data);
        ASSERT_NO_FATAL_FAILURE(backUpIntoACommit(end, prog));
        if (row.cancel)
            prog.setSyncStatus(RS_SYNC_CANCELLED, "Canceling backup", "Canceled by user", GENERIC_RC_FAILED);
        else
            sync->termBackup("Stopped for the test", false);
        ASSERT_TRUE(runUntil([&] { return end.done > 0; }, 20000));
        EXPECT_EQ(end.told, 1);
        EXPECT_EQ(end.rc, row.rc);
        EXPECT_EQ(end.message, row.message);
        EXPECT_FALSE(sync->isRunning());
        // Asked all the same; the portal takes it once the commit is through.
        if (!row.cancel) {
            EXPECT_TRUE(runUntil([&] { return count(100) == 1; }, 10000));
        }
        setFaults({});
        advance(2);
    }
}

// A permanent refusal with tag 3: result 1, the folder uninitialised and the
// backup task unscheduled until the settings are applied again; another
// tag only fails the run.
TEST_F(SyncModuleRunTest, PermanentFailureWithTagThreeUnschedulesTheBackup) {
    ZYLOR_IN_NET_NAMESPACE();
    startRuns();
    EXPECT_NE(text("/status/sync/backupTaskId"), "(null)");
    writeFile("docs/a", 50000, 1);
    setFaults({"50:1:error=3"});
    RecordingEnd end;
    runBackup(end);
    EXPECT_EQ(end.rc, 1);
    EXPECT_EQ(end.message, "Scripted failure");
    EXPECT_FALSE(sync->isFolderInitialized());
    runUntil([&] { return text("/status/sync/backupTaskId") == "(null)"; }, 5000);
    EXPECT_EQ(text("/status/sync/backupTaskId"), "(null)");
    EXPECT_EQ(sync->getSyncManager()->getTaskId(), -1);
    // The settings applied again attach and schedule once more.
    setFaults({});
    DataSet conf = backup();
    conf.set("retryInterval", DataSet(61));
    setBackup(conf);
    ASSERT_TRUE(runUntil([&] { return status() == "OK"; }, 20000)) << status();
    EXPECT_NE(text("/status/sync/backupTaskId"), "(null)");
}

// A transient failure of the scheduled task is retried after one, two and
// four times "retryInterval" on the clock, then not again; the history's
// last code turns to "Failed" while the event keeps the transient code.
TEST_F(SyncModuleRunTest, TransientFailuresAreRetriedAtOneTwoAndFourIntervals) {
    ZYLOR_IN_NET_NAMESPACE();
    startRuns();
    std::vector<std::string> refusals;
    for (int i = 1; i <= 8; ++i) refusals.push_back("90:" + std::to_string(i) + ":error=1002");
    setFaults(refusals);
    int id = sync->getSyncManager()->getTaskId();
    ASSERT_GT(id, 0);
    size_t failedBefore = eventCount(20020);
    task()->ManualRunTask();
    for (int attempt = 1; attempt <= 4; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(tickWhileIdle([&] { return eventCount(20020) >= failedBefore + attempt && !task()->isTaskRunning(); }))
            << history("syncLastStatus/lastSyncResult");
        long wait = sync->getSyncManager()->getNextRunTime() - static_cast<long>(clock.now());
        if (attempt < 4) {
            EXPECT_EQ(history("syncLastStatus/lastSyncRC"), "TransientError");
            EXPECT_EQ(task()->retryCount(), attempt);
            EXPECT_EQ(wait, 60L << (attempt - 1));
            // Not a second early.
            clock.advance(wait - 2);
            advance(1);
            EXPECT_EQ(eventCount(20020), failedBefore + attempt);
        } else {
            EXPECT_EQ(history("syncLastStatus/lastSyncRC"), "Failed");
            EXPECT_EQ(task()->retryCount(), 0);
            EXPECT_GT(wait, 3600);
        }
    }
    std::vector<logtest::SeenEvent> failed = events->withCode(20020);
    ASSERT_GE(failed.size(), 4u);
    EXPECT_NE(failed.back().details.find("resultCode:TransientError"), std::string::npos)
        << failed.back().details;
}

// Settings stored without a retry interval take the schema's, so the three
// retries still wait one, two and four intervals, not none.
TEST_F(SyncModuleRunTest, RetriesOfSettingsWithoutAnIntervalWaitTheDefaultOne) {
    ZYLOR_IN_NET_NAMESPACE();
    startRuns();
    DataSet conf = backup();
    conf.set("retryInterval", DataSet::NullDataSet);
    setBackup(conf);
    ASSERT_EQ(text("/config/backup/retryInterval"), "(null)");
    int interval = db->get("/defaults/BackupSettings", nullptr, true).get("retryInterval").intValue(0);
    ASSERT_GT(interval, 0);
    for (int retry = 1; retry <= 3; ++retry)
        EXPECT_EQ(sync->getSyncManager()->getRetryDelay(retry), interval << (retry - 1)) << retry;
}

// Two runs asked for back to back: the second is refused at once and the
// first goes on; a stop mid-run waits for the run, which ends its
// snapshot; the module reopened runs again. Reads answer meanwhile.
TEST_F(SyncModuleRunTest, OneRunAtATimeAndAStopMidRun) {
    ZYLOR_IN_NET_NAMESPACE();
    startRuns();
    for (int i = 0; i < 5; ++i) writeFile("docs/f" + std::to_string(i), 80000, i);
    setFaults({"70:1:delay=300", "70:2:delay=300", "70:3:delay=300"});
    RecordingEnd first, second;
    SyncTaskData data;
    SyncTaskProgCallback prog(db.get(), &data);
    sync->backup(&first, &prog);
    sync->backup(&second, &prog);
    EXPECT_EQ(second.told, 1);
    EXPECT_EQ(second.done, 1);
    EXPECT_EQ(second.rc, 2);
    EXPECT_EQ(second.message, "Already in status running. Wait to finish backup");
    int reads = 0;
    ASSERT_TRUE(runUntil([&] {
        if (status() == "OK") ++reads;
        return first.done > 0;
    }, 30000));
    EXPECT_GT(reads, 3);
    EXPECT_EQ(first.rc, 0) << first.message;
    EXPECT_FALSE(sync->isRunning());

    // A stop mid-run.
    for (int i = 0; i < 5; ++i) writeFile("docs/f" + std::to_string(i), 80000, i + 20);
    setFaults({"70:1:delay=400", "70:2:delay=400", "70:3:delay=400", "70:4:delay=400"});
    clearSeen();
    RecordingEnd stopped;
    sync->backup(&stopped, &prog);
    ASSERT_TRUE(runUntil([&] { return count(70) >= 1; }, 20000));
    sync->stop("Device was restarted");
    EXPECT_TRUE(sync->isClosed());
    EXPECT_FALSE(sync->isRunning());
    EXPECT_EQ(stopped.told, 1);
    EXPECT_EQ(stopped.message, "Device was restarted");
    runUntil([&] { return stopped.done > 0; }, 10000);
    EXPECT_EQ(count(100), 1);
    // Closed: a backup refuses to start.
    RecordingEnd closed;
    runBackup(closed);
    EXPECT_EQ(closed.rc, 2);
    EXPECT_EQ(closed.message, "Backup module in closed state");
    // Reopened, with the storage back.
    sync->start();
    sync->updateLogicalFileSystem(volumes, shares, shareList);
    setFaults({});
    advance(2);
    RecordingEnd again;
    runBackup(again);
    EXPECT_EQ(again.rc, 0) << again.message;
}

// A listing of the last backup's snapshot asked just as the next backup
// starts, held where the run has stamped its caches with its new snapshot
// and has yet to take that snapshot as the last one: the listing asks the
// portal and never clears or rebuilds the caches the run holds; a listing
// from them begun before the run ends with an error once the run takes
// them.
TEST_F(SyncModuleRunTest, ListingAsABackupStartsLeavesTheRunsCachesAlone) {
    ZYLOR_IN_NET_NAMESPACE();
    startRuns();
    writeFile("docs/a", 5000, 1);
    writeFile("docs/b", 5000, 2);
    RecordingEnd first;
    runBackup(first);
    ASSERT_EQ(first.rc, 0) << first.message;
    const std::string last = sync->getBackupSnapshotId();
    ASSERT_FALSE(last.empty());
    std::unique_ptr<CloudFilesIterator> before(sync->listFiles(last, "/docs"));
    ASSERT_NE(before, nullptr);
    ASSERT_NE(before->next(), nullptr);

    writeFile("docs/c", 5000, 3);
    LogLineGate gate("StartSnapshotTransaction: Transaction id is");
    RecordingEnd second;
    SyncTaskData data;
    SyncTaskProgCallback prog(db.get(), &data);
    sync->backup(&second, &prog);
    ASSERT_TRUE(runUntil([&] { return gate.held(); }, 30000));
    EXPECT_THROW(before->next(), Exception);
    before.reset();
    clearSeen();
    std::unique_ptr<CloudFilesIterator> during(sync->listFiles(last, "/docs"));
    ASSERT_NE(during, nullptr);
    std::set<std::string> names;
    for (CloudFile* f = during->next(); f != nullptr && names.size() < 10; f = during->next())
        names.insert(f->name);
    during.reset();
    EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(count(180), 1) << "listed by the portal";
    EXPECT_EQ(count(170), 0) << "no cache rebuilt";
    gate.open();
    ASSERT_TRUE(runUntil([&] { return second.done > 0; }, 60000));
    EXPECT_EQ(second.rc, 0) << second.message;
    const std::string now = sync->getBackupSnapshotId();
    EXPECT_NE(now, last);
    // The caches still say the run's snapshot: the next backup finds them
    // up to date.
    for (const char* share : {"docs", "media"}) {
        EXPECT_EQ(runCommand("sqlite3 '" + sharePath(share) +
                             "/.zylor/cloudCache.db' 'SELECT snapshotid FROM lastsnapshotid;'"),
                  now)
            << share;
    }
}

// The portal refuses the backup connection: the backup ends without a
// thread, told on the main thread, as a transient failure (retried), and
// the next one runs once it accepts.
TEST_F(SyncModuleRunTest, RefusedBackupConnectionEndsTheRequest) {
    ZYLOR_IN_NET_NAMESPACE();
    startRuns();
    writeFile("docs/a", 30000, 1);
    portal995->setRefuseNew(true);
    clearSeen();
    RecordingEnd refused;
    runBackup(refused, 30000);
    ASSERT_EQ(refused.done, 1);
    EXPECT_EQ(refused.rc, GENERIC_RC_TRANSIENT_ERROR);
    EXPECT_EQ(refused.message, "Failed to connect to ZYLOR Portal for backup");
    EXPECT_TRUE(refused.onMainThread);
    EXPECT_FALSE(sync->isRunning());
    EXPECT_EQ(count(90), 0);
    portal995->setRefuseNew(false);
    RecordingEnd accepted;
    runBackup(accepted);
    EXPECT_EQ(accepted.rc, 0) << accepted.message;
}

// A stop while the run waits for its backup session (a portal that never
// answers the request): the next idle tick ends the run as the stop asked,
// on the main thread, and the module takes the next run.
TEST_F(SyncModuleRunTest, StopEndsARunWaitingForItsBackupSession) {
    ZYLOR_IN_NET_NAMESPACE();
    startRuns();
    writeFile("docs/a", 30000, 1);
    for (bool backup : {true, false}) {
        SCOPED_TRACE(backup ? "backup" : "restore");
        SyncTaskData data;
        SyncTaskProgCallback prog(db.get(), &data);
        RecordingEnd stopped;
        if (backup) sync->backup(&stopped, &prog);
        else sync->restore(&stopped, &prog, "1", DataSet::NullDataSet, 0);
        ASSERT_TRUE(sync->isRunBusy());
        sync->IdleHandler();
        EXPECT_EQ(stopped.done, 0);  // no stop asked: it waits on
        prog.setSyncStatus(RS_SYNC_CANCELLED, "Canceling backup", "Canceled by user", GENERIC_RC_FAILED);
        sync->IdleHandler();
        EXPECT_EQ(stopped.done, 1);
        EXPECT_EQ(stopped.rc, GENERIC_RC_FAILED);
        EXPECT_EQ(stopped.message, "Canceled by user");
        EXPECT_TRUE(stopped.onMainThread);
        EXPECT_FALSE(sync->isRunBusy());
    }
    RecordingEnd end;
    runBackup(end);
    EXPECT_EQ(end.rc, 0) << end.message;
}

// A portal that never answers the backup session request: the run ends as a
// transient failure once the wait's bound has passed on the module's clock,
// and the module takes the next run.
TEST_F(SyncModuleRunTest, UnansweredBackupSessionEndsTheRunAsATransientFailure) {
    ZYLOR_IN_NET_NAMESPACE();
    startRuns();
    writeFile("docs/a", 30000, 1);
    silenceSessions();
    for (bool backup : {true, false}) {
        SCOPED_TRACE(backup ? "backup" : "restore");
        SyncTaskData data;
        SyncTaskProgCallback prog(db.get(), &data);
        RecordingEnd end;
        int before = sessionsAsked;
        if (backup) sync->backup(&end, &prog);
        else sync->restore(&end, &prog, "1", DataSet::NullDataSet, 0);
        ASSERT_TRUE(runUntil([&] { return sessionsAsked > before; }, 30000));
        advance(55);
        EXPECT_EQ(end.done, 0);  // still within the bound
        advance(10);
        EXPECT_EQ(end.done, 1);
        EXPECT_EQ(end.rc, GENERIC_RC_TRANSIENT_ERROR);
        EXPECT_EQ(end.message, std::string("Failed to connect to ZYLOR Portal for ") +
                                   (backup ? "backup" : "restore"));
        EXPECT_TRUE(end.onMainThread);
        EXPECT_FALSE(sync->isRunBusy());
    }
    sessionsSilent = false;
    RecordingEnd end;
    runBackup(end);
    EXPECT_EQ(end.rc, 0) << end.message;
}

// The portal link goes while a run waits for the backup connection it
// asked for: the run ends at once, told on the main thread, rather than
// holding the module for ever (nothing would open that connection again);
// a backup as a transient failure, which is retried, a restore as a failure.
class PendingRunTest : public SyncModuleRunTest {
protected:
    void expectLostLinkEndsThePendingRun(bool backup) {
        startRuns();
        writeFile("docs/a", 30000, 1);
        SyncTaskData data;
        SyncTaskProgCallback prog(db.get(), &data);
        RecordingEnd lost;
        if (backup) sync->backup(&lost, &prog);
        else sync->restore(&lost, &prog, "1", DataSet::NullDataSet, 0);
        ASSERT_TRUE(sync->isRunBusy());
        ASSERT_EQ(lost.done, 0);
        sync->disconnected(false);
        EXPECT_EQ(lost.done, 1);
        EXPECT_EQ(lost.rc, backup ? GENERIC_RC_TRANSIENT_ERROR : GENERIC_RC_FAILED);
        EXPECT_EQ(lost.message, std::string("Failed to connect to ZYLOR Portal for ") + (backup ? "backup" : "restore"));
        EXPECT_TRUE(lost.onMainThread);
        EXPECT_FALSE(sync->isRunBusy());
    }
};

TEST_F(PendingRunTest, LostPortalLinkEndsABackupWaitingForItsConnection) {
    ZYLOR_IN_NET_NAMESPACE();
    expectLostLinkEndsThePendingRun(true);
}

TEST_F(PendingRunTest, LostPortalLinkEndsARestoreWaitingForItsConnection) {
    ZYLOR_IN_NET_NAMESPACE();
    expectLostLinkEndsThePendingRun(false);
}

// A settings change that attaches the folder again while a backup waits
// for its session: the run ends as a running one would, a transient
// failure with the change as its reason (retried), not as a portal that
// could not be reached.
TEST_F(PendingRunTest, SettingsChangeEndsARunWaitingForItsSessionAsItEndsARunningOne) {
    ZYLOR_IN_NET_NAMESPACE();
    startRuns();
    writeFile("docs/a", 30000, 1);
    silenceSessions();
    SyncTaskData data;
    SyncTaskProgCallback prog(db.get(), &data);
    RecordingEnd pending;
    sync->backup(&pending, &prog);
    ASSERT_TRUE(runUntil([&] { return sessionsAsked > 0; }, 30000));
    ASSERT_EQ(pending.done, 0);
    DataSet conf = backup();
    conf.set("retryInterval", DataSet(61));
    setBackup(conf);
    EXPECT_EQ(pending.done, 1);
    EXPECT_EQ(pending.rc, GENERIC_RC_TRANSIENT_ERROR);
    EXPECT_EQ(pending.message, "configuration changed");
    EXPECT_TRUE(pending.onMainThread);
    EXPECT_FALSE(sync->isRunBusy());

    sessionsSilent = false;
    ASSERT_TRUE(runUntil([&] { return status() == "OK"; }, 20000)) << status();
    RecordingEnd end;
    runBackup(end);
    EXPECT_EQ(end.rc, 0) << end.message;
}

// A backup asked for while a settings change has the folder attached again
// waits for that attach: it runs once the folder is attached, or fails with
// the attach's own reason, never with the attach still under way.
TEST_F(SyncModuleRunTest, BackupAskedWhileTheFolderAttachesAgainWaitsForTheAttach) {
    ZYLOR_IN_NET_NAMESPACE();
    startRuns();
    writeFile("docs/a", 30000, 1);
    std::mutex lock;
    std::shared_ptr<Gate> held;
    std::string answer;  // of the held attach; "" the portal's own
    std::atomic<int> attaches{0};
    setAapiHook([&](const testportal::AapiRequest& r, testportal::AapiAnswer& out) {
        if (testportal::commandName(r) != "attachFolder") return false;
        std::shared_ptr<Gate> g;
        std::string body;
        {
            std::lock_guard<std::mutex> guard(lock);
            g = held;
            body = answer;
        }
        ++attaches;
        if (g) g->hold();
        if (body.empty()) return false;
        out = testportal::AapiAnswer::respond(200, body);
        return true;
    });
    // The hook goes with this test's locals; a held attach is let go.
    struct AtEnd {
        std::function<void()> run;
        ~AtEnd() { run(); }
    } release{[&] {
        setAapiHook(nullptr);
        std::lock_guard<std::mutex> guard(lock);
        if (held) held->open();
    }};
    struct Case {
        const char* answer;
        int rc;
        const char* message;
    };
    const Case cases[] = {
        {"<obj><att id=\"rc\"><val>3</val></att></obj>", GENERIC_RC_TRANSIENT_ERROR, "Backup failed: Permission denied"},
        {"", GENERIC_RC_OK, "Completed successfully"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto gate = std::make_shared<Gate>();
        {
            std::lock_guard<std::mutex> guard(lock);
            held = gate;
            answer = c.answer;
        }
        int before = attaches;
        DataSet conf = backup();
        conf.set("retryInterval", DataSet(61 + before));
        setBackup(conf);
        ASSERT_TRUE(runUntil([&] { return attaches > before; }, 30000));
        SyncTaskData data;
        SyncTaskProgCallback prog(db.get(), &data);
        RecordingEnd end;
        sync->backup(&end, &prog);
        EXPECT_TRUE(sync->isRunBusy());
        // A run that did not wait fails its readiness check ("Attaching")
        // well within this.
        EXPECT_FALSE(runUntil([&] { return end.done > 0; }, 2000)) << end.message;
        gate->open();
        ASSERT_TRUE(runUntil([&] { return end.done > 0; }, 30000));
        EXPECT_EQ(end.rc, c.rc) << end.message;
        EXPECT_EQ(end.message, c.message);
        EXPECT_FALSE(sync->isRunBusy());
    }
}

// The scheduled task's window ends during its run: the run stops with the
// window's message and is not retried; /proc/bgtasks follows the run.
TEST_F(SyncModuleRunTest, WindowEndStopsTheScheduledRun) {
    ZYLOR_IN_NET_NAMESPACE();
    startRuns();
    for (int i = 0; i < 5; ++i) writeFile("docs/f" + std::to_string(i), 60000, i);
    // The first file's commit waits at the portal until the stops are asked.
    setHook([this](const testportal::SyncRequest& r) {
        if (r.tag == 70) gate.hold();
    });
    task()->ManualRunTask();
    ASSERT_TRUE(tickWhileIdle([&] { return task()->isTaskRunning(); }));
    ASSERT_TRUE(runUntil([&] { return count(70) >= 1; }, 30000));
    ASSERT_TRUE(task()->isTaskRunning());
    DataSet bg = db->get("/proc/bgtasks", nullptr, false);
    int running = 0;
    for (DataSet::Iterator it = bg.begin(); it != bg.end(); ++it)
        if ((*it).get("name").value() == "Backup" && (*it).get("status").value() == "Running") {
            ++running;
            EXPECT_EQ(backupdata::item(*it, "result/changedFiles").value(), "5");
        }
    EXPECT_EQ(running, 1);
    task()->TermTask();
    // A second request changes nothing.
    task()->StopTask();
    gate.open();
    ASSERT_TRUE(runUntil([&] { return !task()->isTaskRunning(); }, 30000));
    EXPECT_EQ(history("syncLastStatus/lastSyncResult"), "Temporarily stopped by user defined schedule");
    EXPECT_EQ(history("syncLastStatus/lastSyncRC"), "Failed");
    EXPECT_FALSE(task()->retryPending());
    EXPECT_EQ(count(100), 1);
}

// The upload limit measured at the portal on the clock seam: within 10% of
// "kbitsPerSecond" inside the throttling window; outside it no wait at all.
// The span runs from the file's start to its commit, both answered before
// the device goes on, so no bytes wait in the connection's buffers.
TEST_F(SyncModuleRunTest, ThrottlingHoldsTheLimitInsideItsWindowOnly) {
    ZYLOR_IN_NET_NAMESPACE();
    ScopedTimeZone tz("UTC");
    startRuns();
    std::mutex lock;
    long long started = -1, committed = -1, bytes = 0;  // clock ms, ms, put bytes
    setHook([&](const testportal::SyncRequest& r) {
        timespec now = clock.monotonic();
        long long ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000;
        std::lock_guard<std::mutex> guard(lock);
        if (r.tag == 50 && started < 0) started = ms;
        if (r.tag == 70) committed = ms;
        if (r.tag == 30) bytes += static_cast<long long>(r.body.size());
    });
    // Times of day (UTC) from now on the clock.
    auto at = [&](long seconds) {
        time_t t = static_cast<time_t>(clock.now() + seconds);
        tm fields = {};
        gmtime_r(&t, &fields);
        char text[16];
        snprintf(text, sizeof text, "%02d:%02d:%02d", fields.tm_hour, fields.tm_min, fields.tm_sec);
        return std::string(text);
    };
    struct Case {
        long start, end;  // from now
        bool limited;
    } cases[] = {{60, 7200, true}, {7200, 7260, false}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limited ? "inside" : "outside");
        ++round;
        DataSet conf = backup();
        DataSet throttling = db->construct("BackupThrottling");
        throttling.set("kbitsPerSecond", DataSet(800));  // 100,000 bytes a second
        DataSet window = db->construct("WindowSchedule");
        window.set("start", DataSet(at(c.start).c_str()));
        window.set("end", DataSet(at(c.end).c_str()));
        throttling.set("schedule", window);
        conf.set("throttling", throttling);
        setBackup(conf);
        ASSERT_TRUE(runUntil([&] { return status() == "OK"; }, 20000)) << status();
        // The scheduler's tick opens the window when its start has come.
        advance(90);
        writeFile("docs/big" + std::to_string(round), 800000, round);
        {
            std::lock_guard<std::mutex> guard(lock);
            started = committed = -1;
            bytes = 0;
        }
        RecordingEnd end;
        runBackup(end);
        ASSERT_EQ(end.rc, 0) << end.message;
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_GE(started, 0);
        ASSERT_GE(committed, started);
        ASSERT_GT(bytes, 700000);
        long long ms = committed - started;
        if (c.limited) {
            ASSERT_GT(ms, 0);
            double rate = bytes * 1000.0 / static_cast<double>(ms);
            EXPECT_NEAR(rate, 100000.0, 10000.0) << bytes << " bytes in " << ms << " ms";
        } else {
            EXPECT_EQ(ms, 0);
        }
    }
}
