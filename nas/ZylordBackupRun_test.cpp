// Backups of the running daemon through its local API against the test
// portal program: "start" on /status/sync, the backup session on a second
// connection, the progress under /proc/bgtasks, the events by files log
// level, the backup connection closed after the run, and cancel, pause and
// resume with their results.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/CloudProtocol.h"
#include "cloud/tests/CloudTestSupport.h"
#include "nas/tests/BackupDaemon.h"
#include "nas/tests/DaemonRuns.h"
#include "nas/tests/DeepPath.h"
#include "testportal/tests/PortalProgram.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/Deadline.h"
#include "testsupport/FolderGate.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using namespace backupdaemon;
using apitest::ApiClient;
using daemontest::Daemon;
using daemontest::DaemonDirs;
using daemonruns::RunEnd;
using wirebytes::Response;

namespace {

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The daemon with two shares of files, logged in to the test portal
// program with an unencrypted folder and backup settings that take
// everything. faults: the portal's --fault rules.
class BackupRun : public daemonruns::DaemonRuns {
public:
    explicit BackupRun(const std::vector<std::string>& faults, int files = 6)
        : state("portal-state") {
        portal.reset(new portalprogram::Program(state.path(), portalArgs(faults)));
        dirs.useSchema(portalprogram::slurp(buildpaths::source("/data/etc/schema.xml")));
        std::ofstream(dirs.etcDir + "/trustedCAs.pem")
            << portalprogram::slurp(state.path() + "/trustedCAs.pem");
        for (const char* share : {"docs", "media"}) {
            std::string dir = dirs.root() + "/storage/" + share;
            mkdir(dir.c_str(), 0755);
        }
        for (int i = 0; i < files; ++i) writeFile("docs/file" + std::to_string(i), 150000 + i);
        writeFile("media/clip", 90000);
        daemon.reset(new Daemon(dirs.env()));
    }

    void writeFile(const std::string& name, int size) {
        std::string data(static_cast<size_t>(size), '\0');
        unsigned x = static_cast<unsigned>(size) * 2654435761u;
        for (char& ch : data) {
            x = x * 1103515245u + 12345u;
            ch = static_cast<char>(x >> 24);
        }
        std::ofstream(dirs.root() + "/storage/" + name, std::ios::binary) << data;
    }

    // Settings, files log level, login and a new folder: status "OK".
    void bringUp(const char* filesLevel) {
        ASSERT_EQ(portal->port(), 995);
        ASSERT_TRUE(daemon->started());
        ASSERT_TRUE(daemon->readUntil("Configuration loaded", kWait)) << daemon->output();
        api.reset(new ApiClient);
        ASSERT_TRUE(c().connected());
        setFilesLevel(filesLevel);
        // The per-file events are of severity Debug.
        ASSERT_EQ(c().call(1, "/config/logging/general/minSeverity", DataSet::toXML(DataSet("Debug"))).code,
                  200);
        ASSERT_EQ(c().call(1, "/config/backup", backupSettingsXML(everythingPolicyXML())).code, 200);
        ASSERT_EQ(setAccount(c()).code, 200);
        ASSERT_TRUE(daemon->expect("(20021)", kWait)) << daemon->output();
        awaitStatus(c());
        Response r = c().call(3, "/status/services", command("createFolder", {{"encryptionMode", "None"}}));
        ASSERT_EQ(r.code, 200) << r.body;
        ASSERT_TRUE(awaitOK()) << status() << daemon->output();
        ASSERT_NE(item(get(c(), "/status/sync"), "backupTaskId"), "(absent)");
    }
    void setFilesLevel(const char* level) {
        ASSERT_EQ(c().call(1, "/config/logging/general/backupLogFilesLevel",
                         DataSet::toXML(DataSet(level))).code,
                  200);
    }

    std::string history(const char* path) { return item(get(c(), "/proc/backup/history"), path); }
    // Reads the daemon's output that has come so far, so that it never
    // waits on its terminal.
    void drain() override { daemon->expect("\x01 none", std::chrono::milliseconds(1)); }
    std::string transcript() { return portalprogram::slurp(state.path() + "/transcript.log"); }
    // The portal's answer to the next request of type waits at a gate.
    void shutGate(int type) { portalprogram::shutGate(state.path(), type, gateOf(type)); }
    bool awaitGate(int type) { return portalprogram::awaitGate(state.path(), type); }
    void openGate(int type) { portalprogram::openGate(state.path(), gateOf(type)); }
    static std::string gateOf(int type) { return "open." + std::to_string(type); }

    TempDir state;
    std::unique_ptr<portalprogram::Program> portal;
    DaemonDirs dirs;
    std::unique_ptr<Daemon> daemon;
};

}  // namespace

