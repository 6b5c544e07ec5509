// The backup history of the running daemon after a backup that failed or
// was cancelled: once the link is back and the folder attached again, and
// after a restart, /proc/backup/history, `zylorctl status` and `zylorctl
// backup` still show the failed run, not the portal's record of the last
// good one, until a later run ends; the failed run's task says why it did
// not complete.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "cloud/CloudProtocol.h"
#include "cloud/tests/CloudTestSupport.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testportal/tests/PortalProgram.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using namespace runchecks;
using backupdaemon::get;
using backupdaemon::item;
using daemonruns::has;
using daemonruns::DaemonRuns;
using wholecli::CliBackupDaemon;

namespace {

const char kLost[] = "Connection to ZYLOR Portal was lost";

// Rules the running portal takes at its next cloud request, NTH counted
// from there.
void nextFaults(CliBackupDaemon& d, const std::string& rules) {
    const std::string beside = d.state.path() + "/faults.next.tmp";
    std::ofstream(beside) << rules;
    ASSERT_EQ(rename(beside.c_str(), (d.state.path() + "/faults.next").c_str()), 0);
}

}  // namespace

// A good backup; the next one loses the link at its first request, before
// its snapshot started, so the portal never hears of it. The link comes
// back, the folder is attached again with the portal's record of the good
// backup, and the history still says the last backup failed; the attach
// sees the transient failure and, on this interval schedule, starts a
// backup at once, whose end is then the history.
TEST(ZylordHistoryTest, BackupFailedOnALostLinkStaysTheLastBackupOnceTheLinkIsBack) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a.txt", "the first backup takes this\n");
    d.writeFile("media/clip", cloudtest::randomBytes(9000, 1));
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    // The link comes back a second after it dropped, not 30 (the connector
    // takes the interval when the daemon starts), and no retry of the
    // failed run comes before the run the attach starts.
    DataSet services = backupdaemon::servicesSettings(d.c());
    services.set("transientErrorReconnectInterval", DataSet("1"));
    ASSERT_EQ(d.c().call(1, "/config/services", DataSet::toXML(services)).code, 200);
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    ASSERT_EQ(d.stop(), 0);
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    ASSERT_TRUE(d.daemon->expect("(20021)")) << d.daemon->output();

    const RunEnd good = backup(d);
    ASSERT_EQ(good.message, "Completed successfully") << d.daemon->output();
    ASSERT_EQ(good.rc, "OK");

    // The next snapshot start drops the link; the one after it waits at a
    // gate, so the run the attach starts holds the history still.
    ASSERT_NO_FATAL_FAILURE(nextFaults(d, std::to_string(cloudproto::kStartSnapshot) + ":1:drop\n" +
                                              std::to_string(cloudproto::kStartSnapshot) + ":2:gate=held\n"));
    d.writeFile("docs/b.txt", "the failed backup never sends this\n");
    const int before = d.ends();
    ASSERT_EQ(runchecks::sync(d, "start").code, 200);
    // The failed run's end, by its event: the run the attach starts once the
    // link is back may hold the task already, waiting at the gate.
    ASSERT_TRUE(waitUntil([&] { return d.ends() > before; }, DaemonRuns::kRunLimit)) << d.daemon->output();
    ASSERT_TRUE(d.daemon->expect("(20022)")) << d.daemon->output();
    ASSERT_TRUE(d.daemon->expect("(20021)")) << d.daemon->output();
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();

    EXPECT_EQ(history(d, "syncLastStatus/lastSyncResult"), kLost);
    EXPECT_EQ(history(d, "syncLastStatus/lastSyncRC"), "TransientError");
    const std::string failedAt = history(d, "syncLastStatus/lastEndedSync");
    // What only the portal knows still comes from it.
    EXPECT_NE(history(d, "lastSuccessfulSync"), "(absent)");
    EXPECT_LE(history(d, "lastSuccessfulSync"), failedAt);
    EXPECT_EQ(history(d, "portalQuotaData/currentOthersUsage"), "0");
    const std::string status = zylorctl::ctl(d, "status").output;
    EXPECT_NE(status.find(std::string("last backup: failed at ") + failedAt + ": " + kLost), std::string::npos)
        << status;
    EXPECT_EQ(status.find("Completed successfully"), std::string::npos) << status;
    EXPECT_NE(status.find("last successful backup: " + history(d, "lastSuccessfulSync")), std::string::npos)
        << status;

    // The attach started the next backup at once; it waits at the gate.
    ASSERT_TRUE(d.awaitRunning()) << item(d.task("Backup"), "status") << "\n" << d.daemon->output();
    EXPECT_EQ(history(d, "syncLastStatus/lastSyncResult"), kLost);
    portalprogram::openGate(d.state.path(), "held");
    ASSERT_TRUE(d.awaitEnd(before + 1)) << d.daemon->output();
    EXPECT_EQ(history(d, "syncLastStatus/lastSyncResult"), "Completed successfully");
    EXPECT_EQ(history(d, "syncLastStatus/lastSyncRC"), "OK");
    const std::string after = zylorctl::ctl(d, "status").output;
    EXPECT_NE(after.find("last backup: Completed successfully at "), std::string::npos) << after;
    expectCleanExit(d);
}

