#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "db/DataSet.h"
#include "libmodules/BgTaskMgr.h"
#include "nas/backup/SyncCallback.h"
#include "nas/backup/SyncTaskData.h"
#include "nas/backup/SyncTaskProgCallback.h"

class DB;
class SyncManager;
class SyncModule;

// One requested restore: a snapshot, a selection in it and an overwrite
// mode, queued by the service manager and shown as the background task
// "Restore" from the moment it is queued.
//
// Main thread, except endTask, which runs where the run's end is reported
// (the restore thread as a rule): it raises the event and keeps the
// outcome. The background task is ended in finishRun, on the main thread
// once the run's thread has been joined; only then is the task "ended" and
// may the manager delete it.
class RestoreTask : public BgTasker {
public:
    class RestoreTaskCallback : public SyncCallback {
    public:
        explicit RestoreTaskCallback(RestoreTask* task) : mTask(task) {}
        void terminated(E_GenericRC rc, std::string message) override { mTask->endTask(rc, message); }
        void finished() override { mTask->finishRun(); }

    private:
        RestoreTask* mTask;  // owns this
    };

    RestoreTask(SyncManager* manager, SyncModule* module, const std::string& snapshot,
                DataSet selection, int overwriteMode, bool intoEmptyMountPoints = false);
    ~RestoreTask() override;
    RestoreTask(const RestoreTask&) = delete;
    RestoreTask& operator=(const RestoreTask&) = delete;

    void startTask();
    // Asks the running restore to stop; the run ends with "Canceled by user".
    void stopTask();
    void endTask(E_GenericRC rc, const std::string& message);
    void finishRun();
    void queryBgTask(int id, int& percentage, E_TaskRunningStatus& status, std::string& description,
                     DataSet& result) override;
    void setResult(DataSet& result);
    SyncTaskData* getSyncData() { return &mSyncData; }
    // 0 queued, 1 running, 4 ended.
    int getRunningStatus() const { return mSyncData.runningStatus.load(); }

private:
    void setRestoreTaskId(DataSet id);
    // The backup module keeps the result for /proc/backup; main thread.
    void keepLastRestore(E_TaskRunningStatus status, int taskId);

    DB* mDatabase;              // not owned
    SyncModule* mSyncModule;    // not owned
    std::string mSnapshot;
    DataSet mSelection;
    SyncTaskData mSyncData;
    std::unique_ptr<RestoreTaskCallback> mCallback;
    std::unique_ptr<SyncTaskProgCallback> mProgCallback;
    int mOverwriteMode;
    bool mIntoEmptyMountPoints;
    // The outcome endTask keeps for finishRun.
    std::mutex mEndLock;
    bool mEnded = false;
    E_TaskRunningStatus mEndStatus = TASK_FAILED;
    std::string mEndMessage;  // what the run's end said
    E_GenericRC mEndRC = GENERIC_RC_FAILED;
};
