// The whole daemon through zylorctl with a disk that is a whole share, as a
// USB disk plugged in as the share: mounted after the start, backed up,
// listed and counted, then taken away while the daemon rests. The daemon
// holds nothing open on it between uses, so it unmounts; plugged back, it
// is backed up from its own cache and restored as it was.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/TwoShareFixture.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using daemonruns::has;
using wholecli::CliBackupDaemon;
using zylorctl::CtlRun;
using zylorctl::ctl;
using zylorctl::inDaemonsMounts;

namespace {

// Waits until no count of the selection runs (its hold on the caches gone
// with it); false when one still ran after the bound.
bool awaitNoCount(CliBackupDaemon& d) {
    for (int i = 0; i < 3000; ++i) {
        std::vector<DataSet> counts = d.tasks("Calculate backup quota");
        if (counts.empty() || backupdaemon::item(counts.back(), "status") != "Running") return true;
        zylorctl::Ctl::drain(d);
    }
    return false;
}

}  // namespace

TEST(ZylordShareDiskEjectTest, ADiskThatIsAWholeShareUnmountsBetweenRunsAndComesBackWhole) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a disk needs root";
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    std::string why;
    // Without a namespace of its own the daemon's mounts would be the host's.
    if (!d.standInsMounted(why)) GTEST_SKIP() << why;
    TempDir disk("usb-disk");
    TempDir copy("as-backed-up");
    const std::string media = d.storage() + "/media";
    ASSERT_EQ(mkdir((disk.path() + "/photos").c_str(), 0755), 0);
    for (int i = 0; i < 20; ++i)
        disk.write("photos/p" + std::to_string(i) + ".jpg", "photo " + std::to_string(i) + "\n");
    disk.write("notes.txt", "on the disk\n");
    d.writeFile("docs/a.txt", "a document\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    d.holdRetries();

    // Plugged in as the share after the start, and backed up.
    CtlRun plugged = inDaemonsMounts(d, "mount --bind '" + disk.path() + "' '" + media + "'");
    ASSERT_EQ(plugged.code, 0) << plugged.output;
    CtlRun backedUp = ctl(d, "backup --start --timeout 120");
    ASSERT_EQ(backedUp.code, 0) << backedUp.output;
    ASSERT_TRUE(wholetest::onDisk(disk.path() + "/.zylor/cloudCache.db"));
    // Listed from the caches, and counted.
    CtlRun listed = ctl(d, "cli --port " + zylorctl::cliPort(d) + " 'cloud list /media'");
    EXPECT_EQ(listed.code, 0) << listed.output;
    EXPECT_TRUE(has(listed.output, "notes.txt")) << listed.output;
    ASSERT_EQ(d.sync("calcquota").code, 200);
    ASSERT_TRUE(awaitNoCount(d));

    // Taken away while the daemon rests.
    CtlRun ejected = inDaemonsMounts(d, "umount '" + media + "'");
    ASSERT_EQ(ejected.code, 0) << ejected.output;
    EXPECT_FALSE(wholetest::onDisk(media + "/notes.txt"));

    // Plugged back with a file changed and one new: backed up from its own
    // cache, which knows the twenty photos.
    plugged = inDaemonsMounts(d, "mount --bind '" + disk.path() + "' '" + media + "'");
    ASSERT_EQ(plugged.code, 0) << plugged.output;
    disk.write("notes.txt", "changed on the disk\n");
    disk.write("photos/new.jpg", "a new photo\n");
    backedUp = ctl(d, "backup --start --timeout 120");
    ASSERT_EQ(backedUp.code, 0) << backedUp.output;
    EXPECT_TRUE(has(backedUp.output, "files 2/2")) << backedUp.output;
    ASSERT_EQ(runchecks::shell("cp -a '" + disk.path() + "/.' '" + copy.path() + "/'"), 0);
    ejected = inDaemonsMounts(d, "umount '" + media + "'");
    ASSERT_EQ(ejected.code, 0) << "after the second backup: " << ejected.output;

    // Back again, files lost on it: restored as the backup holds them.
    plugged = inDaemonsMounts(d, "mount --bind '" + disk.path() + "' '" + media + "'");
    ASSERT_EQ(plugged.code, 0) << plugged.output;
    ASSERT_EQ(runchecks::shell("rm -rf '" + disk.path() + "/photos' '" + disk.path() + "/notes.txt'"), 0);
    CtlRun restored = ctl(d, "restore --timeout 120 media");
    EXPECT_EQ(restored.code, 0) << restored.output;
    EXPECT_TRUE(has(restored.output, "Restore completed")) << restored.output;
    EXPECT_EQ(wholetest::differences(copy.path(), disk.path()), "");
    ejected = inDaemonsMounts(d, "umount '" + media + "'");
    EXPECT_EQ(ejected.code, 0) << "after the restore: " << ejected.output;
    runchecks::expectCleanExit(d);
}