namespace {

// A run that ended failed, as the history showed it at its end.
struct FailedRun {
    std::string rc, result, endedAt;
};

// History, `zylorctl status` and `zylorctl backup` all tell of run, with
// the portal's last success, which is the good backup's (ended by goodEnd).
// While a backup runs, `zylorctl backup` follows it: running says so.
void expectFailedRunShown(CliBackupDaemon& d, const FailedRun& run, const std::string& goodEnd,
                          bool running = false) {
    EXPECT_EQ(history(d, "syncLastStatus/lastSyncRC"), run.rc);
    EXPECT_EQ(history(d, "syncLastStatus/lastSyncResult"), run.result);
    EXPECT_EQ(history(d, "syncLastStatus/lastEndedSync"), run.endedAt);
    const std::string success = history(d, "lastSuccessfulSync");
    EXPECT_NE(success, "(absent)");
    EXPECT_LE(success, goodEnd) << "the last success is the good backup's";
    const zylorctl::CtlRun status = zylorctl::ctl(d, "status");
    // The link is up and the folder attached; the last backup failed.
    EXPECT_EQ(status.code, 6) << status.output;
    EXPECT_TRUE(has(status.output, "last backup: failed at " + run.endedAt + ": " + run.result)) << status.output;
    EXPECT_TRUE(has(status.output, "last successful backup: " + success + "\n")) << status.output;
    EXPECT_FALSE(has(status.output, "Completed successfully")) << status.output;
    if (running) return;
    const zylorctl::CtlRun last = zylorctl::ctl(d, "backup");
    EXPECT_EQ(last.code, 1) << last.output;
    EXPECT_TRUE(has(last.output, "No backup is running")) << last.output;
    EXPECT_TRUE(has(last.output, "last backup: failed at " + run.endedAt + ": " + run.result)) << last.output;
}

}  // namespace

