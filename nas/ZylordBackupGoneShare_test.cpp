// The whole daemon against the test portal program when a backed-up share
// is deleted whole from the storage while the daemon was down, as after a
// lost disk. A restore of anything of that share ends failed and says the
// share is not on this device, and still brings back the other share's
// files; a backup fails naming it and its snapshot keeps what the share
// held; once the share is back the same restore completes.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "nas/tests/TwoShareFixture.h"
#include "testsupport/NetNamespace.h"

using namespace wholetest;

namespace {

int entriesOf(const StoredSnapshot& snapshot, const std::string& share) {
    return static_cast<int>(std::count_if(snapshot.entries.begin(), snapshot.entries.end(), [&](const std::string& e) {
        return e == share || e.compare(0, share.size() + 1, share + "/") == 0;
    }));
}

}  // namespace

TEST(ZylordBackupGoneShareTest, ARestoreOfAShareNoLongerOnTheDeviceFailsNamingItUntilItIsBack) {
    ZYLOR_IN_NET_NAMESPACE();
    WholeDaemon d(3);
    const std::string storage = d.dirs.root() + "/storage";
    ASSERT_NO_FATAL_FAILURE(d.startAttached());
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    ASSERT_EQ(d.lastSync("lastSyncRC"), "OK") << d.lastSync("lastSyncResult");
    const std::string first = d.newest();
    ASSERT_EQ(d.stored(first).entries.count("media/small/f0001.dat"), 1u);

    // The share gone whole while the daemon was down; a folder of the other
    // one too, which the restore of the whole snapshot brings back.
    const int exit = d.stop();
    ASSERT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << d.daemon->output();
    ASSERT_EQ(std::system(("rm -rf '" + storage + "/media' '" + storage + "/docs/modes'").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitReady()) << d.daemon->output();

    const std::string said = "Some files were not restored - The share media is not on this device";
    struct Case {
        const char* what;
        std::vector<std::string> selection;  // the whole snapshot when empty
    };
    const Case cases[] = {
        {"a folder of it", {"media/small"}},
        {"the whole share", {"media"}},
        {"the whole snapshot", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t failedBefore = d.events("BackupFailedLog").size();
        EXPECT_EQ(d.restore(first, "Overwrite", c.selection), "Failed");
        std::vector<DataSet> failed = d.events("BackupFailedLog");
        ASSERT_EQ(failed.size(), failedBefore + 1);
        const std::string event = DataSet::toXML(failed.back());
        EXPECT_NE(event.find(said), std::string::npos) << event;
        // Nothing is made in place of the share.
        EXPECT_FALSE(onDisk(storage + "/media"));
    }
    EXPECT_EQ(portalprogram::slurp(storage + "/docs/modes/kept.txt"), "never touched\n");
    EXPECT_EQ(portalprogram::slurp(storage + "/docs/modes/missing.txt"), "brought back\n");

    {
        SCOPED_TRACE("backup");
        ASSERT_TRUE(d.backupNow()) << d.daemon->output();
        EXPECT_EQ(d.lastSync("lastSyncRC"), "TransientError");
        EXPECT_EQ(d.lastSync("lastSyncResult"), "Backup failed: The share media is not on this device");
        EXPECT_EQ(entriesOf(d.stored(d.newest()), "media"), entriesOf(d.stored(first), "media"));
        EXPECT_EQ(d.stored(first).entries.count("media/small/f0001.dat"), 1u);
    }

    // The share made again; the daemon lists the storage when it starts.
    ASSERT_EQ(d.stop(), 0) << d.daemon->output();
    ASSERT_EQ(mkdir((storage + "/media").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitReady()) << d.daemon->output();
    EXPECT_EQ(d.restore(first, "Overwrite", {"media/small"}), "Completed");
    EXPECT_EQ(portalprogram::slurp(storage + "/media/small/f0001.dat"), "small 1\n");
    expectCleanExit(d);
}
