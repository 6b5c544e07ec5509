// A configured backup while the portal link is down, and a device the
// portal no longer takes, through the whole daemon, zylorctl and the test
// portal program: the schedule and its retries stand whatever the link
// does, a start says why the link is down, the due run comes once the link
// is back, and a setup with the account attaches a refused device again and
// says what the portal gave back.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/ClockWalk.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/Deadline.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using daemonruns::has;
using wholecli::CliBackupDaemon;
using zylorctl::CtlRun;
using zylorctl::ctl;

namespace {

// The retry interval the tests set: long beside what they do in real time,
// so each retry comes only when the test walks the daemon's clock to it.
const long kInterval = 3600;
const char kSetup[] = "setup --server 127.0.0.1 --user alice --password wonderland --dir docs --dir media";

// The daemon started, set up with a daily backup and retries an interval
// apart, and its first backup.
void setUpAndBackUp(CliBackupDaemon& d) {
    ASSERT_NO_FATAL_FAILURE(d.start());
    CtlRun setup = ctl(d, std::string(kSetup) + " --every-hours 24");
    ASSERT_EQ(setup.code, 0) << setup.output;
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    CtlRun first = ctl(d, "backup --start");
    ASSERT_EQ(first.code, 0) << first.output;
}

std::string lineStarting(const std::string& text, const std::string& prefix) {
    size_t at = text.find("\n" + prefix);
    if (at == std::string::npos) return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(0, text.find('\n')) : "";
    ++at;
    return text.substr(at, text.find('\n', at) - at);
}

// What status says of the next backup: a time, an interval after the last
// run ended (the retry of a start that failed), never "not scheduled".
void expectRetryDue(CliBackupDaemon& d) {
    const long ended = runchecks::momentOf(runchecks::history(d, "syncLastStatus/lastEndedSync"));
    const long now = runchecks::momentOf(backupdaemon::item(backupdaemon::get(d.c(), "/proc/time"), "LocalTime"));
    CtlRun status = ctl(d, "status");
    const std::string next = lineStarting(status.output, "next backup: ").substr(13);
    EXPECT_GE(runchecks::momentOf(next), ended + kInterval) << status.output;
    EXPECT_LE(runchecks::momentOf(next), now + kInterval) << status.output;
    EXPECT_EQ(runchecks::history(d, "syncLastStatus/lastSyncRC"), "TransientError");
}

// Whether no connection to the portal is on its way: a walk of the
// daemon's clock would run out its waits (15 s for a handshake) before the
// portal, slow on a busy machine, had a chance to answer.
bool linkAtRest(CliBackupDaemon& d) {
    const std::string state =
        backupdaemon::item(backupdaemon::get(d.c(), "/status/services/ZYLORPortal"), "connectionState");
    return state == "Disconnected" || (state == "Connected" && d.status() != "Attaching");
}

// Ten seconds of the daemon's clock, walked once the link is at rest; false
// when the clock can't be walked, or the link stays on its way for minutes.
bool stepAtRest(CliBackupDaemon& d, daemontest::ClockWalk& clock) {
    for (Deadline deadline(std::chrono::seconds(180)); !linkAtRest(d); zylorctl::Ctl::drain(d))
        if (deadline.passed()) return false;
    return clock.forward(10, d.watchdog(), d.c());
}

// Walks the daemon's clock until a backup after the one named started by
// itself and ended; its result code, or why none came.
std::string dueRunAfter(CliBackupDaemon& d, daemontest::ClockWalk& clock, long long failedTask, int before) {
    bool started = false;
    for (long walked = 0; walked < kInterval + 60 && !started; walked += 10) {
        if (!stepAtRest(d, clock)) return "(the clock could not be walked)";
        started = d.newestTaskId("Backup") > failedTask;
    }
    if (!started) return "(no backup came within an interval)";
    if (!d.awaitEnd(before)) return "(the backup did not end)";
    return runchecks::history(d, "syncLastStatus/lastSyncRC");
}

}  // namespace

