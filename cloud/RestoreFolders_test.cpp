#include "cloud/RestoreFolders.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cloud/LocalFS.h"
#include "cloud/ShareDir.h"
#include "common/FSUtils.h"
#include "common/UniqueFd.h"
#include "testsupport/TempDir.h"

namespace {

bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// A folder held open while its files are placed: a link swapped in for it
// (or for a folder above it) is never followed, and a folder first reached
// through a link is refused.
TEST(RestoreFoldersTest, HeldFolderSwappedForALinkIsNeverWrittenThrough) {
    TempDir dir;
    std::string root = dir.file("share");
    std::string outside = dir.file("outside");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    RestoreFolders folders;

    // Missing, then made on the way to placing a file.
    errno = 0;
    EXPECT_LT(folders.share(root, "a/b", false), 0);
    EXPECT_EQ(errno, ENOENT);
    int held = folders.share(root, "a/b", true);
    ASSERT_GE(held, 0);
    EXPECT_EQ(folders.share(root, "a/b", false), held);

    // A user moves the folder away and plants a link to elsewhere there.
    ASSERT_EQ(rename((root + "/a").c_str(), (root + "/moved").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (root + "/a").c_str()), 0);
    int fd = folders.share(root, "a/b", true);
    ASSERT_EQ(fd, held);
    int file = openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    ASSERT_GE(file, 0);
    close(file);
    EXPECT_TRUE(exists(root + "/moved/b/f"));
    EXPECT_FALSE(exists(outside + "/b"));

    // Forgotten, the folder is reached afresh: through the link, never.
    folders.forget();
    errno = 0;
    EXPECT_LT(folders.share(root, "a/b", true), 0);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(exists(outside + "/b"));

    // Another folder closes the one held before.
    int other = folders.share(root, "moved", false);
    ASSERT_GE(other, 0);
    EXPECT_GE(folders.share(root, "moved/b", false), 0);
}

TEST(RestoreFoldersTest, WorkFolderIsMadeOnceAndKeptOpen) {
    TempDir dir;
    int made = 0;
    LocalFS work(dir.file("work"));
    work.setRootMaker([&] {
        ++made;
        return mkdir(dir.file("work").c_str(), 0700) == 0 || errno == EEXIST;
    });
    RestoreFolders folders;
    int fd = folders.work(&work, "x/y");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(exists(dir.file("work/x/y")));
    EXPECT_EQ(folders.work(&work, "x/y"), fd);
    EXPECT_EQ(made, 1);
    EXPECT_GE(folders.work(&work, "x"), 0);
    EXPECT_EQ(made, 2);
}

}  // namespace

// Only what differs changes, and the result is the whole set of attributes
// asked for: an owner change never takes the set-id bits asked for away.
TEST(ShareDirTest, ChangedAttributesOfAnOpenFile) {
    TempDir dir("attrs");
    struct Case {
        mode_t made;
        tFileAttributes wanted;
    } cases[] = {
        {0600, {0644, static_cast<uint32_t>(geteuid()), static_cast<uint32_t>(getegid())}},
        {0644, {0644, static_cast<uint32_t>(geteuid()), static_cast<uint32_t>(getegid())}},
        {0644, {02755, 1234, 1234}},
        {04755, {04755, 1235, static_cast<uint32_t>(getegid())}},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string path = dir.path() + "/f" + std::to_string(n++);
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(::fchmod(fd.get(), c.made), 0);
        ShareDir::setChangedAttributes(fd.get(), c.wanted);
        struct stat st;
        ASSERT_EQ(::fstat(fd.get(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.wanted.mode) << path;
        EXPECT_EQ(st.st_uid, c.wanted.uid) << path;
        EXPECT_EQ(st.st_gid, c.wanted.gid) << path;
    }
}
