#pragma once

#include "libagent/ServiceHandler.h"

class TaskScheduler;

// Watches the wall clock against the monotonic one and tells the scheduler
// when the wall clock was stepped: any step back of a second or more, and any
// step forward beyond 60 seconds, passed on as the size of the step. Time
// that passes on both clocks (a stalled loop) is no step. The scheduler asks
// for a check at the start of each of its ticks, so that it sees a step
// before it runs what is due; the watch's own 30-second tick checks too.
// Main thread only.
class TimeObserver : public IdleServiceHandler {
public:
    // Registers with loop and with the scheduler (null: the process's).
    TimeObserver(ServiceDispatcher* loop, TaskScheduler* scheduler);
    ~TimeObserver() override;

    void IdleHandler() override;

    // Measures the step since the last check and passes it on.
    void check();
    // The scheduler is going: nothing to tell from now on.
    void forgetScheduler(TaskScheduler* scheduler);

private:
    ServiceDispatcher* mLoop;   // not owned
    TaskScheduler* mScheduler;  // not owned; null once it went
    long long mLastWallMs;      // both clocks at the last check
    long long mLastMonoMs;
};
