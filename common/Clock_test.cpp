#include "common/Clock.h"

#include <gtest/gtest.h>

namespace {

// Deadlines of waits on kernel objects run on real time: a manual clock
// installed meanwhile neither ends them nor holds them back.
TEST(RealDeadlineTest, RunsOnRealTimeWhateverClockIsInstalled) {
    ManualClock manual;
    ScopedClock scoped(&manual);

    RealDeadline soon(60);
    EXPECT_FALSE(soon.never());
    EXPECT_FALSE(soon.expired());
    EXPECT_GT(soon.remainingMs(), 0);
    EXPECT_LE(soon.remainingMs(), 60);
    manual.advance(3600);  // an hour of logic time changes nothing
    EXPECT_FALSE(soon.expired());

    const long long start = RealTime::monotonicMs();
    RealTime::sleepMs(80);  // real time, not the manual clock's
    EXPECT_GE(RealTime::monotonicMs() - start, 80);
    EXPECT_TRUE(soon.expired());
    EXPECT_EQ(soon.remainingMs(), 0);

    RealDeadline never(-1);
    EXPECT_TRUE(never.never());
    EXPECT_FALSE(never.expired());

    RealDeadline now(0);
    EXPECT_TRUE(now.expired());
    // when() is an absolute CLOCK_MONOTONIC time with normalised nanoseconds.
    RealDeadline later(1999);
    timespec w = later.when();
    EXPECT_LT(w.tv_nsec, 1000000000L);
    timespec n = RealTime::monotonic();
    long long diffMs = (static_cast<long long>(w.tv_sec) - n.tv_sec) * 1000 +
                       (w.tv_nsec - n.tv_nsec) / 1000000;
    EXPECT_GT(diffMs, 1900);
    EXPECT_LE(diffMs, 1999);
}

// Tests walk a manual clock by weeks and months (retention, monthly
// schedules, alerts after days): the steps stay whole where long is 32 bits,
// in which a month of milliseconds does not fit.
TEST(ManualClockTest, AdvancesByMonthsInSecondsAndMilliseconds) {
    ManualClock clock(1600000000, 1000);
    const long month = 31L * 86400;
    clock.advance(month);
    EXPECT_EQ(clock.now(), static_cast<time_t>(1600000000 + month));
    EXPECT_EQ(clock.monotonic().tv_sec, static_cast<time_t>(1000 + month));
    clock.advanceMs(40LL * 86400 * 1000 + 250);
    EXPECT_EQ(clock.now(), static_cast<time_t>(1600000000 + month + 40 * 86400));
    EXPECT_EQ(clock.monotonic().tv_nsec, 250000000L);
}

}  // namespace
