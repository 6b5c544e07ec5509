#pragma once

#include <cstdint>
#include <string>

#include "common/Clock.h"

// The system clocks moved forward by a number of seconds that another
// process writes into a small file: how a test walks a running daemon's
// logic time (its schedules, ages and idle handlers) without waiting. Both
// clocks move together, as passing time would move them. Any thread.
//
// The file holds one 32-bit signed count of seconds in host byte order: it
// never leaves the machine.
class ShiftedClock : public Clock {
public:
    ShiftedClock() = default;
    ~ShiftedClock() override;
    ShiftedClock(const ShiftedClock&) = delete;
    ShiftedClock& operator=(const ShiftedClock&) = delete;

    // Maps the file at path, made at its size with no shift when it is
    // shorter. False, and no shift, when that fails.
    bool map(const std::string& path);

    timespec realtime() override;
    timespec monotonic() override;
    void sleepMs(unsigned ms) override { RealTime::sleepMs(ms); }

    int32_t shiftSeconds() const;

    // The writer's side: sets the shift that every clock mapping path reads.
    static bool write(const std::string& path, int32_t seconds);

private:
    int32_t* mShift = nullptr;  // in the shared mapping; null: none
};
