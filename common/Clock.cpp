#include "common/Clock.h"

#include <atomic>
#include <cerrno>

namespace {
SystemClock gSystemClock;
std::atomic<Clock*> gClock{&gSystemClock};

timespec fromMs(long long ms) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000L);
    return ts;
}
}  // namespace

Clock& Clock::get() { return *gClock.load(std::memory_order_acquire); }

void Clock::install(Clock* clock) {
    gClock.store(clock ? clock : &gSystemClock, std::memory_order_release);
}

timespec SystemClock::realtime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

timespec SystemClock::monotonic() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

void SystemClock::sleepMs(unsigned ms) {
    timespec req = fromMs(ms);
    while (nanosleep(&req, &req) == -1 && errno == EINTR) {
    }
}

ManualClock::ManualClock(time_t wallSeconds, time_t monoSeconds)
    : mWallMs(static_cast<long long>(wallSeconds) * 1000),
      mMonoMs(static_cast<long long>(monoSeconds) * 1000) {}

timespec ManualClock::realtime() { return fromMs(mWallMs.load()); }
timespec ManualClock::monotonic() { return fromMs(mMonoMs.load()); }

void ManualClock::advanceMs(long ms) {
    mWallMs += ms;
    mMonoMs += ms;
}

void ManualClock::setWall(time_t seconds) { mWallMs = static_cast<long long>(seconds) * 1000; }
