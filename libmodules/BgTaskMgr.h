#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>

#include "common/TimeDate.h"
#include "db/DataSet.h"
#include "db/ProcHandler.h"
#include "libagent/ServiceHandler.h"

class DB;
class MainLoopPoster;

#define PROC_BG_TASKS_PATH "/proc/bgtasks"

// Run states of background tasks and scheduler entries: ordinals of the
// schema enum "TaskRunningStatus".
enum E_TaskRunningStatus {
    TASK_NOT_STARTED = 0,
    TASK_RUNNING = 1,
    TASK_PAUSED = 2,
    TASK_STOPPING = 3,
    TASK_COMPLETED = 4,
    TASK_FAILED = 5,
    TASK_CANCELED = 6,
    TASK_OWNER_GONE = 7,
};

// The owner of background tasks, asked for fresh progress each time the
// record of one of its running tasks is read. Main thread only.
class BgTasker {
public:
    BgTasker() = default;
    // Ends every task of this owner that still runs, with status 7.
    virtual ~BgTasker();

    // May overwrite any of the four values, which become the task's own.
    virtual void queryBgTask(int id, int& percentage, E_TaskRunningStatus& status,
                             std::string& description, DataSet& result) = 0;

    BgTasker(const BgTasker&) = delete;
    BgTasker& operator=(const BgTasker&) = delete;
};

// One background task, owned by the registry. Main thread only.
class BgTask {
public:
    BgTask(int id, const std::string& name, BgTasker* tasker, E_TaskRunningStatus status,
           unsigned props);

    // Refreshes the fields through the owner, when there is one.
    void update();
    void updateStatus(E_TaskRunningStatus status, bool keep);
    // A null result is stored as the default result holding message.
    void end(const std::string& message, E_TaskRunningStatus status, DataSet result, bool keep);
    void end(bool keep);
    // The record published under /proc/bgtasks, an object of class "BgTask".
    DataSet dataSet() const;

    tDateTime startTime;
    tDateTime endTime;
    std::string name;
    std::string description;
    int percentage = -1;
    int id;
    BgTasker* tasker;  // not owned; null once the owner has gone
    bool running = true;
    bool keep = false;
    E_TaskRunningStatus status;
    DataSet result;
    unsigned props;
    unsigned startUptime;
};

// The registry of background tasks: publishes each under /proc/bgtasks and
// drops ended tasks a day after their end, unless kept; of the ended tasks
// not kept only the newest kMaxEndedTasks stay. One per process
// through instance(); tests may make their own, which is then the one that
// instance() answers and that owners report to.
//
// Main thread only, except postEndBgTask. Work that ends on another thread
// comes here through the main loop's poster.
class BgTaskMgr : public ProcHandler, public IdleServiceHandler {
public:
    // Each ended record holds its run's result, and a read of the list
    // copies them all: a burst of runs (restores asked for again and again,
    // a loop of settings changes) would grow both for a day. A day of
    // scheduled runs with their retries stays well below this.
    static constexpr size_t kMaxEndedTasks = 200;

    static BgTaskMgr* instance();
    // The registry in use, or null (no owner has anything to report then).
    static BgTaskMgr* current() { return mInstance; }

    // Registers with db's proc engine and with the loop.
    BgTaskMgr(DB* db, ServiceDispatcher* loop);
    ~BgTaskMgr() override;

    int startBgTask(const std::string& name, BgTasker* tasker, E_TaskRunningStatus status,
                    unsigned props);
    void endBgTask(int id, E_TaskRunningStatus status, const std::string& message, DataSet result,
                   bool keep);
    void endBgTask(int id, bool keep);
    void updateBgTask(int id, E_TaskRunningStatus status, bool keep);
    void unkeepBgTask(int id);
    // The task's record, refreshed through its owner; null for an unknown id.
    DataSet GetTaskDataSet(int id);
    // Records of the tasks whose props share a bit with mask (and, with
    // startedOnly, whose status is 1); not refreshed.
    DataSet getTasksByProp(bool startedOnly, unsigned mask);

    // Any thread: ends the task on the main thread, through poster. The
    // caller gives up result: the main thread owns it from now on.
    void postEndBgTask(MainLoopPoster& poster, int id, E_TaskRunningStatus status,
                       const std::string& message, DataSet result, bool keep);

    DataSet supply(const std::string& path) override;
    // Drops unkept tasks that ended more than a day ago.
    void IdleHandler() override;

    // The owner is going: its running tasks end with status 7.
    void ownerGone(BgTasker* tasker);

private:
    BgTask* find(int id);
    // Drops the oldest ended tasks not kept past kMaxEndedTasks.
    void limitEnded();

    static BgTaskMgr* mInstance;

    DB* mDB;                  // not owned
    ServiceDispatcher* mLoop;  // not owned
    std::list<std::unique_ptr<BgTask>> mTasks;  // in start order
    int mLastId = 0;
};
