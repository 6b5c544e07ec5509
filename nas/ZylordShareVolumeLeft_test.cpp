// The whole daemon through zylorctl with a share that is a volume of its
// own (a USB disk plugged in as the share) unmounted lazily in the middle of
// a run, as a pulled disk or a busy volume detached is: the share's path
// then leads to the empty mount point on the system's disk. A restore
// writes nothing there and ends failed, naming the share and what it did
// not restore; a backup records nothing of the share as deleted and says
// why it left the share out. Each run is held at a portal gate while the
// disk goes.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "cloud/CloudProtocol.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/TwoShareFixture.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using daemonruns::has;
using wholecli::CliBackupDaemon;
using zylorctl::Ctl;
using zylorctl::CtlRun;
using zylorctl::ctl;
using zylorctl::inDaemonsMounts;

namespace {

// The names in folder, "." and ".." left out.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    for (dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

// Some content of size bytes that differs from file to file.
std::string content(int seed, size_t size) {
    std::string bytes(size, '\0');
    unsigned state = 2166136261u ^ static_cast<unsigned>(seed);
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

// A disk of photos in one folder and small files in five, plugged in as
// the share media after the daemon started, and backed up; its copy as
// backed up in copy.
struct PluggedDisk {
    explicit PluggedDisk(CliBackupDaemon& daemon) : d(daemon), media(daemon.storage() + "/media") {}

    void plugInAndBackUp(const std::string& copy) {
        // What the daemon made in the share's folder before the disk came.
        beneath = below();
        ASSERT_EQ(mkdir((disk.path() + "/dcim").c_str(), 0750), 0);
        for (int i = 0; i < 3; ++i) disk.write("dcim/p" + std::to_string(i) + ".jpg", content(i, 96 * 1024));
        ASSERT_EQ(mkdir((disk.path() + "/misc").c_str(), 0755), 0);
        for (int i = 0; i < 5; ++i) {
            const std::string folder = "misc/d0" + std::to_string(i);
            ASSERT_EQ(mkdir((disk.path() + "/" + folder).c_str(), 0700), 0);
            for (int j = 0; j < 2; ++j) disk.write(folder + "/f" + std::to_string(j), "small " + folder + "\n");
        }
        CtlRun plugged = inDaemonsMounts(d, "mount --bind '" + disk.path() + "' '" + media + "'");
        ASSERT_EQ(plugged.code, 0) << plugged.output;
        CtlRun backedUp = ctl(d, "backup --start --timeout 120");
        ASSERT_EQ(backedUp.code, 0) << backedUp.output;
        ASSERT_EQ(runchecks::shell("cp -a '" + disk.path() + "/dcim' '" + disk.path() + "/misc' '" + copy + "/'"), 0);
    }

    // Lazily, as a disk pulled while in use.
    void pull() {
        CtlRun pulled = inDaemonsMounts(d, "umount -l '" + media + "'");
        ASSERT_EQ(pulled.code, 0) << pulled.output;
    }

    // The mount point's entries, and those of its ".zylor".
    std::vector<std::string> below() const {
        std::vector<std::string> names = namesIn(media);
        for (const std::string& name : namesIn(media + "/.zylor")) names.push_back(".zylor/" + name);
        return names;
    }

    CliBackupDaemon& d;
    const std::string media;
    TempDir disk{"usb-disk"};
    std::vector<std::string> beneath;
};

}  // namespace

TEST(ZylordShareVolumeLeftTest, ARestoreWhoseShareVolumeIsUnmountedWritesNothingBeneathAndFailsNamingIt) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a disk needs root";
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    std::string why;
    if (!d.standInsMounted(why)) GTEST_SKIP() << why;
    d.writeFile("docs/a.txt", "a document\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    d.holdRetries();
    PluggedDisk usb(d);
    TempDir copy("as-backed-up");
    ASSERT_NO_FATAL_FAILURE(usb.plugInAndBackUp(copy.path()));

    // Emptied, then restored; the disk leaves while the portal holds the
    // first block the restore asks for.
    ASSERT_EQ(runchecks::shell("rm -rf '" + usb.disk.path() + "/dcim' '" + usb.disk.path() + "/misc'"), 0);
    runchecks::setFault(d, cloudproto::kBlockGet, "gate=go");
    Ctl restore("restore --timeout 300 media");
    ASSERT_TRUE(runchecks::awaitTaken(d, cloudproto::kBlockGet)) << restore.output();
    ASSERT_NO_FATAL_FAILURE(usb.pull());
    std::ofstream(d.state.path() + "/go") << "";
    ASSERT_TRUE(restore.finish(d, std::chrono::seconds(300))) << restore.output();

    // Failed, naming the share and what did not come back.
    EXPECT_NE(restore.exitCode(), 0) << restore.output();
    EXPECT_FALSE(has(restore.output(), "Restore completed")) << restore.output();
    EXPECT_TRUE(has(restore.output(), "The volume of share media went away during the restore (not restored: media/"))
        << restore.output();
    CtlRun status = ctl(d, "status");
    EXPECT_TRUE(has(status.output, "The volume of share media went away during the restore")) << status.output;
    // Nothing of the share, nor of the daemon, under the mount point.
    EXPECT_EQ(usb.below(), usb.beneath);
    // What reached the disk is whole.
    for (const std::string& name : namesIn(usb.disk.path() + "/dcim"))
        EXPECT_EQ(wholetest::differences(copy.path() + "/dcim/" + name, usb.disk.path() + "/dcim/" + name), "")
            << name;

    // Plugged back, restored whole.
    CtlRun plugged = inDaemonsMounts(d, "mount --bind '" + usb.disk.path() + "' '" + usb.media + "'");
    ASSERT_EQ(plugged.code, 0) << plugged.output;
    CtlRun again = ctl(d, "restore --timeout 120 media");
    EXPECT_EQ(again.code, 0) << again.output;
    EXPECT_EQ(wholetest::listing(usb.disk.path() + "/dcim"), wholetest::listing(copy.path() + "/dcim"));
    EXPECT_EQ(wholetest::listing(usb.disk.path() + "/misc"), wholetest::listing(copy.path() + "/misc"));
    CtlRun ejected = inDaemonsMounts(d, "umount '" + usb.media + "'");
    EXPECT_EQ(ejected.code, 0) << ejected.output;
    runchecks::expectCleanExit(d);
}

TEST(ZylordShareVolumeLeftTest, ABackupWhoseShareVolumeIsUnmountedRecordsNothingOfItAsDeleted) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a disk needs root";
    ZYLOR_IN_NET_NAMESPACE();
    // The disk leaves while the portal holds the run's snapshot start (the
    // scan then finds the mount point empty), or its first file sent (the
    // share's changed files can't be read then).
    const struct {
        const char* when;
        int held;
    } cases[] = {
        {"at the snapshot's start", cloudproto::kStartSnapshot},
        {"at the first file sent", cloudproto::kStartFileTransaction},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        CliBackupDaemon d;
        std::string why;
        if (!d.standInsMounted(why)) GTEST_SKIP() << why;
        d.writeFile("docs/a.txt", "a document\n");
        ASSERT_NO_FATAL_FAILURE(d.bringUp());
        d.holdRetries();
        PluggedDisk usb(d);
        TempDir copy("as-backed-up");
        ASSERT_NO_FATAL_FAILURE(usb.plugInAndBackUp(copy.path()));

        // A file of the other share to send first (its volume's cache goes
        // first), and changes on the disk.
        d.writeFile("docs/b.txt", "another document\n");
        usb.disk.write("misc/d00/f0", "changed on the disk\n");
        usb.disk.write("dcim/p3.jpg", content(3, 4096));
        runchecks::setFault(d, c.held, "gate=go");
        Ctl backup("backup --start --timeout 300");
        ASSERT_TRUE(runchecks::awaitTaken(d, c.held)) << backup.output();
        ASSERT_NO_FATAL_FAILURE(usb.pull());
        std::ofstream(d.state.path() + "/go") << "";
        ASSERT_TRUE(backup.finish(d, std::chrono::seconds(300))) << backup.output();
        EXPECT_NE(backup.exitCode(), 0) << backup.output();
        EXPECT_TRUE(has(backup.output(), "The volume of share media went away during the backup"))
            << backup.output();
        EXPECT_EQ(usb.below(), usb.beneath);

        // The snapshot it made still holds the share's files as backed up
        // before, and the other share's new one.
        CtlRun listed = ctl(d, "cli --port " + zylorctl::cliPort(d) +
                                   " 'cloud list /media/dcim' 'cloud list /media/misc/d04' 'cloud list /docs'");
        EXPECT_TRUE(has(listed.output, "p2.jpg") && has(listed.output, "f1") && has(listed.output, "b.txt"))
            << listed.output;

        // Plugged back, backed up and restored as it stands.
        CtlRun plugged = inDaemonsMounts(d, "mount --bind '" + usb.disk.path() + "' '" + usb.media + "'");
        ASSERT_EQ(plugged.code, 0) << plugged.output;
        CtlRun backedUp = ctl(d, "backup --start --timeout 120");
        EXPECT_EQ(backedUp.code, 0) << backedUp.output;
        ASSERT_EQ(runchecks::shell("cp -a '" + usb.disk.path() + "/dcim' '" + usb.disk.path() + "/misc' '" +
                                   copy.path() + "/'"),
                  0);
        ASSERT_EQ(runchecks::shell("rm -rf '" + usb.disk.path() + "/dcim' '" + usb.disk.path() + "/misc'"), 0);
        CtlRun restored = ctl(d, "restore --timeout 120 media");
        EXPECT_EQ(restored.code, 0) << restored.output;
        EXPECT_EQ(wholetest::listing(usb.disk.path() + "/misc"), wholetest::listing(copy.path() + "/misc"));
        EXPECT_EQ(wholetest::listing(usb.disk.path() + "/dcim"), wholetest::listing(copy.path() + "/dcim"));
        CtlRun ejected = inDaemonsMounts(d, "umount '" + usb.media + "'");
        EXPECT_EQ(ejected.code, 0) << ejected.output;
        runchecks::expectCleanExit(d);
    }
}
