// A portal that stops answering in the middle of a run (its process held
// with SIGSTOP): the backup or restore ends as a transient failure saying so
// instead of waiting for ever, the status says the portal is not answering,
// zylorctl does not wait on its snapshot list, a start meanwhile keeps the
// retry, and once it answers again the next run completes. A slow link that
// still moves bytes is not cut.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "cloud/CloudProtocol.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/ClockWalk.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/RunFolder.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/Deadline.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using wholecli::CliBackupDaemon;
using zylorctl::Ctl;
using zylorctl::CtlRun;
using zylorctl::ctl;

namespace {

// The bound the daemon gets for a run's wait on a silent portal.
const char kBound[] = "3";
const char kNoReply[] = "No reply from the portal within 3 seconds";

using daemonruns::has;

using runfolder::stateOf;

// Whether status's output says the portal is not answering since a time,
// for a reason that begins with why, on the portal's line only.
bool saysNotAnswering(const std::string& status, const std::string& why) {
    static const std::regex since("portal: not answering since [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2} \\(");
    std::smatch m;
    return std::regex_search(status, m, since) && status.compare(m.position(0) + m.length(0), why.size(), why) == 0 &&
           has(status, "\nbackup folder: waiting for the portal\n");
}

// The portal program held stopped, as a hung server is, until thaw() or
// the end of the scope.
class Frozen {
public:
    explicit Frozen(pid_t pid) : mPid(pid) {
        kill(mPid, SIGSTOP);
        stopped = waitUntil([&] { return stateOf(mPid) == 'T'; }, std::chrono::seconds(30));
    }
    ~Frozen() { thaw(); }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;
    void thaw() {
        if (mPid > 0) kill(mPid, SIGCONT);
        mPid = -1;
    }
    bool stopped = false;

private:
    pid_t mPid;
};

// Waits while the portal's gate of type has not been reached, reading the
// daemon's terminal meanwhile.
bool reachedGate(CliBackupDaemon& d, int type) {
    for (Deadline deadline(std::chrono::seconds(120)); !deadline.passed();) {
        if (!runchecks::faultPending(d, type)) return true;
        Ctl::drain(d);
    }
    return false;
}

// zylorctl with args, run until the first request of type it causes waits
// at the portal's gate; the portal is then stopped (frozen) while it waits.
// The gate is opened for when the portal goes on.
class HeldAtFrozenGate {
public:
    HeldAtFrozenGate(CliBackupDaemon& d, int type, const std::string& args) {
        runchecks::setFault(d, type, "gate=go");
        run.reset(new Ctl(args));
        if (!reachedGate(d, type)) {
            why = "(the gate was not reached) ";
            return;
        }
        frozen.reset(new Frozen(d.portal->pid()));
        if (!frozen->stopped) {
            why = "(the portal did not stop) ";
            return;
        }
        // Opened for later: the stopped portal sees nothing of it now.
        std::ofstream(d.state.path() + "/go") << "";
    }
    // "" when held so; else why not.
    std::string why;
    std::unique_ptr<Ctl> run;
    // After run: at the end of the scope the portal goes on before run is
    // awaited.
    std::unique_ptr<Frozen> frozen;
};

// The first request of type that comes waits at the portal, which is then
// stopped; the zylorctl command that ran into it must end while it stays
// stopped. Its output.
std::string endsWhileFrozen(CliBackupDaemon& d, int type, const std::string& args) {
    HeldAtFrozenGate held(d, type, args);
    if (!held.why.empty()) return held.why + held.run->output();
    // Without a bound the run, and zylorctl with it, waits for as long as
    // the portal stays stopped.
    if (!held.run->finish(d, std::chrono::seconds(90))) {
        held.frozen->thaw();
        held.run->finish(d);
        return "(zylorctl did not end while the portal was stopped) " + held.run->output();
    }
    std::string out = held.run->output();
    CtlRun status = ctl(d, "status");
    out += "\n--- status\n" + status.output;
    return out;
}

}  // namespace

