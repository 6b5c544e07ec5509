#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/TimeDate.h"
#include "db/DataSet.h"
#include "libmodules/BgTaskMgr.h"
#include "libmodules/Task.h"
#include "nas/backup/SyncCallback.h"
#include "nas/backup/SyncTaskData.h"
#include "nas/backup/SyncTaskProgCallback.h"

class DB;
class SyncManager;
class SyncModule;

// The scheduled backup job "Backup": starts runs of the backup module,
// carries cancel, pause, resume and the window's end to them, and at each
// run's end writes the history, raises the backup event, decides on a retry
// and ends its scheduled and background task; it answers /proc/bgtasks with
// the run's progress.
//
// Main thread, except EndTask, which runs where the run's end is reported
// (the run's thread as a rule): it writes the history under its lock, raises
// the event and keeps the outcome; the scheduler's end, the retry and the
// progress callback's release follow on the main thread in finishRun, once
// the run's thread has been joined.
class BackupTask : public Task, public BgTasker {
public:
    // The end callback handed to each run.
    class BackupTaskCallback : public SyncCallback {
    public:
        explicit BackupTaskCallback(BackupTask* task) : mTask(task) {}
        void terminated(E_GenericRC rc, std::string message) override { mTask->EndTask(rc, message); }
        void finished() override { mTask->finishRun(); }

    private:
        BackupTask* mTask;  // owns this
    };

    BackupTask(SyncManager* manager, SyncModule* module);
    ~BackupTask() override;

    void RunTask() override;
    void TermTask() override;
    void StopTask() override;
    // The task is kept by its manager, never deleted by the scheduler.
    void DeleteTask() override {}
    void queryBgTask(int id, int& percentage, E_TaskRunningStatus& status, std::string& description,
                     DataSet& result) override;

    // byHand: the user's start, not a resume or the attach.
    void ManualRunTask(bool byHand = false);
    // Exception when /config/backup/isDisabled can't be written.
    void PauseTask();
    void ResumeTask();
    // The end of a run; any thread.
    void EndTask(E_GenericRC rc, const std::string& message);
    // The main thread's part of the end; the run's thread is gone.
    void finishRun();
    // Ends the task of a start cancelled before its run began.
    void endCancelledStart();
    void setResult(DataSet& result);

    int retryCount() const { return mRetryCount; }
    bool retryPending() const { return mRetryPending; }
    bool pausedRun() const { return mPausedRun; }
    // Whether a resume starts the run a pause ended (also one a restart
    // came between).
    bool pausedRunWaits();
    SyncTaskData& syncData() { return mSyncData; }

private:
    // A stop request of the table: status, progress text and message.
    void requestStop(eRSSyncStatus status, const char* text, const char* message);
    void setDisabled(bool disabled);
    // Whether the last backup the history shows is one a pause ended.
    bool lastRunPaused();

    DB* mDatabase;  // not owned
    // Written by EndTask, read on the main thread.
    std::atomic<bool> mRetryPending{false};
    std::atomic<int> mRetryCount{0};
    bool mPausedRun = false;
    std::atomic<int> mExecutionMode{0};  // 0 scheduled, 1 manual
    // The next run is the user's start: it may store a share empty.
    std::atomic<bool> mByHand{false};
    SyncManager* mSyncManager;  // owns this
    SyncModule* mSyncModule;    // not owned
    SyncTaskData mSyncData;
    std::unique_ptr<BackupTaskCallback> mCallback;
    std::unique_ptr<SyncTaskProgCallback> mProgCallback;
    tDateTime mStartTime;
    DataSet mLastStatus;  // an empty "SyncLastStatus", for a history without one
    // The outcome EndTask keeps for finishRun.
    std::mutex mEndLock;
    bool mEnded = false;
    E_TaskRunningStatus mEndStatus = TASK_COMPLETED;
    std::string mEndMessage;  // the run's result, for its background task
};
