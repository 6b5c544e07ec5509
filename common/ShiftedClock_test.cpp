#include "common/ShiftedClock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testsupport/TempDir.h"

namespace {

long long seconds(const timespec& ts) { return static_cast<long long>(ts.tv_sec); }

// A shift written by another process moves both clocks of a mapping
// together; a file too short is grown with no shift; a missing folder is
// refused.
TEST(ShiftedClockTest, ShiftWrittenElsewhereMovesBothClocks) {
    TempDir dir("shifted-clock");
    const std::string path = dir.path() + "/shift";
    ShiftedClock clock;
    ASSERT_TRUE(clock.map(path));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(clock.shiftSeconds(), 0);
    EXPECT_LE(seconds(clock.realtime()) - seconds(SystemClock().realtime()), 0);

    pid_t writer = fork();
    if (writer == 0) _exit(ShiftedClock::write(path, 3600) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(clock.shiftSeconds(), 3600);
    long long wallAhead = seconds(clock.realtime()) - seconds(SystemClock().realtime());
    long long monoAhead = seconds(clock.monotonic()) - seconds(RealTime::monotonic());
    for (long long ahead : {wallAhead, monoAhead}) {
        EXPECT_GE(ahead, 3599);
        EXPECT_LE(ahead, 3600);
    }
    // Sleeping takes real time and moves no shift.
    clock.sleepMs(1);
    EXPECT_EQ(clock.shiftSeconds(), 3600);

    // A second mapping of the same file reads the same shift; mapping twice is refused.
    ShiftedClock other;
    ASSERT_TRUE(other.map(path));
    EXPECT_EQ(other.shiftSeconds(), 3600);
    EXPECT_FALSE(other.map(path));
    ASSERT_TRUE(ShiftedClock::write(path, -5));
    EXPECT_EQ(clock.shiftSeconds(), -5);

    ShiftedClock nowhere;
    EXPECT_FALSE(nowhere.map(dir.path() + "/missing/shift"));
    EXPECT_EQ(nowhere.shiftSeconds(), 0);
    EXPECT_FALSE(ShiftedClock::write(dir.path() + "/missing/shift", 1));
}

}  // namespace
