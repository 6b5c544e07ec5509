// The file of the snapshots the device's backups did not finish: what a
// backup's thread writes before it changes anything must read back the
// same at the next start, and a file that is not what was written must
// read as no list, never as a wrong one.

#include "nas/backup/UnfinishedList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include <string>
#include <vector>

#include "common/AtomicFile.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempDir.h"

using unfinishedlist::kKept;

namespace {

std::vector<std::string> ids(int from, int count) {
    std::vector<std::string> out;
    for (int i = from; i < from + count; ++i) out.push_back(std::to_string(1700000000000LL + i * 1000LL));
    return out;
}

std::string fileOf(const std::vector<std::string>& list) {
    std::string text = "zylord unfinished snapshots\n";
    for (const std::string& id : list) text += id + "\n";
    return text + "end " + std::to_string(list.size()) + "\n";
}

}  // namespace

TEST(UnfinishedListTest, WrittenListReadsBackAndAMissingFileIsEmpty) {
    TempDir dir("unfinished");
    const std::string path = dir.file(unfinishedlist::kFileName);
    LogCapture log;
    EXPECT_TRUE(unfinishedlist::load(path).empty());
    EXPECT_TRUE(log.all().empty()) << "a missing file is no fault";

    for (const std::vector<std::string>& list : {std::vector<std::string>{}, ids(0, 1), ids(5, 3), ids(0, kKept)}) {
        ASSERT_TRUE(unfinishedlist::store(path, list));
        EXPECT_EQ(unfinishedlist::load(path), list);
        std::string text;
        ASSERT_TRUE(AtomicFile::read(path, text));
        EXPECT_EQ(text, fileOf(list));
    }
    // Replaced whole: a shorter list leaves nothing of the longer one.
    ASSERT_TRUE(unfinishedlist::store(path, ids(7, 2)));
    EXPECT_EQ(unfinishedlist::load(path), ids(7, 2));
    EXPECT_TRUE(log.all().empty());

    // A write that fails says so, and why (the caller fails the backup).
    int error = 0;
    EXPECT_FALSE(unfinishedlist::store(dir.file("missing/") + unfinishedlist::kFileName, ids(0, 1), "", &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_TRUE(log.contains("were not stored")) << testing::PrintToString(log.all());
}

// The newest finished snapshot goes with the marks, in the same file; a
// file of an earlier version, which names none, reads as before.
TEST(UnfinishedListTest, TheNewestFinishedSnapshotReadsBackAndEarlierFilesHaveNone) {
    TempDir dir("unfinished");
    const std::string path = dir.file(unfinishedlist::kFileName);
    const std::string finished = ids(40, 1)[0];
    for (const std::vector<std::string>& list : {std::vector<std::string>{}, ids(41, 3), ids(0, kKept)}) {
        ASSERT_TRUE(unfinishedlist::store(path, list, finished));
        std::string read = "not read";
        EXPECT_EQ(unfinishedlist::load(path, &read), list);
        EXPECT_EQ(read, finished);
        std::string text;
        ASSERT_TRUE(AtomicFile::read(path, text));
        EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
                  "zylord unfinished snapshots\nfinished " + finished + "\n");
    }
    ASSERT_TRUE(AtomicFile::write(path, fileOf(ids(0, 2))));
    std::string read = "not read";
    EXPECT_EQ(unfinishedlist::load(path, &read), ids(0, 2));
    EXPECT_EQ(read, "");

    std::vector<std::string> parsed;
    std::string named = "not read";
    for (const char* damaged : {"zylord unfinished snapshots\nfinished \nend 0\n",
                                "zylord unfinished snapshots\nfinished a b\nend 0\n",
                                "zylord unfinished snapshots\nfinished 1700000000000\n",
                                "zylord unfinished snapshots\n1700000000000\nfinished 1700000001000\nend 1\n"}) {
        SCOPED_TRACE(damaged);
        EXPECT_FALSE(unfinishedlist::parse(damaged, parsed, &named));
        EXPECT_TRUE(parsed.empty());
        EXPECT_EQ(named, "");
    }
}

// Whatever is not a whole list as written reads as none, with a line in
// the log: never a part of a list, nor ids made of the damage.
TEST(UnfinishedListTest, DamagedFileReadsAsEmptyWithALogLine) {
    const std::string two = fileOf(ids(0, 2));
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"header only", "zylord unfinished snapshots\n"},
        {"another header", "zylord finished snapshots\n1700000000000\nend 1\n"},
        {"no end line", "zylord unfinished snapshots\n1700000000000\n1700000001000\n"},
        {"cut in its last line", two.substr(0, two.size() - 1)},
        {"cut in an id", two.substr(0, two.find("1700000001000") + 5)},
        {"count too high", "zylord unfinished snapshots\n1700000000000\nend 2\n"},
        {"count too low", "zylord unfinished snapshots\n1700000000000\n1700000001000\nend 1\n"},
        {"count not a number", "zylord unfinished snapshots\n1700000000000\nend one\n"},
        {"an empty line", "zylord unfinished snapshots\n\nend 1\n"},
        {"an id with a blank", "zylord unfinished snapshots\n1700000000000 x\nend 1\n"},
        {"a control byte", "zylord unfinished snapshots\n17000\x01" "00000000\nend 1\n"},
        {"an id twice", "zylord unfinished snapshots\n1700000000000\n1700000000000\nend 2\n"},
        {"more than kept", fileOf(ids(0, kKept + 1))},
        {"zeros", std::string(64, '\0')},
    };
    TempDir dir("unfinished");
    const std::string path = dir.file(unfinishedlist::kFileName);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(AtomicFile::write(path, c.text));
        LogCapture log;
        EXPECT_TRUE(unfinishedlist::load(path).empty());
        EXPECT_TRUE(log.contains("are damaged")) << testing::PrintToString(log.all());
    }
    // Something that can't be read as a file at all.
    ASSERT_EQ(remove(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    LogCapture log;
    EXPECT_TRUE(unfinishedlist::load(path).empty());
    EXPECT_TRUE(log.contains("can't be read")) << testing::PrintToString(log.all());
}

// The newest kKept stay, oldest first, each once; the file never holds
// more, nor an id that would break its lines.
TEST(UnfinishedListTest, KeepsTheNewestBoundedAndEachOnce) {
    std::vector<std::string> list;
    for (const std::string& id : ids(0, kKept + 8)) EXPECT_TRUE(unfinishedlist::add(list, id));
    EXPECT_EQ(list, ids(8, kKept));
    EXPECT_FALSE(unfinishedlist::add(list, ids(20, 1)[0]));
    EXPECT_EQ(list, ids(8, kKept)) << "a listed id keeps its place";
    EXPECT_TRUE(unfinishedlist::remove(list, ids(20, 1)[0]));
    EXPECT_FALSE(unfinishedlist::remove(list, ids(20, 1)[0]));
    EXPECT_EQ(list.size(), kKept - 1);

    std::vector<std::string> parsed;
    EXPECT_TRUE(unfinishedlist::parse(unfinishedlist::form(ids(0, kKept + 3)), parsed));
    EXPECT_EQ(parsed, ids(3, kKept));

    std::vector<std::string> odd = {"1700000000000", "two words", "", "line\nbreak", "1700000005000"};
    ASSERT_TRUE(unfinishedlist::parse(unfinishedlist::form(odd), parsed));
    EXPECT_EQ(parsed, (std::vector<std::string>{"1700000000000", "1700000005000"}));
}
