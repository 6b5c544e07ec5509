// Answers of the whole daemon that said less than what happened: a
// `cloud restore` with a word that names nothing, or a cancel with nothing
// to cancel.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "cloud/CloudProtocol.h"
#include "cloud/tests/CloudTestSupport.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "testportal/tests/PortalProgram.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using backupdaemon::item;
using runchecks::expectCleanExit;
using wholecli::CliBackupDaemon;

namespace {

// The command line's last line of a failed command's answer.
const char kMark[] = "% Command failed\r\n";

// What the command line answered to line, after its echo and before the
// prompt's line.
std::string answerTo(wholecli::TelnetSession& t, const std::string& line) {
    std::string said = t.run(line);
    const std::string echo = line + "\r\n";
    if (said.compare(0, echo.size(), echo) == 0) said = said.substr(echo.size());
    if (said.size() >= 2 && said.compare(said.size() - 2, 2, "\r\n") == 0) said.resize(said.size() - 2);
    return said;
}

}  // namespace

// A word other than start or cancel did nothing and answered OK; a cancel
// with no restore running answered OK as if one had been cancelled, and said
// nothing of a queued one, which it leaves to start.
TEST(ZylordLeftoversTest, CloudRestoreSaysWhatItDidWithEachWord) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_EQ(access(wholecli::kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    CliBackupDaemon d;
    d.writeFile("docs/a.bin", cloudtest::randomBytes(200000, 3));
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_EQ(d.c().call(1, "/config/backup/retryInterval", DataSet::toXML(DataSet(3600))).code, 200);
    runchecks::RunEnd end = runchecks::backup(d);
    ASSERT_EQ(end.message, "Completed successfully") << d.daemon->output();
    const std::string snapshot = runchecks::newestSnapshot(d);
    ASSERT_FALSE(snapshot.empty());
    std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
    ASSERT_TRUE(t->ready());

    const std::string usage = "Usage: cloud restore <start/cancel> snapshot <snapshot>\r\n";
    for (const char* line : {"cloud restore strat", "cloud restore stop", "cloud restore snapshot 5"})
        EXPECT_EQ(answerTo(*t, line), usage + kMark) << line;
    const std::string nothing = "No restore is running: nothing to cancel";
    EXPECT_EQ(answerTo(*t, "cloud restore cancel"), nothing + "\r\n");
    EXPECT_EQ(d.task("Restore"), DataSet::NullDataSet);

    // A backup waits at its snapshot's start; a restore queues behind it,
    // and the cancel leaves it queued.
    const std::string& state = d.state.path();
    portalprogram::shutGate(state, cloudproto::kStartSnapshot, "backup");
    ASSERT_EQ(runchecks::sync(d, "start").code, 200);
    ASSERT_TRUE(portalprogram::awaitGate(state, cloudproto::kStartSnapshot)) << d.daemon->output();
    ASSERT_EQ(unlink((d.storage() + "/docs/a.bin").c_str()), 0);
    EXPECT_EQ(answerTo(*t, "cloud restore start snapshot " + snapshot), "");
    EXPECT_EQ(item(d.task("Restore"), "status"), "NotStarted");
    EXPECT_EQ(answerTo(*t, "cloud restore cancel"),
              nothing + "\r\n1 queued restore not cancelled: it starts once nothing else runs\r\n");
    EXPECT_EQ(item(d.task("Restore"), "status"), "NotStarted");

    // Once the backup ends it runs, waiting for its first block: a cancel
    // now cancels it, and says nothing more.
    portalprogram::shutGate(state, cloudproto::kBlockGet, "restore");
    portalprogram::openGate(state, "backup");
    ASSERT_TRUE(portalprogram::awaitGate(state, cloudproto::kBlockGet)) << d.daemon->output();
    EXPECT_EQ(item(d.task("Restore"), "status"), "Running");
    EXPECT_EQ(answerTo(*t, "cloud restore cancel"), "");
    portalprogram::openGate(state, "restore");
    EXPECT_EQ(runchecks::awaitRestore(d), "Failed") << d.daemon->output();
    EXPECT_NE(access((d.storage() + "/docs/a.bin").c_str(), F_OK), 0);
    t.reset();
    expectCleanExit(d);
}
