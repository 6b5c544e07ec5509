#pragma once

// A running daemon's logic time walked forward through the clock shift file
// it maps (ZYLOR_CLOCK_SHIFT_FILE), as passing time would move it: hours of
// schedules and retries in seconds of the test.

#include <cstdint>
#include <string>
#include <utility>

#include "common/ShiftedClock.h"
#include "nas/tests/ApiClient.h"
#include "nas/tests/Watchdog.h"

namespace daemontest {

class ClockWalk {
public:
    explicit ClockWalk(std::string file) : mFile(std::move(file)) {}

    // The file to give the daemon as ZYLOR_CLOCK_SHIFT_FILE.
    const std::string& file() const { return mFile; }

    // Moves the daemon's clocks forward by seconds, in steps its clock-change
    // watch takes for passing time: each step waits for a heartbeat, so the
    // loop's idle handlers ran between two steps. False when the file can't
    // be written or the daemon did not beat within a minute of a step.
    bool forward(int seconds, Watchdog& watchdog, apitest::ApiClient& api) {
        for (int done = 0; done < seconds;) {
            int step = seconds - done < kStep ? seconds - done : kStep;
            done += step;
            mShift += step;
            if (!ShiftedClock::write(mFile, mShift)) return false;
            for (int i = 0; i < 1000 && watchdog.beat(0); ++i) {
            }
            // A request wakes the loop, which then finds its idle time passed.
            if (api.call(0, "/proc/time").code != 200 || !watchdog.beat(60000)) return false;
        }
        return true;
    }

private:
    // Below the 60 seconds past which the daemon takes a step of the wall
    // clock for a clock change, with the idle tick and a step that may land
    // just before the loop reads the clock.
    static const int kStep = 10;

    std::string mFile;
    int32_t mShift = 0;
};

}  // namespace daemontest
