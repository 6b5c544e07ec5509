// The running daemon as the appliance sees it: start-up and shutdown with
// the store helper and the watchdog, its signals, the device properties and
// the reset to defaults, through its local management API.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/AtomicFile.h"
#include "common/GzipString.h"
#include "common/Socket.h"
#include "db/DataSet.h"
#include "libaapi/tests/WireBytes.h"
#include "nas/tests/ApiClient.h"
#include "nas/tests/DaemonProcess.h"
#include "nas/tests/Watchdog.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/TempDir.h"

using namespace daemontest;
using apitest::ApiClient;
using wirebytes::Response;

namespace {

// Upper bound for each wait on the daemon's output in these tests; a wait that gets its text
// sooner returns sooner.
const auto kWait = std::chrono::seconds(30);

// The appliance's folders: stores db1 and db2, the stand-in access helper,
// a parameters file of an R310 with its MAC address.
class ApplianceDirs {
public:
    ApplianceDirs() {
        for (const char* sub : {"db1", "db2", "pid", "bin", "storage"}) mDir.makeDir(sub);
        std::string script = readFile(buildpaths::source("/nas/device/tests/zylor-conf-access"));
        mDir.write("bin/zylor-conf-access", script);
        chmod(mDir.file("bin/zylor-conf-access").c_str(), 0700);
        // The host name test relies on these values: product_id R310 and the last two bytes of the
        // MAC, 4D and 5E, give "R310-4D5E".
        mDir.write("dev_params", "board_id=Duobay_M\nsn=SN42\nmac=00:1A:2B:3C:4D:5E\nproduct_id=R310\n");
    }
    // Only db1 is named to the daemon; that db2 holds the same is for the tests to check. The
    // paths lie in mDir, so this object has to outlive a daemon started with them.
    std::vector<std::pair<std::string, std::string>> env() const {
        return {{"ZYLOR_ETCDIR", buildpaths::source("/data/etc")},
                {"ZYLOR_DBDIR", mDir.file("db1")},
                {"ZYLOR_PIDDIR", mDir.file("pid")},
                {"ZYLOR_BINDIR", mDir.file("bin")},
                {"ZYLOR_STORAGEDIR", mDir.file("storage")},
                {"ZYLOR_DEV_PARAMS", mDir.file("dev_params")},
                {"ZYLOR_NET_IFS", "zyl-none0 zyl-none1"}};
    }
    std::string calls() const { return readFile(mDir.file("bin/conf-access.log")); }
    // Gives "" both for a store that can't be read and for one that does not unpack, so a check
    // that some text is absent also holds when there is no store.
    std::string stored(const char* dir) const {
        std::string packed, plain;
        if (!AtomicFile::read(mDir.file(dir) + "/db.xml.gz", packed) || !GzipString::unpack(packed, plain)) return "";
        return plain;
    }
    bool exists(const std::string& name) const { return access(mDir.file(name).c_str(), F_OK) == 0; }

private:
    TempDir mDir{"appliance"};
};

// Stops the daemon with SIGTERM; its exit code, -1 when it did not exit.
int stop(Daemon& daemon) {
    kill(daemon.pid(), SIGTERM);
    // Reading on to the end before reaping puts the daemon's last lines, such as "Exiting", into
    // output() for the checks that follow.
    daemon.readUntil(nullptr, kWait);
    int status = daemon.reap();
    // A daemon ended by a signal has no exit code; -1 can't be mistaken for one, as those run from
    // 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Drives the recipe `usr1-report` of docs/daemon.md.
TEST(ZylordDeviceTest, RunsOnTheApplianceStoreWithWatchdogSignalsAndDeviceProperties) {
    if (!apitest::privateNetwork()) GTEST_SKIP() << "no network namespace of our own";
    ApplianceDirs dirs;
    Watchdog watchdog;
    ASSERT_GT(watchdog.pid(), 0);
    Daemon daemon(dirs.env(), {std::to_string(watchdog.pid())});
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.readUntil("Configuration loaded", kWait)) << daemon.output();
    // Position 0, not merely found: the version line has to come before all other output.
    EXPECT_EQ(daemon.output().find("Debug:\tStarting Up Version 2.0.49.0\r\n"), 0u) << daemon.output();

    // The store's folder checked and locked, the configuration loaded from
    // it, then the system's host name stored in both.
    const std::string loadAndStore =
        "enable 1 0\ndisable 1 0\nenable 1 0\ndisable 1 0\nenable 1 0\ndisable 1 0\nenable 2 1\ndisable 2 1\n";
    // Only the start of the log is compared, so later store accesses don't matter. A log that is
    // still too short compares unequal.
    EXPECT_EQ(dirs.calls().substr(0, loadAndStore.size()), loadAndStore);
    // The expected name is read from the system at run time, so the test holds on a host of any
    // name.
    char machine[64];
    rs_get_machine_name(machine, sizeof machine);
    EXPECT_NE(dirs.stored("db1").find(machine), std::string::npos) << dirs.stored("db1");
    // Two unreadable stores would compare equal as well; the search for the host name just before
    // rules that out.
    EXPECT_EQ(dirs.stored("db1"), dirs.stored("db2"));
    EXPECT_FALSE(dirs.exists("pid/db.xml"));

    // A heartbeat a second.
    for (int beat = 0; beat < 2; ++beat) EXPECT_TRUE(watchdog.beat(30000)) << "beat " << beat;

    ApiClient c;
    ASSERT_TRUE(c.connected());
    Response device = c.call(0, "/status/device");
    ASSERT_EQ(device.code, 200) << device.body;
    DataSet status = DataSet::fromXML(device.body);
    EXPECT_EQ(status.get("hardwareModel").value(), "R310");
    EXPECT_EQ(status.get("runningFirmware").value(), "2.0.49.0");
    EXPECT_EQ(DataSet::fromXML(c.call(0, "/config/device/hostname").body).value(), machine);
    Response time = c.call(0, "/proc/time");
    ASSERT_EQ(time.code, 200) << time.body;
    // Only the length is checked: 19 characters, as in 2024-05-01T12:34:56, which is 10 for the
    // date, 1 between and 8 for the time.
    EXPECT_EQ(DataSet::fromXML(time.body).get("TimeGMT").value().size(), 19u) << time.body;
    Response sessions = c.call(0, "/status/activeSessions");
    ASSERT_EQ(sessions.code, 200) << sessions.body;
    // The calls made here over the local API don't count as sessions themselves.
    EXPECT_EQ(DataSet::fromXML(sessions.body).length(), 0) << sessions.body;

    // An empty host name becomes the model and the MAC address's digits.
    Response put = c.call(1, "/config/device", "<obj class=\"DeviceSettings\"></obj>");
    ASSERT_EQ(put.code, 200) << put.body;
    EXPECT_EQ(DataSet::fromXML(c.call(0, "/config/device/hostname").body).value(), "R310-4D5E");

    // The dump, on the next turn; the daemon goes on, SIGPIPE changes nothing.
    ASSERT_EQ(kill(daemon.pid(), SIGUSR1), 0);
    // "DB is " belongs to the last part of the dump, so once it has been read the parts before it
    // are in the output too.
    EXPECT_TRUE(daemon.readUntil("DB is ", kWait)) << daemon.output();
    std::string out = daemon.output();
    size_t loop = out.find("Service dispatcher is ");
    size_t api = out.find("no AAPISSyncResponder is running");
    ASSERT_NE(loop, std::string::npos) << out;
    EXPECT_LT(loop, api);
    // Also catches a missing responder line: its position would be npos, the largest size_t, which
    // passes the comparison above but can't be less than anything.
    EXPECT_LT(api, out.find("DB is "));
    // Unhandled, SIGPIPE ends a process; the call after it shows that the daemon still answers.
    ASSERT_EQ(kill(daemon.pid(), SIGPIPE), 0);
    EXPECT_EQ(c.call(0, "/status/device").code, 200);

    EXPECT_EQ(stop(daemon), 0) << daemon.output();
    EXPECT_NE(daemon.output().find("Debug:\tExiting\r\n"), std::string::npos) << daemon.output();
}

TEST(ZylordDeviceTest, NoHeartbeatWithoutAPositiveWatchdogId) {
    if (!apitest::privateNetwork()) GTEST_SKIP() << "no network namespace of our own";
    Watchdog watchdog;
    ASSERT_GT(watchdog.pid(), 0);
    // 0: none. A negative id would reach the watchdog's group, 0 the
    // daemon's own, which would then print a dump.
    for (std::string id : {std::string("0"), "-" + std::to_string(watchdog.pid())}) {
        SCOPED_TRACE(id);
        // New folders for each id, so that the second daemon does not start from the store the
        // first one left.
        ApplianceDirs dirs;
        Daemon daemon(dirs.env(), {id});
        ASSERT_TRUE(daemon.started());
        ASSERT_TRUE(daemon.readUntil("Configuration loaded", kWait)) << daemon.output();
        // At a beat a second, 2500 ms would have room for two, so silence this long is not just a
        // beat running late.
        EXPECT_FALSE(watchdog.beat(2500));
        EXPECT_EQ(stop(daemon), 0) << daemon.output();
        // Looked for after the stop, when the output is complete. This is the dump's first part,
        // which a signal sent to the daemon's own group would have printed.
        EXPECT_EQ(daemon.output().find("Service dispatcher is"), std::string::npos) << daemon.output();
    }
}

TEST(ZylordDeviceTest, ResetToDefaultsRemovesBothStoresAndEndsTheDaemon) {
    if (!apitest::privateNetwork()) GTEST_SKIP() << "no network namespace of our own";
    // Declared outside the block below: the second daemon has to start on the folders the first
    // one reset.
    ApplianceDirs dirs;
    {
        Daemon daemon(dirs.env());
        ASSERT_TRUE(daemon.started());
        ASSERT_TRUE(daemon.readUntil("Configuration loaded", kWait)) << daemon.output();
        ApiClient c;
        ASSERT_TRUE(c.connected());
        ASSERT_EQ(c.call(1, "/config/device/hostname", "<val>mybox</val>").code, 200);
        // The name is in the store as soon as the call has returned. Without this check, its
        // absence at the end would prove nothing.
        ASSERT_NE(dirs.stored("db1").find("mybox"), std::string::npos);

        // The answer is not checked, since this request ends the daemon; its exit and the removed
        // stores are the result.
        c.call(3, "/status/device", "<obj><att id=\"name\"><val>reset2default</val></att></obj>");
        ASSERT_TRUE(daemon.readUntil(nullptr, kWait)) << daemon.output();
        // Reaped directly instead of through stop(), which would send SIGTERM: the exit code 0 has
        // to come from the reset alone.
        int status = daemon.reap();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon.output();
        EXPECT_FALSE(dirs.exists("db1/db.xml.gz"));
        EXPECT_FALSE(dirs.exists("db2/db.xml.gz"));
    }
    Daemon daemon(dirs.env());
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.readUntil("Configuration loaded", kWait)) << daemon.output();
    // Shows that the new start found neither store and did not merely load one without the name.
    EXPECT_NE(daemon.output().find("No stored configuration"), std::string::npos) << daemon.output();
    EXPECT_EQ(dirs.stored("db1").find("mybox"), std::string::npos);
    EXPECT_EQ(stop(daemon), 0);
}

}  // namespace
