// zylorctl, the daemon's client, as a user meets it: the snapshot list it
// can't read (refused, cut, or with a damaged id) says why and fails, an
// empty one says so; following a backup when none runs tells at once what
// the last one did, instead of waiting; backup and restore exit by what the
// run left out; cli exits by the command line's answers and prints the
// daemon's error texts as text; a daemon gone in the middle of a command is
// said in one line; a start that meets a backup under way follows it, a
// wait that runs out says the run goes on, a paused backup says how to
// resume it, a restore during the attach says to try again; the help says
// what each command does and the exit statuses.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cloud/CloudProtocol.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/DeepPath.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/Deadline.h"
#include "testportal/ScriptedAnswers.h"
#include "testsupport/NetNamespace.h"

using daemonruns::has;
using runchecks::expectCleanExit;
using wholecli::CliBackupDaemon;
using zylorctl::cliPort;
using zylorctl::Ctl;
using zylorctl::CtlRun;
using zylorctl::ctl;
using zylorctl::finished;
using zylorctl::linesStarting;
using zylorctl::snapshotLine;

namespace {

// A zylorctl that waits for its run would outlast this by far.
const std::chrono::seconds kAtOnce(60);

CtlRun ctlAtOnce(CliBackupDaemon& d, const std::string& args) {
    Ctl c(args);
    if (!c.finish(d, kAtOnce)) {
        CtlRun waited{-2, "(zylorctl did not end) " + c.output()};
        // It waits for nothing that comes: the daemon's stop ends it.
        runchecks::kill9(d);
        c.finish(d);
        return waited;
    }
    return {c.exitCode(), c.output()};
}

}  // namespace

// The list the daemon can't read (backup folder not attached, portal
// refused or cut) fails in one line saying why; a folder without a snapshot
// says so; a snapshot made is listed.
TEST(ZylordCtlTest, SnapshotsSaysWhyItHasNoList) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a", "a text");
    ASSERT_NO_FATAL_FAILURE(d.start());
    CtlRun unattached = ctl(d, "snapshots");
    EXPECT_EQ(unattached.code, 1) << unattached.output;
    EXPECT_EQ(linesStarting(unattached.output, "zylorctl: the snapshot list can't be read"), 1) << unattached.output;
    EXPECT_EQ(unattached.output.find('\n'), unattached.output.size() - 1) << unattached.output;
    ASSERT_EQ(d.stop(), 0);

    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    CtlRun empty = ctl(d, "snapshots");
    EXPECT_EQ(empty.code, 0) << empty.output;
    EXPECT_EQ(empty.output, "The backup folder holds no snapshot yet.\n");

    for (const char* fault : {"error=1500", "cut"}) {
        runchecks::setFault(d, cloudproto::kListSnapshots, fault);
        CtlRun refused = ctl(d, "snapshots");
        EXPECT_EQ(refused.code, 1) << fault << "\n" << refused.output;
        EXPECT_EQ(linesStarting(refused.output, "zylorctl: the snapshot list can't be read"), 1)
            << fault << "\n" << refused.output;
        EXPECT_FALSE(has(refused.output, "no snapshot yet")) << refused.output;
        EXPECT_FALSE(runchecks::faultPending(d, cloudproto::kListSnapshots)) << fault;
        ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    }

    ASSERT_EQ(runchecks::backup(d).rc, "OK") << d.daemon->output();
    CtlRun one = ctl(d, "snapshots");
    EXPECT_EQ(one.code, 0) << one.output;
    EXPECT_EQ(one.output, "snapshot " + runchecks::newestSnapshot(d) + "  " +
                              backupdaemon::item(backupdaemon::get(d.c(), "/proc/backup/snapshots").get(0),
                                                 "timestamp") +
                              "\n");

    // The same list with its id damaged on the way is no list at all: not
    // "no snapshot yet", and not a list without that snapshot.
    runchecks::setFault(d, cloudproto::kListSnapshots, "corrupt");
    CtlRun damaged = ctl(d, "snapshots");
    EXPECT_EQ(damaged.code, 1) << damaged.output;
    EXPECT_EQ(linesStarting(damaged.output, "zylorctl: the snapshot list can't be read"), 1) << damaged.output;
    EXPECT_TRUE(has(damaged.output, "snapshot id 1 is damaged")) << damaged.output;
    EXPECT_FALSE(runchecks::faultPending(d, cloudproto::kListSnapshots));
    runchecks::expectCleanExit(d);
}

