#include "cloud/SmallFileReader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "cloud/FileStreams.h"
#include "cloud/LocalFS.h"
#include "testsupport/TempDir.h"

namespace {

struct Read {
    ssize_t got;
    int error;
    std::string data;
};

Read readOne(SmallFileReader& reader, const std::string& root, const std::string& rel, size_t size) {
    std::string buffer(size + 1, '\0');
    errno = 0;
    bool settled = false;
    ssize_t got = reader.read(root, rel, size, &buffer[0], settled);
    Read r{got, got < 0 ? errno : 0, std::string()};
    if (got >= 0) r.data = buffer.substr(0, static_cast<size_t>(got));
    return r;
}

// Whole files of the size described; any other size, a link (at the file
// or in its folders) or anything that is no regular file is not read.
TEST(SmallFileReaderTest, ReadsWholeRegularFilesOfTheSizeDescribedOnly) {
    TempDir dir;
    const std::string share = dir.makeDir("share");
    const std::string outside = dir.write("secret", "outside the share");
    dir.makeDir("share/a");
    dir.makeDir("share/a/b");
    dir.write("share/top", "at the root");
    dir.write("share/a/one", "first of a");
    dir.write("share/a/empty", "");
    dir.write("share/a/b/deep", std::string(4096, 'd'));
    ASSERT_EQ(symlink(outside.c_str(), dir.file("share/a/link").c_str()), 0);
    ASSERT_EQ(symlink(dir.path().c_str(), dir.file("share/up").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("share/a/fifo").c_str(), 0600), 0);
    struct Case {
        const char* rel;
        size_t size;
        const char* data;  // null: not read
        int error;
    };
    const Case cases[] = {
        {"top", 11, "at the root", 0},
        {"a/one", 10, "first of a", 0},
        {"a/empty", 0, "", 0},
        {"a/one", 9, nullptr, ERANGE},   // grown since described
        {"a/one", 11, nullptr, ERANGE},  // cut since described
        {"a/link", 17, nullptr, ELOOP},
        {"a/fifo", 0, nullptr, EINVAL},  // and no wait for a writer
        {"a/missing", 1, nullptr, ENOENT},
        {"up/secret", 17, nullptr, ELOOP},
        {"a/b/deep", 4096, nullptr, 0},
        {"top", 11, "at the root", 0},
    };
    SmallFileReader reader;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        Read r = readOne(reader, share, c.rel, c.size);
        if (c.data == nullptr && c.error != 0) {
            EXPECT_EQ(r.got, -1);
            EXPECT_EQ(r.error, c.error);
            continue;
        }
        EXPECT_EQ(r.got, static_cast<ssize_t>(c.size));
        if (c.data != nullptr) EXPECT_EQ(r.data, c.data);
        else EXPECT_EQ(r.data, std::string(c.size, 'd'));
    }
}

// A backup reads a file without leaving its mark: the access time, older
// than the file's change (which a read would move to now), stays, whether
// the file is read small or through a stream.
TEST(SmallFileReaderTest, ReadingLeavesTheAccessTime) {
    TempDir dir;
    const std::string share = dir.makeDir("share");
    const std::string content(3000, 'x');
    const char* names[] = {"small", "streamed"};
    const time_t old = time(nullptr) - 10 * 86400;
    for (const char* name : names) {
        dir.write(std::string("share/") + name, content);
        const struct timespec times[2] = {{old, 0}, {0, UTIME_OMIT}};
        ASSERT_EQ(utimensat(AT_FDCWD, dir.file(std::string("share/") + name).c_str(), times, 0), 0);
    }
    SmallFileReader reader;
    EXPECT_EQ(readOne(reader, share, "small", content.size()).data, content);
    LocalFS fs(share);
    std::unique_ptr<File> file(fs.getFile("streamed"));
    std::unique_ptr<FileInputStream> in(file->getInputFile());
    ASSERT_TRUE(in);
    std::string got(content.size() + 1, '\0');
    EXPECT_EQ(in->read(&got[0], static_cast<int>(got.size())), static_cast<int>(content.size()));
    in->close();
    for (const char* name : names) {
        SCOPED_TRACE(name);
        struct stat st;
        ASSERT_EQ(stat(dir.file(std::string("share/") + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_atime, old);
    }
}

// The folder kept open from the last file is the folder that was read:
// swapped for a link meanwhile, nothing outside the share is reached
// through it, held or opened anew.
TEST(SmallFileReaderTest, FolderSwappedForALinkLeadsNowhereOutside) {
    TempDir dir;
    const std::string share = dir.makeDir("share");
    dir.makeDir("outside");
    dir.write("outside/secret", "outside the share");
    dir.makeDir("share/a");
    dir.write("share/a/one", "first of a");
    SmallFileReader reader;
    EXPECT_EQ(readOne(reader, share, "a/one", 10).data, "first of a");
    ASSERT_EQ(rename(dir.file("share/a").c_str(), dir.file("share/a-old").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("share/a").c_str()), 0);
    EXPECT_EQ(readOne(reader, share, "a/secret", 17).got, -1);
    reader.forget();
    Read r = readOne(reader, share, "a/secret", 17);
    EXPECT_EQ(r.got, -1);
    EXPECT_EQ(r.error, ELOOP);
}

}  // namespace