TEST(ZylordFreezeTest, BackupAndRestoreOnAPortalThatStopsAnsweringEndAndSaySo) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d({}, {{"ZYLOR_RUN_REPLY_WAIT", kBound}});
    // More than the link's buffers hold: the sender waits on the portal too.
    d.writeFile("docs/big", wholecli::randomBytes(8 << 20, 7));
    d.writeFile("media/small", "a small file");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());

    // The backup, stopped at its first chunk.
    std::string out = endsWhileFrozen(d, cloudproto::kBlockPut, "backup --start");
    EXPECT_TRUE(has(out, std::string("Backup result: ") + kNoReply)) << out << d.daemon->output();
    EXPECT_EQ(runchecks::history(d, "syncLastStatus/lastSyncRC"), "TransientError") << out;
    EXPECT_EQ(runchecks::history(d, "syncLastStatus/lastSyncResult"), kNoReply) << out;
    EXPECT_TRUE(has(out, std::string("the snapshot list is not read: the portal is not answering (") + kNoReply))
        << out;
    EXPECT_FALSE(has(out, "snapshot list can't be read")) << out;
    EXPECT_TRUE(saysNotAnswering(out, std::string(kNoReply) + ")\n")) << out;

    // Answering again: the first answer clears the status, here a listing.
    CtlRun listed = ctl(d, "snapshots");
    EXPECT_EQ(listed.code, 0) << listed.output;
    EXPECT_TRUE(d.awaitOK()) << backupdaemon::item(backupdaemon::get(d.c(), "/proc/backup/status"), "desc");
    // And it takes the next backup.
    runchecks::RunEnd again = runchecks::backup(d);
    ASSERT_TRUE(again.ended) << d.daemon->output();
    EXPECT_EQ(again.rc, "OK") << again.message;
    CtlRun status = ctl(d, "status");
    EXPECT_TRUE(has(status.output, "portal: Connected\n")) << status.output;
    EXPECT_TRUE(has(status.output, "backup folder: OK\n")) << status.output;

    // The restore, stopped at its first block.
    TempDir copy("freeze-copy");
    runchecks::copyShares(d, copy.path());
    runchecks::emptyShares(d);
    out = endsWhileFrozen(d, cloudproto::kBlockGet, "restore");
    EXPECT_TRUE(has(out, std::string("Restore result: Restore failed: ") + kNoReply)) << out << d.daemon->output();
    EXPECT_TRUE(has(out, "Restore failed")) << out;
    EXPECT_TRUE(saysNotAnswering(out, std::string(kNoReply) + ")\n")) << out;
    runchecks::awaitRestoreGone(d);

    // And the next restore brings everything back.
    EXPECT_EQ(runchecks::restoreMatches(d, runchecks::newestSnapshot(d), copy.path()), "yes") << d.daemon->output();
    runchecks::expectCleanExit(d);
}

// A backup cut while the portal holds its snapshot's end, every byte sent:
// its progress lines are the progress as it stood, never a whole one.
TEST(ZylordFreezeTest, ABackupCutAtItsEndDoesNotShowAWholeProgress) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d({}, {{"ZYLOR_RUN_REPLY_WAIT", kBound}});
    d.writeFile("docs/a", "a text");
    d.writeFile("media/small", "a small file");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    const std::string out = endsWhileFrozen(d, cloudproto::kEndSnapshot, "backup --start");
    EXPECT_TRUE(has(out, std::string("Backup result: ") + kNoReply)) << out << d.daemon->output();
    EXPECT_TRUE(has(out, "Backup failed")) << out;
    EXPECT_FALSE(has(out, "Backup: 100%")) << out;
    runchecks::expectCleanExit(d);
}

// Replies that come a few bytes at a time, each a good part of the bound
// apart, and together far longer than it: the run is slow, not cut.
TEST(ZylordFreezeTest, ASlowLinkThatMovesBytesIsNotCut) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d({}, {{"ZYLOR_RUN_REPLY_WAIT", kBound}});
    d.writeFile("docs/a", wholecli::randomBytes(200000, 3));
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    // Ten pieces 500 ms apart: 4.5 s for each of these replies.
    runchecks::setFault(d, cloudproto::kStartSnapshot, "trickle=500");
    runchecks::setFault(d, cloudproto::kCommitFileTransaction, "trickle=500");
    runchecks::RunEnd end = runchecks::backup(d);
    ASSERT_TRUE(end.ended) << d.daemon->output();
    EXPECT_EQ(end.rc, "OK") << end.message;
    EXPECT_FALSE(runchecks::faultPending(d, cloudproto::kStartSnapshot));
    EXPECT_FALSE(runchecks::faultPending(d, cloudproto::kCommitFileTransaction));
    CtlRun status = ctl(d, "status");
    EXPECT_TRUE(has(status.output, "portal: Connected\n")) << status.output;
    runchecks::expectCleanExit(d);
}