// A request the daemon refuses comes out as the daemon's reason alone, in
// one line: not the local API's path and code, which say nothing to a user.
TEST(ZylordCtlTest, ARefusalSaysTheReasonWithoutTheApisPathOrCode) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a", "a text");
    ASSERT_NO_FATAL_FAILURE(d.start());
    const struct {
        const char* args;
        const char* line;
    } cases[] = {
        {"backup --start", "zylorctl: No backup is configured\n"},
        {"snapshots", "zylorctl: the snapshot list can't be read: Backup module is not initialized\n"},
        {"restore docs", "zylorctl: The current snapshot can't be read: Backup module is not initialized\n"},
        {"get /proc/nowhere", "zylorctl: /proc/nowhere can't be read: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        CtlRun r = ctl(d, c.args);
        EXPECT_EQ(r.code, 1) << r.output;
        EXPECT_EQ(r.output.compare(0, strlen(c.line), c.line), 0) << r.output;
        EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
        for (const char* internal : {"/status/sync", "/proc/backup", "/config", "(404)", "(500)", "failed ("})
            EXPECT_FALSE(has(r.output, internal)) << r.output;
    }
    runchecks::expectCleanExit(d);
}

// "backup" follows the run there is, and says at once when there is none:
// no run yet fails, the last one's result after a restart and after a failed
// run decides the exit; a run that waits at the portal is followed to its
// end.
TEST(ZylordCtlTest, BackupWithoutStartTellsAtOnceWhatThereIsToFollow) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a", "a text");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());

    CtlRun none = ctlAtOnce(d, "backup");
    ASSERT_NE(none.code, -2) << none.output;
    EXPECT_EQ(none.code, 1) << none.output;
    EXPECT_TRUE(has(none.output, "No backup is running")) << none.output;
    EXPECT_FALSE(has(none.output, "Completed")) << none.output;

    // Followed while it waits at its snapshot's start, to its end.
    runchecks::setFault(d, cloudproto::kStartSnapshot, "gate=go");
    ASSERT_EQ(runchecks::sync(d, "start").code, 200);
    ASSERT_TRUE(d.awaitRunning()) << d.daemon->output();
    // Status says that it runs, beside the last run that ended.
    CtlRun runningStatus = ctlAtOnce(d, "status");
    EXPECT_TRUE(has(runningStatus.output, "backup running: started at 20")) << runningStatus.output;
    EXPECT_TRUE(has(runningStatus.output, "zylorctl backup follows it\n")) << runningStatus.output;
    {
        Ctl following("backup");
        // Let go once it has said what it follows.
        for (Deadline deadline(kAtOnce); following.output().find('\n') == std::string::npos && !deadline.passed();)
            Ctl::drain(d);
        std::ofstream(d.state.path() + "/go") << "";
        ASSERT_TRUE(following.finish(d)) << following.output();
        EXPECT_EQ(following.exitCode(), 0) << following.output();
        EXPECT_TRUE(has(following.output(), "Backup completed:")) << following.output();
        EXPECT_TRUE(has(following.output(), "Following the backup started at ")) << following.output();
        EXPECT_FALSE(has(following.output(), "No backup is running")) << following.output();
    }

    // A failed run (canceled while it waits: no retry follows) is what
    // there is to tell, and the exit says it failed.
    runchecks::setFault(d, cloudproto::kStartSnapshot, "gate=go");
    int before = d.ends();
    ASSERT_EQ(runchecks::sync(d, "start").code, 200);
    ASSERT_TRUE(runchecks::awaitTaken(d, cloudproto::kStartSnapshot, std::chrono::seconds(60))) << d.daemon->output();
    ASSERT_EQ(runchecks::sync(d, "cancel").code, 200);
    std::ofstream(d.state.path() + "/go") << "";
    ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
    ASSERT_EQ(runchecks::history(d, "syncLastStatus/lastSyncResult"), "Canceled by user");
    CtlRun afterFailed = ctlAtOnce(d, "backup");
    ASSERT_NE(afterFailed.code, -2) << afterFailed.output;
    EXPECT_EQ(afterFailed.code, 1) << afterFailed.output;
    EXPECT_TRUE(has(afterFailed.output, "No backup is running")) << afterFailed.output;
    EXPECT_TRUE(has(afterFailed.output, "last backup: failed at ")) << afterFailed.output;
    EXPECT_TRUE(has(afterFailed.output, "Canceled by user")) << afterFailed.output;

    // A completed run, then a restart: no task of it remains, the history
    // tells.
    ASSERT_EQ(runchecks::backup(d).rc, "OK") << d.daemon->output();
    ASSERT_EQ(d.stop(), 0);
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    CtlRun restarted = ctlAtOnce(d, "backup");
    ASSERT_NE(restarted.code, -2) << restarted.output;
    EXPECT_EQ(restarted.code, 0) << restarted.output;
    EXPECT_TRUE(has(restarted.output, "No backup is running")) << restarted.output;
    EXPECT_TRUE(has(restarted.output, "last backup: Completed successfully at ")) << restarted.output;
    CtlRun endedStatus = ctlAtOnce(d, "status");
    EXPECT_FALSE(has(endedStatus.output, "running")) << endedStatus.output;
    runchecks::expectCleanExit(d);
}

