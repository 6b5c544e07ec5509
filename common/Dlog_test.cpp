/*
 * Tests the debug log at its two ends, standard output and the registered sink. The DlogTest cases
 * run in the test process: the fixture installs a recording sink, capture() sends one line through
 * the log, and the test compares the printed text with what the sink got. The DlogOutFileTest
 * cases run their bodies in a forked child, because they reopen standard output or write to it
 * from several threads, and read the result from a pipe or a file. Sink, threshold and time stamp
 * setting belong to the whole process, so each fixture test must leave them as it found them.
 */
#include "common/Dlog.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Code and text of the lines that reached recordingSink, in order of arrival. SetUp empties it,
// but a test that logs more than once must clear it itself before it counts again.
std::vector<std::pair<int, std::string>> gSunk;
void recordingSink(int code, const char* text) { gSunk.emplace_back(code, text); }

class DlogTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved = gDLevel;
        gSunk.clear();
        registerLoggerFunc(recordingSink);
    }
    // Unregisters whichever sink the test installed, not just the fixture's own, so the tests may
    // replace it without cleaning up.
    void TearDown() override {
        registerLoggerFunc(nullptr);
        setDebugLogsTimestamp(0);
        gDLevel = saved;
    }
    // The text goes through "%s", so a percent sign in it is not read as a format. Only the
    // printed line is returned; the sink's copy of the same call lands in gSunk.
    static std::string capture(unsigned level, const char* text) {
        testing::internal::CaptureStdout();
        DlogFunc(level, "%s", text);
        return testing::internal::GetCapturedStdout();
    }
    uint32_t saved = 4;
};

TEST_F(DlogTest, LabelsAndSinkCodesByLevel) {
    // With every bit set even level 9 passes; under a plain threshold of 4 it would be dropped, as
    // ThresholdAndCategories checks.
    gDLevel = 0xFFFFFFFF;
    // Levels 1 to 4 have a label and the code 10000 plus the level. Level 0 has neither, and level
    // 9 prints without a label but shares code 10004 with level 4.
    struct Row {
        unsigned level;
        const char* line;
        int code;
    } rows[] = {
        {0, ":\tx\n", 0},         {1, "Error:\tx\n", 10001}, {2, "Warn :\tx\n", 10002},
        {3, "Info :\tx\n", 10003}, {4, "Debug:\tx\n", 10004}, {9, ":\tx\n", 10004},
    };
    for (const Row& r : rows) {
        gSunk.clear();
        EXPECT_EQ(capture(r.level, "x"), r.line) << r.level;
        ASSERT_EQ(gSunk.size(), 1u);
        EXPECT_EQ(gSunk[0].first, r.code);
        EXPECT_EQ(gSunk[0].second, "x");
    }
}

TEST_F(DlogTest, LongLinesAreCutAt200) {
    // The limit counts the message alone: 250 characters become 200, and the label and newline
    // come on top of that. The sink gets the same cut text.
    std::string longText(250, 'a');
    std::string out = capture(1, longText.c_str());
    EXPECT_EQ(out, "Error:\t" + std::string(200, 'a') + "\n");
    ASSERT_EQ(gSunk.size(), 1u);
    EXPECT_EQ(gSunk[0].second.size(), 200u);
}