// A cancel ends a run that waits on a portal that stopped answering well
// before the bound would, whether its thread waits for a reply or to send:
// the portal is then taken as not answering, so zylorctl does not wait on
// its snapshot list, and once it answers again the next backup completes.
TEST(ZylordFreezeTest, ACancelDuringAFreezeEndsTheRunAndLeavesThePortalTakenAsNotAnswering) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("media/small", "a small file");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    const struct {
        const char* waits;
        size_t bytes;  // of a new file
    } cases[] = {
        {"for a reply", 100},
        // More than the link's buffers hold.
        {"to send", 8 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waits);
        d.writeFile(std::string("docs/") + c.waits, wholecli::randomBytes(c.bytes, 9));
        HeldAtFrozenGate held(d, cloudproto::kBlockPut, "backup --start");
        ASSERT_EQ(held.why, "") << held.run->output();
        Ctl& run = *held.run;
        CtlRun cancel = ctl(d, "cli --port " + zylorctl::cliPort(d) + " 'cloud backup cancel'");
        EXPECT_EQ(cancel.code, 0) << cancel.output;
        // Without it the run waits for the bound (two minutes), or zylorctl
        // the snapshot list's whole time (a minute) on the stopped portal.
        ASSERT_TRUE(run.finish(d, std::chrono::seconds(90))) << run.output() << d.daemon->output();
        std::string out = run.output();
        EXPECT_TRUE(has(out, "Backup result: Canceled by user")) << out;
        EXPECT_TRUE(
            has(out, "the snapshot list is not read: the portal is not answering (No reply from the portal within "))
            << out << d.daemon->output();
        EXPECT_FALSE(has(out, "snapshot list can't be read")) << out;
        CtlRun status = ctl(d, "status");
        EXPECT_TRUE(saysNotAnswering(status.output, "No reply from the portal within "))
            << status.output;

        // Answering again: the next backup completes, and the status says so.
        held.frozen->thaw();
        runchecks::RunEnd again = runchecks::backup(d);
        ASSERT_TRUE(again.ended) << d.daemon->output();
        EXPECT_EQ(again.rc, "OK") << again.message;
        status = ctl(d, "status");
        EXPECT_TRUE(has(status.output, "portal: Connected\n")) << status.output;
    }
    runchecks::expectCleanExit(d);
}

// While the daemon takes the portal as not answering (a run on it was
// cancelled, the portal still stopped), a listing and a start answer within
// a short wait of the daemon's own and say so, instead of waiting out the
// minute a reply may take or the fifteen seconds a connection may take;
// once it answers again both work.
TEST(ZylordFreezeTest, AListingAndAStartOnAPortalTakenAsNotAnsweringAnswerSoon) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("media/small", "a small file");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    d.writeFile("docs/new", wholecli::randomBytes(100, 9));
    HeldAtFrozenGate held(d, cloudproto::kBlockPut, "backup --start");
    ASSERT_EQ(held.why, "") << held.run->output();
    Ctl& run = *held.run;
    CtlRun cancel = ctl(d, "cli --port " + zylorctl::cliPort(d) + " 'cloud backup cancel'");
    EXPECT_EQ(cancel.code, 0) << cancel.output;
    ASSERT_TRUE(run.finish(d, std::chrono::seconds(90))) << run.output() << d.daemon->output();
    CtlRun status = ctl(d, "status");
    ASSERT_TRUE(saysNotAnswering(status.output, "No reply from the portal within "))
        << status.output;

    // The daemon answers from its own short wait on the silent portal, not
    // the ordinary ones (a minute for a reply, fifteen seconds each for the
    // connection and the TLS handshake): its log names the wait it applied.
    const struct {
        const char* args;
        const char* says;
        const char* waited;
        const char* ordinary;
    } cases[] = {
        {"snapshots", "the snapshot list is not read: the portal is not answering (",
         "Failed to fetch the list of snapshots: No reply from the portal within 5 seconds",
         "No reply from the portal within 60 seconds"},
        {"backup --start", "the portal is not answering (",
         "at most 5 seconds each for the connection and the handshake",
         "at most 15 seconds each for the connection and the handshake"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const size_t from = d.daemon->output().size();
        CtlRun answer = ctl(d, c.args);
        EXPECT_EQ(answer.code, 1) << answer.output;
        EXPECT_TRUE(has(answer.output, c.says)) << answer.output;
        // The log line may trail the answer by the log's batching window.
        std::string log;
        EXPECT_TRUE(waitUntil([&] { return has(log = d.daemon->output().substr(from), c.waited); },
                              std::chrono::seconds(30)))
            << log;
        EXPECT_FALSE(has(log, c.ordinary)) << log;
    }

    // Answering again: the listing and the next backup work.
    held.frozen->thaw();
    CtlRun listed = ctl(d, "snapshots");
    EXPECT_EQ(listed.code, 0) << listed.output;
    runchecks::RunEnd again = runchecks::backup(d);
    ASSERT_TRUE(again.ended) << d.daemon->output();
    EXPECT_EQ(again.rc, "OK") << again.message;
    status = ctl(d, "status");
    EXPECT_TRUE(has(status.output, "portal: Connected\n")) << status.output;
    runchecks::expectCleanExit(d);
}

