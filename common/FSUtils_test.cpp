/*
 * Runs the file-system helpers against the real kernel, building entries in a temporary folder and
 * comparing each helper's answer with direct system calls, errno or the captured log. Most entries
 * are made with plain calls or the fixture, so a fault in one helper rarely hides another's. Where
 * the machine or file system lacks something (a 5 GiB sparse file, ext2 flags, a private mount
 * namespace), the test skips instead of failing. The busy-mount case runs in a forked child, which
 * keeps its mount away from the test process and reports through its exit code.
 */
#include "common/FSUtils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/Dlog.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempDir.h"

namespace {

// True when a line of the log starts with prefix.
bool logged(const LogCapture& log, const std::string& prefix) {
    // compare looks at no more than the line holds, so a line shorter than prefix is unequal
    // rather than an error. Matching the start alone leaves out tails that vary, such as the
    // reason after "failed (".
    for (const std::string& l : log.all())
        if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

// gtest builds a new fixture for each test, so names such as "file" can be used again without
// meeting an earlier test's entries.
class FSUtilsTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return mTemp.file(name); }
    void writeFile(const std::string& name, const std::string& content) { mTemp.write(name, content); }
    // The mask 07777 keeps the set-id and sticky bits beside the nine permission bits, so 01777
    // and 02700 compare whole. EXPECT is used because a fatal ASSERT compiles only in a function
    // returning void.
    static mode_t permissions(const std::string& p) {
        struct stat st;
        EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    static time_t mtimeOf(const std::string& p) {
        struct stat st;
        EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
        return st.st_mtime;
    }

    TempDir mTemp{"fsutils"};
    // Initialised from mTemp, so it must stay declared after it: members are built in declaration
    // order.
    const std::string mDir = mTemp.path();
    LogCapture log;
};

TEST_F(FSUtilsTest, FileInfoDescribesTheEntryItself) {
    writeFile("file", "0123456789");
    ASSERT_EQ(chmod(path("file").c_str(), 0640), 0);
    // With the two folders below, "dir" has four links: its name, its own "." and a ".." in each
    // child. Less 2, that gives the 2 subdirs expected in the table.
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("dir/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("dir/b").c_str(), 0755), 0);
    std::string target = path("file");
    ASSERT_EQ(::symlink(target.c_str(), path("link").c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent/x", path("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);

    // An entry with a single link has subdirs 1 - 2 = -1, a real value, which is why "not checked"
    // needs -99 there. A link's size is the length of its target text: "/nonexistent/x" has 14
    // bytes, whether or not the target exists.
    struct Row {
        std::string path;
        FSUtils::fileType type;
        long long size;  // -1: not checked
        int subdirs;     // -99: not checked
    } rows[] = {
        {path("file"), FSUtils::FT_FILE, 10, -1},
        {path("dir"), FSUtils::FT_DIR, 0, 2},
        {path("link"), FSUtils::FT_SYMLINK, static_cast<long long>(target.size()), -1},
        {path("dangling"), FSUtils::FT_SYMLINK, 14, -1},
        {path("fifo"), FSUtils::FT_OTHER, 0, -1},
        {"/dev/null", FSUtils::FT_OTHER, -1, -99},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        FSUtils::FileInfo info;
        ASSERT_TRUE(FSUtils::getFileInfo(r.path.c_str(), info));
        EXPECT_EQ(info.type, r.type);
        EXPECT_EQ(FSUtils::getFileType(r.path.c_str()), r.type);
        if (r.size >= 0) {
            EXPECT_EQ(static_cast<long long>(info.size), r.size);
        }
        if (r.subdirs != -99) {
            EXPECT_EQ(info.subdirs, r.subdirs);
        }
        struct stat st;
        ASSERT_EQ(lstat(r.path.c_str(), &st), 0);
        EXPECT_EQ(info.mode, static_cast<uint32_t>(st.st_mode));
        EXPECT_EQ(info.uid, static_cast<uint32_t>(st.st_uid));
        EXPECT_EQ(info.gid, static_cast<uint32_t>(st.st_gid));
        EXPECT_EQ(info.modifiedTime, static_cast<int32_t>(st.st_mtime));
        EXPECT_EQ(info.blocks, static_cast<uint64_t>(st.st_blocks));
    }
    FSUtils::FileInfo info;
    ASSERT_TRUE(FSUtils::getFileInfo(path("file").c_str(), info));
    EXPECT_EQ(info.mode & 07777, 0640u);

    // Only size is given a value, as a marker: a helper that cleared or part-filled the struct
    // before finding the path missing would lose the 4242.
    FSUtils::FileInfo untouched;
    untouched.size = 4242;
    EXPECT_FALSE(FSUtils::getFileInfo(path("missing").c_str(), untouched));
    EXPECT_EQ(untouched.size, 4242u);
    EXPECT_EQ(FSUtils::getFileType(path("missing").c_str()), FSUtils::FT_NONE);
    EXPECT_EQ(FSUtils::getFileType(nullptr), FSUtils::FT_NONE);
}

TEST_F(FSUtilsTest, LargeFileSizes) {
    // A sparse file past 4 GiB, so sizes must be 64-bit.
    int fd = open(path("big").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // 5 GiB is 5368709120; cut to 32 bits it would read 1073741824, a plausible 1 GiB, so the
    // exact comparison below matters.
    const long long size = 5LL * 1024 * 1024 * 1024;
    int rc = ftruncate(fd, size);
    // Closed before the result is looked at, so that a skip doesn't leave the descriptor open.
    close(fd);
    if (rc != 0) GTEST_SKIP() << "this file system takes no 5 GiB sparse file";
    FSUtils::FileInfo info;
    ASSERT_TRUE(FSUtils::getFileInfo(path("big").c_str(), info));
    EXPECT_EQ(info.size, static_cast<uint64_t>(size));
    EXPECT_EQ(FSUtils::fsync(path("big").c_str()), 0);
}

TEST_F(FSUtilsTest, ModifiedTimeAndModes) {
    // The access time is expected to equal this clock's value, so the helper's "now" must come
    // from the replaceable clock and not from the system.
    ManualClock clock(1700000000);
    ScopedClock scoped(&clock);
    writeFile("file", "x");
    EXPECT_EQ(FSUtils::setFileModifiedTime(path("file").c_str(), 1000000000, FSUtils::FT_FILE), 0);
    struct stat st;
    ASSERT_EQ(stat(path("file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(st.st_atime, 1700000000);

    // A link gets its own times; its target is left alone.
    ASSERT_EQ(::symlink(path("file").c_str(), path("link").c_str()), 0);
    EXPECT_EQ(FSUtils::setFileModifiedTime(path("link").c_str(), 5, FSUtils::FT_SYMLINK), 0);
    struct stat lst;
    ASSERT_EQ(lstat(path("link").c_str(), &lst), 0);
    EXPECT_EQ(lst.st_mtime, 5);
    EXPECT_EQ(lst.st_atime, 1700000000);
    // Had the call followed the link, the file would now carry 5 instead of the time set at the
    // start.
    EXPECT_EQ(mtimeOf(path("file")), 1000000000);
    // The fields are access time, then modification time. Two different values make a swap of them
    // visible.
    utimbuf times = {7, 8};
    EXPECT_EQ(FSUtils::setSymLinkModifiedTime(path("link").c_str(), &times), 0);
    ASSERT_EQ(lstat(path("link").c_str(), &lst), 0);
    EXPECT_EQ(lst.st_mtime, 8);
    EXPECT_EQ(lst.st_atime, 7);
    EXPECT_EQ(mtimeOf(path("file")), 1000000000);
    // A dangling link too: only the link is there to change.
    ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
    EXPECT_EQ(FSUtils::setFileModifiedTime(path("dangling").c_str(), 9, FSUtils::FT_SYMLINK), 0);
    ASSERT_EQ(lstat(path("dangling").c_str(), &lst), 0);
    EXPECT_EQ(lst.st_mtime, 9);

    EXPECT_EQ(FSUtils::setFileModifiedTime(path("missing").c_str(), 5, FSUtils::FT_FILE), -1);

    EXPECT_EQ(FSUtils::SetFileMode(path("file").c_str(), 0604), 0);
    EXPECT_EQ(permissions(path("file")), 0604u);
    EXPECT_EQ(FSUtils::SetFileMode(path("missing").c_str(), 0604), -1);

    // The process's own ids are used because giving a file to its present owner needs no
    // privilege, so the owner step can succeed for an ordinary user.
    tFileAttributes attrs = {0640, static_cast<uint32_t>(getuid()), static_cast<uint32_t>(getgid())};
    EXPECT_EQ(FSUtils::SetFileAttributes(path("file").c_str(), attrs), 0);
    EXPECT_EQ(permissions(path("file")), 0640u);
    EXPECT_EQ(FSUtils::SetFileAttributes(path("missing").c_str(), attrs), -1);
}

// Times the 32-bit field can't hold are described as the nearest it can
// (2090 as 2038, not as 1953); those it can hold pass unchanged.
TEST_F(FSUtilsTest, ModifiedTimesBeyondTheFieldAreTheNearestItHolds) {
    // The rows just outside the range catch a plain cast: 2147483648 would wrap to INT32_MIN and
    // -2147483649 to INT32_MAX, each at the wrong end.
    const struct {
        long long set;
        int32_t described;
    } cases[] = {
        {3786912000LL, INT32_MAX},   // 2090
        {2147483648LL, INT32_MAX},   // one past the field
        {2147483647LL, INT32_MAX},
        {157766400LL, 157766400},    // 1975
        {0, 0},
        {-536457600LL, -536457600},  // 1953
        {-2147483649LL, INT32_MIN},  // one before the field
    };
    writeFile("file", "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        // A 32-bit time_t can't even name such a time: nothing to describe.
        if (static_cast<long long>(static_cast<time_t>(c.set)) != c.set) continue;
        // The first entry is the access time, left as it is by UTIME_OMIT; the second sets the
        // modification time in whole seconds.
        timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(c.set), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path("file").c_str(), times, 0), 0);
        // Some file systems clamp a time to the range they can store. Reading it back keeps such a
        // row from being blamed on the helper.
        if (mtimeOf(path("file")) != static_cast<time_t>(c.set))
            continue;  // a time this file system does not keep
        FSUtils::FileInfo info;
        ASSERT_TRUE(FSUtils::getFileInfo(path("file").c_str(), info));
        EXPECT_EQ(info.modifiedTime, c.described);
    }
}

TEST_F(FSUtilsTest, OwnerChangeNeedsPrivilege) {
    writeFile("file", "x");
    // Picks an id other than the effective user's, so the owner change is a real one and needs
    // privilege.
    const uint32_t other = geteuid() == 12345 ? 12346 : 12345;
    tFileAttributes attrs = {0600, other, other};
    int rc = FSUtils::SetFileAttributes(path("file").c_str(), attrs);
    struct stat st;
    ASSERT_EQ(stat(path("file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // the mode changes either way
    // The helper returns the owner change's result, not the mode's: root gets 0 and both new ids,
    // anyone else gets -1 although the mode has already become 0600.
    if (geteuid() == 0) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(st.st_uid, other);
        EXPECT_EQ(st.st_gid, other);
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(st.st_uid, getuid());
    }
}

TEST_F(FSUtilsTest, Ext2Attributes) {
    writeFile("file", "x");
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    unsigned long flags = 99;
    // A probe before the real checks, as not every file system keeps these flags. The skip message
    // relies on the errno that lsattr leaves behind.
    if (FSUtils::lsattr(path("file").c_str(), flags) != 0) {
        GTEST_SKIP() << "file attributes unsupported here: " << strerror(errno);
    }
    for (const char* name : {"file", "dir"}) {
        SCOPED_TRACE(name);
        std::string p = path(name);
        ASSERT_EQ(FSUtils::lsattr(p.c_str(), flags), 0);
        EXPECT_EQ(flags & FS_NODUMP_FL, 0u);
        // The no-dump flag is one an owner may change without privilege, unlike the immutable
        // flag. This call computes (flags | nodump) & ~0 and the later one (flags | 0) & ~nodump;
        // lsattr reads the stored flags back after each.
        ASSERT_EQ(FSUtils::chattr(p.c_str(), FS_NODUMP_FL, 0), 0);
        ASSERT_EQ(FSUtils::lsattr(p.c_str(), flags), 0);
        EXPECT_NE(flags & FS_NODUMP_FL, 0u);
        ASSERT_EQ(FSUtils::chattr(p.c_str(), 0, FS_NODUMP_FL), 0);
        ASSERT_EQ(FSUtils::lsattr(p.c_str(), flags), 0);
        EXPECT_EQ(flags & FS_NODUMP_FL, 0u);
    }
}

TEST_F(FSUtilsTest, Ext2AttributeFailures) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    struct Row {
        std::string path;
        int err;
    } rows[] = {
        {"/dev/null", EOPNOTSUPP},
        {path("fifo"), EOPNOTSUPP},  // opening it would block
        {path("missing"), ENOENT},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        unsigned long flags = 7;
        // Cleared before each call, so that a code left by an earlier failure can't pass for this
        // one's.
        errno = 0;
        EXPECT_EQ(FSUtils::lsattr(r.path.c_str(), flags), -1);
        EXPECT_EQ(errno, r.err);
        errno = 0;
        EXPECT_EQ(FSUtils::chattr(r.path.c_str(), FS_NODUMP_FL, 0), -1);
        EXPECT_EQ(errno, r.err);
    }
}

TEST_F(FSUtilsTest, DeleteFile) {
    writeFile("file", "x");
    ASSERT_EQ(mkdir(path("empty").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("full").c_str(), 0755), 0);
    writeFile("full/inner", "x");
    EXPECT_TRUE(FSUtils::deleteFile(path("file").c_str()));
    EXPECT_EQ(access(path("file").c_str(), F_OK), -1);
    // The same path again: the goal, that nothing is there, is already met, so this counts as
    // success.
    EXPECT_TRUE(FSUtils::deleteFile(path("file").c_str()));
    EXPECT_TRUE(FSUtils::deleteFile(path("empty").c_str()));
    // Deletion doesn't descend. The folder is refused because it has an entry, and the check below
    // shows that the entry survived.
    EXPECT_FALSE(FSUtils::deleteFile(path("full").c_str()));
    EXPECT_EQ(access(path("full/inner").c_str(), F_OK), 0);
}

TEST_F(FSUtilsTest, MkDirGivesTheExactModeAndKeepsTheUmask) {
    // Under this umask a bare mkdir would give 0755 for 0777, 0751 for 0771 and 01755 for 01777,
    // so each exact mode below shows that the mask was overcome.
    mode_t old = umask(022);
    EXPECT_TRUE(FSUtils::mkDir(path("open").c_str(), 0777));
    EXPECT_TRUE(FSUtils::mkDir(path("zylor").c_str(), 0771));
    EXPECT_TRUE(FSUtils::mkDir(path("sticky").c_str(), 01777));
    // The umask can be read only by setting it. This one call restores the old mask and returns
    // the one in force after the three mkDir calls.
    mode_t during = umask(old);
    EXPECT_EQ(during, 022u);
    EXPECT_EQ(permissions(path("open")), 0777u);
    EXPECT_EQ(permissions(path("zylor")), 0771u);
    EXPECT_EQ(permissions(path("sticky")), 01777u);

    errno = 0;
    // A refused call must not touch the folder already there: applying the mode regardless would
    // turn its 0777 into 0700.
    EXPECT_FALSE(FSUtils::mkDir(path("open").c_str(), 0700));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(permissions(path("open")), 0777u);
    EXPECT_FALSE(FSUtils::mkDir(path("no/such").c_str(), 0700));
    EXPECT_EQ(errno, ENOENT);

    // A set-group-id parent passes its bit on, as the kernel does.
    ASSERT_EQ(chmod(path("open").c_str(), 02775), 0);
    // The kernel quietly drops the set-group-id bit when an unprivileged caller isn't in the
    // folder's group, so the bit is confirmed before its inheritance is tested. The child asks for
    // 0700 and ends with 02700.
    if (permissions(path("open")) == 02775) {
        EXPECT_TRUE(FSUtils::mkDir(path("open/child").c_str(), 0700));
        EXPECT_EQ(permissions(path("open/child")), 02700u);
    }
}

TEST_F(FSUtilsTest, TouchAndCreateEmptyFile) {
    // A fixed umask makes the new file's 0644 independent of the environment the tests run in.
    mode_t old = umask(022);
    EXPECT_EQ(FSUtils::touch(path("new").c_str()), 0);
    umask(old);
    EXPECT_EQ(permissions(path("new")), 0644u);

    writeFile("old", "content");
    // An old, recognisable time: unlike the shell command, touch here leaves the time and the 7
    // bytes of an existing file alone.
    utimbuf times = {1000000000, 1000000000};
    ASSERT_EQ(utime(path("old").c_str(), &times), 0);
    EXPECT_EQ(FSUtils::touch(path("old").c_str()), 0);
    EXPECT_EQ(mtimeOf(path("old")), 1000000000);
    EXPECT_EQ(std::filesystem::file_size(path("old")), 7u);
    EXPECT_EQ(FSUtils::touch(path("no/such").c_str()), 1);

    EXPECT_EQ(FSUtils::createEmptyFile(path("old").c_str()), 0);
    EXPECT_EQ(std::filesystem::file_size(path("old")), 0u);
    EXPECT_EQ(FSUtils::createEmptyFile(path("fresh").c_str()), 0);
    EXPECT_EQ(FSUtils::getFileType(path("fresh").c_str()), FSUtils::FT_FILE);
    // A file that cannot be created is a failure.
    EXPECT_EQ(FSUtils::createEmptyFile(path("no/such").c_str()), -1);
    // An existing directory can't be opened for writing, so this fails although the path exists.
    EXPECT_EQ(FSUtils::createEmptyFile(mDir.c_str()), -1);
}

TEST_F(FSUtilsTest, LinksRenameAndRealPath) {
    writeFile("file", "x");
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    // The link comes first and the target second, the reverse of the system call. The relative
    // target is stored as text, and readlink returns it unresolved.
    EXPECT_EQ(FSUtils::symlink(path("link").c_str(), "file"), 0);
    EXPECT_EQ(FSUtils::getFileType(path("link").c_str()), FSUtils::FT_SYMLINK);
    std::string target;
    EXPECT_TRUE(FSUtils::readlink(path("link"), target));
    EXPECT_EQ(target, "file");
    EXPECT_EQ(FSUtils::symlink(path("link").c_str(), "other"), -1);

    // Long targets come back whole.
    for (size_t length : {255u, 256u, 300u, 1000u, 4000u}) {
        // The lengths straddle 255 and 256, where a small fixed buffer would cut the text, and
        // reach 4000, below Linux's path limit of 4096.
        std::string longTarget(length, 't');
        // A slash at every 200th position keeps each path component under the usual 255-byte
        // limit: a length of 300 gives parts of 200 and 99.
        for (size_t i = 200; i < length; i += 200) longTarget[i] = '/';
        std::string linkPath = path("long" + std::to_string(length));
        ASSERT_EQ(FSUtils::symlink(linkPath.c_str(), longTarget.c_str()), 0);
        std::string read = "stale";
        EXPECT_TRUE(FSUtils::readlink(linkPath, read)) << length;
        EXPECT_EQ(read, longTarget) << length;
    }
    target = "kept";
    EXPECT_FALSE(FSUtils::readlink(path("file"), target));
    EXPECT_FALSE(FSUtils::readlink(path("missing"), target));
    EXPECT_EQ(target, "kept");

    EXPECT_EQ(FSUtils::rename(path("file").c_str(), path("dir/moved").c_str()), 0);
    EXPECT_EQ(FSUtils::getFileType(path("dir/moved").c_str()), FSUtils::FT_FILE);
    EXPECT_EQ(FSUtils::rename(path("file").c_str(), path("again").c_str()), -1);

    std::string real;
    // The temporary folder may itself lie behind a link, so the expected path is built from its
    // resolved form.
    std::string canonicalDir = std::filesystem::canonical(mDir).string();
    ASSERT_EQ(FSUtils::symlink(path("tolink").c_str(), "dir/moved"), 0);
    // Resolution has to handle both the ".." step and the link: dir/../tolink is tolink, whose
    // relative target leads to dir/moved.
    EXPECT_TRUE(FSUtils::getRealPath((mDir + "/dir/../tolink").c_str(), real));
    EXPECT_EQ(real, canonicalDir + "/dir/moved");
    real = "kept";
    EXPECT_FALSE(FSUtils::getRealPath(path("missing").c_str(), real));
    EXPECT_EQ(real, "kept");
    FSUtils::sync();
}

TEST_F(FSUtilsTest, FsyncReportsFailures) {
    writeFile("file", "data");
    EXPECT_EQ(FSUtils::fsync(path("file").c_str()), 0);
    EXPECT_EQ(FSUtils::fsync(path("missing").c_str()), -1);
    EXPECT_EQ(FSUtils::fsync(mDir.c_str()), -1);
    // /dev/null opens read-write but refuses the flush.
    errno = 0;
    EXPECT_EQ(FSUtils::fsync("/dev/null"), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(FSUtilsTest, DirectoryCursors) {
    ASSERT_EQ(mkdir(path("empty").c_str(), 0755), 0);
    // A non-null junk value shows that the cursor is purely an output here and is overwritten even
    // when there is nothing to list.
    void* cursor = reinterpret_cast<void*>(1);
    std::string name = "untouched";
    EXPECT_EQ(FSUtils::getFirstFileInDir(path("empty").c_str(), &cursor, name), 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(name, "untouched");

    cursor = reinterpret_cast<void*>(1);
    EXPECT_EQ(FSUtils::getFirstFileInDir(path("missing").c_str(), &cursor, name), -1);
    EXPECT_EQ(cursor, nullptr);
    // A cursor already null, as after an end or a failure, gives -1 rather than a second 0.
    EXPECT_EQ(FSUtils::getNextFileInDir(&cursor, name), -1);

    ASSERT_EQ(mkdir(path("tree").c_str(), 0755), 0);
    // A set, because directory order is unspecified. Equality with it also proves that hidden
    // names are listed while "." and ".." are not.
    std::set<std::string> expected = {"a", "b", ".hidden", "sub"};
    for (const char* f : {"a", "b", ".hidden"}) writeFile(std::string("tree/") + f, "x");
    ASSERT_EQ(mkdir(path("tree/sub").c_str(), 0755), 0);

    std::set<std::string> seen;
    int rc = FSUtils::getFirstFileInDir(path("tree").c_str(), &cursor, name);
    // The guard ends the loop after 10 names, so a cursor that never finished would fail the test
    // instead of hanging it.
    for (int guard = 0; rc == 1 && guard < 10; ++guard) {
        // insert reports false for a name already seen, which catches an entry returned twice.
        EXPECT_TRUE(seen.insert(name).second) << name;
        rc = FSUtils::getNextFileInDir(&cursor, name);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(seen, expected);

    // Abandoned before its end.
    ASSERT_EQ(FSUtils::getFirstFileInDir(path("tree").c_str(), &cursor, name), 1);
    ASSERT_NE(cursor, nullptr);
    // The cursor is passed by value, so the variable keeps its old address after the close and
    // must not be used until another getFirstFileInDir has set it.
    FSUtils::deleteDirCursor(cursor);
    FSUtils::deleteDirCursor(nullptr);

    // A file is not a directory.
    writeFile("plain", "x");
    EXPECT_EQ(FSUtils::getFirstFileInDir(path("plain").c_str(), &cursor, name), -1);
    EXPECT_EQ(cursor, nullptr);
}

TEST_F(FSUtilsTest, UmountOfANonMountPointFails) {
    std::string dir = path("notmounted");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // Keeps whatever the call prints out of the test's own output; the captured text is dropped,
    // since the checks read the log.
    testing::internal::CaptureStdout();
    int rc = FSUtils::umount(dir.c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    // The three lines follow the whole path: the attempt, the refused ordinary unmount, and the
    // assertion logged because the lazy one failed as well.
    EXPECT_TRUE(logged(log, "unmounting " + dir));
    EXPECT_TRUE(logged(log, "Unmounting \"" + dir + "\" failed ("));
    EXPECT_TRUE(logged(log, "Assertion: \"unmount == 0\" failed, in file "));
}

// Child side of the busy-mount test; exit codes tell the parent what went
// wrong (77: no private mount namespace here).
int umountBusyMountInChild(const std::string& dir, const LogCapture& log) {
    if (unshare(CLONE_NEWNS) != 0) {
        // Read before entering the user namespace, where the ids appear as the overflow id until a
        // mapping is written.
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
        // An unprivileged process may write gid_map only after setgroups is denied, so this order
        // matters. Each stream is a temporary, closed and so written out at the end of its
        // statement. The maps make the caller's own ids appear as 0 inside.
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    // Must come before the mount: with shared propagation, mounts made here could appear in the
    // parent's namespace too.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (mount("none", dir.c_str(), "tmpfs", 0, nullptr) != 0) return 77;
    if (chdir(dir.c_str()) != 0) return 10;  // keeps the mount busy
    if (FSUtils::umount(dir.c_str()) != 0) return 11;
    // Proves that the ordinary unmount was tried and refused first; the absence of an assertion
    // below then shows that the lazy one ended the matter.
    if (!logged(log, "Unmounting \"" + dir + "\" failed (")) return 12;
    if (logged(log, "Assertion:")) return 13;
    if (!logged(log, "unmounting " + dir)) return 14;
    return 0;
}

TEST_F(FSUtilsTest, UmountOfABusyMountPointFallsBackToLazy) {
    std::string dir = path("mnt");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // Empties the buffer before the fork, so the child doesn't inherit a copy of pending output.
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open("/dev/null", O_WRONLY);
        if (fd >= 0) dup2(fd, STDOUT_FILENO);
        // _exit skips the fixture's destructors and gtest's own ending, which are the parent's to
        // run.
        _exit(umountBusyMountInChild(dir, log));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this is settled before 77 or 0 is looked
    // for.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace available";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