// The daemon started while the portal can't be reached keeps its schedule:
// status shows the next backup, a start fails saying why the link is down
// and keeps a retry an interval later; once the portal is back, the due run
// comes by itself and completes. The daemon's clock is walked, not waited.
TEST(ZylordLinkDownTest, ABackupStaysScheduledWhileThePortalCantBeReachedAndRunsOnceItIsBack) {
    ZYLOR_IN_NET_NAMESPACE();
    TempDir clockDir("clock");
    daemontest::ClockWalk clock(clockDir.file("shift"));
    CliBackupDaemon d({}, {{"ZYLOR_CLOCK_SHIFT_FILE", clock.file()}});
    d.writeFile("docs/a.txt", "a text");
    ASSERT_NO_FATAL_FAILURE(setUpAndBackUp(d));

    ASSERT_EQ(d.stop(), 0);
    d.portal->stop();
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(waitUntil([&] { return has(ctl(d, "status").output, "Connection refused"); },
                          std::chrono::seconds(60)));
    CtlRun status = ctl(d, "status");
    EXPECT_TRUE(has(status.output, "portal: Disconnected (Connection refused")) << status.output;
    EXPECT_FALSE(has(status.output, "next backup: not scheduled")) << status.output;
    EXPECT_NE(lineStarting(status.output, "next backup: 20"), "") << status.output;

    const int before = d.ends();
    CtlRun start = ctl(d, "backup --start");
    EXPECT_EQ(start.code, 1) << start.output;
    EXPECT_TRUE(has(start.output, "Connection refused")) << start.output;
    EXPECT_FALSE(has(start.output, "No backup is configured")) << start.output;
    ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
    expectRetryDue(d);

    d.portal.reset(new portalprogram::Program(d.state.path(), backupdaemon::portalArgs({})));
    ASSERT_EQ(d.portal->port(), 995);
    EXPECT_EQ(dueRunAfter(d, clock, d.newestTaskId("Backup"), d.ends()), "OK") << d.daemon->output();
    runchecks::expectCleanExit(d);
}

