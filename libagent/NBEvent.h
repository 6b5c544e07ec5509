#pragma once

#include <memory>

// A wake-up made of a pipe: any thread signals it, and its read end is a
// descriptor the event loop can select on. Each pending signal is one byte.
//
// Thread safety: signal() may be called from any thread; wait(), getFD() and
// setBlockingMode() belong to the thread that owns the read end.
class NBEvent {
public:
    // blocking says whether wait() blocks until a signal arrives.
    explicit NBEvent(bool blocking);
    ~NBEvent();
    NBEvent(const NBEvent&) = delete;
    NBEvent& operator=(const NBEvent&) = delete;

    void setBlockingMode(bool blocking);
    // Adds one pending signal; a full pipe is pending anyway.
    void signal();
    // Consumes up to 8 pending signals: 1 when at least one was pending, -1
    // when none was (non-blocking), -2 at the end of the pipe or on failure.
    int wait();
    // The read end (-1 when the pipe could not be made).
    int getFD() const;

private:
    struct impl;
    std::unique_ptr<impl> mImpl;
};
