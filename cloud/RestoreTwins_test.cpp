#include "cloud/RestoreTwins.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testsupport/TempDir.h"

namespace {

// On a volume that keeps case nothing a restore meets is a twin of what it
// placed: not a name it placed itself, not another name of the very same
// file (a hard link the user made), not a file in another folder, and not
// anything while nothing is placed. A folder missing at its first look is
// looked at again once made.
TEST(RestoreTwinsTest, NothingIsATwinOnAVolumeThatKeepsCase) {
    TempDir dir;
    const std::string root = dir.file("share");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    RestoreTwins twins;

    EXPECT_EQ(twins.twinOf(root, "new/a"), "");
    ASSERT_EQ(mkdir((root + "/new").c_str(), 0755), 0);
    std::ofstream(root + "/new/a") << "placed";
    EXPECT_EQ(twins.twinOf(root, "new/a"), "");
    twins.placed(root, "new/a");
    ASSERT_EQ(link((root + "/new/a").c_str(), (root + "/new/b").c_str()), 0);
    EXPECT_EQ(twins.twinOf(root, "new/a"), "");
    EXPECT_EQ(twins.twinOf(root, "new/b"), "");
    EXPECT_EQ(twins.twinOf(root, "new/missing"), "");

    // Another folder forgets the last one's.
    ASSERT_EQ(mkdir((root + "/other").c_str(), 0755), 0);
    ASSERT_EQ(link((root + "/new/a").c_str(), (root + "/other/c").c_str()), 0);
    EXPECT_EQ(twins.twinOf(root, "other/c"), "");
}

}  // namespace
