// Settings the configuration store can't take, as when its volume is full:
// the change is in force until the daemon starts again, and every answer
// that made it says it is not stored (the command line, the API, a pause,
// the removal of the settings, the backup folder's keys); once the store
// has room the next change stores them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "cloud/tests/CloudTestSupport.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/SmallStore.h"
#include "testsupport/MountNamespace.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using backupdaemon::command;
using backupdaemon::get;
using backupdaemon::item;
using runchecks::expectCleanExit;
using wholecli::CliBackupDaemon;
using wholecli::SmallStore;

// The configuration store on a volume of its own that fills: a change
// that can't be stored is in force until the next start, and says so.
TEST(ZylordUnstoredSettingsTest, ASettingTheStoreCantTakeSaysItIsNotStored) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_EQ(access(wholecli::kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    CliBackupDaemon d;
    std::string why;
    if (!mountns::mountTmpfsPrivately(d.dirs.dbDir(), 1 << 20, why)) GTEST_SKIP() << why;
    // Gone before the folders it is mounted on.
    struct Unmount {
        std::string folder;
        ~Unmount() { mountns::unmount(folder); }
    } unmount{d.dirs.dbDir()};
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    const std::string interval = "/config/backup/retryInterval";
    ASSERT_EQ(item(get(d.c(), interval), ""), "1");
    // The volume fills to its last byte, as a disk does.
    runchecks::shell("dd if=/dev/zero of='" + d.dirs.dbDir() + "/filler' bs=4k 2>/dev/null; sync");
    const std::string notStored = "Not stored: the change is in force until the daemon starts again";

    std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
    ASSERT_TRUE(t->ready());
    std::string said = t->run("set " + interval + " 77");
    EXPECT_EQ(said.find("(Success)"), std::string::npos) << said;
    EXPECT_NE(said.find(notStored), std::string::npos) << said;
    wirebytes::Response r = d.c().call(1, interval, DataSet::toXML(DataSet(78)));
    EXPECT_NE(r.code, 200) << r.body;
    EXPECT_NE(r.body.find(notStored), std::string::npos) << r.body;
    // In force meanwhile.
    EXPECT_EQ(item(get(d.c(), interval), ""), "78");
    // A pause too, and the one-step removal of the settings.
    r = d.sync("pause");
    EXPECT_NE(r.code, 200) << r.body;
    EXPECT_NE(r.body.find(notStored), std::string::npos) << r.body;
    EXPECT_EQ(item(get(d.c(), "/proc/backup/backupStatus"), "isDisabled"), "true");
    r = d.c().call(3, "/config", command("easyServicesUnset", {}));
    EXPECT_NE(r.code, 200) << r.body;
    EXPECT_NE(r.body.find(notStored), std::string::npos) << r.body;
    t.reset();
    ASSERT_EQ(d.stop(), 0);

    // Room again: the next change stores them all.
    unlink((d.dirs.dbDir() + "/filler").c_str());
    ASSERT_NO_FATAL_FAILURE(d.start());
    EXPECT_EQ(item(get(d.c(), interval), ""), "1");
    ASSERT_EQ(d.c().call(1, interval, DataSet::toXML(DataSet(79))).code, 200);
    ASSERT_EQ(d.stop(), 0);
    ASSERT_NO_FATAL_FAILURE(d.start());
    EXPECT_EQ(item(get(d.c(), interval), ""), "79");
    expectCleanExit(d);
}

// An encrypted folder attached while the configuration store is full: its
// keys are in force but not stored, which the daemon says. Nothing is lost:
// each start attaches again and derives the same keys from the folder's
// salt, the snapshots made under them restore, and once the store has room
// the keys are stored.
TEST(ZylordUnstoredSettingsTest, FolderKeysTheStoreCantTakeAreSaidAndDerivedAgainAtEachStart) {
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
    TempDir copy("copy");
    runchecks::copyShares(d, copy.path());
    const std::string sent = runchecks::newestSnapshot(d);
    // A backup can't mark its snapshot unfinished on the full store: it
    // fails before it changes anything, and says why.
    d.writeFile("docs/b.bin", cloudtest::randomBytes(100000, 8));
    EXPECT_NE(runchecks::backup(d).message.find("the device's store is full"), std::string::npos)
        << d.daemon->output();
    EXPECT_EQ(runchecks::newestSnapshot(d), sent);

    // Started again on the same full store: the same keys, and what the
    // backup sent under them restores byte for byte.
    ASSERT_EQ(d.stop(), 0);
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    EXPECT_TRUE(d.daemon->expect(notStored, backupdaemon::kWait)) << d.daemon->output();
    EXPECT_EQ(item(get(d.c(), "/config/backup"), "sharedSecret"), secret);
    EXPECT_EQ(runchecks::restoreMatches(d, sent, copy.path()), "yes");

    // Room again: the next start's attach stores them, and says nothing.
    ASSERT_EQ(d.stop(), 0);
    store.makeRoom();
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    expectCleanExit(d);
    EXPECT_EQ(d.daemon->output().find(notStored), std::string::npos) << d.daemon->output();
    EXPECT_EQ(runchecks::shell("zcat '" + d.dirs.dbDir() + "/db.xml.gz' | grep -qF '" + secret + "'"), 0);
}