// A backup that a portal's silence cut is retried an interval later. A start
// while the portal is still silent fails within seconds saying so, and keeps
// that retry, a transient failure like the cut: the changed files wait an
// interval, not the next day's backup. Once the portal answers again the
// retry runs by itself, an interval after the failed start. The daemon's
// clock is walked over the interval rather than waited out.
TEST(ZylordFreezeTest, AStartWhileThePortalIsSilentKeepsTheRetryThatRunsOnceItAnswers) {
    ZYLOR_IN_NET_NAMESPACE();
    TempDir clockDir("clock");
    daemontest::ClockWalk clock(clockDir.file("shift"));
    CliBackupDaemon d({}, {{"ZYLOR_RUN_REPLY_WAIT", kBound}, {"ZYLOR_CLOCK_SHIFT_FILE", clock.file()}});
    d.writeFile("docs/big", wholecli::randomBytes(300000, 5));
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    // Long beside the test's frozen part: nothing is retried in it.
    const long kInterval = 3600;
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());

    // Each failure below is followed by its retry an interval after its end:
    // not before the end, not after the moment the test reads it.
    auto expectRetryDue = [&](const char* after) {
        SCOPED_TRACE(after);
        const long ended = runchecks::momentOf(runchecks::history(d, "syncLastStatus/lastEndedSync"));
        const long now = runchecks::momentOf(backupdaemon::item(backupdaemon::get(d.c(), "/proc/time"), "LocalTime"));
        const std::string next =
            backupdaemon::item(backupdaemon::get(d.c(), "/proc/backup/backupStatus"), "nextStartTime");
        EXPECT_EQ(runchecks::history(d, "syncLastStatus/lastSyncRC"), "TransientError");
        EXPECT_GE(runchecks::momentOf(next), ended + kInterval) << next;
        EXPECT_LE(runchecks::momentOf(next), now + kInterval) << next;
        CtlRun status = ctl(d, "status");
        EXPECT_TRUE(has(status.output, "next backup: " + next + "\n")) << status.output;
    };

    // The backup, cut by the silence at its first chunk.
    HeldAtFrozenGate held(d, cloudproto::kBlockPut, "backup --start");
    ASSERT_EQ(held.why, "") << held.run->output();
    Ctl& cut = *held.run;
    ASSERT_TRUE(cut.finish(d, std::chrono::seconds(90))) << cut.output() << d.daemon->output();
    EXPECT_EQ(cut.exitCode(), 1) << cut.output();
    EXPECT_TRUE(has(cut.output(), std::string("Backup result: ") + kNoReply)) << cut.output();
    expectRetryDue("the cut run");

    // A start while the portal is still silent.
    CtlRun start = ctl(d, "backup --start");
    EXPECT_EQ(start.code, 1) << start.output;
    EXPECT_TRUE(has(start.output, "the portal is not answering (")) << start.output;
    expectRetryDue("the start on the silent portal");

    // Answering again, the retry comes by itself at its time.
    const long long failedTask = d.newestTaskId("Backup");
    const int before = d.ends();
    held.frozen->thaw();
    bool retried = false;
    for (long walked = 0; walked < kInterval + 60 && !retried; walked += 10) {
        ASSERT_TRUE(clock.forward(10, d.watchdog(), d.c())) << d.daemon->output();
        retried = d.newestTaskId("Backup") > failedTask;
    }
    ASSERT_TRUE(retried) << d.daemon->output();
    ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
    EXPECT_EQ(runchecks::history(d, "syncLastStatus/lastSyncRC"), "OK")
        << runchecks::history(d, "syncLastStatus/lastSyncResult");
    runchecks::expectCleanExit(d);
}

