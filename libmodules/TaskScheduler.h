#pragma once

#include <list>
#include <memory>
#include <string>

#include "db/DataSet.h"
#include "db/ProcHandler.h"
#include "libagent/ServiceHandler.h"
#include "libmodules/BgTaskMgr.h"
#include "libmodules/Task.h"
#include "libmodules/TaskSchedule.h"

class DB;
class MainLoopPoster;
class TimeObserver;

#define PROC_SCHED_TASKS_PATH "/proc/schedtasks"

// One entry of the scheduler. Times are seconds since the epoch.
struct ScheduledTask {
    int id = 0;
    Task* task = nullptr;      // owned by the scheduler unless keepTask
    int nextRun = kNeverRun;
    bool relative = false;     // nextRun is a distance from when it was set
    bool keepTask = true;      // the registering module keeps the task
    TaskSchedule schedule;
    int termTime = 0;          // when the running job is to be terminated; 0 none
    int lastStart = 0;         // the wall clock when its schedule last started it; 0 none
    std::string name;
    std::string description;
    int bgId = 0;              // background task of the current or last run; 0 none
    BgTasker* tasker = nullptr;  // not owned
    E_TaskRunningStatus lastStatus = TASK_NOT_STARTED;

    // The published record, an object of class "SchedTask"; registry gives
    // the fields of the run's background task.
    DataSet toDataSet(BgTaskMgr* registry) const;
    // Adds seconds to each date-time field of record that can be read.
    static DataSet timeFormation(DataSet& record, int seconds);
};

// Runs the jobs that modules register at the times their schedules give,
// each run also a background task of the registry; publishes its entries
// under /proc/schedtasks. One per process through instance(); the start-up
// code registers it with the loop as an idle handler of one second. Tests
// may make their own, which is then the one instance() answers.
//
// Main thread only, except postEndTask. Work that ends on another thread
// (backup and restore runs) reaches the scheduler through the main loop's
// poster.
class TaskScheduler : public IdleServiceHandler, public ProcHandler {
public:
    static TaskScheduler* instance();

    // Registers with db's proc engine. registry null: the process's registry,
    // taken at first use.
    TaskScheduler(DB* db, BgTaskMgr* registry);
    ~TaskScheduler() override;

    // The new entry's id, -1 when it could not be made. With keepTask clear
    // the scheduler owns task and deletes it (DeleteTask) when it goes.
    int registerTask(const std::string& name, const std::string& description, Task* task,
                     TaskSchedule& schedule, BgTasker* tasker, bool keepTask);
    // A null schedule keeps the current one; the next run is computed anew.
    bool modifyTask(int id, TaskSchedule* schedule);
    bool modifyTask(Task* task, TaskSchedule* schedule);
    // 0 for an unknown id.
    int getNextRunTime(int id);
    bool getTask(int id, Task** task, TaskSchedule** schedule);
    // Removes every entry of task.
    void unregisterTask(Task* task);
    void unregisterTaskById(int id);
    // The end of a run.
    void endTask(int id, E_TaskRunningStatus status, const std::string& message, DataSet result);
    void endTask(Task* task, E_TaskRunningStatus status, const std::string& message,
                 DataSet result);
    void updateTaskStatus(int id, E_TaskRunningStatus status);
    void updateTaskStatus(Task* task, E_TaskRunningStatus status);
    // The next run in delay seconds; with 0 the last run's background task is
    // let go. triggerTask starts a job that is due at once.
    void triggerTaskById(int id, int delay);
    void triggerTaskNow(Task* task, int delay);
    void triggerTask(Task* task, int delay);
    // The wall clock jumped by jump seconds.
    void updateTaskRunTimes(int jump);
    // The watch that each tick asks first whether the wall clock was
    // stepped; one at a time, a new one replaces the old. Not owned.
    void setClockWatch(TimeObserver* watch);
    // Lets watch go when it is the one in use.
    void dropClockWatch(TimeObserver* watch);

    // Any thread: endTask on the main thread, through poster. The caller
    // gives up result: the main thread owns it from now on.
    void postEndTask(MainLoopPoster& poster, int id, E_TaskRunningStatus status,
                     const std::string& message, DataSet result);

    // The one-second tick: a clock step, then terminations and due runs.
    void IdleHandler() override;
    DataSet supply(const std::string& path) override;

private:
    typedef std::list<std::unique_ptr<ScheduledTask>> Entries;

    ScheduledTask* getSchedTask(int id, Task* task);
    void endTask(ScheduledTask* entry, E_TaskRunningStatus status, const std::string& message,
                 DataSet result);
    void trigger(ScheduledTask* entry, int delay);
    // Takes the entry out; deletes its task when owned and no entry is left
    // that names it.
    void removeEntry(Entries::iterator it);
    // Starts the run of a due entry.
    void runDue(ScheduledTask* entry, int now);
    BgTaskMgr* registry();

    static TaskScheduler* mInstance;

    DB* mDB;               // not owned
    BgTaskMgr* mRegistry;  // not owned
    TimeObserver* mClockWatch = nullptr;  // not owned
    int nextId = 1;
    Entries mEntries;  // in registration order
};