// Paused while a backup runs: the run ends suspended, and status and
// backup say no backup comes (the schedule's time stays, but a paused
// backup never starts at it) until a resume.
TEST(ZylordCtlTest, StatusWhilePausedPlansNoBackup) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a", "a text");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    d.holdRetries();
    const std::string cli = "cli --port " + zylorctl::cliPort(d) + " ";

    runchecks::setFault(d, cloudproto::kStartSnapshot, "gate=go");
    const int before = d.ends();
    ASSERT_EQ(runchecks::sync(d, "start").code, 200);
    ASSERT_TRUE(runchecks::awaitTaken(d, cloudproto::kStartSnapshot, std::chrono::seconds(60))) << d.daemon->output();
    CtlRun pause = ctl(d, cli + "'cloud backup pause'");
    EXPECT_EQ(pause.code, 0) << pause.output;
    EXPECT_TRUE(has(pause.output, "Backup paused: the running backup stops; no backup starts until "
                                  "'cloud backup resume'"))
        << pause.output;
    CtlRun again = ctl(d, cli + "'cloud backup pause'");
    EXPECT_EQ(again.code, 0) << again.output;
    EXPECT_TRUE(has(again.output, "The backup was paused already")) << again.output;
    std::ofstream(d.state.path() + "/go") << "";
    ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
    EXPECT_EQ(runchecks::history(d, "syncLastStatus/lastSyncResult"), "Suspended by user");

    const std::string paused = "next backup: none, the backup is paused";
    for (const char* args : {"status", "backup"}) {
        CtlRun told = ctlAtOnce(d, args);
        EXPECT_TRUE(has(told.output, paused)) << args << ": " << told.output;
    }
    CtlRun resume = ctl(d, cli + "'cloud backup resume'");
    EXPECT_EQ(resume.code, 0) << resume.output;
    EXPECT_TRUE(has(resume.output, "Backup resumed: the paused backup starts again")) << resume.output;
    CtlRun resumed = ctlAtOnce(d, "status");
    EXPECT_FALSE(has(resumed.output, paused)) << resumed.output;
    EXPECT_TRUE(has(resumed.output, "next backup: 20")) << resumed.output;
    runchecks::expectCleanExit(d);
}