// A portal that stops answering while the daemon is idle, its link up: the
// first request that gets no reply within its wait (a start's connection
// and handshake, a listing) marks it as not answering, as a run's wait does.
// From then on the status says so and since when, and a listing and a start
// answer from the daemon's short wait on a silent portal, each saying so,
// none with the local API's code; once it answers again all works.
TEST(ZylordFreezeTest, APortalSilentWhileIdleIsTakenAsNotAnsweringAtItsFirstUnansweredRequest) {
    ZYLOR_IN_NET_NAMESPACE();
    // A listing's ordinary wait, told apart from the 5 s of a silent portal.
    CliBackupDaemon d({}, {{"ZYLOR_PORTAL_REPLY_WAIT", "10"}});
    d.writeFile("media/small", "a small file");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    ASSERT_EQ(runchecks::backup(d).rc, "OK") << d.daemon->output();

    // What the daemon logs of the wait it applied: the ordinary one for the
    // first request, the short one after it.
    const char kOrdinaryConnect[] = "at most 15 seconds each for the connection and the handshake";
    const char kShortConnect[] = "at most 5 seconds each for the connection and the handshake";
    const char kOrdinaryList[] = "Failed to fetch the list of snapshots: No reply from the portal within 10 seconds";
    const char kShortList[] = "Failed to fetch the list of snapshots: No reply from the portal within 5 seconds";
    const struct {
        const char* args;
        const char* says;
        const char* waited;
    } firsts[] = {
        {"backup --start", "Backup result: Failed to connect to ZYLOR Portal for backup: the portal is not answering (",
         kOrdinaryConnect},
        {"snapshots", "zylorctl: the snapshot list is not read: the portal is not answering (", kOrdinaryList},
    };
    auto noApiCode = [](const std::string& out) {
        EXPECT_FALSE(has(out, "(404)")) << out;
        EXPECT_FALSE(has(out, "(500)")) << out;
        EXPECT_FALSE(has(out, "/status/sync")) << out;
    };
    // The log since from holds waited, once the line is written (it may
    // trail the answer by the log's batching window).
    auto logged = [&](size_t from, const char* waited) {
        std::string log;
        EXPECT_TRUE(waitUntil([&] { return has(log = d.daemon->output().substr(from), waited); },
                              std::chrono::seconds(30)))
            << waited << "\n" << log;
        return log;
    };
    for (const auto& first : firsts) {
        SCOPED_TRACE(first.args);
        Frozen frozen(d.portal->pid());
        ASSERT_TRUE(frozen.stopped);
        // Nothing has asked it yet.
        CtlRun status = ctl(d, "status");
        EXPECT_TRUE(has(status.output, "portal: Connected\n")) << status.output;

        size_t from = d.daemon->output().size();
        CtlRun unanswered = ctl(d, first.args);
        EXPECT_EQ(unanswered.code, 1) << unanswered.output;
        EXPECT_TRUE(has(unanswered.output, first.says)) << unanswered.output;
        // A start that found it silent does not wait on the list after it.
        EXPECT_FALSE(has(unanswered.output, "the snapshot list can't be read")) << unanswered.output;
        noApiCode(unanswered.output);
        logged(from, first.waited);

        status = ctl(d, "status");
        EXPECT_TRUE(saysNotAnswering(status.output, first.args == std::string("snapshots")
                                                        ? "No reply from the portal within 10 seconds)\n"
                                                        : "No answer to the connection within 15 seconds)\n"))
            << status.output;
        EXPECT_FALSE(has(status.output, "portal: Connected")) << status.output;

        // Each command now answers from the short wait, saying so.
        const struct {
            const char* args;
            const char* says;
            const char* waited;
            const char* ordinary;
        } then[] = {
            {"snapshots", "zylorctl: the snapshot list is not read: the portal is not answering (", kShortList,
             kOrdinaryList},
            {"backup --start", "the portal is not answering (", kShortConnect, kOrdinaryConnect},
        };
        for (const auto& c : then) {
            SCOPED_TRACE(c.args);
            from = d.daemon->output().size();
            CtlRun answer = ctl(d, c.args);
            EXPECT_EQ(answer.code, 1) << answer.output;
            EXPECT_TRUE(has(answer.output, c.says)) << answer.output;
            noApiCode(answer.output);
            EXPECT_FALSE(has(logged(from, c.waited), c.ordinary));
        }

        // Answering again: the listing works and the status says so.
        frozen.thaw();
        CtlRun listed = ctl(d, "snapshots");
        EXPECT_EQ(listed.code, 0) << listed.output;
        EXPECT_TRUE(d.awaitOK()) << backupdaemon::item(backupdaemon::get(d.c(), "/proc/backup/status"), "desc");
        status = ctl(d, "status");
        EXPECT_TRUE(has(status.output, "portal: Connected\n")) << status.output;
    }
    runchecks::RunEnd again = runchecks::backup(d);
    ASSERT_TRUE(again.ended) << d.daemon->output();
    EXPECT_EQ(again.rc, "OK") << again.message;
    runchecks::expectCleanExit(d);
}

