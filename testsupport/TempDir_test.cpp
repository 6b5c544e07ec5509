/*
 * Exercises the scratch directories and file helpers on the real file system, both when they work
 * and when they must fail. Removal is tested through scope: an inner block destroys a TempDir, and
 * the path saved beforehand is then looked up. Whatever links point to lives in a separate
 * TempDir, so damage done through a link would show.
 */
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testsupport/ScopedEnv.h"

namespace {

// Uses lstat, so a dangling link still counts as existing.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(TempDirTest, LivesUnderTMPDIR) {
    TempDir base("base");
    ScopedEnv tmp("TMPDIR", base.path().c_str());
    std::string inner;
    {
        TempDir dir("inner");
        inner = dir.path();
        // The 7 is the length of "/inner.", so the random suffix is left out of the comparison.
        EXPECT_EQ(inner.compare(0, base.path().size() + 7, base.path() + "/inner."), 0) << inner;
        struct stat st;
        ASSERT_EQ(stat(inner.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    EXPECT_FALSE(exists(inner));
}

// Read-only folders, a link out of the tree and a link to a folder: the
// tree goes, what the links name stays.
TEST(TempDirTest, RemovalTakesTheTreeButNotWhatLinksName) {
    TempDir outside("outside");
    std::string kept = outside.write("kept", "stays");
    std::string keptDir = outside.makeDir("keptdir");
    outside.write("keptdir/file", "stays too");

    std::string root;
    {
        TempDir dir("tree");
        root = dir.path();
        std::string deep = "a";
        dir.makeDir(deep);
        // Each pass appends to deep and creates that one level, parent first, ending 21
        // directories down.
        for (int i = 0; i < 20; ++i) dir.makeDir(deep += "/d");
        dir.write(deep + "/leaf", "x");
        dir.makeDir("ro");
        dir.write("ro/file", "locked in");
        // Without write permission on ro, an ordinary user can't unlink the file in it; removal
        // has to change the mode first. The mode 0 directory below can't even be listed.
        ASSERT_EQ(chmod(dir.file("ro").c_str(), 0500), 0);
        dir.makeDir("closed");
        ASSERT_EQ(chmod(dir.file("closed").c_str(), 0), 0);
        ASSERT_EQ(symlink(kept.c_str(), dir.file("link").c_str()), 0);
        ASSERT_EQ(symlink(keptDir.c_str(), dir.file("dirlink").c_str()), 0);
        EXPECT_EQ(readFile(dir.file("link")), "stays");
    }
    EXPECT_FALSE(exists(root));
    EXPECT_EQ(readFile(kept), "stays");
    EXPECT_EQ(readFile(keptDir + "/file"), "stays too");
}

TEST(TempDirTest, ChownTreeGivesTheTreeButNotWhatLinksName) {
    if (geteuid() != 0) GTEST_SKIP() << "only root gives files away";
    const uid_t nobody = 65534;
    TempDir outside("outside");
    std::string kept = outside.write("kept", "");
    TempDir dir("chown");
    dir.makeDir("a");
    std::string inner = dir.write("a/file", "");
    ASSERT_EQ(symlink(kept.c_str(), dir.file("a/link").c_str()), 0);
    ASSERT_TRUE(chownTree(dir.path(), nobody, nobody));
    struct stat st;
    // lstat looks at the link's own owner, which chownTree must have changed, while the file it
    // names is checked separately afterwards.
    for (const std::string& p : {dir.path(), dir.file("a"), inner, dir.file("a/link")}) {
        ASSERT_EQ(lstat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody) << p;
        EXPECT_EQ(st.st_gid, nobody) << p;
    }
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_FALSE(chownTree(dir.file("none"), nobody, nobody));
}

TEST(TempDirTest, RemoveTreeOfWhatIsNotThere) {
    TempDir dir;
    std::string error;
    EXPECT_TRUE(removeTree(dir.file("none"), &error));
    EXPECT_EQ(error, "");
    std::string file = dir.write("plain", "");
    EXPECT_TRUE(removeTree(file));
    EXPECT_FALSE(exists(file));
    // A file in the way of a path.
    dir.write("f", "");
    // Here lstat fails with ENOTDIR, not ENOENT, so this counts as an error, unlike the missing
    // path above.
    EXPECT_FALSE(removeTree(dir.file("f/below"), &error));
    EXPECT_NE(error.find("f/below"), std::string::npos) << error;
}

TEST(TempDirTest, FilesRoundTripAndFailuresShow) {
    TempDir dir;
    // The explicit length of 13 keeps the embedded zero byte and what follows; without it the
    // string would end after "binary".
    std::string data("binary\0bytes\n", 13);
    EXPECT_EQ(readFile(dir.write("data", data)), data);
    // 7 bytes over 13: leftovers of the old content would show if the file were not truncated.
    EXPECT_TRUE(writeFile(dir.file("data"), "shorter"));
    EXPECT_EQ(readFile(dir.file("data")), "shorter");
    EXPECT_EQ(readFile(dir.file("missing")), "");
    EXPECT_FALSE(writeFile(dir.file("missing/file"), "x"));
    EXPECT_THROW(dir.makeDir("missing/dir"), std::runtime_error);
    // Points TMPDIR at a directory that does not exist, so mkdtemp fails and the constructor
    // throws.
    ScopedEnv tmp("TMPDIR", dir.file("missing").c_str());
    EXPECT_THROW(TempDir("nowhere"), std::runtime_error);
}

}  // namespace
