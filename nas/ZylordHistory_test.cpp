// The backup history of the running daemon after a backup that failed
// because the link to the portal dropped: once the link is back and the
// folder attached again, /proc/backup/history and `zylorctl status` still
// show the failed run, not the portal's older record of the last good one,
// until a later run ends.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "cloud/CloudProtocol.h"
#include "cloud/tests/CloudTestSupport.h"
#include "nas/tests/RunChecks.h"
#include "testportal/tests/PortalProgram.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/NetNamespace.h"

using namespace runchecks;
using wholecli::CliBackupDaemon;

namespace {

const char kLost[] = "Connection to ZYLOR Portal was lost";

std::string zylorctlStatus() {
    return cloudtest::runCommand(buildpaths::source("/scripts/zylorctl") + " status 2>&1");
}

// Rules the running portal takes at its next cloud request, NTH counted
// from there.
void nextFaults(CliBackupDaemon& d, const std::string& rules) {
    const std::string beside = d.state.path() + "/faults.next.tmp";
    std::ofstream(beside) << rules;
    ASSERT_EQ(rename(beside.c_str(), (d.state.path() + "/faults.next").c_str()), 0);
}

// The backup task's status once it is "Running", or the last one read.
std::string awaitRunning(CliBackupDaemon& d) {
    std::string status;
    waitUntil(
        [&] {
            status = backupdaemon::item(d.task("Backup"), "status");
            if (status == "Running") return true;
            RealTime::sleepMs(50);
            return false;
        },
        std::chrono::seconds(60));
    return status;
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
    ASSERT_NO_FATAL_FAILURE(wholecli::noRetryComesBetween(d));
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
    ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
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
    const std::string status = zylorctlStatus();
    EXPECT_NE(status.find(std::string("last backup: failed at ") + failedAt + ": " + kLost), std::string::npos)
        << status;
    EXPECT_EQ(status.find("Completed successfully"), std::string::npos) << status;
    EXPECT_NE(status.find("last successful backup: " + history(d, "lastSuccessfulSync")), std::string::npos)
        << status;

    // The attach started the next backup at once; it waits at the gate.
    ASSERT_EQ(awaitRunning(d), "Running") << d.daemon->output();
    EXPECT_EQ(history(d, "syncLastStatus/lastSyncResult"), kLost);
    portalprogram::openGate(d.state.path(), "held");
    ASSERT_TRUE(d.awaitEnd(before + 1)) << d.daemon->output();
    EXPECT_EQ(history(d, "syncLastStatus/lastSyncResult"), "Completed successfully");
    EXPECT_EQ(history(d, "syncLastStatus/lastSyncRC"), "OK");
    const std::string after = zylorctlStatus();
    EXPECT_NE(after.find("last backup: Completed successfully at "), std::string::npos) << after;
    expectCleanExit(d);
}