TEST(ZylordBackupRunTest, StartOnStatusSyncRunsABackupOnASecondConnection) {
    ZYLOR_IN_NET_NAMESPACE();
    BackupRun run({});
    ASSERT_NO_FATAL_FAILURE(run.bringUp("All"));
    EXPECT_EQ(connectionsTo(995), 1);
    size_t cloudBefore = count(run.transcript(), "sync request tag=");
    int ended = run.ends();

    // The first file's commit and the snapshot's end wait at the portal
    // until the test has looked: the counters are seen before any file and
    // after all of them, while the run goes on.
    run.shutGate(cloudproto::kCommitFileTransaction);
    run.shutGate(cloudproto::kEndSnapshot);
    Response r = run.sync("start");
    ASSERT_EQ(r.code, 200) << r.body;
    std::vector<std::string> seen;
    auto look = [&] {
        DataSet task = run.task("Backup");
        EXPECT_EQ(item(task, "status"), "Running") << DataSet::toXML(task);
        std::string files = item(task, "result/transferredFiles");
        if (seen.empty() || seen.back() != files) seen.push_back(files);
    };
    ASSERT_TRUE(run.awaitGate(cloudproto::kCommitFileTransaction)) << run.daemon->output();
    look();
    // The counters move while the API answers; a second start is refused.
    Response again = run.sync("start");
    EXPECT_NE(again.code, 200);
    EXPECT_NE(again.body.find("Cannot start backup: A backup task is already running"), std::string::npos)
        << again.body;
    run.openGate(cloudproto::kCommitFileTransaction);
    ASSERT_TRUE(run.awaitGate(cloudproto::kEndSnapshot)) << run.daemon->output();
    look();
    run.openGate(cloudproto::kEndSnapshot);
    EXPECT_GE(seen.size(), 2u) << "transferredFiles seen: " << seen.size();
    ASSERT_TRUE(run.awaitEnd(ended)) << run.daemon->output();

    // The session was asked for on a second connection before any cloud request.
    std::string log = run.transcript();
    size_t session = log.find("command addNewSession");
    ASSERT_NE(session, std::string::npos) << log;
    size_t firstCloud = log.find("sync request tag=");
    EXPECT_TRUE(firstCloud == std::string::npos || firstCloud > session);
    EXPECT_EQ(cloudBefore, 0u);
    EXPECT_NE(log.find("conn 2 "), std::string::npos);

    EXPECT_EQ(run.lastSync("lastSyncResult"), "Completed successfully");
    EXPECT_EQ(run.lastSync("lastSyncRC"), "OK");
    EXPECT_EQ(run.history("totalFiles"), "7");
    DataSet task = run.task("Backup");
    EXPECT_EQ(item(task, "status"), "Completed");
    EXPECT_EQ(item(task, "result/transferredFiles"), "7");
    // One event per file at level "All".
    EXPECT_EQ(eventsOf(run.c(), "FileTransferredLog"), 7);
    EXPECT_EQ(eventsOf(run.c(), "BackupEndedLog"), 1);
    // The backup connection goes at the first idle call after the run.
    for (int i = 0; i < 100 && connectionsTo(995) != 1; ++i) RealTime::sleepMs(50);
    EXPECT_EQ(connectionsTo(995), 1);

    // At level "None" a run with changed files logs none of them.
    run.setFilesLevel("None");
    run.writeFile("docs/file0", 4000);
    run.writeFile("docs/new", 5000);
    ASSERT_TRUE(run.backup().ended) << run.daemon->output();
    EXPECT_EQ(eventsOf(run.c(), "FileTransferredLog"), 7);
    EXPECT_EQ(eventsOf(run.c(), "BackupEndedLog"), 2);
    EXPECT_EQ(item(run.task("Backup"), "result/transferredFiles"), "2");

    int exit = exitOf(*run.daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << run.daemon->output();
}

// Cancel, pause and resume through the commands: the results and events,
// "isDisabled", and the run that a resume after a paused run brings.
TEST(ZylordBackupRunTest, CancelPauseAndResumeThroughTheCommands) {
    ZYLOR_IN_NET_NAMESPACE();
    std::vector<std::string> faults;
    for (int i = 1; i <= 30; ++i) faults.push_back("70:" + std::to_string(i) + ":delay=300");
    // More files than commits go in flight at once, so a stop finds files
    // still to send.
    BackupRun run(faults, 30);
    ASSERT_NO_FATAL_FAILURE(run.bringUp("Failed"));
    auto runningWithAFile = [&] {
        for (int i = 0; i < 600; ++i) {
            DataSet task = run.task("Backup");
            if (item(task, "status") == "Running" && item(task, "result/transferredFiles") != "0" &&
                item(task, "result/transferredFiles") != "(absent)")
                return true;
            run.drain();
            RealTime::sleepMs(20);
        }
        return false;
    };
    auto isDisabled = [&] { return item(get(run.c(), "/proc/backup/backupStatus"), "isDisabled"); };

    // Cancel: result 1, no retry.
    int ended = run.ends();
    ASSERT_EQ(run.sync("start").code, 200);
    ASSERT_TRUE(runningWithAFile());
    ASSERT_EQ(run.sync("cancel").code, 200);
    ASSERT_TRUE(run.awaitEnd(ended));
    EXPECT_EQ(run.lastSync("lastSyncResult"), "Canceled by user");
    EXPECT_EQ(run.lastSync("lastSyncRC"), "Failed");
    EXPECT_EQ(item(run.task("Backup"), "status"), "Failed");
    EXPECT_EQ(eventsOf(run.c(), "BackupFailedLog"), 1);
    EXPECT_EQ(eventsOf(run.c(), "BackupEndedLog"), 0);
    // A second cancel while idle changes nothing.
    EXPECT_EQ(run.sync("cancel").code, 200);

    // Pause during a run: suspended, disabled; resume after it: a run follows.
    ended = run.ends();
    ASSERT_EQ(run.sync("start").code, 200);
    ASSERT_TRUE(runningWithAFile());
    ASSERT_EQ(run.sync("pause").code, 200);
    EXPECT_EQ(isDisabled(), "true");
    ASSERT_TRUE(run.awaitEnd(ended)) << run.daemon->output();
    EXPECT_EQ(run.lastSync("lastSyncResult"), "Suspended by user");
    EXPECT_EQ(eventsOf(run.c(), "BackupFailedLog"), 2);
    // Resumed after the paused run: a run follows at the next tick.
    ended = run.ends();
    ASSERT_EQ(run.sync("resume").code, 200);
    EXPECT_EQ(isDisabled(), "false");
    ASSERT_TRUE(run.awaitEnd(ended));
    EXPECT_EQ(run.lastSync("lastSyncResult"), "Completed successfully");
    EXPECT_EQ(run.lastSync("lastSyncRC"), "OK");
    EXPECT_EQ(eventsOf(run.c(), "BackupEndedLog"), 1);

    // Pause and resume while idle: enabled again, nothing starts.
    ended = run.ends();
    ASSERT_EQ(run.sync("pause").code, 200);
    EXPECT_EQ(isDisabled(), "true");
    ASSERT_EQ(run.sync("resume").code, 200);
    EXPECT_EQ(isDisabled(), "false");
    RealTime::sleepMs(2500);
    EXPECT_EQ(run.ends(), ended);
    EXPECT_EQ(eventsOf(run.c(), "BackupEndedLog"), 1);
    // At files log level "Failed" no file's success was logged.
    EXPECT_EQ(eventsOf(run.c(), "FileTransferredLog"), 0);

    int exit = exitOf(*run.daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << run.daemon->output();
}

TEST(ZylordBackupRunTest, SnapshotListAfterABackupAndCalcQuota) {
    ZYLOR_IN_NET_NAMESPACE();
    BackupRun run({});
    run.bringUp("None");
    DataSet proc = get(run.c(), "/proc/backup");
    EXPECT_NE(proc, DataSet::NullDataSet);
    ASSERT_TRUE(run.backup().ended) << run.daemon->output();
    DataSet snapshots = get(run.c(), "/proc/backup/snapshots");
    ASSERT_NE(snapshots, DataSet::NullDataSet);
    ASSERT_EQ(snapshots.length(), 1) << DataSet::toXML(snapshots);
    std::string id = item(snapshots.get(0), "id");
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(item(snapshots.get(0), "timestamp").size(), 19u);
    EXPECT_EQ(item(get(run.c(), "/proc/backup/snapshots/" + id), "id"), id);
    ASSERT_EQ(run.sync("calcquota").code, 200);
    for (int i = 0; i < 600 && item(get(run.c(), "/proc/backup/quotaData"), "status") != "Completed"; ++i)
        RealTime::sleepMs(50);
    DataSet quota = get(run.c(), "/proc/backup/quotaData");
    EXPECT_EQ(item(quota, "status"), "Completed");
    EXPECT_EQ(item(quota, "filesNum"), "7");
    exitOf(*run.daemon);
}

TEST(ZylordBackupRunTest, QuotaBesideABackupWhileBackupValuesAreRead) {
    ZYLOR_IN_NET_NAMESPACE();
    BackupRun run({}, 40);
    run.bringUp("None");
    int before = run.ends();
    ASSERT_EQ(run.sync("start").code, 200);
    for (int i = 0; i < 2000 && !(run.ends() > before && item(run.task("Backup"), "status") != "Running"); ++i) {
        if (i % 5 == 0) run.sync("calcquota");
        get(run.c(), "/proc/backup/backupStatus");
        get(run.c(), "/proc/backup/quotaData");
        get(run.c(), "/proc/backup/history");
        run.drain();
    }
    ASSERT_TRUE(run.awaitEnd(before));
    for (int i = 0; i < 600 && item(get(run.c(), "/proc/backup/quotaData"), "status") != "Completed"; ++i) {
        run.drain();
        RealTime::sleepMs(50);
    }
    EXPECT_EQ(item(get(run.c(), "/proc/backup/quotaData"), "filesNum"), "41");
    int exit = exitOf(*run.daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << run.daemon->output();
    EXPECT_EQ(run.daemon->output().find("ThreadSanitizer"), std::string::npos) << run.daemon->output();
}

namespace {

// A restore started and not followed, for a test that looks at it on its way.
Response restoreStart(BackupRun& run, const std::string& snapshot) {
    return run.c().call(3, "/status/sync",
                        command("restorestart", {{"snapshotID", snapshot.c_str()}, {"overwrite", "Overwrite"}}));
}

// Runs a backup: the id of its snapshot, the only one; "" when there is none.
std::string backUpOnce(BackupRun& run) {
    RunEnd end = run.backup();
    EXPECT_TRUE(end.ended) << end.message << run.daemon->output();
    std::vector<std::string> ids = run.snapshots();
    EXPECT_EQ(ids.size(), 1u);
    return ids.size() == 1 ? ids[0] : "";
}

// zylorctl with its arguments, run on a thread of its own while the
// daemon's output is read, so that the daemon never waits on its terminal.
struct CtlResult {
    int status = -1;
    std::string output;
};
CtlResult zylorctl(BackupRun& run, const std::string& args) {
    CtlResult r;
    std::atomic<bool> done{false};
    std::thread t([&] {
        FILE* p = popen((buildpaths::source("/scripts/zylorctl") + " " + args + " 2>&1").c_str(), "r");
        if (p) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
            r.status = pclose(p);
        }
        done = true;
    });
    // zylorctl's own time-out (its --timeout) ends it; this bound is a guard.
    for (int i = 0; i < 6000 && !done; ++i) {
        run.drain();
        RealTime::sleepMs(50);
    }
    t.join();
    return r;
}

}  // namespace

// A backup setting saved and a backup started right after, again and again,
// through the API and through zylorctl: each save attaches the folder again,
// and each start that was answered runs, once, to its end.
TEST(ZylordBackupRunTest, EachStartRightAfterASettingsSaveRuns) {
    ZYLOR_IN_NET_NAMESPACE();
    BackupRun run({}, 2);
    ASSERT_NO_FATAL_FAILURE(run.bringUp("None"));
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const int before = run.ends();
        const int completed = eventsOf(run.c(), "BackupEndedLog");
        Response saved = run.c().call(1, "/config/backup/retryInterval", DataSet::toXML(DataSet(2 + round)));
        ASSERT_EQ(saved.code, 200) << saved.body;
        if (round % 2 == 0) {
            Response r = run.sync("start");
            ASSERT_EQ(r.code, 200) << r.body;
        } else {
            CtlResult ctl = zylorctl(run, "backup --start --timeout 60");
            EXPECT_TRUE(WIFEXITED(ctl.status) && WEXITSTATUS(ctl.status) == 0) << ctl.output;
        }
        ASSERT_TRUE(run.awaitEnd(before)) << run.daemon->output();
        EXPECT_EQ(eventsOf(run.c(), "BackupEndedLog"), completed + 1);
        EXPECT_EQ(run.ends(), before + 1);
    }
    int exit = exitOf(*run.daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << run.daemon->output();
}

TEST(ZylordBackupRunTest, RestoreOfTheSnapshotBringsTheSharesBack) {
    ZYLOR_IN_NET_NAMESPACE();
    BackupRun run({});
    run.bringUp("None");
    const std::string storage = run.dirs.root() + "/storage";
    run.writeFile("docs/empty", 0);
    ASSERT_EQ(chmod((storage + "/docs/empty").c_str(), 0600), 0);
    ASSERT_EQ(symlink("file1", (storage + "/docs/link").c_str()), 0);
    const std::string snapshot = backUpOnce(run);
    ASSERT_NE(snapshot, "");
    TempDir copy("restore-copy");
    ASSERT_EQ(system(("cp -a '" + storage + "/docs' '" + storage + "/media' '" + copy.path() + "/'").c_str()), 0);

    // Files deleted and others changed; the restore brings them back.
    ASSERT_EQ(unlink((storage + "/docs/file2").c_str()), 0);
    ASSERT_EQ(unlink((storage + "/docs/link").c_str()), 0);
    run.writeFile("docs/file3", 1234);
    run.writeFile("media/clip", 777);
    Response r = restoreStart(run, snapshot);
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(item(run.task("Restore"), "description"), "Restore snapshot: " + snapshot);
    ASSERT_NE(run.awaitRestoreEnd(), "") << run.daemon->output();
    EXPECT_EQ(item(run.task("Restore"), "status"), "Completed") << DataSet::toXML(run.task("Restore"));
    for (const char* share : {"docs", "media"}) {
        std::string diff = "diff -r --no-dereference '" + copy.path() + "/" + share + "' '" + storage + "/" + share +
                           "' -x .zylor";
        EXPECT_EQ(system(diff.c_str()), 0) << share;
        // Mode and owner of every entry, the modification time of every file
        // in the whole seconds that a backup keeps.
        auto listing = [&](const std::string& dir) {
            return cloudtest::runCommand("cd '" + dir + "/" + share +
                                         "' && find . -path ./.zylor -prune -o -printf '%p %m %U %G %y\\n' | sort && "
                                         "find . -path ./.zylor -prune -o -type f -printf '%p %T@\\n' | sort | sed 's/[.][0-9]*$//'");
        };
        EXPECT_EQ(listing(storage), listing(copy.path())) << share;
    }
    // The restore task goes within a second of its end.
    run.awaitRestoreGone();
    EXPECT_EQ(item(get(run.c(), "/status/sync"), "restoreTaskId"), "(null)");
    EXPECT_EQ(eventsOf(run.c(), "BackupEndedLog"), 2);
    int exit = exitOf(*run.daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << run.daemon->output();
    EXPECT_EQ(sanitizerReport(run.daemon->output()), "") << run.daemon->output();
}

TEST(ZylordBackupRunTest, RestoreQueuedBehindABackupStartsAfterIt) {
    ZYLOR_IN_NET_NAMESPACE();
    BackupRun run({}, 40);
    run.bringUp("None");
    ASSERT_TRUE(run.backup().ended) << run.daemon->output();
    const std::string snapshot = run.newestSnapshot();

    // A second backup, held at its first commit; the restore asked
    // meanwhile waits for it.
    for (int i = 0; i < 40; ++i) run.writeFile("docs/file" + std::to_string(i), 160000 + i);
    const int before = run.ends();
    run.shutGate(cloudproto::kCommitFileTransaction);
    ASSERT_EQ(run.sync("start").code, 200);
    ASSERT_TRUE(run.awaitGate(cloudproto::kCommitFileTransaction)) << run.daemon->output();
    ASSERT_EQ(restoreStart(run, snapshot).code, 200);
    DataSet queued = run.task("Restore");
    EXPECT_EQ(item(run.task("Backup"), "status"), "Running");
    EXPECT_EQ(item(queued, "status"), "NotStarted");
    EXPECT_EQ(item(queued, "description"), "Restore snapshot: " + snapshot);
    run.openGate(cloudproto::kCommitFileTransaction);
    ASSERT_TRUE(run.awaitEnd(before));
    // It starts once the backup has ended, with no other call.
    waitUntil(
        [&] {
            run.drain();
            return item(run.task("Restore"), "status") != "NotStarted";
        },
        std::chrono::seconds(120));
    EXPECT_NE(item(run.task("Restore"), "status"), "NotStarted");
    ASSERT_NE(run.awaitRestoreEnd(), "");
    EXPECT_EQ(item(run.task("Restore"), "status"), "Completed");
    int exit = exitOf(*run.daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << run.daemon->output();
}

TEST(ZylordBackupRunTest, RestoreShowsItsProgressAndCancelledEndsFailed) {
    ZYLOR_IN_NET_NAMESPACE();
    std::vector<std::string> faults;
    for (int i = 1; i <= 40; ++i) faults.push_back("40:" + std::to_string(i) + ":delay=200");
    BackupRun run(faults);
    run.bringUp("None");
    ASSERT_TRUE(run.backup().ended) << run.daemon->output();
    const std::string snapshot = run.newestSnapshot();
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(unlink((run.dirs.root() + "/storage/docs/file" + std::to_string(i)).c_str()), 0);

    ASSERT_EQ(restoreStart(run, snapshot).code, 200);
    DataSet progress;
    for (int i = 0; i < 600; ++i) {
        run.drain();
        progress = get(run.c(), "/proc/backup/backupStatus").get("restoreProgress");
        if (item(progress, "status") == "Running") break;
        RealTime::sleepMs(20);
    }
    EXPECT_EQ(item(progress, "status"), "Running") << DataSet::toXML(progress);
    EXPECT_NE(item(get(run.c(), "/status/sync"), "restoreTaskId"), "(null)");
    ASSERT_EQ(run.c().call(3, "/status/sync", command("restorecancel", {})).code, 200);
    ASSERT_NE(run.awaitRestoreEnd(), "");
    EXPECT_EQ(item(run.task("Restore"), "status"), "Failed") << DataSet::toXML(run.task("Restore"));
    const std::string failed = item(run.task("Restore"), "description");
    EXPECT_EQ(failed.rfind("Restore failed", 0), 0u) << failed;
    EXPECT_EQ(run.daemon->output().find("ended with error - Restore Completed"), std::string::npos);
    EXPECT_EQ(eventsOf(run.c(), "BackupFailedLog"), 1);
    run.awaitRestoreGone();
    EXPECT_EQ(item(get(run.c(), "/status/sync"), "restoreTaskId"), "(null)");
    int exit = exitOf(*run.daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << run.daemon->output();
}

TEST(ZylordBackupRunTest, RestoreStartChoosesItsSnapshot) {
    ZYLOR_IN_NET_NAMESPACE();
    BackupRun run({});
    run.bringUp("None");
    ASSERT_TRUE(run.backup().ended) << run.daemon->output();
    const std::string snapshot = run.newestSnapshot();

    // "snapshotID" wins over "snapshot".
    Response r = run.c().call(3, "/status/sync",
                              command("restorestart", {{"snapshotID", "123"},
                                                       {"snapshot", "2010-09-02T12:00:00"},
                                                       {"overwrite", "Skip"}}));
    ASSERT_EQ(r.code, 200) << r.body;
    // A quick restore may have ended (and taken its end text) before the read.
    auto describedAs = [&run](const std::string& expected) {
        DataSet task = run.task("Restore");
        return item(task, "description") == expected || item(task, "status") == "Completed" ||
               item(task, "status") == "Failed";
    };
    EXPECT_TRUE(describedAs("Restore snapshot: 123"));
    ASSERT_NE(run.awaitRestoreEnd(), "");
    // The portal knows no snapshot 123: the restore fails, and says why.
    EXPECT_EQ(item(run.task("Restore"), "status"), "Failed") << DataSet::toXML(run.task("Restore"));
    const std::string failed = item(run.task("Restore"), "description");
    EXPECT_EQ(failed.rfind("Restore failed", 0), 0u) << failed;
    EXPECT_NE(failed.find("snapshot 123 is not in the backup folder"), std::string::npos) << failed;
    EXPECT_EQ(run.daemon->output().find("ended with error - Restore Completed"), std::string::npos);
    EXPECT_EQ(eventsOf(run.c(), "BackupFailedLog"), 1);
    EXPECT_NE(run.c().call(3, "/config/logging/general",
                           "<obj>" + att("name", "query") +
                               "<att id=\"param\"><obj class=\"QueryLogsParam\">" +
                               att("countLimit", "100") + "</obj></att></obj>")
                  .body.find("snapshot 123 is not in the backup folder"),
              std::string::npos);
    // Let the ended one go before the next.
    run.awaitRestoreGone();

    // Neither: the folder's current snapshot, named in the answer.
    r = run.c().call(3, "/status/sync", command("restorestart", {{"overwrite", "Skip"}}));
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_NE(r.body.find("snapshot " + snapshot + " of "), std::string::npos) << r.body;
    EXPECT_TRUE(describedAs("Restore snapshot: " + snapshot));
    ASSERT_NE(run.awaitRestoreEnd(), "");
    // Only the current snapshot exists: completing proves it was the one taken.
    EXPECT_EQ(item(run.task("Restore"), "status"), "Completed");
    EXPECT_EQ(item(run.task("Restore"), "description"), "Restore Completed");
    run.awaitRestoreGone();

    // The time the listing shows names that snapshot, though ids hold milliseconds.
    const std::string shown = item(get(run.c(), "/proc/backup/snapshots").get(0), "timestamp");
    r = run.c().call(3, "/status/sync",
                     command("restorestart", {{"snapshot", shown.c_str()}, {"overwrite", "Skip"}}));
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_TRUE(describedAs("Restore snapshot: " + snapshot));
    ASSERT_NE(run.awaitRestoreEnd(), "");
    EXPECT_EQ(item(run.task("Restore"), "status"), "Completed") << DataSet::toXML(run.task("Restore"));
    // A time that is none is refused.
    EXPECT_NE(run.c().call(3, "/status/sync",
                           command("restorestart", {{"snapshot", "yesterday"}, {"overwrite", "Skip"}}))
                  .code,
              200);

    // Without an overwrite mode the command fails.
    EXPECT_NE(run.c().call(3, "/status/sync", command("restorestart", {{"snapshotID", "1"}})).code, 200);
    int exit = exitOf(*run.daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << run.daemon->output();
}

// Proves that a chunk the portal changed after it was stored never replaces
// the local file: the restore fails that file and says so, leaves the local
// version and no work file, and the next restore brings the snapshot back.
TEST(ZylordBackupRunTest, CorruptChunkFromThePortalFailsItsFileAndKeepsTheLocalOne) {
    ZYLOR_IN_NET_NAMESPACE();
    // Only restores ask for blocks: the first is the fetched file's map, the
    // second its first chunk.
    BackupRun run({"40:2:corrupt"});
    run.bringUp("None");
    const std::string storage = run.dirs.root() + "/storage";
    const std::string snapshot = backUpOnce(run);
    ASSERT_NE(snapshot, "");
    const std::string stored = portalprogram::slurp(storage + "/docs/file3");
    run.writeFile("docs/file3", 1234);
    const std::string local = portalprogram::slurp(storage + "/docs/file3");
    auto workFiles = [&] {
        return cloudtest::runCommand("find '" + storage + "' -name '*.tmp' -o -name '*.backup'");
    };

    ASSERT_EQ(run.restore(snapshot), "Failed") << DataSet::toXML(run.task("Restore")) << run.daemon->output();
    const std::string failed = item(run.task("Restore"), "description");
    EXPECT_EQ(failed.rfind("Restore failed", 0), 0u) << failed;
    EXPECT_EQ(run.daemon->output().find("ended with error - Restore Completed"), std::string::npos);
    EXPECT_EQ(portalprogram::slurp(storage + "/docs/file3"), local);
    EXPECT_EQ(workFiles(), "");
    EXPECT_GE(eventsOf(run.c(), "BackupFailedLog"), 1);

    ASSERT_EQ(run.restore(snapshot), "Completed") << DataSet::toXML(run.task("Restore")) << run.daemon->output();
    EXPECT_EQ(portalprogram::slurp(storage + "/docs/file3"), stored);
    EXPECT_EQ(workFiles(), "");
    int exit = exitOf(*run.daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << run.daemon->output();
}

// Proves that a local file written to while a restore rebuilds it from its
// own chunks comes back as the snapshot has it, with the run completed. The
// file's first 16 MiB differ from the snapshot's, more chunks than the
// pipeline holds: the restore has cut the local file into chunks and waits
// for the portal's answer to the first of them before it goes past them,
// and the answer waits at a gate while the rest of the file is rewritten in
// place. The chunks of that rest are the snapshot's only as they were cut.
TEST(ZylordBackupRunTest, FileRewrittenWhileARestoreReusesItsChunksComesBackAsTheSnapshotHasIt) {
    ZYLOR_IN_NET_NAMESPACE();
    BackupRun run({});
    run.bringUp("None");
    const std::string path = run.dirs.root() + "/storage/docs/big";
    const size_t head = 16 << 20;
    const std::string stored = cloudtest::randomBytes(head + (8 << 20), 21);
    auto write = [&](const std::string& data, size_t at) {
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(at));
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    };
    std::ofstream(path, std::ios::binary) << stored;
    const std::string snapshot = backUpOnce(run);
    ASSERT_NE(snapshot, "");
    write(cloudtest::randomBytes(head, 22), 0);

    // Only restores ask for blocks: the first of this one is the file's
    // map, the second its first chunk.
    const std::string blockGets = "sync request tag=" + std::to_string(cloudproto::kBlockGet) + "\n";
    std::ofstream(run.state.path() + "/fault." + std::to_string(cloudproto::kBlockGet))
        << count(run.transcript(), blockGets) + 2 << ":gate=" << BackupRun::gateOf(cloudproto::kBlockGet) << "\n";
    ASSERT_EQ(restoreStart(run, snapshot).code, 200);
    ASSERT_TRUE(run.awaitGate(cloudproto::kBlockGet)) << run.daemon->output();
    write(cloudtest::randomBytes(6 << 20, 23), head + (1 << 20));
    run.openGate(cloudproto::kBlockGet);
    ASSERT_NE(run.awaitRestoreEnd(), "") << run.daemon->output();
    EXPECT_EQ(item(run.task("Restore"), "status"), "Completed") << DataSet::toXML(run.task("Restore"));
    const std::string placed = portalprogram::slurp(path);
    EXPECT_EQ(placed.size(), stored.size());
    EXPECT_TRUE(placed == stored) << "the placed file is not the snapshot's";
    EXPECT_EQ(cloudtest::runCommand("find '" + run.dirs.root() + "/storage' -name '*.tmp' -o -name '*.backup'"), "");
    int exit = exitOf(*run.daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << run.daemon->output();
}

// A share that holds a FIFO, a link loop and entries past the longest path,
// backed up by the running daemon: the run completes with skipped files
// (result CompletedWithSkippedFiles), the entry it could not read raises
// its failed-file event with the reason, the FIFO is passed over without
// blocking, and the rest is stored.
TEST(ZylordBackupRunTest, HostileShareCompletesWithSkippedFilesAndTheirEvents) {
    ZYLOR_IN_NET_NAMESPACE();
    BackupRun run({}, 2);
    std::string docs = run.dirs.root() + "/storage/docs";
    ASSERT_EQ(mkfifo((docs + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("loop", (docs + "/loop").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(deeppath::makeDeeperThanPathMax(docs + "/deep"));
    ASSERT_NO_FATAL_FAILURE(run.bringUp("All"));
    ASSERT_TRUE(run.backup().ended) << run.daemon->output();

    EXPECT_EQ(run.lastSync("lastSyncRC"), "CompletedWithSkippedFiles");
    EXPECT_EQ(run.lastSync("lastSyncResult"),
              "Completed successfully [ 1 files were skipped ]");
    EXPECT_EQ(eventsOf(run.c(), "FileTransferFailedLog"), 1);
    Response logs = run.c().call(
        3, "/config/logging/general",
        "<obj>" + att("name", "query") + "<att id=\"param\"><obj class=\"QueryLogsParam\">" +
            att("countLimit", "1000") + "</obj></att></obj>");
    EXPECT_NE(logs.body.find("Failed to read file info: File name too long (errno 36)"), std::string::npos)
        << logs.body;
    // The three files of the shares and the link, one event each.
    EXPECT_EQ(eventsOf(run.c(), "FileTransferredLog"), 4);
    EXPECT_EQ(eventsOf(run.c(), "BackupEndedLog"), 1);
    cloudtest::runCommand("rm -rf '" + docs + "/deep'");
    int exit = exitOf(*run.daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << run.daemon->output();
}

namespace {

// A policy whose one include set takes docs/sub and the share media.
std::string subFolderPolicyXML() {
    auto dir = [](const char* name, bool included, const std::string& children) {
        return "<obj class=\"DirEntry\"><att id=\"name\"><val>" + std::string(name) +
               "</val></att><att id=\"isIncluded\"><val>" + (included ? "true" : "false") + "</val></att>" +
               (children.empty() ? "" : "<att id=\"children\"><list>" + children + "</list></att>") + "</obj>";
    };
    return "<obj class=\"BackupPolicy\"><att id=\"includeSets\"><list>"
           "<obj class=\"BackupSet\"><att id=\"name\"><val>All File Types</val></att>"
           "<att id=\"isEnabled\"><val>true</val></att><att id=\"directoryTree\">" +
           dir("root", false, dir("docs", false, dir("sub", true, "")) + dir("media", true, "")) +
           "</att></obj></list></att></obj>";
}

}  // namespace

TEST(ZylordBackupRunTest, FolderRemovedDuringABackupThenASettingsChangeEndsTheRunAndTheModuleComesBack) {
    ZYLOR_IN_NET_NAMESPACE();
    // Each file's commit waits at the portal, so the change meets the run.
    std::vector<std::string> faults;
    for (int i = 1; i <= 12; ++i) faults.push_back("70:" + std::to_string(i) + ":delay=300");
    BackupRun run(faults);
    const std::string storage = run.dirs.root() + "/storage";
    ASSERT_EQ(mkdir((storage + "/docs/sub").c_str(), 0755), 0);
    for (int i = 0; i < 4; ++i) run.writeFile("docs/sub/part" + std::to_string(i), 120000 + i);
    ASSERT_NO_FATAL_FAILURE(run.bringUp("None"));
    Response r = run.c().call(1, "/config/backup/backupPolicy", subFolderPolicyXML());
    ASSERT_EQ(r.code, 200) << r.body;
    ASSERT_TRUE(run.awaitOK()) << run.daemon->output();

    int before = run.ends();
    const int ok = eventsOf(run.c(), "BackupEndedLog");
    ASSERT_EQ(run.sync("start").code, 200);
    bool running = false;
    for (int i = 0; i < 600 && !running; ++i) {
        running = item(run.task("Backup"), "status") == "Running";
        if (!running) RealTime::sleepMs(20);
    }
    ASSERT_TRUE(running);
    ASSERT_EQ(cloudtest::runCommand("rm -r '" + storage + "/docs/sub' && echo ok"), "ok");
    r = run.c().call(1, "/config/backup/retryInterval", DataSet::toXML(DataSet(2)));
    ASSERT_EQ(r.code, 200) << r.body;

    // The run ends, failed (the retry the change starts may already have
    // ended the task again); the gone folder has left the set.
    ASSERT_TRUE(run.awaitEnd(before)) << run.daemon->output();
    EXPECT_EQ(eventsOf(run.c(), "BackupFailedLog"), 1);
    EXPECT_TRUE(run.daemon->expect("Re-Attach to folder", kWait));
    std::string conf = DataSet::toXML(get(run.c(), "/config/backup/backupPolicy"));
    EXPECT_EQ(conf.find("<val>sub</val>"), std::string::npos) << conf;
    EXPECT_NE(conf.find("<val>media</val>"), std::string::npos) << conf;

    // The run cut short by the change is a transient failure, whether its
    // session had come or not, so the daemon starts the next backup itself
    // (at the attach, or at the retry), and that one runs to its end.
    ASSERT_TRUE(run.daemon->expect("A backup or restore failed", kWait));
    const std::string failed = run.daemon->unread();
    EXPECT_NE(failed.substr(0, failed.find('\n')).find("resultCode:TransientError resultMsg:configuration changed"),
              std::string::npos)
        << run.daemon->output();
    ASSERT_TRUE(run.awaitEnd(before + 1)) << run.daemon->output();
    EXPECT_EQ(eventsOf(run.c(), "BackupEndedLog"), ok + 1);
    EXPECT_EQ(run.ends(), before + 2);
    EXPECT_EQ(run.lastSync("lastSyncResult"), "Completed successfully");
    EXPECT_EQ(run.status(), "OK");
    int exit = exitOf(*run.daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << run.daemon->output();
}

namespace {

// The background tasks "Calculate backup quota": id and status, in id order.
std::vector<std::pair<int, std::string>> quotaTasks(BackupRun& run) {
    std::vector<std::pair<int, std::string>> found;
    DataSet tasks = get(run.c(), "/proc/bgtasks");
    if (tasks == DataSet::NullDataSet) return found;
    for (int i = 0; i < tasks.length(); ++i)
        if (item(tasks.get(i), "name") == "Calculate backup quota")
            found.emplace_back(std::stoi(item(tasks.get(i), "id")), item(tasks.get(i), "status"));
    return found;
}

}  // namespace

TEST(ZylordBackupRunTest, CalcQuotaDuringACalculationStartsAgainFromZero) {
    ZYLOR_IN_NET_NAMESPACE();
    BackupRun run({});
    // Enough files that the count is seen half way: it reports every
    // thousand files.
    const std::string storage = run.dirs.root() + "/storage";
    ASSERT_EQ(cloudtest::runCommand("cd '" + storage + "/docs' && for d in $(seq 1 30); do mkdir d$d && "
                                    "(cd d$d && for f in $(seq 1 400); do echo $d.$f > f$f; done); done && echo ok"),
              "ok");
    const std::string selected = "find '" + storage + "' -path '*/.zylor' -prune -o -type f ";
    const std::string files = cloudtest::runCommand(selected + "-print | wc -l");
    const std::string bytes = cloudtest::runCommand(selected + "-exec stat -c %s {} + | awk '{s+=$1} END {print s}'");
    ASSERT_EQ(files, "12007");
    ASSERT_NO_FATAL_FAILURE(run.bringUp("None"));
    // What the settings started has ended.
    bool idle = false;
    for (int i = 0; i < 1500 && !idle; ++i) {
        run.drain();
        std::vector<std::pair<int, std::string>> tasks = quotaTasks(run);
        idle = tasks.empty() || tasks.back().second != "Running";
        if (!idle) RealTime::sleepMs(20);
    }
    ASSERT_TRUE(idle);

    // A calculation held half way: the count waits at the opening of a
    // folder of docs until the gate lets it through. The folders are let
    // through one by one until the count has reported some files.
    FolderGate gate(storage + "/docs");
    std::string why;
    if (!gate.holding(why)) GTEST_SKIP() << "no folder can be held here: " << why;
    ASSERT_EQ(run.sync("calcquota").code, 200);
    const int first = quotaTasks(run).back().first;
    DataSet quota;
    for (int folder = 0; folder <= 31; ++folder) {
        ASSERT_NE(gate.awaitHeld(kWait), "") << run.daemon->output();
        run.drain();
        quota = get(run.c(), "/proc/backup/quotaData");
        if (item(quota, "filesNum") != "0") break;
        gate.pass();
    }
    ASSERT_EQ(quotaTasks(run).back(), std::make_pair(first, std::string("Running")));
    ASSERT_NE(item(quota, "filesNum"), "0");
    ASSERT_NE(item(quota, "filesNum"), files);
    // ...is stopped by the next "calcquota", which counts anew from zero
    // once the gate is open.
    ASSERT_EQ(run.sync("calcquota").code, 200);
    EXPECT_TRUE(run.daemon->expect("Requested to term calculate quota", kWait));
    gate.openUp();
    ASSERT_TRUE(run.daemon->expect("Finish calc quota... task id = " + std::to_string(first + 1) + ", rc = 4", kWait))
        << run.daemon->output();
    DataSet stopped = get(run.c(), "/proc/bgtasks/" + std::to_string(first));
    // Cut short, it does not pass for a complete count.
    EXPECT_EQ(item(stopped, "status"), "Stopped");
    EXPECT_EQ(item(stopped, "description"), "Calculate backup quota stopped before its end: the figures are partial");
    EXPECT_LT(std::stoi(item(stopped, "result/totalFiles")), 12007) << DataSet::toXML(stopped);
    DataSet again = get(run.c(), "/proc/bgtasks/" + std::to_string(first + 1));
    EXPECT_EQ(item(again, "result/totalFiles"), files) << DataSet::toXML(again);
    quota = get(run.c(), "/proc/backup/quotaData");
    EXPECT_EQ(item(quota, "status"), "Completed");
    EXPECT_EQ(item(quota, "filesNum"), files);
    EXPECT_EQ(item(quota, "filesSize"), bytes);
    int exit = exitOf(*run.daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << run.daemon->output();
}

// A portal that holds a Block Get reply without closing the link: the stop
// request ends the restore, and the local API keeps answering (found by the
// soak's "hold" fault, where the run waited as long as the link lived).
TEST(ZylordBackupRunTest, RestoreCancelEndsARunWhosePortalStalls) {
    ZYLOR_IN_NET_NAMESPACE();
    BackupRun run({"40:1:hold"});
    run.bringUp("None");
    ASSERT_TRUE(run.backup().ended) << run.daemon->output();
    const std::string snapshot = run.newestSnapshot();
    ASSERT_EQ(unlink((run.dirs.root() + "/storage/docs/file0").c_str()), 0);

    ASSERT_EQ(restoreStart(run, snapshot).code, 200);
    // The portal logs every request as it comes, and the type of each it
    // answers: the first Block Get came and was never answered.
    auto held = [&] {
        std::string t = run.transcript();
        return count(t, "sync request in tag=40\n") == 1 && count(t, "sync request tag=40\n") == 0;
    };
    for (int i = 0; i < 600 && !held(); ++i) {
        run.drain();
        RealTime::sleepMs(20);
    }
    ASSERT_TRUE(held()) << run.transcript();
    ASSERT_EQ(run.c().call(3, "/status/sync", command("restorecancel", {})).code, 200);
    ASSERT_NE(run.awaitRestoreEnd(), "") << run.daemon->output();
    EXPECT_EQ(item(run.task("Restore"), "status"), "Failed") << DataSet::toXML(run.task("Restore"));
    const std::string failed = item(run.task("Restore"), "description");
    EXPECT_EQ(failed.rfind("Restore failed", 0), 0u) << failed;
    EXPECT_EQ(run.daemon->output().find("ended with error - Restore Completed"), std::string::npos);
    EXPECT_NE(get(run.c(), "/proc/time"), DataSet::NullDataSet);
    int exit = exitOf(*run.daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << run.daemon->output();
}

// zylorctl says why a run fell short, after its progress: the run's own
// result, then how many files it skipped or failed and the first reasons.
TEST(ZylordBackupRunTest, ZylorctlSaysWhyARunFellShortAndWhichFiles) {
    ZYLOR_IN_NET_NAMESPACE();
    // Only restores ask for blocks: the first is the fetched file's map, the
    // second its first chunk.
    BackupRun run({"40:2:corrupt"}, 2);
    const std::string docs = run.dirs.root() + "/storage/docs";
    ASSERT_NO_FATAL_FAILURE(deeppath::makeDeeperThanPathMax(docs + "/deep"));
    ASSERT_NO_FATAL_FAILURE(run.bringUp("Failed"));

    CtlResult backup = zylorctl(run, "backup --start --timeout 120");
    // It left an entry out.
    EXPECT_TRUE(WIFEXITED(backup.status) && WEXITSTATUS(backup.status) == 3) << backup.output;
    EXPECT_NE(backup.output.find("Backup: 100%"), std::string::npos) << backup.output;
    EXPECT_NE(backup.output.find("Backup result: Completed successfully [ 1 files were skipped ]"),
              std::string::npos)
        << backup.output;
    EXPECT_NE(backup.output.find("1 file skipped or failed; the first:"), std::string::npos) << backup.output;
    EXPECT_NE(backup.output.find("File name too long (errno 36)"), std::string::npos) << backup.output;
    cloudtest::runCommand("rm -rf '" + docs + "/deep'");

    run.writeFile("docs/file1", 1234);
    CtlResult restore = zylorctl(run, "restore --timeout 120 docs");
    // It ended, leaving docs/file1 out.
    EXPECT_TRUE(WIFEXITED(restore.status) && WEXITSTATUS(restore.status) == 3) << restore.output;
    EXPECT_NE(restore.output.find("Restore result: Restore failed"), std::string::npos) << restore.output;
    EXPECT_NE(restore.output.find("1 file skipped or failed; the first:"), std::string::npos)
        << restore.output;
    EXPECT_NE(restore.output.find("docs/file1: "), std::string::npos) << restore.output;
    EXPECT_NE(restore.output.find("Restore failed\n"), std::string::npos) << restore.output;

    // A folder name that is no UTF-8 can't travel in the API's text: said
    // plainly, with what brings the folder back.
    CtlResult odd = zylorctl(run, "restore --timeout 120 \"$(printf 'docs/bad\\377utf8')\"");
    EXPECT_TRUE(WIFEXITED(odd.status) && WEXITSTATUS(odd.status) == 1) << odd.output;
    EXPECT_NE(odd.output.find("the folder name docs/bad\\xffutf8 is not UTF-8 text"), std::string::npos)
        << odd.output;
    EXPECT_NE(odd.output.find("restoring its share docs brings it back"), std::string::npos) << odd.output;
    EXPECT_EQ(odd.output.find("Traceback"), std::string::npos) << odd.output;
    int exit = exitOf(*run.daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << run.daemon->output();
}
