/*
 * Checks ZYSleep once with a ManualClock installed, so the time slept is read from that clock, and
 * once under a repeating SIGALRM.
 */
#include "common/ZYSleep.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <chrono>

#include "common/Clock.h"

namespace {

TEST(ZYSleepTest, SleepsThroughTheClockSeam) {
    ManualClock clock;
    ScopedClock scoped(&clock);
    timespec before = clock.monotonic();
    EXPECT_EQ(ZYSleep(1500), 0);
    timespec after = clock.monotonic();
    // Seconds and nanoseconds are combined because 1500 ms can carry: 1 s and 500000000 ns give
    // 1000 + 500.
    EXPECT_EQ((after.tv_sec - before.tv_sec) * 1000 + (after.tv_nsec - before.tv_nsec) / 1000000,
              1500);

    testing::internal::CaptureStdout();
    EXPECT_EQ(ZYSleep(-5), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Assertion: \"ms >= 0\" failed"),
              std::string::npos);
    // A refused negative sleep must not move the clock.
    EXPECT_EQ(clock.monotonic().tv_sec, after.tv_sec);
}

volatile sig_atomic_t gAlarms = 0;
void onAlarm(int) { gAlarms = gAlarms + 1; }

TEST(ZYSleepTest, SignalsDoNotCutTheSleepShort) {
    struct sigaction action = {}, old = {};
    action.sa_handler = onAlarm;  // no SA_RESTART: nanosleep is interrupted
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
    itimerval timer = {};
    timer.it_value.tv_usec = 20000;
    timer.it_interval.tv_usec = 20000;
    // Alarms come every 20 ms, so a 150 ms sleep is interrupted about seven times.
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZYSleep(150), 0);
    auto elapsed = std::chrono::steady_clock::now() - start;

    itimerval off = {};
    // The timer stops first: a SIGALRM after the old default action is back would end the process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(gAlarms, 2);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 150);
}

}  // namespace
