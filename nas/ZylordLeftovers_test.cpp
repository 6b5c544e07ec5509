// Two answers of the whole daemon that said less than what happened: a
// `cloud restore` with a word that names nothing, or a cancel with nothing
// to cancel; and the backup folder's keys on a configuration store that
// can't take them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "cloud/CloudProtocol.h"
#include "cloud/tests/CloudTestSupport.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/SmallStore.h"
#include "testportal/tests/PortalProgram.h"
#include "testsupport/MountNamespace.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using backupdaemon::command;
using backupdaemon::get;
using backupdaemon::item;
using runchecks::expectCleanExit;
using wholecli::CliBackupDaemon;
using wholecli::SmallStore;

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
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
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
    // The answer names the snapshot it takes.
    const std::string named = answerTo(*t, "cloud restore start snapshot " + snapshot);
    EXPECT_EQ(named.rfind("Restoring snapshot " + snapshot + " of ", 0), 0u) << named;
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

// An encrypted folder attached while the configuration store is full: its
// keys are in force but not stored, which the daemon says. Nothing is lost:
// each start attaches again and derives the same keys from the folder's
// salt, the snapshots made under them restore, and once the store has room
// the keys are stored.
TEST(ZylordLeftoversTest, FolderKeysTheStoreCantTakeAreSaidAndDerivedAgainAtEachStart) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a.bin", cloudtest::randomBytes(300000, 7));
    SmallStore store(d.dirs.dbDir());
    std::string why;
    if (!store.mounted(why)) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(d.start());
    std::string settings = backupdaemon::backupSettingsXML(backupdaemon::everythingPolicyXML());
    const std::string none = "<val>None</val>";
    settings.replace(settings.find(none), none.size(), "<val>Default</val>");
    ASSERT_EQ(d.c().call(1, "/config/backup", settings).code, 200);
    ASSERT_EQ(backupdaemon::setAccount(d.c()).code, 200);
    ASSERT_TRUE(d.daemon->expect("(20021)", backupdaemon::kWait)) << d.daemon->output();
    ASSERT_EQ(item(backupdaemon::awaitStatus(d.c()), "desc"), "No backup folder exists for this device");
    // Made as the settings pages make it: the daemon's own attach stores the
    // keys the next time.
    wirebytes::Response r =
        d.c().call(3, "/status/services", command("createFolder", {{"encryptionMode", "Default"}}));
    ASSERT_EQ(r.code, 200) << r.body;
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    // No change of the settings comes between: while they hold no key, one
    // attaches the folder again, which stores them.
    ASSERT_EQ(item(get(d.c(), "/config/backup"), "sharedSecret"), "(null)");
    ASSERT_EQ(runchecks::backup(d).message, "Completed successfully") << d.daemon->output();

    store.fill();
    ASSERT_EQ(d.stop(), 0);
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    const std::string notStored =
        "The backup folder's keys: Not stored: the change is in force until the daemon starts again";
    EXPECT_TRUE(d.daemon->expect(notStored, backupdaemon::kWait)) << d.daemon->output();
    const std::string secret = item(get(d.c(), "/config/backup"), "sharedSecret");
    ASSERT_NE(secret, "(null)");
    d.writeFile("docs/b.bin", cloudtest::randomBytes(100000, 8));
    ASSERT_EQ(runchecks::backup(d).message, "Completed successfully") << d.daemon->output();

    // Started again on the same full store: the same keys, and what both
    // backups sent restores byte for byte.
    ASSERT_EQ(d.stop(), 0);
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    EXPECT_TRUE(d.daemon->expect(notStored, backupdaemon::kWait)) << d.daemon->output();
    EXPECT_EQ(item(get(d.c(), "/config/backup"), "sharedSecret"), secret);
    TempDir copy("copy");
    runchecks::copyShares(d, copy.path());
    EXPECT_EQ(runchecks::restoreMatches(d, runchecks::newestSnapshot(d), copy.path()), "yes");

    // Room again: the next start's attach stores them, and says nothing.
    ASSERT_EQ(d.stop(), 0);
    store.makeRoom();
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    expectCleanExit(d);
    EXPECT_EQ(d.daemon->output().find(notStored), std::string::npos) << d.daemon->output();
    EXPECT_EQ(runchecks::shell("zcat '" + d.dirs.dbDir() + "/db.xml.gz' | grep -qF '" + secret + "'"), 0);
}
