#pragma once

#include <chrono>
#include <thread>

// A limit in real time for a test's waiting loop, so that a fault ends the
// loop instead of hanging the test. Logic time goes through common/Clock.h;
// this is only the guard around waiting for another thread or process.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit) : mEnd(std::chrono::steady_clock::now() + limit) {}

    bool passed() const { return std::chrono::steady_clock::now() >= mEnd; }
    // What is left, never below zero: a poll() timeout.
    int leftMs() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(mEnd - std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }

private:
    std::chrono::steady_clock::time_point mEnd;
};

// Asks done() until it says yes or limit has passed; what done() said last.
// For states no event announces (a thread asleep in the kernel, say). The
// pause between asks grows from a tenth of a millisecond to ten: a test that
// spun would take a processor from the very threads and processes it waits
// for, which on a small machine is most of what there is.
template <typename Done>
bool waitUntil(Done done, std::chrono::milliseconds limit) {
    Deadline deadline(limit);
    std::chrono::microseconds pause(100);
    while (!done()) {
        if (deadline.passed()) return done();
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(10)) pause *= 2;
    }
    return true;
}