// The portal refuses the device's login: it gave the device a new shared
// secret, or removed the device. Status names the refusal and the way out;
// the daemon started meanwhile keeps its schedule, and a start fails naming
// the refusal and keeps its retry. A setup with the account attaches the
// device again and says what came back: the device with its folder and its
// snapshots, or a new folder, and, for a setup with another account, that
// the earlier snapshots stay under the account before. The due run then
// comes by itself, and a restore without an id brings back what the first
// backup held.
TEST(ZylordLinkDownTest, ADeviceThePortalNoLongerTakesIsAttachedAgainBySetup) {
    ZYLOR_IN_NET_NAMESPACE();
    TempDir clockDir("clock");
    daemontest::ClockWalk clock(clockDir.file("shift"));
    CliBackupDaemon d({}, {{"ZYLOR_CLOCK_SHIFT_FILE", clock.file()}});
    // A second account of the portal, for the setup that moves the device.
    std::vector<std::string> portalArgs = backupdaemon::portalArgs({});
    portalArgs.insert(portalArgs.end(), {"--account", "bob:looking-glass"});
    d.portal.reset();
    d.portal.reset(new portalprogram::Program(d.state.path(), portalArgs));
    d.writeFile("docs/a.txt", "a text");
    d.writeFile("media/b.bin", wholecli::randomBytes(200000, 31));
    ASSERT_NO_FATAL_FAILURE(setUpAndBackUp(d));
    const std::string copy = d.dirs.root() + "/first";
    ASSERT_EQ(mkdir(copy.c_str(), 0755), 0);
    runchecks::copyShares(d, copy);

    const struct {
        const char* word;    // what the portal's user does
        const char* says;    // the portal's refusal
        bool restart;        // the daemon starts while it is refused
        bool sameDevice;
        const char* setup;
        const char* cameBack;
    } cases[] = {
        {"new-secret", "Invalid shared secret", true, true, kSetup, ", with its backup folder and its "},
        {"drop", "No such device", false, false, kSetup,
         ", with a new backup folder: the earlier snapshots are not on the portal any more"},
        {"new-secret", "Invalid shared secret", false, false,
         "setup --server 127.0.0.1 --user bob --password looking-glass --dir docs --dir media",
         ", with a new backup folder under the account bob: the earlier snapshots stay under the account alice, "
         "reachable by a setup with it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        const std::string device = backupdaemon::item(backupdaemon::get(d.c(), "/config/services"), "deviceName");
        const std::string control = d.state.path() + "/device." + device;
        std::ofstream(control) << c.word << "\n";
        const std::string refusal = std::string("login refused: ") + c.says +
                                    "; a setup with the portal account attaches the device again";
        // The portal takes the file and ends the device's connections; the
        // next login meets the refusal once the daemon's clock reaches its
        // next try.
        ASSERT_TRUE(waitUntil([&] { return access(control.c_str(), F_OK) != 0; }, std::chrono::seconds(60)));
        ASSERT_TRUE(waitUntil(
            [&] {
                return backupdaemon::item(backupdaemon::get(d.c(), "/status/services/ZYLORPortal"),
                                          "connectionState") != "Connected";
            },
            std::chrono::seconds(60)))
            << d.daemon->output();
        bool refused = false;
        for (int step = 0; step < 30 && !refused; ++step) {
            ASSERT_TRUE(stepAtRest(d, clock)) << d.daemon->output();
            refused = backupdaemon::item(backupdaemon::get(d.c(), "/status/services/ZYLORPortal"),
                                         "failedConnectionError") == refusal;
        }
        ASSERT_TRUE(refused) << d.daemon->output();
        if (c.restart) {
            ASSERT_EQ(d.stop(), 0);
            ASSERT_NO_FATAL_FAILURE(d.start());
            ASSERT_TRUE(waitUntil([&] { return has(ctl(d, "status").output, refusal); }, std::chrono::seconds(60)));
        }
        CtlRun status = ctl(d, "status");
        EXPECT_TRUE(has(status.output, "portal: Disconnected (" + refusal + "; it tries again at ")) << status.output;
        EXPECT_TRUE(has(status.output, "backup folder: The ZYLOR Portal refused the device: " + refusal))
            << status.output;
        EXPECT_FALSE(has(status.output, "next backup: not scheduled")) << status.output;

        const int before = d.ends();
        CtlRun start = ctl(d, "backup --start");
        EXPECT_EQ(start.code, 1) << start.output;
        EXPECT_TRUE(has(start.output, refusal)) << start.output;
        EXPECT_FALSE(has(start.output, "? files")) << start.output;
        ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
        expectRetryDue(d);
        const long long failedTask = d.newestTaskId("Backup");
        const int failed = d.ends();
        const int failures = backupdaemon::eventsOf(d.c(), "BackupFailedLog");

        CtlRun again = ctl(d, c.setup);
        EXPECT_EQ(again.code, 0) << again.output;
        const std::string now = backupdaemon::item(backupdaemon::get(d.c(), "/config/services"), "deviceName");
        EXPECT_EQ(now == device, c.sameDevice) << device << " then " << now;
        EXPECT_TRUE(has(again.output, "The device is attached again as " + now + c.cameBack)) << again.output;

        EXPECT_EQ(dueRunAfter(d, clock, failedTask, failed), "OK") << d.daemon->output();
        // Nothing ran before the link was back, to fail again and spend a retry.
        EXPECT_EQ(backupdaemon::eventsOf(d.c(), "BackupFailedLog"), failures);
        runchecks::emptyShares(d);
        CtlRun restored = ctl(d, "restore --timeout 120");
        EXPECT_EQ(restored.code, 0) << restored.output;
        EXPECT_TRUE(runchecks::sharesEqual(d, copy));
    }
    runchecks::expectCleanExit(d);
}
