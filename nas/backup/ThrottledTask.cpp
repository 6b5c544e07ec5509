/*
 * Puts a rate limit on a stream through a scheduler task that is registered when a rate is set and
 * dropped when the rate is 0. modify just stores the rate and plans the task; the rate reaches the
 * stream in RunTask, and TermTask lifts it.
 */
#include "nas/backup/ThrottledTask.h"

#include "cloud/ThrottledOutputStream.h"
#include "common/Exception.h"
#include "db/Enums.h"
#include "libmodules/TaskSchedule.h"
#include "libmodules/TaskScheduler.h"

ThrottledTask::ThrottledTask(ThrottledOutputStream* stream, TaskScheduler* scheduler)
    : mScheduler(scheduler ? scheduler : TaskScheduler::instance()), mStream(stream) {}

ThrottledTask::~ThrottledTask() {
    // An id of -1 means not registered. Otherwise the scheduler was given this pointer, so the
    // task must leave it before the object goes, and the limit is lifted first.
    if (mTaskId == -1) return;
    TermTask();
    mScheduler->unregisterTask(this);
    mTaskId = -1;
}

void ThrottledTask::modify(unsigned int rate, DataSet window) {
    mRate = rate;
    // The new plan starts the limit again when it is due.
    if (mTaskId != -1) TermTask();
    if (rate == 0) {
        if (mTaskId != -1) {
            mScheduler->unregisterTask(this);
            mTaskId = -1;
        }
        return;
    }
    TaskSchedule schedule;
    if (window != DataSet::NullDataSet) {
        // Changed on a clone, so the caller's window object stays as it was.
        DataSet w = window.clone();
        w.set("termOnEnd", DataSet(true));
        DataSet object(DataSet::OBJECT, "TaskSchedule", nullptr, false);
        object.set("mode", DataSet(enumString("ScheduleType", SCHEDULE_WINDOW).c_str()));
        object.set("window", w);
        std::string message;
        if (schedule.toStruct(object, message) != 0)
            throw Exception("Invalid throttling window: " + message);
    }
    if (mTaskId == -1) {
        mTaskId = mScheduler->registerTask("ThrottledTask", "ThrottledTask", this, schedule,
                                           nullptr, true);
        if (mTaskId == -1) throw Exception("Failed to register the throttling task");
    } else {
        mScheduler->modifyTask(mTaskId, &schedule);
    }
    // Without a window no opening time starts the task, so it is triggered here, once its id is
    // known.
    if (window == DataSet::NullDataSet) mScheduler->triggerTaskById(mTaskId, 0);
}

void ThrottledTask::RunTask() {
    running = true;
    mStream->enable(mRate);
}

void ThrottledTask::TermTask() {
    running = false;
    mStream->disable();
}
