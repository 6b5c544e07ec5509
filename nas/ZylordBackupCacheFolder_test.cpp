// The whole daemon against the test portal program when a share's cache
// folder ".zylor" can't be used: replaced by a link to a folder outside the
// storage, or by a file, while the daemon was down. The backup and the
// restore end failed and say which share and why; the other share is
// backed up and restored; nothing is written through the link; once the
// folder is put right the next backup takes the share again.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "nas/tests/TwoShareFixture.h"
#include "testsupport/FolderGate.h"
#include "testsupport/NetNamespace.h"

using namespace wholetest;

TEST(ZylordBackupCacheFolderTest, ACacheFolderMadeALinkOrAFileFailsTheBackupAndTheRestoreOfItsShare) {
    ZYLOR_IN_NET_NAMESPACE();
    WholeDaemon d(3);
    const std::string storage = d.dirs.root() + "/storage";
    // A third share whose cache stays as it is.
    ASSERT_EQ(mkdir((storage + "/photos").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((storage + "/photos/album").c_str(), 0755), 0);
    std::ofstream(storage + "/photos/album/beach.jpg") << "a photo\n";
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_EQ(d.easySet({"docs", "media", "photos"}, intervalSchedule(24, 0), "None", nullptr).code, 200);
    ASSERT_TRUE(d.awaitReady()) << d.daemon->output();
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    ASSERT_EQ(d.lastSync("lastSyncRC"), "OK") << d.lastSync("lastSyncResult");

    // As after a reboot: while the daemon was down, docs' cache folder
    // became a link to a folder outside the storage and media's a file.
    const int exit = d.stop();
    ASSERT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << d.daemon->output();
    const std::string elsewhere = d.dirs.root() + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(std::system(("rm -rf '" + storage + "/docs/.zylor' '" + storage + "/media/.zylor'").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (storage + "/docs/.zylor").c_str()), 0);
    std::ofstream(storage + "/media/.zylor") << "not a folder\n";
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitReady()) << d.daemon->output();
    for (const char* share : {"docs", "media", "photos"})
        std::ofstream(storage + "/" + share + "/new after restart.txt") << "new in " << share << "\n";

    const std::string docsWhy =
        "The share docs has no usable cache: The folder " + storage + "/docs/.zylor is a symbolic link: refused";
    const std::string mediaWhy =
        "The share media has no usable cache: The folder " + storage + "/media/.zylor is no folder: refused";
    {
        SCOPED_TRACE("backup");
        ASSERT_TRUE(d.backupNow()) << d.daemon->output();
        EXPECT_EQ(d.lastSync("lastSyncRC"), "TransientError");
        const std::string result = d.lastSync("lastSyncResult");
        EXPECT_EQ(result, "Backup failed: " + docsWhy + "; " + mediaWhy);
        StoredSnapshot snapshot = d.stored(d.newest());
        EXPECT_EQ(snapshot.result, "TransientError");
        EXPECT_EQ(snapshot.message, result);
        EXPECT_EQ(snapshot.entries.count("docs/new after restart.txt"), 0u);
        EXPECT_EQ(snapshot.entries.count("media/new after restart.txt"), 0u);
        // What the earlier snapshot held of them stays.
        EXPECT_EQ(snapshot.entries.count("docs/modes/kept.txt"), 1u);
        EXPECT_EQ(snapshot.entries.count("media/small/f0001.dat"), 1u);
        EXPECT_EQ(snapshot.entries.count("photos/new after restart.txt"), 1u);
    }
    {
        SCOPED_TRACE("restore");
        for (const char* folder : {"docs/modes", "media/small", "photos/album"})
            ASSERT_EQ(std::system(("rm -rf '" + storage + "/" + folder + "'").c_str()), 0);
        const int failedBefore = static_cast<int>(d.events("BackupFailedLog").size());
        EXPECT_EQ(d.restore(d.newest(), "Overwrite", {"docs/modes", "media/small", "photos/album"}), "Failed");
        EXPECT_FALSE(onDisk(storage + "/docs/modes"));
        EXPECT_FALSE(onDisk(storage + "/media/small"));
        EXPECT_EQ(portalprogram::slurp(storage + "/photos/album/beach.jpg"), "a photo\n");
        std::vector<DataSet> failed = d.events("BackupFailedLog");
        ASSERT_EQ(static_cast<int>(failed.size()), failedBefore + 1);
        std::string said = DataSet::toXML(failed.back());
        EXPECT_NE(said.find("Some files were not restored - " + docsWhy + " (not restored: docs/modes); " + mediaWhy +
                            " (not restored: media/small)"),
                  std::string::npos)
            << said;
    }
    // Nothing went through the link, and media's file is as it was.
    EXPECT_EQ(cloudtest::runCommand("ls -A '" + elsewhere + "'"), "");
    EXPECT_EQ(portalprogram::slurp(storage + "/media/.zylor"), "not a folder\n");

    // Put right, without a restart: the next backup takes both shares again.
    ASSERT_EQ(unlink((storage + "/docs/.zylor").c_str()), 0);
    ASSERT_EQ(unlink((storage + "/media/.zylor").c_str()), 0);
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    EXPECT_EQ(d.lastSync("lastSyncRC"), "OK") << d.lastSync("lastSyncResult");
    StoredSnapshot fixed = d.stored(d.newest());
    EXPECT_EQ(fixed.entries.count("docs/new after restart.txt"), 1u);
    EXPECT_EQ(fixed.entries.count("media/new after restart.txt"), 1u);
    expectCleanExit(d);
}

// A share's cache folder moved out of it while the backup reads a new file
// of the share: the cache then refuses writes, and the run says so, not
// that the share's volume is read-only. The next backup makes the cache
// again and takes the file.
TEST(ZylordBackupCacheFolderTest, ACacheFolderMovedAwayDuringAnUploadIsNotTakenForAReadOnlyVolume) {
    ZYLOR_IN_NET_NAMESPACE();
    WholeDaemon d(3);
    const std::string media = d.dirs.root() + "/storage/media";
    ASSERT_NO_FATAL_FAILURE(d.startAttached());
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    ASSERT_EQ(d.lastSync("lastSyncRC"), "OK") << d.lastSync("lastSyncResult");

    ASSERT_TRUE(writeFile(media + "/new.bin", randomBytes(300000, 6)));
    FolderGate gate(media, true);
    std::string why;
    if (!gate.holding(why)) GTEST_SKIP() << "no folder can be held here: " << why;
    const int before = d.ends();
    ASSERT_EQ(d.sync("start").code, 200);
    ASSERT_TRUE(gate.passUntil(media + "/new.bin", true, kWait)) << d.daemon->output();
    // Moved, not removed: removing would open the folder the gate holds.
    ASSERT_EQ(rename((media + "/.zylor").c_str(), (d.dirs.root() + "/old cache").c_str()), 0);
    gate.openUp();
    ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
    EXPECT_EQ(d.lastSync("lastSyncRC"), "TransientError");
    EXPECT_EQ(d.lastSync("lastSyncResult"),
              "Backup failed: The cloud cache could not record the files sent: The cloud cache of "
              "share media was removed while in use: the next backup rebuilds it")
        << d.daemon->output();

    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    EXPECT_EQ(d.lastSync("lastSyncResult"), "Completed successfully");
    StoredSnapshot snapshot = d.stored(d.newest());
    EXPECT_EQ(snapshot.entries.count("media/new.bin"), 1u);
    EXPECT_EQ(snapshot.entries.count("media/small/f0001.dat"), 1u);
    expectCleanExit(d);
}
