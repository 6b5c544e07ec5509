#include "cloud/RestoreTwins.h"

#include "cloud/FolderPlaces.h"
#include "cloud/LocalFS.h"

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

    // A hard link of a placed file in another folder is no twin of it.
    ASSERT_EQ(mkdir((root + "/other").c_str(), 0755), 0);
    ASSERT_EQ(link((root + "/new/a").c_str(), (root + "/other/c").c_str()), 0);
    EXPECT_EQ(twins.twinOf(root, "other/c"), "");
}

}  // namespace

namespace {

// On a volume that keeps case, folders whose names differ in case alone are
// two folders: overwrite and skip use each where it is and tell no twin;
// a file standing at a folder's exact name is taken as ever (overwrite
// replaces it by the folder).
TEST(FolderPlacesTest, NamesOfOneLetterCaseAreTwoFoldersOnAVolumeThatKeepsCase) {
    for (eOverwriteMode mode : {OVERWRITE, SKIP}) {
        SCOPED_TRACE(mode == SKIP ? "skip" : "overwrite");
        TempDir dir;
        const std::string root = dir.file("share");
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        LocalFS fs(root);
        FolderPlaces places(mode, 1000);
        for (const char* name : {"Dir", "dir", "DIR/sub"}) {
            std::string rel = name;
            places.settle(&fs, "s", rel, true);
            EXPECT_TRUE(places.make(&fs, "s", rel));
            EXPECT_EQ(rel, name);
        }
        std::string file = "dir/a";
        places.settle(&fs, "s", file, false);
        EXPECT_EQ(file, "dir/a");
        EXPECT_EQ(places.folderTwinOf(&fs, "s", "Dir"), "");
        EXPECT_TRUE(places.takeTwins().empty());
        struct stat st;
        EXPECT_EQ(stat((root + "/Dir").c_str(), &st), 0);
        EXPECT_EQ(stat((root + "/dir").c_str(), &st), 0);
        EXPECT_EQ(stat((root + "/DIR/sub").c_str(), &st), 0);
    }
    TempDir dir;
    const std::string root = dir.file("share");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    std::ofstream(root + "/readme") << "in the way";
    LocalFS fs(root);
    FolderPlaces places(OVERWRITE, 1000);
    std::string rel = "readme";
    places.settle(&fs, "s", rel, true);
    EXPECT_TRUE(places.make(&fs, "s", rel));
    EXPECT_EQ(rel, "readme");
    EXPECT_TRUE(places.takeTwins().empty());
    struct stat st;
    ASSERT_EQ(stat((root + "/readme").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