// backup and restore exit 0 for a run that completed whole, 3 for one that
// ended leaving entries out (named), 1 for one that failed. A backup names
// the snapshot it made, not the whole list, and how to list the others.
TEST(ZylordCtlTest, BackupAndRestoreExitByWhatTheRunLeftOut) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a", "a text");
    d.writeFile("docs/b", "b text");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    d.holdRetries();

    CtlRun whole = ctl(d, "backup --start --timeout 120");
    EXPECT_EQ(whole.code, 0) << whole.output;
    EXPECT_TRUE(has(whole.output, "Backup completed:")) << whole.output;
    const std::string snapshot = runchecks::newestSnapshot(d);
    EXPECT_NE(snapshotLine(whole.output, snapshot), "") << whole.output;
    EXPECT_EQ(linesStarting(whole.output, "snapshot "), 1) << whole.output;
    EXPECT_FALSE(has(whole.output, "zylorctl snapshots lists")) << whole.output;

    runchecks::setFault(d, cloudproto::kStartSnapshot, "error=1500");
    CtlRun failed = ctl(d, "backup --start --timeout 120");
    EXPECT_EQ(failed.code, 1) << failed.output;
    EXPECT_TRUE(has(failed.output, "Backup failed:")) << failed.output;
    // Told at once when none runs, by the same rule.
    CtlRun told = ctl(d, "backup");
    EXPECT_EQ(told.code, 1) << told.output;
    // A run that failed once it had counted a new file does not give its
    // count as what the folder holds.
    d.writeFile("docs/c", "c text");
    runchecks::setFault(d, cloudproto::kBlockPut, "error=1500");
    CtlRun unsent = ctl(d, "backup --start --timeout 120");
    EXPECT_EQ(unsent.code, 1) << unsent.output;
    EXPECT_TRUE(has(unsent.output, "Backup failed: 3 files, 18 B selected; last successful backup ")) << unsent.output;

    CtlRun restored = ctl(d, "restore --snapshot " + snapshot + " --timeout 120 docs");
    EXPECT_EQ(restored.code, 0) << restored.output;
    EXPECT_TRUE(has(restored.output, "Restore completed")) << restored.output;

    // A folder holding the user's own file where the snapshot has docs/a:
    // it stays, docs/a is named, docs/b comes back.
    ASSERT_EQ(unlink((d.storage() + "/docs/a").c_str()), 0);
    ASSERT_EQ(mkdir((d.storage() + "/docs/a").c_str(), 0755), 0);
    d.writeFile("docs/a/mine", "the user's own");
    ASSERT_EQ(unlink((d.storage() + "/docs/b").c_str()), 0);
    CtlRun leftOut = ctl(d, "restore --snapshot " + snapshot + " --timeout 120 docs");
    EXPECT_EQ(leftOut.code, 3) << leftOut.output;
    EXPECT_TRUE(has(leftOut.output, "Restore result: Restore failed: Some files were not restored"))
        << leftOut.output;
    EXPECT_TRUE(has(leftOut.output, "    docs/a: ")) << leftOut.output;
    EXPECT_EQ(portalprogram::slurp(d.storage() + "/docs/b"), "b text");

    runchecks::setFault(d, cloudproto::kGZipFullList, "error=1500");
    CtlRun refused = ctl(d, "restore --snapshot " + snapshot + " --timeout 120 docs");
    EXPECT_EQ(refused.code, 1) << refused.output;
    EXPECT_TRUE(has(refused.output, "Restore failed\n")) << refused.output;
    runchecks::clearFault(d, cloudproto::kGZipFullList);

    // A backup that skipped a file it could not read: 3, and why in the
    // system's words.
    ASSERT_EQ(runchecks::shell("rm -rf '" + d.storage() + "/docs/a'"), 0);
    d.writeFile("docs/a", "a text");
    const std::string deep = d.storage() + "/docs/deep";
    ASSERT_NO_FATAL_FAILURE(deeppath::makeDeeperThanPathMax(deep));
    CtlRun skipped = ctl(d, "backup --start --timeout 120");
    EXPECT_EQ(skipped.code, 3) << skipped.output;
    EXPECT_TRUE(has(skipped.output, "Backup result: Completed successfully [ 1 files were skipped ]"))
        << skipped.output;
    EXPECT_TRUE(has(skipped.output, ": Failed to read file info: File name too long (errno 36)")) << skipped.output;
    const std::string newest = runchecks::newestSnapshot(d);
    EXPECT_NE(newest, snapshot);
    EXPECT_NE(snapshotLine(skipped.output, newest), "") << skipped.output;
    EXPECT_EQ(linesStarting(skipped.output, "snapshot "), 1) << skipped.output;
    EXPECT_TRUE(has(skipped.output, " more in the backup folder: zylorctl snapshots lists them all"))
        << skipped.output;
    CtlRun last = ctl(d, "backup");
    EXPECT_EQ(last.code, 3) << last.output;
    runchecks::shell("rm -rf '" + deep + "'");
    runchecks::expectCleanExit(d);
}