TEST_F(DlogTest, ThresholdAndCategories) {
    gDLevel = 3;
    testing::internal::CaptureStdout();
    // A line above the threshold returns 0 and reaches neither the output nor the sink.
    EXPECT_EQ(DlogFunc(4, "hidden"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(gSunk.empty());

    // A category bit brings level 4 with it, so 0x4000 is stored as 0x4004 and debug lines show at
    // once.
    setDebugLevel(0x4000);
    EXPECT_EQ(gDLevel.load(), 0x4004u);
    EXPECT_EQ(capture(4, "shown"), "Debug:\tshown\n");

    // The new value replaces the old one, category included: the result is 0x804, not 0x4804.
    // Further down, 8 becomes 0xC in the same way, while 5 and 2 are stored as given.
    setDebugLevel(0x800);
    EXPECT_EQ(gDLevel.load(), 0x804u);
    setDebugLevel(5);
    EXPECT_EQ(gDLevel.load(), 5u);
    setDebugLevel(8);
    EXPECT_EQ(gDLevel.load(), 0xCu);
    setDebugLevel(2);
    EXPECT_EQ(gDLevel.load(), 2u);

    gDLevel = 4;
    EXPECT_EQ(capture(9, "above"), "");
}

TEST_F(DlogTest, LevelNames) {
    unsigned v = 77;
    EXPECT_EQ(dbgNameToLevel("DNS", &v), 0);
    EXPECT_EQ(v, 0x100u);
    EXPECT_EQ(dbgNameToLevel("Backup", &v), 0);
    EXPECT_EQ(v, 0x800u);
    // Set to a value the table lookup did not give, so that finding it again proves a failed
    // lookup leaves the output argument alone.
    v = 77;
    EXPECT_EQ(dbgNameToLevel("nosuch", &v), 1);
    EXPECT_EQ(v, 77u);

    const DbgLevelName* rows = nullptr;
    int count = 0;
    getDbgLevelNames(&rows, &count);
    // Stops the test on a wrong count, since rows[21] below would otherwise be read past the end
    // of a shorter table.
    ASSERT_EQ(count, 22);
    EXPECT_STREQ(rows[0].name, "error");
    EXPECT_STREQ(rows[21].name, "auth");
    EXPECT_EQ(rows[21].value, 0x200000u);
}

TEST_F(DlogTest, TimeStampPrecedesTheLine) {
    setDebugLogsTimestamp(1);
    std::string out = capture(1, "stamped");
    // "<seconds>.<ms> Error:\tstamped\n"
    auto dot = out.find('.');
    // The first blank ends the stamp, so a dot before it must belong to the stamp, and the rest
    // after it must be the ordinary line.
    auto blank = out.find(' ');
    ASSERT_NE(dot, std::string::npos);
    ASSERT_NE(blank, std::string::npos);
    EXPECT_LT(dot, blank);
    EXPECT_EQ(out.substr(blank + 1), "Error:\tstamped\n");
    // The sink gets the bare message, without stamp or label.
    EXPECT_EQ(gSunk.at(0).second, "stamped");
}

TEST_F(DlogTest, SoftAssertionLogsAndGoesOn) {
    testing::internal::CaptureStdout();
    // The macro yields the value of its condition, so a caller can branch on it after the failure
    // is logged.
    bool ok = RS_ASSERT(1 + 1 == 3);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("Error:\tAssertion: \"1 + 1 == 3\" failed, in file "), std::string::npos);
    EXPECT_NE(out.find("Dlog_test.cpp, line "), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
    EXPECT_TRUE(RS_ASSERT(true));
}

// A sink that writes the debug log itself must not feed itself, but lines
// of other threads keep reaching it.
std::vector<std::string> gReentrant;
void reentrantSink(int, const char* text) {
    gReentrant.emplace_back(text);
    // Reacts to "outer" alone: the other thread's line comes back into this function and would
    // start yet another thread without this check.
    if (std::string(text) == "outer") {
        DlogFunc(1, "from sink");
        std::thread t([] { DlogFunc(1, "other thread"); });
        // The sink waits here for a thread that is logging, so the test would hang if the log held
        // a lock across the sink call that the other thread needs.
        t.join();
    }
}

TEST_F(DlogTest, SinkIsNotReenteredOnItsOwnThread) {
    registerLoggerFunc(reentrantSink);
    gReentrant.clear();
    testing::internal::CaptureStdout();
    DlogFunc(1, "outer");
    std::string out = testing::internal::GetCapturedStdout();
    // The sink's own line is missing from its list but, as the next check shows, still printed.
    EXPECT_EQ(gReentrant, (std::vector<std::string>{"outer", "other thread"}));
    EXPECT_NE(out.find("Error:\tfrom sink\n"), std::string::npos);
}

// A sink that throws neither escapes into the caller nor mutes the sink for
// the lines that follow on the same thread.
std::vector<std::string> gSurvivor;
void throwingSink(int, const char* text) {
    gSurvivor.emplace_back(text);
    if (std::string(text) == "boom") throw std::runtime_error("sink failed");
}

TEST_F(DlogTest, AThrowingSinkDoesNotLoseLaterLines) {
    registerLoggerFunc(throwingSink);
    gSurvivor.clear();
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(DlogFunc(1, "boom"));
    DlogFunc(1, "after");
    std::string out = testing::internal::GetCapturedStdout();
    // Both lines are printed as well, so a failing sink does not cost the output its line.
    EXPECT_EQ(out, "Error:\tboom\nError:\tafter\n");
    EXPECT_EQ(gSurvivor, (std::vector<std::string>{"boom", "after"}));
}

// Runs body in a child whose standard output is a pipe; returns what the
// child printed. Standard output is reopened there, never in the test itself.
std::string childOutput(void (*body)()) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    // fork copies unwritten stdio data; without this flush the child would print the test's own
    // pending text into the pipe.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        registerLoggerFunc(nullptr);
        gDLevel = 4;
        body();
        // _exit does not flush stdio, so whatever body left in the buffer would be lost without
        // this.
        fflush(stdout);
        _exit(0);
    }
    // As long as the parent holds a write end, read never reports the end of the pipe and the loop
    // below would not finish.
    close(fds[1]);
    std::string out;
    char buf[256];
    // Reads to the end before waiting for the child: a child with more output than the pipe holds
    // would otherwise block in its write while the parent blocks in waitpid.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

// childOutput takes a plain function pointer, so its body can't capture anything; the path reaches
// the child through this global, which fork copies.
std::string gOutPath;

TEST(DlogOutFileTest, LinesGoToTheNewFile) {
    char dir[] = "/tmp/dlog-out-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    gOutPath = std::string(dir) + "/debug.log";
    std::string printed = childOutput([] {
        printf("before\n");
        FILE* f = setOutFile(gOutPath.c_str());
        if (f != stdout) printf("not stdout\n");
        DlogFunc(1, "into the file");
        fflush(stdout);
    });
    // The text printed before the switch has to come out at the old output, not in the new file.
    EXPECT_EQ(printed, "before\n");
    std::ifstream in(gOutPath);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "Error:\tinto the file");
    unlink(gOutPath.c_str());
    rmdir(dir);
}

