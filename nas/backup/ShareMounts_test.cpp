// The shares that live on a volume of their own: a disk mounted as a share
// is remembered across starts, and its folder found again as an empty
// folder of the volume below is a disk that did not mount, never a share
// emptied; the file that keeps them reads back as written or not at all.

#include "nas/backup/ShareMounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/AtomicFile.h"
#include "testsupport/MountNamespace.h"
#include "testsupport/TempDir.h"

TEST(ShareMountsTest, TheFileReadsBackAsWrittenOrNotAtAll) {
    const std::vector<std::string> names = {"usb", "Photo disk", "media"};
    std::vector<std::string> read;
    ASSERT_TRUE(ShareMounts::parse(ShareMounts::form(names), read));
    EXPECT_EQ(read, names);
    ASSERT_TRUE(ShareMounts::parse(ShareMounts::form({}), read));
    EXPECT_TRUE(read.empty());

    struct Case {
        const char* text;
        const char* what;
    };
    const Case refused[] = {
        {"", "empty"},
        {"zylord shares on volumes of their own\nusb\n", "no end line"},
        {"zylord shares on volumes of their own\nusb\nend 1", "cut short"},
        {"zylord shares on volumes of their own\nusb\nend 2\n", "a count that differs"},
        {"zylord shares on volumes of their own\nusb\nUSB\nend 2\n", "one share twice"},
        {"zylord shares on volumes of their own\na/b\nend 1\n", "a name that is a path"},
        {"zylord shares on volumes of their own\n\nend 1\n", "an empty name"},
        {"zylord shares on volumes of their own\n..\nend 1\n", "a name no folder has"},
        {"zylord unfinished snapshots\nend 0\n", "another file"},
        {"zylord shares on volumes of their own\nend -1\n", "a count that is no number"},
    };
    for (const Case& c : refused) {
        read = {"left over"};
        EXPECT_FALSE(ShareMounts::parse(c.text, read)) << c.what;
        EXPECT_TRUE(read.empty()) << c.what;
    }
    // A name that fits on no line is never written.
    ASSERT_TRUE(ShareMounts::parse(ShareMounts::form({"two\nlines", "usb"}), read));
    EXPECT_EQ(read, std::vector<std::string>{"usb"});
}

TEST(ShareMountsTest, ADiskThatDidNotMountIsToldAndOneLivingBelowIsForgotten) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a disk needs root";
    TempDir state("state");
    TempDir storage("storage");
    const std::string usb = storage.path() + "/usb";
    const std::string docs = storage.path() + "/docs";
    ASSERT_EQ(mkdir(usb.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(docs.c_str(), 0755), 0);
    const std::string file = state.file(ShareMounts::kFileName);
    std::string why;
    if (!mountns::mountTmpfsPrivately(usb, 1 << 20, why)) GTEST_SKIP() << why;
    {
        ShareMounts mounts(file, nullptr);
        EXPECT_EQ(mounts.notMounted("usb", usb), "");
        EXPECT_EQ(mounts.notMounted("docs", docs), "");
    }
    std::string text;
    ASSERT_TRUE(AtomicFile::read(file, text));
    EXPECT_EQ(text, "zylord shares on volumes of their own\nusb\nend 1\n");

    // The next start, without the disk: its folder is the empty one below.
    mountns::unmount(usb);
    ShareMounts mounts(file, nullptr);
    const std::string told = mounts.notMounted("usb", usb);
    EXPECT_NE(told.find("The disk of share usb is not mounted: its folder " + usb + " is the empty mount point"),
              std::string::npos)
        << told;
    EXPECT_NE(told.find("zylorctl restore --into-empty-mount-point usb"), std::string::npos) << told;
    // In any case of its letters, and with a cache folder an earlier daemon
    // left there.
    ASSERT_EQ(mkdir((usb + "/.zylor").c_str(), 0771), 0);
    EXPECT_EQ(mounts.notMounted("usb", usb), told);
    EXPECT_NE(mounts.notMounted("USB", usb), "");
    // An empty folder that never was a mount point is a share emptied.
    EXPECT_EQ(mounts.notMounted("docs", docs), "");
    // Gone altogether, it is a share away.
    EXPECT_EQ(mounts.notMounted("usb", usb + "-gone"), "");

    // Files put there: the share lives on the volume below now.
    ASSERT_TRUE(AtomicFile::write(usb + "/notes.txt", "here now\n"));
    EXPECT_EQ(mounts.notMounted("usb", usb), "");
    ASSERT_TRUE(AtomicFile::read(file, text));
    EXPECT_EQ(text, "zylord shares on volumes of their own\nend 0\n");
    ASSERT_EQ(unlink((usb + "/notes.txt").c_str()), 0);
    EXPECT_EQ(mounts.notMounted("usb", usb), "");
}
