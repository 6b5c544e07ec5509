// The whole daemon through zylorctl with a share that is a disk of its own,
// backed up, then started again without it: the disk did not mount, and its
// share's folder is the empty mount point on the disk below. The backup and
// the restore say so and name the way out; neither writes anything there,
// and the backup keeps the share as it was, until the disk is back. Asked
// in words that say where the files go, a restore fills the empty mount
// point.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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

// The entries of a folder, hidden ones too: "" when it is empty.
std::string entriesOf(const std::string& folder) {
    return cloudtest::runCommand("ls -A '" + folder + "'");
}

}  // namespace

TEST(ZylordDiskNotMountedTest, AShareWhoseDiskDidNotMountIsLeftAsItWasAndNotFilledUnlessAsked) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a disk needs root";
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    std::string why;
    // Without a namespace of its own the daemon's mounts would be the host's.
    if (!d.standInsMounted(why)) GTEST_SKIP() << why;
    TempDir disk("usb-disk");
    const std::string media = d.storage() + "/media";
    ASSERT_EQ(mkdir((disk.path() + "/photos").c_str(), 0755), 0);
    for (int i = 0; i < 5; ++i)
        disk.write("photos/p" + std::to_string(i) + ".jpg", "photo " + std::to_string(i) + "\n");
    disk.write("notes.txt", "on the disk\n");
    d.writeFile("docs/a.txt", "a document\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    d.holdRetries();
    CtlRun plugged = inDaemonsMounts(d, "mount --bind '" + disk.path() + "' '" + media + "'");
    ASSERT_EQ(plugged.code, 0) << plugged.output;
    CtlRun run = ctl(d, "backup --start --timeout 120");
    ASSERT_EQ(run.code, 0) << run.output;

    // The next start finds the disk not mounted: its mount point is as
    // empty as the daemon found it before the disk was ever plugged in.
    ASSERT_EQ(d.stop(), 0) << d.daemon->output();
    ASSERT_EQ(runchecks::shell("rm -rf '" + media + "/.zylor'"), 0);
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    d.writeFile("docs/b.txt", "a second document\n");
    const std::string notMounted = "The disk of share media is not mounted: its folder " + media +
                                   " is the empty mount point";
    const std::string wayOut = "Mount the disk, then back up or restore";
    // By hand or not, a backup leaves it as its backup holds it.
    for (const char* start : {"backup --start --timeout 120", "cli --port PORT 'cloud backup start'"}) {
        SCOPED_TRACE(start);
        std::string command = start;
        const size_t port = command.find("PORT");
        if (port != std::string::npos) command.replace(port, 4, zylorctl::cliPort(d));
        const int before = d.ends();
        run = ctl(d, command);
        if (port != std::string::npos) {
            ASSERT_EQ(run.code, 0) << run.output;
            // The command line's start begins at the scheduler's next tick:
            // until then no run shows, and one still going would back up
            // the unlink below.
            ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
            run = ctl(d, "backup --timeout 120");
        }
        EXPECT_EQ(run.code, 1) << run.output;
        EXPECT_TRUE(has(run.output, notMounted)) << run.output;
        EXPECT_TRUE(has(run.output, wayOut)) << run.output;
        EXPECT_FALSE(has(run.output, "empty here")) << run.output;
        EXPECT_EQ(entriesOf(media), "");
    }
    CtlRun status = ctl(d, "status");
    EXPECT_EQ(status.code, 6) << status.output;
    EXPECT_TRUE(has(status.output, notMounted)) << status.output;

    // A restore asked there leaves the share out and says why; the rest of
    // the snapshot comes back.
    ASSERT_EQ(unlink((d.storage() + "/docs/a.txt").c_str()), 0);
    for (const char* asked : {"restore --timeout 120 media", "restore --timeout 120"}) {
        SCOPED_TRACE(asked);
        run = ctl(d, asked);
        EXPECT_NE(run.code, 0) << run.output;
        EXPECT_TRUE(has(run.output, notMounted)) << run.output;
        EXPECT_TRUE(has(run.output, "zylorctl restore --into-empty-mount-point media")) << run.output;
        EXPECT_FALSE(has(run.output, "Restore completed")) << run.output;
        EXPECT_EQ(entriesOf(media), "");
    }
    EXPECT_EQ(portalprogram::slurp(d.storage() + "/docs/a.txt"), "a document\n");

    // The disk back: all it held is backed up from its own cache, which
    // knows it, and the snapshots kept it whole meanwhile.
    plugged = inDaemonsMounts(d, "mount --bind '" + disk.path() + "' '" + media + "'");
    ASSERT_EQ(plugged.code, 0) << plugged.output;
    run = ctl(d, "backup --start --timeout 120");
    EXPECT_EQ(run.code, 0) << run.output;
    CtlRun listed = ctl(d, "cli --port " + zylorctl::cliPort(d) + " 'cloud list /media/photos'");
    EXPECT_TRUE(has(listed.output, "p4.jpg")) << listed.output;

    // Taken away again, and asked for in its empty mount point: it comes
    // back there.
    CtlRun ejected = inDaemonsMounts(d, "umount '" + media + "'");
    ASSERT_EQ(ejected.code, 0) << ejected.output;
    ASSERT_EQ(runchecks::shell("rm -rf '" + media + "/.zylor'"), 0);
    run = ctl(d, "restore --timeout 120 media");
    EXPECT_NE(run.code, 0) << run.output;
    EXPECT_EQ(entriesOf(media), "");
    run = ctl(d, "restore --into-empty-mount-point --timeout 120 media");
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_TRUE(has(run.output, "Restore completed")) << run.output;
    EXPECT_EQ(wholetest::differences(disk.path(), media), "");
    runchecks::expectCleanExit(d);
}