// A backup that ends before its files are stored says what its scan
// counted as the selection, not as what the folder holds; a completed one
// says the folder holds it.
// A first backup that fails before it counted anything, the portal gone,
// has no count to give, and says so in words.
TEST(ZylordCtlTest, ABackupThatFailedBeforeItCountedGivesNoCount) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a", "a text");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    d.holdRetries();
    d.portal.reset();
    CtlRun failed = ctl(d, "backup --start --timeout 120");
    EXPECT_EQ(failed.code, 1) << failed.output;
    EXPECT_TRUE(has(failed.output, "Backup failed: nothing counted; last successful backup never")) << failed.output;
    EXPECT_FALSE(has(failed.output, "?")) << failed.output;
    runchecks::expectCleanExit(d);
}

TEST(ZylordCtlTest, FailedBackupNamesItsCountAsTheSelection) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a", "a text");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    d.holdRetries();
    CtlRun whole = ctl(d, "backup --start --timeout 120");
    EXPECT_EQ(whole.code, 0) << whole.output;
    EXPECT_TRUE(has(whole.output, "Backup completed: 1 files, 6 B in the folder;")) << whole.output;

    for (const char* name : {"docs/b", "docs/c", "docs/d"}) d.writeFile(name, "more text");
    runchecks::setFault(d, cloudproto::kCommitFileTransaction, "gate=go");
    Ctl cancelled("backup --start --timeout 120");
    ASSERT_TRUE(runchecks::awaitTaken(d, cloudproto::kCommitFileTransaction, std::chrono::seconds(60)))
        << d.daemon->output();
    ASSERT_EQ(runchecks::sync(d, "cancel").code, 200);
    std::ofstream(d.state.path() + "/go") << "";
    CtlRun failed = zylorctl::finished(d, cancelled);
    EXPECT_EQ(failed.code, 1) << failed.output;
    EXPECT_TRUE(has(failed.output, "Backup failed: 4 files, 33 B selected;")) << failed.output;
    EXPECT_FALSE(has(failed.output, "in the folder")) << failed.output;
    runchecks::expectCleanExit(d);
}