// After a good backup, two runs that did not complete, each followed by a
// restart: one failed before its snapshot started (the portal never heard
// of it), one was cancelled part-way (its snapshot ended "Failed"). After
// each restart the history and zylorctl show the failed run, with the good
// backup as the last success. The first failed transiently: on this
// interval schedule the attach starts the next backup at once, and only
// that run's end replaces the failure.
TEST(ZylordHistoryTest, FailedAndCancelledBackupsStayTheLastBackupAfterARestart) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a.txt", "the first backup takes this\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    const RunEnd good = backup(d);
    ASSERT_EQ(good.rc, "OK") << d.daemon->output();
    std::string goodEnd = history(d, "syncLastStatus/lastEndedSync");

    const struct Case {
        const char* what;
        int type;            // the request that fails or waits
        const char* action;  // its fault
        bool cancel;         // cancelled while it waits
        const char* rc;
        const char* result;
    } cases[] = {
        {"failed before its snapshot started", cloudproto::kStartSnapshot, "error=1500", false, "TransientError",
         "Scripted failure"},
        {"cancelled part-way", cloudproto::kCommitFileTransaction, "gate=held", true, "Failed", "Canceled by user"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 4; ++i)
            d.writeFile("docs/" + std::to_string(n) + "-" + std::to_string(i), cloudtest::randomBytes(5000, n * 10 + i));
        ++n;
        runchecks::setFault(d, c.type, c.action);
        const int before = d.ends();
        ASSERT_EQ(runchecks::sync(d, "start").code, 200);
        if (c.cancel) {
            ASSERT_TRUE(portalprogram::awaitGate(d.state.path(), c.type)) << d.daemon->output();
            ASSERT_EQ(runchecks::sync(d, "cancel").code, 200);
            portalprogram::openGate(d.state.path(), "held");
        }
        ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
        const FailedRun run{history(d, "syncLastStatus/lastSyncRC"), history(d, "syncLastStatus/lastSyncResult"),
                            history(d, "syncLastStatus/lastEndedSync")};
        ASSERT_EQ(run.rc, c.rc) << run.result;
        ASSERT_EQ(run.result, c.result);
        ASSERT_NO_FATAL_FAILURE(expectFailedRunShown(d, run, goodEnd));

        const bool retriedAtOnce = run.rc == "TransientError";
        // The backup the attach starts waits at its snapshot's start.
        if (retriedAtOnce) {
            ASSERT_NO_FATAL_FAILURE(nextFaults(d, std::to_string(cloudproto::kStartSnapshot) + ":1:gate=held\n"));
        }
        ASSERT_EQ(d.stop(), 0) << d.daemon->output();
        ASSERT_NO_FATAL_FAILURE(d.start());
        ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
        ASSERT_NO_FATAL_FAILURE(expectFailedRunShown(d, run, goodEnd, retriedAtOnce));
        if (!retriedAtOnce) continue;
        ASSERT_TRUE(d.awaitRunning()) << item(d.task("Backup"), "status") << "\n" << d.daemon->output();
        EXPECT_EQ(history(d, "syncLastStatus/lastSyncResult"), run.result);
        // The event log starts anew with the daemon: that run is its first end.
        portalprogram::openGate(d.state.path(), "held");
        ASSERT_TRUE(d.awaitEnd(0)) << d.daemon->output();
        ASSERT_EQ(history(d, "syncLastStatus/lastSyncResult"), "Completed successfully");
        goodEnd = history(d, "syncLastStatus/lastEndedSync");
    }
    // A later run that completes is the last backup.
    ASSERT_EQ(backup(d).rc, "OK") << d.daemon->output();
    const zylorctl::CtlRun last = zylorctl::ctl(d, "backup");
    EXPECT_EQ(last.code, 0) << last.output;
    EXPECT_TRUE(has(last.output, "last backup: Completed successfully at ")) << last.output;
    expectCleanExit(d);
}

