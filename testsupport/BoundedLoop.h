#pragma once

#include <time.h>

#include "libagent/ServiceHandler.h"

// Runs a dispatcher until the test shuts it down, or at most `seconds` of
// real time; timedOut() tells which. For tests that link libagent.
class BoundedLoop : private IdleServiceHandler {
public:
    BoundedLoop(ServiceDispatcher& d, int seconds) : IdleServiceHandler(1), mD(d), mLimit(seconds) {}
    ~BoundedLoop() override { mD.unregisterIdleHandler(this); }

    void run() {
        mStart = now();
        mD.registerIdleHandler(this);
        mD.Run();
        mD.unregisterIdleHandler(this);
    }
    bool timedOut() const { return mTimedOut; }

private:
    static long now() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec;
    }
    void IdleHandler() override {
        if (now() - mStart >= mLimit) {
            mTimedOut = true;
            mD.Shutdown();
        }
    }

    ServiceDispatcher& mD;
    long mLimit;
    long mStart = 0;
    bool mTimedOut = false;
};