// zylorctl cli exits 1 where the command line marks an answer as failed,
// whichever line it was, and 0 where none is; the daemon's error text comes
// as text, not as its XML.
TEST(ZylordCtlTest, ZylorctlExitsAsTheAnswersWentAndPrintsErrorTextsAsText) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    ASSERT_NO_FATAL_FAILURE(d.start());
    const std::string cli = "cli --port " + cliPort(d) + " ";
    struct Case {
        const char* lines;
        int code;
    };
    const Case cases[] = {
        {"'test a b'", 0},
        {"'cloud debug on' 'cloud debug off'", 0},
        {"'cloud debug sideways'", 1},
        {"'cloud debug sideways' 'test a b'", 1},
        {"'no such command'", 1},
        {"'show /config/nosuch'", 1},
    };
    for (const Case& c : cases) {
        CtlRun run = ctl(d, cli + c.lines);
        EXPECT_EQ(run.code, c.code) << c.lines << "\n" << run.output;
        EXPECT_EQ(run.output.find("zylorctl:"), std::string::npos) << c.lines << "\n" << run.output;
    }

    CtlRun setup = ctl(d, "setup --server 127.0.0.1 --user alice --password wonderland --dir nosuchshare");
    EXPECT_EQ(setup.code, 1) << setup.output;
    EXPECT_NE(setup.output.find("Folder nosuchshare doesn't exist"), std::string::npos) << setup.output;
    EXPECT_EQ(setup.output.find("&apos;"), std::string::npos) << setup.output;
    EXPECT_EQ(setup.output.find("<"), std::string::npos) << setup.output;

    // Its output's reader gone before it prints (as "| head" leaves it): no
    // traceback, and an exit that says the output was not all taken; with
    // its output written at once or, as Python does by default into a pipe,
    // kept in a buffer until it ends.
    for (const char* buffering : {"PYTHONUNBUFFERED=1", "-u PYTHONUNBUFFERED"}) {
        Ctl reader(std::string("env ") + buffering +
                       " python3 -c 'import os, subprocess, sys; r, w = os.pipe(); os.close(r); "
                       "sys.exit(subprocess.call([sys.argv[1], \"get\", \"/status/device\"], stdout=w))' " +
                       buildpaths::source("/scripts/zylorctl"),
                   true);
        CtlRun unread = finished(d, reader);
        EXPECT_EQ(unread.code, 1) << buffering << "\n" << unread.output;
        EXPECT_EQ(unread.output.find("Traceback"), std::string::npos) << unread.output;
        EXPECT_EQ(unread.output.find("Exception ignored"), std::string::npos) << unread.output;
    }
    expectCleanExit(d);
}

// The daemon killed while zylorctl follows a backup and while it waits for
// a command line's answer: each says in one line that the daemon closed the
// connection and exits 1, with no traceback; so does one that finds no
// daemon at all.
TEST(ZylordCtlTest, ZylorctlSaysInOneLineThatTheDaemonWentAway) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a", "a text");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    // The backup holds at its snapshot's start, the command line at the
    // portal's listing of snapshots.
    runchecks::setFault(d, cloudproto::kStartSnapshot, "hold");
    Ctl backup("backup --start --timeout 300");
    ASSERT_TRUE(runchecks::awaitTaken(d, cloudproto::kStartSnapshot)) << backup.output();
    runchecks::setFault(d, cloudproto::kListSnapshots, "hold");
    Ctl cli("cli --port " + cliPort(d) + " 'cloud listsnapshots'");
    ASSERT_TRUE(runchecks::awaitTaken(d, cloudproto::kListSnapshots)) << cli.output();
    runchecks::kill9(d);

    const std::string gone = "zylorctl: the daemon closed the connection before it answered (";
    for (Ctl* c : {&backup, &cli}) {
        ASSERT_TRUE(c->finish(d)) << c->output();
        EXPECT_EQ(c->exitCode(), 1) << c->output();
        EXPECT_EQ(linesStarting(c->output(), gone), 1) << c->output();
        EXPECT_EQ(linesStarting(c->output(), "zylorctl:"), 1) << c->output();
        EXPECT_EQ(c->output().find("Traceback"), std::string::npos) << c->output();
    }

    CtlRun none = ctl(d, "status");
    EXPECT_EQ(none.code, 1) << none.output;
    EXPECT_EQ(linesStarting(none.output, "zylorctl: no daemon answers on its API socket"), 1) << none.output;
    EXPECT_EQ(none.output.find("Traceback"), std::string::npos) << none.output;
}

// A backup waits at the portal when `zylorctl backup --start` is asked: it
// follows that backup to its end and exits by it, as a start of its own.
TEST(ZylordCtlTest, BackupStartFollowsTheBackupUnderWay) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a.txt", "a text");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    const std::string state = d.state.path();
    portalprogram::shutGate(state, cloudproto::kCommitFileTransaction, "open.commit");
    ASSERT_EQ(d.sync("start").code, 200);
    ASSERT_TRUE(portalprogram::awaitGate(state, cloudproto::kCommitFileTransaction)) << d.daemon->output();

    Ctl c("backup --start");
    bool following = c.awaitOutput(d, "Following the backup started at");
    portalprogram::openGate(state, "open.commit");
    CtlRun r = zylorctl::finished(d, c);
    EXPECT_TRUE(following) << r.output;
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "A backup is already running.\n")) << r.output;
    EXPECT_TRUE(has(r.output, "Backup completed: ")) << r.output;
    EXPECT_FALSE(has(r.output, "failed (500)")) << r.output;
    runchecks::expectCleanExit(d);
}

