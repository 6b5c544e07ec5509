// The whole daemon against the test portal program when a share's folder is
// deleted while a backup sends its changed files: the run is cut off with
// part of the share in its new version, and its snapshot is unfinished. The
// retry that follows by itself fails the same way, the share left out: what
// its snapshot holds of the share is what the cut-off run left, so it is
// unfinished too, and a restore of it by its id says so.

#include <gtest/gtest.h>

#include <stdio.h>

#include <cstdlib>
#include <string>

#include "nas/tests/TwoShareFixture.h"
#include "testsupport/FolderGate.h"
#include "testsupport/NetNamespace.h"

using namespace wholetest;

TEST(ZylordRetryUnfinishedTest, ARetryThatLeavesOutTheShareACutOffRunToreIsUnfinishedAsThatRun) {
    ZYLOR_IN_NET_NAMESPACE();
    WholeDaemon d(40);
    const std::string storage = d.dirs.root() + "/storage";
    const std::string small = storage + "/media/small";
    ASSERT_NO_FATAL_FAILURE(d.startAttached());
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    ASSERT_EQ(d.lastSync("lastSyncRC"), "OK") << d.lastSync("lastSyncResult");
    const std::string finished = d.newest();

    // Every file of the share changed; its folder deleted while the run
    // reads the eighth of them. The retry waits a minute of the daemon's
    // clock, walked once the cut-off run's snapshot is read: a retry begun
    // before would be taken for the cut-off run.
    for (int i = 0; i < 40; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "media/small/f%04d.dat", i);
        d.shares.write(name, "changed " + std::to_string(i) + "\n", 0644, 100);
    }
    ASSERT_EQ(d.c().call(1, "/config/backup/retryInterval", DataSet::toXML(DataSet(60))).code, 200);
    FolderGate gate(small, true);
    std::string why;
    if (!gate.holding(why)) GTEST_SKIP() << "no folder can be held here: " << why;
    const int before = d.ends();
    ASSERT_EQ(d.sync("start").code, 200);
    ASSERT_TRUE(gate.passUntil(small + "/f0007.dat", true, kWait)) << d.daemon->output();
    // Out of the storage at once (a removal would open what the gate holds),
    // then gone.
    const std::string removed = d.dirs.root() + "/removed";
    ASSERT_EQ(rename((storage + "/media").c_str(), removed.c_str()), 0);
    gate.openUp();
    ASSERT_EQ(std::system(("rm -rf '" + removed + "'").c_str()), 0);
    ASSERT_TRUE(d.awaitEnd(before)) << "waiting for the cut-off run\n" << d.daemon->output();
    const std::string cutOff = d.newest();
    const std::string cutWhy = d.lastSync("lastSyncResult");
    ASSERT_NE(cutOff, finished);
    EXPECT_EQ(d.snapshotMark(cutOff), "true") << cutWhy;

    ASSERT_TRUE(d.shiftClock(70)) << d.daemon->output();
    ASSERT_TRUE(d.awaitEnd(before + 1)) << "waiting for the retry\n" << d.daemon->output();
    const std::string retried = d.newest();
    ASSERT_NE(retried, cutOff);
    EXPECT_EQ(d.lastSync("lastSyncRC"), "TransientError");
    EXPECT_EQ(d.lastSync("lastSyncResult"), "Backup failed: The share media is not on this device");
    EXPECT_EQ(d.snapshotMark(retried), "true") << d.lastSync("lastSyncResult");
    EXPECT_EQ(d.snapshotMark(finished), "");
    expectCleanExit(d);
}
