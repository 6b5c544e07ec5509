// The whole daemon backs up a share on an exFAT disk, as the appliance's
// USB disks are mounted (through the FUSE driver: whole-second times, the
// change time the modification time), through its local API against the
// test portal program, while a file of it is rewritten in place, head and
// tail, within the second of its times: the snapshot never holds the old
// head with the new tail, a version the file never had; the run says the
// file was skipped, and the next backup stores what the file holds.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "cloud/tests/LoopDisk.h"
#include "common/UniqueFd.h"
#include "nas/tests/TwoShareFixture.h"
#include "testsupport/FolderGate.h"
#include "testsupport/NetNamespace.h"

using namespace wholetest;

namespace {

void setTimes(const std::string& path, time_t second) {
    timespec times[2] = {{second, 0}, {second, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

TEST(ZylordCoarseTimesTest, FileRewrittenWhileReadWithinItsSecondIsNeverStoredTorn) {
    ZYLOR_IN_NET_NAMESPACE();
    WholeDaemon d(0);
    const std::string media = d.shares.path("media");
    // A FUSE driver mounts on an empty folder only.
    ASSERT_EQ(rmdir((media + "/small").c_str()), 0);
    TempDir images("images");
    cloudtest::LoopDisk disk(images.file("media.img"), media, 64, cloudtest::LoopDisk::EXFAT);
    if (!disk.mounted()) GTEST_SKIP() << "no exFAT disk can be mounted here (needs root and exfat-fuse)";
    // The daemon reads it 256 KiB at a time: the head is read whole by the
    // first read.
    const size_t kEnd = 256 * 1024;
    const std::string image = media + "/image.bin";
    const std::string first = randomBytes(4 * 1024 * 1024, 81);
    const std::string other = randomBytes(kEnd, 82);
    std::string second = first;
    second.replace(0, kEnd, other);
    second.replace(second.size() - kEnd, kEnd, other);
    ASSERT_TRUE(writeFile(image, first));
    setTimes(image, TwoShares::kTime);
    ASSERT_NO_FATAL_FAILURE(d.startAttached());
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();

    // Seen changed by the next scan; read in the second of its times.
    setTimes(image, TwoShares::kTime + 1);
    // Opened before the gate: the gate would hold this process's own opening.
    UniqueFd fd(open(image.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    FolderGate gate(media, true);
    std::string why;
    if (!gate.holding(why)) GTEST_SKIP() << "no folder can be held here: " << why;
    const int before = d.ends();
    ASSERT_EQ(d.sync("start").code, 200);
    time_t second0 = 0;
    int reads = 0;
    for (int i = 0; i < 1000 && reads < 2; ++i) {
        const std::string held = gate.awaitHeld(kWait);
        ASSERT_NE(held, "") << d.daemon->output();
        if (held == image && !gate.heldRead() && second0 == 0) {
            second0 = time(nullptr);
            setTimes(image, second0);
        }
        if (held == image && gate.heldRead()) ++reads;
        if (reads < 2) gate.pass();
    }
    ASSERT_EQ(reads, 2);
    // Held at its second read: the head is read, the tail is not.
    EXPECT_EQ(pwrite(fd.get(), other.data(), kEnd, 0), static_cast<ssize_t>(kEnd));
    EXPECT_EQ(pwrite(fd.get(), other.data(), kEnd, static_cast<off_t>(second.size() - kEnd)),
              static_cast<ssize_t>(kEnd));
    fd.reset();
    setTimes(image, second0);
    gate.openUp();
    ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
    EXPECT_EQ(item(get(d.c(), "/proc/backup/history"), "syncLastStatus/lastSyncResult"),
              "Completed successfully [ 1 files were skipped ]");

    // The next backup stores it as it is now; each snapshot gives back a
    // version the file had.
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    std::vector<std::string> snapshots = d.snapshots();
    ASSERT_EQ(snapshots.size(), 3u);
    const std::string kept[] = {first, first, second};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("snapshot " + std::to_string(i + 1));
        ASSERT_EQ(unlink(image.c_str()), 0);
        EXPECT_EQ(d.restore(snapshots[i], "Overwrite"), "Completed") << d.daemon->output();
        EXPECT_TRUE(readFile(image) == kept[i]);
    }
    expectCleanExit(d);
}
