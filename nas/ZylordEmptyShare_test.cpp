// The whole daemon against the test portal program with an empty folder in
// the place of a share whose backup holds files, and no cache of that share
// in it: a share deleted and made again, a disk that did not mount and left
// its empty mount point. A backup the user did not start by hand (the
// schedule's, the one a restart runs again) leaves the share as the backup
// holds it and says how to go on; a restore then brings the files back as
// the last backup that held them has them. A backup started by hand stores
// the share empty and says so.

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/TwoShareFixture.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using backupdaemon::item;
using daemonruns::has;
using wholecli::CliBackupDaemon;
using zylorctl::ctl;
using zylorctl::CtlRun;

namespace {

// What the run that met the empty folder says: the share, that it was left,
// and the ways on.
void expectLeftAsBackedUp(const std::string& said, const std::string& share) {
    EXPECT_TRUE(has(said, "The share " + share + " is empty here")) << said;
    EXPECT_TRUE(has(said, "it was left as the backup holds it")) << said;
    EXPECT_TRUE(has(said, "zylorctl restore " + share)) << said;
    EXPECT_TRUE(has(said, "start a backup by hand")) << said;
}

int entriesOf(const wholetest::StoredSnapshot& snapshot, const std::string& share) {
    int n = 0;
    for (const std::string& e : snapshot.entries) n += e.compare(0, share.size() + 1, share + "/") == 0;
    return n;
}

}  // namespace

// Drives the recipe `gone-for-good` of docs/backup.md: "To restore a share
// that is gone for good, make its folder again and restart the daemon: the
// same restore then completes." The restart
// runs the backup that failed for the share again at once; it must not
// store the new, empty folder in place of the share's files.
TEST(ZylordEmptyShareTest, ReadmesRecipeForAShareGoneForGoodBringsItsFilesBack) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    TempDir copy("backed-up");
    mkdir((d.storage() + "/media/photos").c_str(), 0755);
    for (int i = 0; i < 20; ++i) d.writeFile("media/photos/p" + std::to_string(i) + ".jpg", "photo " + std::to_string(i));
    d.writeFile("docs/a.txt", "a document\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    // The shares selected by name, as a user sets them up.
    CtlRun setup = ctl(d, "setup --server 127.0.0.1 --user alice --password wonderland --dir docs --dir media "
                          "--every-hours 24");
    ASSERT_EQ(setup.code, 0) << setup.output;
    // The failed backup's retry waits: the restart is what runs it again.
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    ASSERT_NE(runchecks::backUpAndCopy(d, copy.path()), "") << d.daemon->output();

    ASSERT_EQ(runchecks::shell("rm -rf '" + d.storage() + "/media'"), 0);
    CtlRun failed = ctl(d, "backup --start");
    EXPECT_EQ(failed.code, 1) << failed.output;
    EXPECT_TRUE(has(failed.output, "The share media is not on this device")) << failed.output;
    CtlRun refused = ctl(d, "restore media");
    EXPECT_NE(refused.code, 0) << refused.output;
    EXPECT_TRUE(has(refused.output, "The share media is not on this device")) << refused.output;

    // The recipe as written.
    ASSERT_EQ(mkdir((d.storage() + "/media").c_str(), 0755), 0);
    ASSERT_EQ(d.stop(), 0) << d.daemon->output();
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    // The backup the start runs again, by itself.
    ASSERT_TRUE(d.awaitEnd(0)) << "waiting for the backup the restart runs again\n" << d.daemon->output();
    EXPECT_EQ(d.lastSync("lastSyncRC"), "TransientError");
    expectLeftAsBackedUp(d.lastSync("lastSyncResult"), "media");

    CtlRun restored = ctl(d, "restore media");
    EXPECT_EQ(restored.code, 0) << restored.output;
    EXPECT_TRUE(has(restored.output, "Restore completed")) << restored.output;
    EXPECT_EQ(wholetest::differences(copy.path() + "/media", d.storage() + "/media"), "");
    runchecks::expectCleanExit(d);
}