// A run the start made completes while a settings change queues another,
// which fails: "backup --start" reports the run it started and exits by it;
// the failure after it comes as a line of its own. zylorctl is held still
// while the one run ends and the next fails, so that it finds both.
TEST(ZylordCtlTest, BackupStartReportsTheRunItStartedNotTheOneQueuedAfterIt) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a.txt", "a text");
    d.writeFile("media/b.txt", "b text");
    ASSERT_NO_FATAL_FAILURE(d.start());
    // Encrypted: a selection changed mid-run attaches nothing again.
    CtlRun setup = ctl(d, "setup --server 127.0.0.1 --user alice --password wonderland --dir docs --mode Default");
    ASSERT_EQ(setup.code, 0) << setup.output;
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    const std::string state = d.state.path();
    portalprogram::shutGate(state, cloudproto::kCommitFileTransaction, "open.commit");
    const std::string pidFile = state + "/zylorctl.pid";
    Ctl c("echo $$ > '" + pidFile + "'; exec " + buildpaths::source("/scripts/zylorctl") + " backup --start", true);
    ASSERT_TRUE(portalprogram::awaitGate(state, cloudproto::kCommitFileTransaction)) << d.daemon->output();
    // Its progress shown: it has found the run it follows.
    ASSERT_TRUE(c.awaitOutput(d, "Backup: "))
        << c.output();
    const pid_t ctlPid = atoi(portalprogram::slurp(pidFile).c_str());
    ASSERT_GT(ctlPid, 0);
    ASSERT_EQ(kill(ctlPid, SIGSTOP), 0);

    runchecks::setFault(d, cloudproto::kStartSnapshot, "error=1500");
    const int before = d.ends();
    wirebytes::Response r = d.c().call(1, "/config/backup/backupPolicy", backupdaemon::everythingPolicy());
    ASSERT_EQ(r.code, 200) << r.body;
    portalprogram::openGate(state, "open.commit");
    ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
    ASSERT_TRUE(d.awaitEnd(before + 1)) << d.daemon->output();
    ASSERT_EQ(backupdaemon::eventsOf(d.c(), "BackupFailedLog"), 1) << d.daemon->output();
    ASSERT_EQ(kill(ctlPid, SIGCONT), 0);

    CtlRun run = zylorctl::finished(d, c);
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_TRUE(has(run.output, "Backup completed: 1 files, 6 B in the folder;")) << run.output;
    EXPECT_FALSE(has(run.output, "Backup result:")) << run.output;
    EXPECT_EQ(linesStarting(run.output, "The backup that ran after it failed: "), 1) << run.output;
    runchecks::expectCleanExit(d);
}

// The attach after a start waits at the portal: a restore asked meanwhile
// says that the folder is being attached and to try again.
TEST(ZylordCtlTest, RestoreWhileTheFolderIsAttachedSaysSo) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a.txt", "a text");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    ASSERT_EQ(d.backup().rc, "OK") << d.daemon->output();
    ASSERT_EQ(d.stop(), 0);

    const std::string state = d.state.path();
    ASSERT_TRUE(testportal::scriptHold(state, "attachFolder"));
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(waitUntil([&] { return access((state + "/answer.attachFolder").c_str(), F_OK) != 0; },
                          std::chrono::seconds(60)))
        << d.daemon->output();
    ASSERT_EQ(d.status(), "Attaching");
    CtlRun r = ctl(d, "restore docs");
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "The backup folder is being attached: try again in a moment")) << r.output;
    EXPECT_FALSE(has(r.output, "Backup failed: Attaching")) << r.output;
    runchecks::expectCleanExit(d);
}

