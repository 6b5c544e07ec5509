// A backup under way when the portal drops the device: the run loses its
// link and waits for it to come back, but the login that follows is refused,
// so the link won't come back by itself. The wait ends as soon as the
// refusal is known, not after its fifteen rounds of fifteen seconds, and the
// run fails with the refusal's words, in the history and in zylorctl's
// status. A restore cut so ends with the same words, never as a link that
// was merely cut.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include "cloud/CloudProtocol.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/Deadline.h"
#include "testsupport/NetNamespace.h"

using daemonruns::has;
using wholecli::CliBackupDaemon;
using zylorctl::CtlRun;
using zylorctl::ctl;

namespace {

// The portal's saved devices without any device: as after the portal
// dropped them, whose folders it still holds.
void dropDevices(const std::string& file) {
    std::istringstream in(portalprogram::slurp(file));
    std::string kept;
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 7, "device\t") != 0) kept += line + "\n";
    std::ofstream(file, std::ios::trunc) << kept;
}

}  // namespace

TEST(ZylordRefusedMidRunTest, ARunWhoseDeviceThePortalDropsEndsWithTheRefusal) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/big", wholecli::randomBytes(1 << 20, 5));
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());

    // The run held at its first chunk; the portal then goes, and comes back
    // without the device.
    runchecks::setFault(d, cloudproto::kBlockPut, "gate=go");
    const int before = d.ends();
    ASSERT_EQ(runchecks::sync(d, "start").code, 200);
    ASSERT_TRUE(runchecks::awaitTaken(d, cloudproto::kBlockPut)) << d.daemon->output();
    kill(d.portal->pid(), SIGKILL);
    d.portal.reset();
    dropDevices(d.state.path() + "/devices");
    const std::string waiting = "Waiting for portal connection to re-established";
    ASSERT_TRUE(d.daemon->expect(waiting, std::chrono::seconds(120))) << d.daemon->output();
    const size_t from = d.daemon->output().size();
    d.portal.reset(new portalprogram::Program(d.state.path(), backupdaemon::portalArgs({})));

    const std::string refused =
        "The ZYLOR Portal refused the device: login refused: No such device; a setup with the portal account "
        "attaches the device again";
    // The hang guard only: a wait that ran its rounds ends after 225 s.
    ASSERT_TRUE(d.awaitEnd(before, std::chrono::seconds(400))) << d.daemon->output();
    EXPECT_EQ(runchecks::history(d, "syncLastStatus/lastSyncResult"), refused);
    // The wait was ended by the refusal, not by its fifteen rounds: the
    // daemon says so (the line may trail the run's end by the log's
    // batching window).
    std::string log;
    EXPECT_TRUE(waitUntil(
        [&] { return has((log = d.daemon->output()).substr(from), "The wait for the portal connection ends: " + refused); },
        std::chrono::seconds(30)))
        << log;
    const std::regex round(waiting);
    EXPECT_LT(std::distance(std::sregex_iterator(log.begin(), log.end(), round), std::sregex_iterator()), 15) << log;

    CtlRun status = ctl(d, "status");
    EXPECT_TRUE(has(status.output, ": " + refused + "\n")) << status.output;
    EXPECT_TRUE(has(status.output, "last backup: failed at ")) << status.output;
    runchecks::expectCleanExit(d);
}

TEST(ZylordRefusedMidRunTest, ARestoreWhoseDeviceThePortalDropsEndsWithTheRefusal) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/big", wholecli::randomBytes(1 << 20, 5));
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    CtlRun backedUp = ctl(d, "backup --start --timeout 120");
    ASSERT_EQ(backedUp.code, 0) << backedUp.output;
    ASSERT_EQ(unlink((d.storage() + "/docs/big").c_str()), 0);

    // The restore held at its first chunk; the portal then goes, and comes
    // back without the device.
    runchecks::setFault(d, cloudproto::kBlockGet, "gate=go");
    zylorctl::Ctl restore("restore --timeout 400 docs");
    ASSERT_TRUE(runchecks::awaitTaken(d, cloudproto::kBlockGet)) << d.daemon->output();
    kill(d.portal->pid(), SIGKILL);
    d.portal.reset();
    dropDevices(d.state.path() + "/devices");
    ASSERT_TRUE(d.daemon->expect("Waiting for portal connection to re-established", std::chrono::seconds(120)))
        << d.daemon->output();
    d.portal.reset(new portalprogram::Program(d.state.path(), backupdaemon::portalArgs({})));

    const std::string refused =
        "The ZYLOR Portal refused the device: login refused: No such device; a setup with the portal account "
        "attaches the device again";
    CtlRun r = zylorctl::finished(d, restore);
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Restore result: Restore failed: " + refused + "\n")) << r.output;
    EXPECT_TRUE(has(r.output, "    docs/big: " + refused + "\n")) << r.output;
    EXPECT_FALSE(has(r.output, "Connection to portal was terminated")) << r.output;
    EXPECT_FALSE(has(r.output, "Connection failure")) << r.output;
    CtlRun status = ctl(d, "status");
    EXPECT_TRUE(has(status.output, "last restore: failed at ")) << status.output;
    EXPECT_TRUE(has(status.output, ": " + refused + " (")) << status.output;
    runchecks::expectCleanExit(d);
}
