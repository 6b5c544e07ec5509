#include "testportal/RotatingLog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testsupport/TempDir.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string numbered(int n) { return "line " + std::to_string(n) + " of the log"; }

}  // namespace

// Lines past the limit: the file and the one before it stay under it, every
// line is whole in one of them, and the newest lines are the ones kept.
TEST(RotatingLogTest, StaysUnderItsLimitKeepingTheNewestWholeLines) {
    TempDir dir("rotating");
    const std::string path = dir.path() + "/transcript.log";
    const uint64_t limit = 100;
    {
        RotatingLog log(path, limit);
        for (int i = 0; i < 50; ++i) log.line(numbered(i));
        log.line(std::string(300, 'x'));  // longer than the limit: cut to it
        log.line(numbered(50));
    }
    const std::string now = slurp(path), before = slurp(path + ".1");
    EXPECT_LE(now.size(), limit);
    EXPECT_LE(before.size(), limit);
    EXPECT_EQ(now, numbered(50) + "\n");
    EXPECT_EQ(before, std::string(99, 'x') + "\n");

    // Started again on the same file, it counts what is there and appends:
    // five lines of 19 bytes fill it, the sixth starts a new one.
    {
        RotatingLog log(path, limit);
        for (int i = 51; i <= 55; ++i) log.line(numbered(i));
    }
    std::string five;
    for (int i = 50; i <= 54; ++i) five += numbered(i) + "\n";
    EXPECT_EQ(slurp(path + ".1"), five);
    EXPECT_EQ(slurp(path), numbered(55) + "\n");
}

TEST(RotatingLogTest, LimitZeroKeepsEverything) {
    TempDir dir("rotating");
    const std::string path = dir.path() + "/transcript.log";
    std::string all;
    {
        RotatingLog log(path, 0);
        for (int i = 0; i < 200; ++i) {
            log.line(numbered(i));
            all += numbered(i) + "\n";
        }
    }
    EXPECT_EQ(slurp(path), all);
    EXPECT_FALSE(std::ifstream(path + ".1").good());
}
