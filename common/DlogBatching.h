#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// Gives standard output a full buffer and flushes it from a thread of its
// own at most windowMs after the first line that is still buffered: the
// debug lines of a busy run go out a buffer at a time instead of one write
// each, and none waits longer than the window. Every line is flushed when
// the object ends. One per process (main's); while it lives, lines of any
// thread go through it. Made and ended on one thread.
class DlogBatching {
public:
    explicit DlogBatching(unsigned windowMs);
    ~DlogBatching();
    DlogBatching(const DlogBatching&) = delete;
    DlogBatching& operator=(const DlogBatching&) = delete;

    // Called by the debug log after each line it wrote; any thread.
    static void lineWritten();

private:
    void run();
    void noteLine();

    unsigned mWindowMs;
    std::mutex mLock;
    std::condition_variable mWake;
    std::atomic<bool> mPending{false};  // a line was written since the last flush
    bool mStop = false;
    std::thread mThread;
};