// A wait that runs out before the backup ends says that the backup goes on
// and how to follow it, with a status of its own (4), not a failure's; a
// backup that a pause stops says it was paused and how to resume it.
TEST(ZylordCtlTest, AWaitThatRunsOutAndAPausedBackupSaySo) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a.txt", "a text");
    d.writeFile("docs/b.txt", "b text");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    const std::string state = d.state.path();

    portalprogram::shutGate(state, cloudproto::kCommitFileTransaction, "open.commit");
    int before = d.ends();
    CtlRun waited = ctl(d, "backup --start --timeout 2");
    EXPECT_EQ(waited.code, 4) << waited.output;
    EXPECT_TRUE(has(waited.output, "zylorctl: stopped waiting after 2 s; the backup goes on in the daemon "
                                   "(zylorctl backup follows it)\n"))
        << waited.output;
    EXPECT_FALSE(has(waited.output, "Backup failed")) << waited.output;
    ASSERT_TRUE(portalprogram::awaitGate(state, cloudproto::kCommitFileTransaction)) << d.daemon->output();
    portalprogram::openGate(state, "open.commit");
    ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
    EXPECT_EQ(d.lastSync("lastSyncRC"), "OK") << d.lastSync("lastSyncResult");

    d.writeFile("docs/c.txt", "c text");
    portalprogram::shutGate(state, cloudproto::kCommitFileTransaction, "open.commit2");
    ASSERT_EQ(d.sync("start").code, 200);
    ASSERT_TRUE(portalprogram::awaitGate(state, cloudproto::kCommitFileTransaction)) << d.daemon->output();
    Ctl follow("backup");
    ASSERT_TRUE(follow.awaitOutput(d, "Following the backup started at"))
        << follow.output();
    ASSERT_EQ(d.sync("pause").code, 200);
    portalprogram::openGate(state, "open.commit2");
    CtlRun paused = zylorctl::finished(d, follow);
    EXPECT_EQ(paused.code, 1) << paused.output;
    EXPECT_TRUE(has(paused.output, "Backup paused: resume it with 'cloud backup resume' on the command line"))
        << paused.output;
    ASSERT_EQ(d.sync("resume").code, 200);
    runchecks::expectCleanExit(d);
}

// The help says what zylorctl and each command do, the options' units and
// values, and the exit statuses.
TEST(ZylordCtlTest, HelpSaysWhatEachCommandDoesAndItsExitStatuses) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    CtlRun all = ctl(d, "--help");
    EXPECT_EQ(all.code, 0) << all.output;
    EXPECT_TRUE(has(all.output, "(TCP 127.0.0.1:8000, when the daemon runs with ZYLOR_DEBUG).\n")) << all.output;
    for (const char* status : {"  0  all that was asked was done", "  1  it failed", "  2  the command line was wrong",
                               "  3  a backup or restore ended but left entries out", "  4  a wait ran out"})
        EXPECT_TRUE(has(all.output, status)) << status << "\n" << all.output;
    const struct {
        const char* command;
        std::vector<std::string> says;
    } commands[] = {
        {"backup", {"follows the backup that runs", "Exits 0 when", "4 when --timeout ran out",
                    "--timeout SECONDS  seconds to follow the run (default: 3600)"}},
        {"restore", {"restores folders", "Exits 0 when", "--overwrite {Overwrite,KeepBoth,Skip}",
                     "(default: 3600)"}},
        {"setup", {"sets the portal account", "Exits 0 once", "--mode {None,Default,Passphrase}",
                   "hours between backups (default: 24)", "(default: 120)"}},
        {"ready", {"waits until the backup folder is attached", "Exits 0 once"}},
        {"snapshots", {"lists the backup folder's snapshots", "Exits 1"}},
        {"status", {"prints the portal link"}},
        {"get", {"prints the value at a path", "Exits 0"}},
        {"cli", {"runs lines on the daemon's command line", "(default: 8000)", "(default: 30)"}},
    };
    for (const auto& c : commands) {
        CtlRun help = ctl(d, std::string(c.command) + " --help");
        EXPECT_EQ(help.code, 0) << c.command << "\n" << help.output;
        for (const std::string& said : c.says) EXPECT_TRUE(has(help.output, said)) << said << "\n" << help.output;
    }
}
