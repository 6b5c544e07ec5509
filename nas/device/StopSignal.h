#pragma once

#include "libagent/ServiceHandler.h"

// SIGTERM as a descriptor of the event loop. The signal stays blocked on the
// main thread, and on every thread started after it, and is taken from a
// signalfd: one sent at any moment of the start or the run (before the loop
// runs, between two turns, while another signal is handled) waits in the
// kernel and makes the descriptor readable, so the loop wakes and ends at
// once. No handler has to run at the right moment on the right thread, and
// no flag can be set just before the loop goes to sleep.
//
// Main thread only.
class StopSignal : private EventHandler {
public:
    // Blocks SIGTERM on the calling thread and registers the descriptor
    // with loop; open() tells whether that worked.
    explicit StopSignal(ServiceDispatcher* loop);
    // Unregisters and closes; SIGTERM stays blocked, so one sent later
    // waits, harmless, until the process ends.
    ~StopSignal() override;

    bool open() const { return mRegistered; }

    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

private:
    void handleEvents() override;

    ServiceDispatcher* mLoop;  // not owned
    bool mRegistered = false;
};
