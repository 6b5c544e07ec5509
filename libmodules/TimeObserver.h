#pragma once

#include "libagent/ServiceHandler.h"

class TaskScheduler;

// Watches the wall clock from a 30-second tick of the uptime clock and tells
// the scheduler when it has jumped: any step back, and any gap beyond 60
// seconds, passed on less the 30 seconds of the tick itself. Main thread only.
class TimeObserver : public IdleServiceHandler {
public:
    // Registers with loop. scheduler null: the process's scheduler.
    TimeObserver(ServiceDispatcher* loop, TaskScheduler* scheduler);
    ~TimeObserver() override;

    void IdleHandler() override;

private:
    ServiceDispatcher* mLoop;      // not owned
    TaskScheduler* mScheduler;     // not owned
    int last_time = 0;             // wall clock at the previous tick; 0 before the first
};