// A disk that did not mount under the share at a scheduled backup: its
// empty mount point, with no cache in it. The scheduled run leaves the
// share; a restore brings back what the last backup that held the files
// holds. Emptied again, a backup started by hand stores it empty and says so.
TEST(ZylordEmptyShareTest, AnEmptyMountPointMetByAScheduledBackupKeepsTheShareUntilABackupByHand) {
    ZYLOR_IN_NET_NAMESPACE();
    wholetest::WholeDaemon d(20);
    const std::string storage = d.dirs.root() + "/storage";
    const std::string disk = d.dirs.root() + "/unmounted disk";
    TempDir copy("backed-up");
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_EQ(d.easySet({"docs", "media"}, wholetest::intervalSchedule(0, 5), "None", nullptr).code, 200);
    ASSERT_TRUE(d.awaitReady()) << d.daemon->output();
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    ASSERT_EQ(d.lastSync("lastSyncRC"), "OK") << d.lastSync("lastSyncResult");
    const std::string held = d.newest();
    ASSERT_EQ(runchecks::shell("cp -a '" + storage + "/media' '" + copy.path() + "/'"), 0);

    ASSERT_EQ(d.stop(), 0) << d.daemon->output();
    ASSERT_EQ(rename((storage + "/media").c_str(), disk.c_str()), 0);
    ASSERT_EQ(mkdir((storage + "/media").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitReady()) << d.daemon->output();

    // The schedule's run, within its interval on the daemon's clock.
    const int before = d.ends();
    for (int moved = 0; moved < 330 && d.ends() == before && item(d.task("Backup"), "status") != "Running";
         moved += 10)
        ASSERT_TRUE(d.shiftClock(10)) << d.daemon->output();
    ASSERT_TRUE(d.awaitEnd(before)) << "waiting for the scheduled backup\n" << d.daemon->output();
    EXPECT_EQ(item(d.events("BackupFailedLog").back(), "executionMode"), "Scheduled");
    EXPECT_EQ(d.lastSync("lastSyncRC"), "TransientError");
    expectLeftAsBackedUp(d.lastSync("lastSyncResult"), "media");
    EXPECT_EQ(entriesOf(d.stored(d.newest()), "media"), entriesOf(d.stored(held), "media"));
    EXPECT_GT(entriesOf(d.stored(held), "media"), 20);

    // A restore without a snapshot: the newest finished one.
    DataSet params(DataSet::OBJECT, nullptr, nullptr, false);
    params.set("overwrite", DataSet("Overwrite"));
    EXPECT_EQ(d.restore(params), "Completed") << d.daemon->output();
    EXPECT_EQ(wholetest::differences(copy.path() + "/media", storage + "/media"), "");

    // Emptied again; the user's own start stores it so.
    ASSERT_EQ(runchecks::shell("rm -rf '" + storage + "/media' && mkdir '" + storage + "/media'"), 0);
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    EXPECT_EQ(d.lastSync("lastSyncRC"), "OK");
    EXPECT_TRUE(has(d.lastSync("lastSyncResult"), "the share media was stored empty"))
        << d.lastSync("lastSyncResult");
    EXPECT_EQ(entriesOf(d.stored(d.newest()), "media"), 0);
    // Its restore brings nothing back, and says so.
    DataSet media(DataSet::OBJECT, nullptr, nullptr, false);
    media.set("overwrite", DataSet("Overwrite"));
    DataSet files(DataSet::LIST, nullptr, nullptr, false);
    DataSet share(DataSet::OBJECT, "DirEntry", nullptr, false);
    share.set("name", DataSet("media"));
    files.add(share);
    media.set("files", files);
    EXPECT_EQ(d.restore(media), "Failed");
    const std::string said = DataSet::toXML(d.events("BackupFailedLog").back());
    EXPECT_TRUE(has(said, "nothing came back: media is empty in snapshot")) << said;
    wholetest::expectCleanExit(d);
}