namespace {

// After a good backup, a new file and a backup that waits at its first
// file's commit (gate "held").
void backUpThenHoldTheNextAtACommit(CliBackupDaemon& d) {
    d.writeFile("docs/a.txt", "the first backup takes this\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    ASSERT_EQ(backup(d).rc, "OK") << d.daemon->output();
    d.writeFile("docs/b.bin", cloudtest::randomBytes(20000, 7));
    runchecks::setFault(d, cloudproto::kCommitFileTransaction, "gate=held");
    ASSERT_EQ(runchecks::sync(d, "start").code, 200);
    ASSERT_TRUE(portalprogram::awaitGate(d.state.path(), cloudproto::kCommitFileTransaction))
        << d.daemon->output();
}

// The newest snapshot holds what the shares hold.
void expectNewestSnapshotIsTheShares(CliBackupDaemon& d) {
    TempDir copy("shares-copy");
    copyShares(d, copy.path());
    EXPECT_EQ(restoreMatches(d, newestSnapshot(d), copy.path()), "yes") << d.daemon->output();
}

}  // namespace

// A backup that ends part-way with the daemon (SIGTERM, or SIGKILL as a
// power cut, while a file's commit waits at the portal) is the last backup
// after the restart, as failed, not the good one before it; being a
// transient failure, the attach after the restart runs the backup again,
// and that run takes what the stopped one left.
TEST(ZylordHistoryTest, BackupEndedWithTheDaemonStaysTheLastBackupAfterTheRestart) {
    ZYLOR_IN_NET_NAMESPACE();
    const struct Case {
        const char* what;
        void (*end)(CliBackupDaemon&);
    } cases[] = {
        {"stopped", [](CliBackupDaemon& d) { ASSERT_EQ(d.stop(), 0) << d.daemon->output(); }},
        {"killed", [](CliBackupDaemon& d) { kill9(d); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CliBackupDaemon d;
        ASSERT_NO_FATAL_FAILURE(backUpThenHoldTheNextAtACommit(d));
        const std::string goodEnd = history(d, "syncLastStatus/lastEndedSync");
        // The backup the attach starts after the restart waits at its snapshot.
        ASSERT_NO_FATAL_FAILURE(nextFaults(d, std::to_string(cloudproto::kStartSnapshot) + ":1:gate=again\n"));
        ASSERT_NO_FATAL_FAILURE(c.end(d));
        portalprogram::openGate(d.state.path(), "held");
        ASSERT_NO_FATAL_FAILURE(d.start());
        ASSERT_TRUE(d.awaitOK()) << d.daemon->output();

        const FailedRun run{history(d, "syncLastStatus/lastSyncRC"), history(d, "syncLastStatus/lastSyncResult"),
                            history(d, "syncLastStatus/lastEndedSync")};
        ASSERT_EQ(run.rc, "TransientError") << run.result << "\n" << d.daemon->output();
        EXPECT_EQ(run.result, "Interrupted: the device stopped before the backup ended");
        EXPECT_GE(run.endedAt, goodEnd);
        ASSERT_NO_FATAL_FAILURE(expectFailedRunShown(d, run, goodEnd, true));

        ASSERT_TRUE(d.awaitRunning()) << item(d.task("Backup"), "status") << "\n" << d.daemon->output();
        portalprogram::openGate(d.state.path(), "again");
        ASSERT_TRUE(d.awaitEnd(0)) << d.daemon->output();
        EXPECT_EQ(history(d, "syncLastStatus/lastSyncResult"), "Completed successfully");
        expectNewestSnapshotIsTheShares(d);
        expectCleanExit(d);
    }
}

// A backup paused part-way, then a restart, which keeps the pause: the
// resume runs the backup again, as it does without the restart, and that
// run takes what the paused one left.
TEST(ZylordHistoryTest, ResumeAfterARestartRunsTheBackupThePauseEnded) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    ASSERT_NO_FATAL_FAILURE(backUpThenHoldTheNextAtACommit(d));
    const int before = d.ends();
    ASSERT_EQ(runchecks::sync(d, "pause").code, 200);
    portalprogram::openGate(d.state.path(), "held");
    ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
    ASSERT_EQ(history(d, "syncLastStatus/lastSyncResult"), "Suspended by user");

    ASSERT_EQ(d.stop(), 0) << d.daemon->output();
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    ASSERT_EQ(history(d, "syncLastStatus/lastSyncResult"), "Suspended by user");
    ASSERT_EQ(runchecks::sync(d, "resume").code, 200);
    // The event log starts anew with the daemon: that run is its first end.
    ASSERT_TRUE(d.awaitEnd(0, std::chrono::seconds(60))) << d.daemon->output();
    EXPECT_EQ(history(d, "syncLastStatus/lastSyncResult"), "Completed successfully");
    expectNewestSnapshotIsTheShares(d);
    expectCleanExit(d);
}

// The failed run's task, among the background tasks and the scheduled
// ones, says why the run did not complete.
TEST(ZylordHistoryTest, AFailedBackupsTaskSaysWhyNotCompleted) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a.txt", "a\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    // The test's own backup only: no retry comes between.
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    // The portal refuses the snapshot.
    runchecks::setFault(d, cloudproto::kStartSnapshot, "error=1500");
    runchecks::RunEnd end = runchecks::backup(d);
    ASSERT_TRUE(end.ended) << d.daemon->output();
    ASSERT_NE(end.rc, "OK") << end.message;
    ASSERT_NE(end.message, "Completed successfully");
    for (const std::string& path : {std::string("/proc/bgtasks"), std::string("/proc/schedtasks")}) {
        DataSet tasks = get(d.c(), path);
        DataSet found;
        for (int i = 0; tasks != DataSet::NullDataSet && i < tasks.length(); ++i)
            if (item(tasks.get(i), "name") == "Backup") found = tasks.get(i);
        EXPECT_EQ(item(found, "status"), "Failed") << path;
        EXPECT_EQ(item(found, "description"), end.message) << path;
    }
    // A backup that completes still says so.
    end = runchecks::backup(d);
    ASSERT_TRUE(end.ended) << d.daemon->output();
    EXPECT_EQ(end.message, "Completed successfully");
    EXPECT_EQ(item(d.task("Backup"), "description"), "Completed");
    expectCleanExit(d);
}
