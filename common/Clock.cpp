/*
 * Holds the process-wide clock pointer and the real and manual clocks behind it. Callers reach the
 * chosen clock through Clock::get(), while RealTime and RealDeadline go straight to the system and
 * ignore what is installed. The manual clock counts in milliseconds and converts to timespec on
 * reading.
 */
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
    // Release pairs with the acquire in get(), so a thread that sees the new pointer also sees the
    // clock object fully set up.
    gClock.store(clock ? clock : &gSystemClock, std::memory_order_release);
}

timespec RealTime::monotonic() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

long long RealTime::monotonicMs() {
    timespec ts = monotonic();
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void RealTime::sleepMs(unsigned ms) {
    timespec req = fromMs(ms);
    // nanosleep stores the time left in req when a signal interrupts it, so the loop sleeps only
    // the rest.
    while (nanosleep(&req, &req) == -1 && errno == EINTR) {
    }
}

RealDeadline::RealDeadline(long long ms) : mWhen(RealTime::monotonic()), mNever(ms < 0) {
    if (mNever) return;
    // The nanoseconds may pass one second and carry: 1999 ms from .5 s gives 1499000000, so 2
    // seconds are added and 499000000 remain.
    long long nsec = mWhen.tv_nsec + (ms % 1000) * 1000000LL;
    mWhen.tv_sec += static_cast<time_t>(ms / 1000 + nsec / 1000000000LL);
    mWhen.tv_nsec = static_cast<long>(nsec % 1000000000LL);
}

long long RealDeadline::remainingMs() const {
    if (mNever) return 0x7fffffffffffLL;
    timespec now = RealTime::monotonic();
    long long ns = (static_cast<long long>(mWhen.tv_sec) - now.tv_sec) * 1000000000LL +
                   (mWhen.tv_nsec - now.tv_nsec);
    // Rounded up: the deadline has passed only when no time at all is left.
    return ns > 0 ? (ns + 999999) / 1000000 : 0;
}

timespec SystemClock::realtime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

timespec SystemClock::monotonic() { return RealTime::monotonic(); }

void SystemClock::sleepMs(unsigned ms) { RealTime::sleepMs(ms); }

// Widened before multiplying, since 1700000000 * 1000 does not fit 32 bits.
ManualClock::ManualClock(time_t wallSeconds, time_t monoSeconds)
    : mWallMs(static_cast<long long>(wallSeconds) * 1000),
      mMonoMs(static_cast<long long>(monoSeconds) * 1000) {}

timespec ManualClock::realtime() { return fromMs(mWallMs.load()); }
timespec ManualClock::monotonic() { return fromMs(mMonoMs.load()); }

void ManualClock::advanceMs(long long ms) {
    mWallMs += ms;
    mMonoMs += ms;
}

void ManualClock::setWall(time_t seconds) { mWallMs = static_cast<long long>(seconds) * 1000; }
