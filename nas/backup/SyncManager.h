#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/CommandListener.h"
#include "db/DBListener.h"
#include "db/DataSet.h"
#include "libagent/ServiceHandler.h"

class BackupTask;
class DB;
class RestoreTask;
class SyncModule;
class TaskScheduler;

// The backup service manager: the commands of "SyncTaskStatus" (under
// /status/sync), the scheduled backup task "Backup" with its id published
// as /status/sync "backupTaskId", the chunking parameters, the retries of a
// backup that failed for a passing reason, and the defaults of a new backup
// service. Main thread only: the run's end reaches it through the task's
// finishRun.
class SyncManager : public DBListener, public CommandListener, public IdleServiceHandler {
public:
    static const int MAX_TASK_RETRIES = 3;
    static const char kCommandClass[];

    // Exception "Backup Service: Sync module is NULL" for a null module.
    // loop: the process's when null.
    SyncManager(DB* db, SyncModule* module, ServiceDispatcher* loop = nullptr);
    ~SyncManager() override;
    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

    const char* name() override { return "Sync manager"; }
    DataSet execute(const std::string& classId, const std::string& method, const std::string& path,
                    DataSet* object, DataSet* params, const std::string& user) override;
    void IdleHandler() override;

    // The backup task runs, or a queued restore does.
    bool isTaskRunning();
    // Queues a restore; it starts at once when nothing runs.
    void startRestore(const std::string& snapshot, DataSet selection, int overwriteMode,
                      bool intoEmptyMountPoints = false);
    // Cancels every running restore; queued ones start later. How many
    // were running.
    int stopRestore();
    // Restores queued that have not started.
    int waitingRestores() const;
    const std::vector<std::unique_ptr<RestoreTask>>& restoreTasks() const { return mRestoreTasks; }
    // Writes the schema's defaults to /config/backup in the encryption mode
    // that passPhrase gives (null none, empty automatic, else its own).
    void initBackup(const char* passPhrase);
    // Creates, registers or re-schedules the backup task, its last start
    // lastRunTime (0 none), and applies the chunking parameters.
    void setTask(long lastRunTime);
    // Removes the registration; the task object stays.
    void unsetTask();
    // The backup task runs at the scheduler's next tick; a re-schedule
    // before then (the folder attached again) keeps that start.
    void triggerTask();
    // A start due now (asked for, a retry whose time has come) begins now,
    // not at the scheduler's next tick.
    void startDueNow();
    // The backup task's run began: the start asked for, or the retry, is taken.
    void startTaken() {
        mStartPending = false;
        mRetryAt = 0;
    }
    // The backup task found a restore running: a start asked for runs once
    // nothing runs. False when none was asked for (a scheduled run is skipped).
    bool holdStart() { return mStartHeld = mStartPending; }
    // Cancels the running backup, or the start asked for that has not
    // begun (due at the scheduler's next tick, or waiting for a restore).
    void cancelBackup();
    // True once when the scheduler runs the task for a start that was
    // cancelled before it began.
    bool takeCancelledStart();
    // The backup selection changed: a backup under way runs without the
    // change, so another starts as soon as it ends.
    void runAgainAfterRun();
    // True once after a run that is to be followed by another.
    bool takeRunAgain();
    // The backup task runs after the delay of retry (1 to MAX_TASK_RETRIES).
    void retryTask(int retry);
    int getRetryDelay(int retry);
    int setSchedTaskID();
    BackupTask* getBackupTask() { return mBackupTask.get(); }
    // The backup task while it is scheduled; else Exception "No backup is
    // configured": a command on it would do nothing.
    BackupTask* scheduledTask();
    // Starts a backup now, or throws why none can start (none configured,
    // one running, a restore running, the backup paused).
    void startBackup();
    int getTaskId() const { return mTaskId; }
    long getNextRunTime();
    int delTask();

    // Calls counted, for the debug commands and the tests.
    long lastStart() const { return mLastStart; }
    int setTaskCalls() const { return mSetTaskCalls; }
    int triggerCalls() const { return mTriggerCalls; }
    int unsetCalls() const { return mUnsetCalls; }

private:
    // "size2mask": the boundary mask for a file size.
    static int size2mask(int size);
    // "restorestart": the request of params, queued; the snapshot it
    // takes, named, and the id of its background task.
    std::string restoreStart(DataSet* params);
    // "clearcache": per share what happened; Exception, saying so per
    // share, when a share's cache remains unusable.
    DataSet clearCache();

    DB* mDatabase;             // not owned
    TaskScheduler* mScheduler;  // not owned
    SyncModule* mSyncModule;   // owns this
    int mTaskId = -1;
    std::unique_ptr<BackupTask> mBackupTask;
    DataSet mConfig;
    std::vector<std::unique_ptr<RestoreTask>> mRestoreTasks;  // in order of arrival
    ServiceDispatcher* mLoop;  // not owned
    bool mCommandsRegistered = false;
    // A start asked for (by hand, a resume, the attach) that the scheduler
    // has not begun yet.
    bool mStartPending = false;
    // Such a start waits for the restore that came before it.
    bool mStartHeld = false;
    // A pending start was cancelled: the scheduler's run of it does nothing.
    bool mStartCancelled = false;
    bool mRunAgain = false;
    // When the retry planned is due (seconds since the epoch); 0 none. A
    // re-schedule at the next attach keeps it.
    long mRetryAt = 0;
    long mLastStart = 0;
    int mSetTaskCalls = 0;
    int mTriggerCalls = 0;
    int mUnsetCalls = 0;
};
