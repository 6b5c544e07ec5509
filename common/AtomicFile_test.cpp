/*
 * Exercises AtomicFile on real files in a temporary directory: racing writers, failing writes,
 * reads of things that are no plain file, and the cleanup of leftovers. Besides results and error
 * codes, the tests list the directory afterwards, since a forgotten temporary file would show only
 * there.
 */
#include "common/AtomicFile.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>

#include "common/tests/TestStreams.h"

using teststreams::TempDir;
using teststreams::readFile;
using teststreams::writeFile;

namespace {

std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

}  // namespace

// Two processes replacing one file at once: with a temporary name shared by
// all writers, one would rename the other's file away or write into it.
TEST(AtomicFileTest, ConcurrentWritersEachReplaceTheWholeFile) {
    TempDir dir;
    const std::string path = dir.path("config");
    // A start gate: both children block reading it until the last write end is closed, then get
    // end of file together.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        writers[w] = fork();
        ASSERT_GE(writers[w], 0);
        if (writers[w] == 0) {
            // The child inherits the write end as well. Left open, it would keep the read below
            // waiting forever.
            close(gate[1]);
            char c;
            // 100 stands for a broken gate; failed writes are reported as 1 to 99.
            if (read(gate[0], &c, 1) != 0) _exit(100);
            int failures = 0;
            for (int i = 0; i < 300; ++i)
                failures += !AtomicFile::write(path, std::string(1000 + i, w ? 'b' : 'a'));
            // An exit status keeps only 8 bits, so 256 failures would look like 0 without the cap.
            // _exit also skips the destructor of dir, which the parent still uses.
            _exit(std::min(failures, 99));
        }
    }
    close(gate[0]);
    close(gate[1]);  // both start now
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "failed writes";
    }
    std::string text = readFile(path);
    // Which writer came last is open, but the text must be one letter throughout; a mix would mean
    // that both wrote into one file.
    ASSERT_GE(text.size(), 1000u);
    EXPECT_TRUE(text == std::string(text.size(), 'a') || text == std::string(text.size(), 'b'));
    EXPECT_EQ(namesIn(dir.path("")), std::set<std::string>{"config"});
}

TEST(AtomicFileTest, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    TempDir dir;
    int error = 0;
    // The directory does not exist, so already the creation of the temporary file fails.
    EXPECT_FALSE(AtomicFile::write(dir.path("missing/config"), "x", &error));
    EXPECT_EQ(AtomicFile::errorText(error), "No such file or directory");

    // A folder in the file's place can't be replaced by a file.
    ASSERT_EQ(mkdir(dir.path("config").c_str(), 0700), 0);
    writeFile(dir.path("config/inside"), "kept");
    // Here the temporary file is created and filled, and only the rename fails, so the listing
    // below proves that it was removed again.
    EXPECT_FALSE(AtomicFile::write(dir.path("config"), "new", &error));
    EXPECT_EQ(error, EISDIR);
    EXPECT_EQ(readFile(dir.path("config/inside")), "kept");
    EXPECT_EQ(namesIn(dir.path("")), std::set<std::string>{"config"});
}

TEST(AtomicFileTest, ReadsOnlyRegularFilesAndNoMoreThanTheLimit) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
    // Reading follows links, so the check has to see the device behind this one.
    ASSERT_EQ(symlink("/dev/zero", dir.path("zero").c_str()), 0);
    writeFile(dir.path("big"), std::string(4097, 'x'));
    struct Case {
        std::string path;
        int error;
    } cases[] = {
        {"/dev/zero", AtomicFile::kNotRegular},  // would never end
        {dir.path("zero"), AtomicFile::kNotRegular},
        {dir.path("fifo"), AtomicFile::kNotRegular},  // would wait for a writer
        {dir.path(""), AtomicFile::kNotRegular},
        {dir.path("missing"), ENOENT},
        {dir.path("big"), EFBIG},
    };
    for (const Case& c : cases) {
        std::string data = "untouched";
        int error = 0;
        // The limit is one byte less than the size of "big"; the read below with 4097 shows that
        // the limit itself is still allowed.
        EXPECT_FALSE(AtomicFile::read(c.path, data, &error, 4096)) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
        EXPECT_EQ(data, "untouched");
    }
    EXPECT_EQ(AtomicFile::errorText(AtomicFile::kNotRegular), "not a regular file");

    std::string data;
    ASSERT_TRUE(AtomicFile::read(dir.path("big"), data, nullptr, 4097));
    EXPECT_EQ(data, std::string(4097, 'x'));
    ASSERT_TRUE(AtomicFile::write(dir.path("empty"), ""));
    ASSERT_TRUE(AtomicFile::read(dir.path("empty"), data));
    EXPECT_EQ(data, "");
}

TEST(AtomicFileTest, StaleTemporaryFilesOfOnePathAreRemoved) {
    TempDir dir;
    // Three of these must go: the shared name "db.xml.new" and the two with numbers. The others
    // merely look alike or belong to "db.xml.gz", whose writer may still need them.
    for (const char* name : {"db.xml", "db.xml.new", "db.xml.new.123.0", "db.xml.new.9.17", "db.xml.gz",
                             "db.xml.gz.new.5.1", "db.xml.newer"})
        writeFile(dir.path(name), "x");
    AtomicFile::removeStaleTemps(dir.path("db.xml"));
    EXPECT_EQ(namesIn(dir.path("")),
              (std::set<std::string>{"db.xml", "db.xml.gz", "db.xml.gz.new.5.1", "db.xml.newer"}));
}
