// What the command line answers, through zylorctl, where what it was asked
// to do was refused, not stored or could not be sent: a failed command
// (its mark, zylorctl's exit 1) that says why, and whatever did take effect
// stays in effect.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "cloud/CloudProtocol.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/SmallStore.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/Deadline.h"
#include "testsupport/NetNamespace.h"

using backupdaemon::get;
using backupdaemon::item;
using daemonruns::has;
using runchecks::expectCleanExit;
using wholecli::CliBackupDaemon;
using wholecli::SmallStore;
using zylorctl::cliPort;
using zylorctl::CtlRun;
using zylorctl::ctl;

namespace {

const char kMark[] = "% Command failed";
const char kNotStored[] = "Not stored: the change is in force until the daemon starts again";

// zylorctl cli with the lines (shell words) against d.
CtlRun cli(CliBackupDaemon& d, const std::string& lines) { return ctl(d, "cli --port " + cliPort(d) + " " + lines); }

}  // namespace

// set, add and del outside a transaction commit at once: a commit the
// backup settings veto, or one the full store can't keep, fails the line as
// the same change inside a transaction fails its commit; commit without a
// transaction says there was nothing to commit.
TEST(ZylordCliChangesTest, AOneLineChangeRefusedOrNotStoredFailsTheCommand) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    SmallStore store(d.dirs.dbDir());
    std::string why;
    if (!store.mounted(why)) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_EQ(d.c().call(1, "/config/backup",
                         backupdaemon::backupSettingsXML(backupdaemon::everythingPolicyXML())).code,
              200);
    const std::string interval = "/config/backup/schedule/interval/";
    struct Case {
        std::string lines;
        int code;
        std::string said;  // the answer's line, the mark after it when the line failed
    };
    const Case cases[] = {
        {"'set " + interval + "minutes 0' 'set " + interval + "hours 0'", 1,
         "Setting " + interval + "hours (Error - Invalid backup scheduling settings : interval must be positive)"},
        {"'add /config/backup/backupPolicy/includeSets name a/b'", 1,
         "Adding /config/backup/backupPolicy/includeSets (Error - Invalid backup set settings : Invalid character "
         "'/' was found in name)"},
        {"start-transaction 'set " + interval + "hours 0' commit", 1,
         "Error: Invalid backup scheduling settings : interval must be positive"},
        {"'set " + interval + "hours 12'", 0, "Setting " + interval + "hours (Success)"},
        {"commit", 0, "Nothing to commit: no transaction is open"},
    };
    for (const Case& c : cases) {
        CtlRun run = cli(d, c.lines);
        EXPECT_EQ(run.code, c.code) << c.lines << "\n" << run.output;
        EXPECT_TRUE(has(run.output, c.said + "\n" + (c.code ? kMark : ""))) << c.lines << "\n" << run.output;
        EXPECT_EQ(has(run.output, kMark), c.code == 1) << c.lines << "\n" << run.output;
    }
    EXPECT_EQ(item(get(d.c(), "/config/backup/schedule/interval"), "hours"), "12");

    store.fill();
    CtlRun unstored = cli(d, "'set /config/backup/retryInterval 77'");
    EXPECT_EQ(unstored.code, 1) << unstored.output;
    EXPECT_TRUE(has(unstored.output, "Setting /config/backup/retryInterval (Error - " + std::string(kNotStored)))
        << unstored.output;
    EXPECT_TRUE(has(unstored.output, std::string(kMark) + "\n")) << unstored.output;
    // In force all the same.
    EXPECT_EQ(item(get(d.c(), "/config/backup/retryInterval"), ""), "77");
    expectCleanExit(d);
}

// A paused run resumed while the store can't take the setting: the run
// starts again (and fails before it changes anything, the store taking no
// mark of it either), and the answer says the setting was not stored, as
// the pause's does.
TEST(ZylordCliChangesTest, ResumeOnAFullStoreResumesThePausedRunAndSaysNotStored) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    SmallStore store(d.dirs.dbDir());
    std::string why;
    if (!store.mounted(why)) GTEST_SKIP() << why;
    d.writeFile("docs/a.txt", "a\n");
    d.writeFile("media/b.txt", "b\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    const std::string gate = "snapshot-start";
    portalprogram::shutGate(d.state.path(), cloudproto::kStartSnapshot, gate);
    int ended = d.ends();
    ASSERT_EQ(runchecks::sync(d, "start").code, 200);
    ASSERT_TRUE(portalprogram::awaitGate(d.state.path(), cloudproto::kStartSnapshot)) << d.daemon->output();

    store.fill();
    CtlRun pause = cli(d, "'cloud backup pause'");
    EXPECT_EQ(pause.code, 1) << pause.output;
    EXPECT_TRUE(has(pause.output, kNotStored)) << pause.output;
    portalprogram::openGate(d.state.path(), gate);
    ASSERT_TRUE(d.awaitEnd(ended)) << d.daemon->output();
    EXPECT_EQ(runchecks::history(d, "syncLastStatus/lastSyncResult"), "Suspended by user");

    ended = d.ends();
    CtlRun resume = cli(d, "'cloud backup resume'");
    EXPECT_EQ(resume.code, 1) << resume.output;
    EXPECT_TRUE(has(resume.output, kNotStored)) << resume.output;
    EXPECT_EQ(item(get(d.c(), "/proc/backup/backupStatus"), "isDisabled"), "false");
    ASSERT_TRUE(d.awaitEnd(ended)) << d.daemon->output();
    EXPECT_TRUE(has(runchecks::history(d, "syncLastStatus/lastSyncResult"), "the device's store is full"))
        << runchecks::history(d, "syncLastStatus/lastSyncResult");
    expectCleanExit(d);
}

// cloud backup init writes the default settings and asks the portal to
// attach the folder: an attach request that can't go out fails the command
// with why (no account, no link), one that goes out succeeds.
TEST(ZylordCliChangesTest, BackupInitFailsSayingWhyTheAttachCouldNotBeSent) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    ASSERT_NO_FATAL_FAILURE(d.start());
    CtlRun noAccount = cli(d, "'cloud backup init'");
    EXPECT_EQ(noAccount.code, 1) << noAccount.output;
    EXPECT_TRUE(has(noAccount.output, "Failed to attach folder: no portal account is configured\n" +
                                          std::string(kMark)))
        << noAccount.output;
    ASSERT_EQ(d.stop(), 0);

    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    CtlRun attached = cli(d, "'cloud backup init'");
    EXPECT_EQ(attached.code, 0) << attached.output;
    EXPECT_TRUE(d.awaitOK()) << d.status();

    ASSERT_EQ(d.portal->stop(), 0);
    const bool down = waitUntil(
        [&] { return get(d.c(), "/status/services/ZYLORPortal/connectionState").value("") != "Connected"; },
        std::chrono::seconds(60));
    ASSERT_TRUE(down) << d.daemon->output();
    CtlRun noLink = cli(d, "'cloud backup init'");
    EXPECT_EQ(noLink.code, 1) << noLink.output;
    EXPECT_TRUE(has(noLink.output, "Failed to attach folder: no connection to the portal\n" + std::string(kMark)))
        << noLink.output;
    expectCleanExit(d);
}