// A monitor's status, and a local read that needs nothing of the portal,
// answer while another client's snapshot listing waits on a silent portal:
// the listing's wait is not the local API's. The listing's request is held
// at the portal, which is then stopped, so the listing waits its whole
// minute; status must end while it still waits.
// Disabled: the listing still waits on the main thread, which the local API
// shares (SyncModule::supply under DbGetCommand), so status ends only after
// the listing gives up. Enable it with the listing answered off the main
// thread.
TEST(ZylordFreezeTest, DISABLED_StatusAnswersWhileAListingWaitsOnASilentPortal) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("media/small", "a small file");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    ASSERT_EQ(runchecks::backup(d).rc, "OK") << d.daemon->output();

    HeldAtFrozenGate held(d, cloudproto::kListSnapshots, "snapshots");
    ASSERT_EQ(held.why, "") << held.run->output();
    Ctl& listing = *held.run;
    for (const char* args : {"status", "get /proc/time"}) {
        SCOPED_TRACE(args);
        Ctl read(args);
        // Well inside the listing's minute: a read that waits for the
        // listing ends after it.
        ASSERT_TRUE(read.finish(d, std::chrono::seconds(30))) << read.output();
        EXPECT_FALSE(listing.finish(d, std::chrono::seconds(0)))
            << "the read ended only after the listing:\n" << read.output() << listing.output();
        if (std::string(args) == "status") {
            EXPECT_TRUE(has(read.output(), "portal: Connected\n")) << read.output();
        }
    }

    // Answering again: the held listing gets its snapshots.
    held.frozen->thaw();
    ASSERT_TRUE(listing.finish(d, std::chrono::seconds(90))) << listing.output();
    EXPECT_EQ(listing.exitCode(), 0) << listing.output();
    runchecks::expectCleanExit(d);
}

// A start's connection wait marks the portal as not answering; an idle
// management link hears nothing by itself. The daemon asks the portal on
// its own while the mark stands: within seconds of the thaw, with nothing
// asked by the user, the status says it answers; while it stays frozen the
// status never says "Connected". The retry is held an hour off, so no run
// is what clears the mark.
TEST(ZylordFreezeTest, APortalThawedAfterAStartsConnectionWaitIsSeenAnsweringWithNothingAsked) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("media/small", "a small file");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    ASSERT_EQ(runchecks::backup(d).rc, "OK") << d.daemon->output();

    Frozen frozen(d.portal->pid());
    ASSERT_TRUE(frozen.stopped);
    CtlRun start = ctl(d, "backup --start");
    EXPECT_EQ(start.code, 1) << start.output;
    EXPECT_TRUE(has(start.output, "the portal is not answering (")) << start.output;
    // The daemon asks the portal on its own; frozen, it answers nothing.
    EXPECT_TRUE(waitUntil([&] { return has(d.daemon->output(), "Asked the portal whether it answers again"); },
                          std::chrono::seconds(30)))
        << d.daemon->output();
    CtlRun status;
    for (int polls = 0; polls < 3; ++polls) {
        status = ctl(d, "status");
        EXPECT_EQ(status.code, 5) << status.output;
        EXPECT_TRUE(saysNotAnswering(status.output, "No answer to the connection within 15 seconds)\n"))
            << status.output;
        EXPECT_FALSE(has(status.output, "portal: Connected")) << status.output;
    }

    frozen.thaw();
    EXPECT_TRUE(waitUntil(
        [&] {
            status = ctl(d, "status");
            return has(status.output, "portal: Connected\n");
        },
        std::chrono::seconds(30)))
        << status.output << d.daemon->output();
    EXPECT_FALSE(has(status.output, "portal: not answering")) << status.output;
    runchecks::RunEnd again = runchecks::backup(d);
    ASSERT_TRUE(again.ended) << d.daemon->output();
    EXPECT_EQ(again.rc, "OK") << again.message;
    runchecks::expectCleanExit(d);
}
