#pragma once

#include <atomic>
#include <ctime>

// The one seam through which the system reads wall-clock time and the
// monotonic clock, and sleeps. The daemon uses the real clocks; tests install
// a ManualClock and walk hours of time without sleeping.
//
// Which clock to read:
// - Logic time reads this seam: time stamps, ages, schedules, the uptime of
//   idle handlers and timers, retry intervals, and every pause that a test
//   would otherwise sleep through.
// - A wait on a kernel object (a child process, a socket, a condition
//   variable) reads the system clock explicitly, through RealTime and
//   RealDeadline below. The kernel times such a wait in real time: under a
//   ManualClock a seam-timed wait would spin, or give up before the child,
//   the peer or the other thread had any chance.
//
// Thread safety: the installed clock may be read from any thread. Installing
// a clock is for start-up and tests only.
class Clock {
public:
    virtual ~Clock() = default;

    virtual timespec realtime() = 0;   // CLOCK_REALTIME
    virtual timespec monotonic() = 0;  // CLOCK_MONOTONIC
    virtual void sleepMs(unsigned ms) = 0;

    // Seconds since the epoch, as time() would give them.
    time_t now() { return realtime().tv_sec; }

    // The clock in use; the system clock unless a test installed another.
    static Clock& get();
    // Installs a clock (null restores the system clock). Not owned.
    static void install(Clock* clock);
};

class SystemClock : public Clock {
public:
    timespec realtime() override;
    timespec monotonic() override;
    void sleepMs(unsigned ms) override;
};

// A clock that moves only when told to. Sleeping advances it.
class ManualClock : public Clock {
public:
    explicit ManualClock(time_t wallSeconds = 1700000000, time_t monoSeconds = 1000);

    timespec realtime() override;
    timespec monotonic() override;
    void sleepMs(unsigned ms) override { advanceMs(ms); }

    // Moves both clocks forward.
    void advance(long long seconds) { advanceMs(seconds * 1000); }
    void advanceMs(long long ms);
    // Moves only the wall clock (a clock change); the monotonic clock stays.
    void setWall(time_t seconds);

private:
    std::atomic<long long> mWallMs;
    std::atomic<long long> mMonoMs;
};

// The system's monotonic clock, for waits on kernel objects only (see the
// rule above). Any thread.
namespace RealTime {
timespec monotonic();
long long monotonicMs();
// Sleeps ms of real time; a signal does not cut the sleep short.
void sleepMs(unsigned ms);
}  // namespace RealTime

// A point in real time some milliseconds ahead, for a wait on a kernel
// object that must end by then. Any thread; a copy per waiter.
class RealDeadline {
public:
    // ms from now; a negative value means never.
    explicit RealDeadline(long long ms);

    bool never() const { return mNever; }
    bool expired() const { return remainingMs() == 0; }
    // Milliseconds left, never below 0; a very large value for never.
    long long remainingMs() const;
    // The absolute CLOCK_MONOTONIC time, for a wait that takes one.
    timespec when() const { return mWhen; }

private:
    timespec mWhen;
    bool mNever;
};

// Installs a clock for the lifetime of a scope.
class ScopedClock {
public:
    explicit ScopedClock(Clock* clock) { Clock::install(clock); }
    ~ScopedClock() { Clock::install(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};
