#pragma once

#include "db/DataSet.h"
#include "libmodules/Task.h"

class TaskScheduler;
class ThrottledOutputStream;

// Switches the backup upload limit on and off: a window task of the
// scheduler that turns the limit of the throttling stream on when the window
// opens (RunTask) and off when it closes (TermTask). Without a window the
// limit holds from the next scheduler tick on. Main thread only.
class ThrottledTask : public Task {
public:
    // scheduler null: TaskScheduler::instance(). stream is not owned.
    explicit ThrottledTask(ThrottledOutputStream* stream, TaskScheduler* scheduler = nullptr);
    ~ThrottledTask() override;

    // rate in units of 1000 bytes per second, 0 for none; window a
    // "WindowSchedule" or null for always.
    void modify(unsigned int rate, DataSet window);
    void RunTask() override;
    void TermTask() override;

    int getTaskId() const { return mTaskId; }
    unsigned int getRate() const { return mRate; }

private:
    TaskScheduler* mScheduler;     // not owned
    ThrottledOutputStream* mStream;  // not owned
    unsigned int mRate = 0;
    int mTaskId = -1;
};