// A path that cannot be opened changes nothing: the log keeps its output.
TEST(DlogOutFileTest, AnUnusablePathKeepsTheCurrentOutput) {
    std::string printed = childOutput([] {
        if (setOutFile(nullptr) != nullptr) printf("null path gave a stream\n");
        if (setOutFile("/nonexistent-dir/debug.log") != nullptr) printf("bad path gave a stream\n");
        DlogFunc(1, "still here");
    });
    EXPECT_EQ(printed, "Error:\tstill here\n");
}

// Each line, time stamp included, goes out in one piece: lines of two
// threads writing at once never mix.
TEST(DlogOutFileTest, LinesOfTwoThreadsNeverInterleave) {
    const int kLines = 2000;
    std::string printed = childOutput([] {
        setDebugLogsTimestamp(1);
        auto writer = [](const char* who) {
            for (int i = 0; i < kLines; ++i) DlogFunc(1, "thread %s line %d", who, i);
        };
        std::thread a(writer, "A");
        std::thread b(writer, "B");
        a.join();
        b.join();
    });
    // The whole line must match, so a piece of another line anywhere in it counts as bad.
    const std::regex line(R"(\d+\.\d+ Error:\tthread ([AB]) line (\d+))");
    std::istringstream in(printed);
    std::string l;
    int next[2] = {0, 0};
    int bad = 0;
    while (std::getline(in, l)) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) {
            ++bad;
            continue;
        }
        // Each thread has its own counter: the two may alternate freely, but the numbers of one
        // thread must rise from 0 without a gap.
        int& expected = next[m[1] == "A" ? 0 : 1];
        EXPECT_EQ(std::stoi(m[2]), expected) << l;  // each thread's lines in order
        ++expected;
    }
    EXPECT_EQ(bad, 0);
    // Lines that vanished whole would not show up in bad; the totals catch them.
    EXPECT_EQ(next[0], kLines);
    EXPECT_EQ(next[1], kLines);
}

}  // namespace
