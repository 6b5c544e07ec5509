#pragma once

#include <atomic>
#include <ctime>

// The one seam through which the system reads wall-clock time and the
// monotonic clock, and sleeps. The daemon uses the real clocks; tests install
// a ManualClock and walk hours of time without sleeping.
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
    void advance(long seconds) { advanceMs(seconds * 1000L); }
    void advanceMs(long ms);
    // Moves only the wall clock (a clock change); the monotonic clock stays.
    void setWall(time_t seconds);

private:
    std::atomic<long long> mWallMs;
    std::atomic<long long> mMonoMs;
};

// Installs a clock for the lifetime of a scope.
class ScopedClock {
public:
    explicit ScopedClock(Clock* clock) { Clock::install(clock); }
    ~ScopedClock() { Clock::install(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};
