// Which share of the device a share of a snapshot is restored into, on a
// volume that keeps case: the share of the exact name, another case only
// where no folder of the exact name is here or in the snapshot.

#include "nas/backup/RestoredShares.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "cloud/tests/LoopDisk.h"
#include "testsupport/TempDir.h"

namespace {

struct Case {
    const char* what;
    std::vector<std::string> folders;  // in the storage; the first is the share
    std::vector<std::string> top;      // of the snapshot
    const char* name;                  // restored
    const char* placed;                // "" when left out
    const char* why;                   // what the reason holds
    bool listed;                       // the snapshot's top was asked for
};

}  // namespace

TEST(RestoredSharesTest, EachShareIsTakenByItsExactNameAndNeverIntoAFolderOfAnotherCase) {
    const char* const twins = "docs and Docs differ only in case and are one share to the backup, Docs here: "
                              "docs is not restored into it";
    const Case cases[] = {
        {"the share of the name", {"Docs"}, {"Docs"}, "Docs", "Docs", "", false},
        {"no share of the name in any letters", {"media"}, {"gone"}, "gone", "gone", "", false},
        {"a folder of the name beside the share", {"Docs", "docs"}, {"docs"}, "docs", "", twins, false},
        {"the snapshot holds the name, the share here another case", {"Docs"}, {"docs", "media"}, "docs", "",
         twins, true},
        {"named in other letters than the share the snapshot holds", {"Docs"}, {"Docs", "media"}, "DOCS", "Docs",
         "", true},
        {"the snapshot holds two in other letters", {"Docs"}, {"docs", "DOCS"}, "dOcs", "",
         "dOcs names more than one share in other letters: DOCS and Docs and docs", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir storage("restored-shares");
        for (const std::string& folder : c.folders) storage.makeDir(folder);
        ShareDataMap shares;
        shares[c.folders[0]] = ShareData(storage.file(c.folders[0]), c.folders[0]);
        int listings = 0;
        RestoredShares placement(shares, [&] {
            ++listings;
            return c.top;
        });
        std::string why;
        EXPECT_EQ(placement.placed(c.name, why), c.placed);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(listings, c.listed ? 1 : 0);
        // The snapshot's top is asked for once however often it is needed.
        why.clear();
        EXPECT_EQ(placement.placed(c.name, why), c.placed);
        EXPECT_EQ(placement.top(), c.top);
        EXPECT_EQ(listings, 1);
    }
}

TEST(RestoredSharesTest, OnAStorageThatFoldsCaseTheSnapshotsShareInOtherLettersIsTheShareItself) {
    TempDir image("restored-shares-image");
    const std::string storage = image.makeDir("storage");
    cloudtest::LoopDisk volume(image.file("storage.img"), storage, 32, cloudtest::LoopDisk::EXFAT);
    if (!volume.mounted()) GTEST_SKIP() << "no exFAT disk can be mounted here (needs root and exfat-fuse)";
    ASSERT_EQ(mkdir((storage + "/Docs").c_str(), 0755), 0);
    ShareDataMap shares;
    shares["Docs"] = ShareData(storage + "/Docs", "Docs");
    RestoredShares placement(shares, [] { return std::vector<std::string>{"docs", "media"}; });
    // One folder: a whole snapshot's docs goes there, as before.
    std::string why;
    EXPECT_EQ(placement.placed("docs", why), "docs");
    EXPECT_EQ(why, "");
}
