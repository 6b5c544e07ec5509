#include "cloud/ShareRootPin.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "cloud/LocalFS.h"
#include "cloud/ShareDir.h"
#include "common/UniqueFd.h"
#include "testsupport/TempDir.h"

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A share's root whose path is made to lead elsewhere, as a volume
// unmounted under a run leaves its mount point: the folder that was there
// is moved aside (it lives on, as an unmounted volume held open does) and
// an empty one takes its path.
struct SwappedRoot {
    TempDir dir{"share-root-pin"};
    const std::string root = dir.makeDir("usb");
    const std::string aside = dir.file("usb-aside");

    void swap() const {
        ASSERT_EQ(::rename(root.c_str(), aside.c_str()), 0);
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    }
};

TEST(ShareRootPinTest, APinnedRootThatLeadsElsewhereIsOpenedAndWrittenNoMore) {
    SwappedRoot share;
    share.dir.makeDir("usb/misc");
    ShareRootPin pin(share.root);
    EXPECT_TRUE(ShareDir::open(share.root, "misc", false).valid());
    EXPECT_TRUE(ShareDir::open(share.root, "made", true).valid());
    EXPECT_FALSE(ShareRootPin::left(share.root));

    // A folder held open goes on to the volume it opened.
    UniqueFd held = ShareDir::open(share.root, "misc", false);
    ASSERT_TRUE(held.valid());
    ASSERT_NO_FATAL_FAILURE(share.swap());
    EXPECT_TRUE(ShareRootPin::left(share.root));
    for (const char* rel : {"", "misc", "misc/d00", "new"}) {
        SCOPED_TRACE(rel);
        errno = 0;
        EXPECT_FALSE(ShareDir::open(share.root, rel, true).valid());
        EXPECT_EQ(errno, ENODEV);
    }
    // Nothing made beneath, where the volume was.
    EXPECT_FALSE(exists(share.root + "/misc"));
    EXPECT_FALSE(exists(share.root + "/new"));
    EXPECT_EQ(::mkdirat(held.get(), "d00", 0700), 0);
    EXPECT_TRUE(exists(share.aside + "/misc/d00"));
}

TEST(ShareRootPinTest, APinnedRootGoneAltogetherIsRefusedAsLeft) {
    SwappedRoot share;
    ShareRootPin pin(share.root);
    ASSERT_EQ(::rename(share.root.c_str(), share.aside.c_str()), 0);
    EXPECT_TRUE(ShareRootPin::left(share.root));
    errno = 0;
    EXPECT_FALSE(ShareDir::open(share.root, "a", true).valid());
    EXPECT_EQ(errno, ENODEV);
    // Nor is the share's own folder made again there.
    LocalFS fs(share.root);
    EXPECT_FALSE(fs.createDir("a"));
    EXPECT_FALSE(exists(share.root));
}

TEST(ShareRootPinTest, ARootIsHeldWhileAnyPinOfItLasts) {
    SwappedRoot share;
    ShareRootPin other(share.dir.file("elsewhere"));  // reaches nothing: pins nothing
    {
        ShareRootPin first(share.root);
        ASSERT_NO_FATAL_FAILURE(share.swap());
        {
            // Taken after the swap: the first still holds the root as it was.
            ShareRootPin second(share.root);
            EXPECT_TRUE(ShareRootPin::left(share.root));
        }
        EXPECT_TRUE(ShareRootPin::left(share.root));
        EXPECT_FALSE(ShareDir::open(share.root, "a", true).valid());
    }
    // Unpinned, the root is whatever its path leads to, as ever.
    EXPECT_FALSE(ShareRootPin::left(share.root));
    EXPECT_TRUE(ShareDir::open(share.root, "a", true).valid());
    EXPECT_TRUE(exists(share.root + "/a"));
    EXPECT_FALSE(ShareRootPin::left(share.dir.file("elsewhere")));
}

}  // namespace
