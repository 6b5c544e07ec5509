#include "nas/backup/BackupTask.h"

#include "cloud/SyncProgCallback.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/Enums.h"
#include "libmodules/LogCatalogue.h"
#include "libmodules/TaskScheduler.h"
#include "nas/backup/SyncManager.h"
#include "nas/backup/SyncModule.h"
#include "nas/backup/SyncModuleData.h"

namespace {

// The result of a run that a pause ended.
const char kPausedMessage[] = "Suspended by user";

}  // namespace

BackupTask::BackupTask(SyncManager* manager, SyncModule* module)
    : mDatabase(module->getDB()),
      mSyncManager(manager),
      mSyncModule(module),
      mCallback(new BackupTaskCallback(this)),
      mStartTime(tDateTime::now()),
      // Made here: the run's end may need one, and the database belongs
      // to the main thread.
      mLastStatus(mDatabase->construct("SyncLastStatus")) {}

BackupTask::~BackupTask() {
    mCallback.reset();
    mProgCallback.reset();
}

void BackupTask::RunTask() {
    if (mSyncManager->takeCancelledStart()) {
        // The start this run is for was cancelled before the tick came.
        endCancelledStart();
        return;
    }
    if (mSyncManager->isTaskRunning()) {
        if (syncTrace()) DlogFunc(4, "BackupTask: Task is already running");
        // A start already answered as accepted that a restore came before
        // waits for it, and says so where its task is shown.
        if (mSyncManager->holdStart()) {
            mSyncData.initialize();
            mSyncData.runningStatus = TASK_NOT_STARTED;
            mSyncData.update([](SyncTaskData::Snapshot& d) { d.progString = "Waiting for the restore to end"; });
        }
        return;
    }
    mSyncManager->startTaken();
    mSyncData.initialize();
    mPausedRun = false;
    mSyncData.runningStatus = TASK_RUNNING;
    {
        std::lock_guard<std::mutex> lock(mEndLock);
        mEnded = false;
    }
    mProgCallback.reset(new SyncTaskProgCallback(mDatabase, &mSyncData));
    running = true;
    if (syncTrace()) DlogFunc(4, "BackupTask: Start running");
    mStartTime = tDateTime(tDateTime::now());
    mSyncData.startTime = mStartTime;
    mSyncModule->storeRunUnderway(mStartTime.gmStrVal());
    mSyncModule->backup(mCallback.get(), mProgCallback.get(), mByHand.exchange(false));
}

void BackupTask::ManualRunTask(bool byHand) {
    if (mSyncManager->isTaskRunning()) {
        if (syncTrace()) DlogFunc(4, "BackupTask: Task is already running");
        return;
    }
    mRetryCount = 0;
    mExecutionMode = 1;
    if (byHand) mByHand = true;
    mSyncManager->triggerTask();
}

void BackupTask::requestStop(eRSSyncStatus status, const char* text, const char* message) {
    if (!running || !mProgCallback || mSyncData.syncStatus != 0) return;
    mProgCallback->setSyncStatus(status, text, message, GENERIC_RC_FAILED);
}

void BackupTask::StopTask() { requestStop(RS_SYNC_CANCELLED, "Canceling backup", "Canceled by user"); }

void BackupTask::TermTask() {
    DlogFunc(4, "Terminating backup task");
    requestStop(RS_SYNC_TIMED_OUT, "Terminating backup on schedule",
                "Temporarily stopped by user defined schedule");
}

// Last in pause and resume: a setting the store can't take still pauses or
// resumes, and says so.
void BackupTask::setDisabled(bool disabled) {
    std::unique_ptr<DBTransaction> txn = mDatabase->startTransaction("");
    mDatabase->set("/config/backup/isDisabled", DataSet(disabled), txn.get(), true);
    if (!mDatabase->commit(txn)) throw Exception("Failed to set isDisabled: " + txn->getError());
    // In force now, but a start would bring the old state back.
    if (mDatabase->lastCommitUnstored()) throw Exception(DB::kNotStored);
}

void BackupTask::PauseTask() {
    DisableTask();
    if (running && mProgCallback && mSyncData.syncStatus == 0) {
        mPausedRun = true;
        requestStop(RS_SYNC_PAUSED, "Suspending backup", kPausedMessage);
    }
    setDisabled(true);
}

void BackupTask::ResumeTask() {
    EnableTask();
    if (pausedRunWaits()) ManualRunTask();
    setDisabled(false);
}

bool BackupTask::pausedRunWaits() { return mPausedRun || lastRunPaused(); }

bool BackupTask::lastRunPaused() {
    // After a restart the paused run is known only as the last backup.
    std::lock_guard<std::mutex> lock(mSyncModule->getBackupHistoryMutex());
    DataSet result = backupdata::item(mSyncModule->getBackupHistory(), "syncLastStatus/lastSyncResult");
    return result != DataSet::NullDataSet && result.value() == kPausedMessage;
}

void BackupTask::EndTask(E_GenericRC rc, const std::string& message) {
    SyncTaskData::Snapshot data = mSyncData.snapshot();
    tDateTime now(tDateTime::now());
    E_TaskRunningStatus status;
    // Taken before the history lock, which is never held under another.
    std::string snapshot = mSyncModule->getBackupSnapshotId();
    {
        std::lock_guard<std::mutex> lock(mSyncModule->getBackupHistoryMutex());
        DataSet& history = mSyncModule->getBackupHistory();
        bool haveHistory = history != DataSet::NullDataSet;
        DataSet last;
        if (haveHistory) {
            if (!history.isExist("syncLastStatus") ||
                history.get("syncLastStatus") == DataSet::NullDataSet)
                history.set("syncLastStatus", mLastStatus.clone());
            last = history.get("syncLastStatus");
            // Kept as moments, shown in whatever zone is in force then.
            last.set("lastStartedSync", DataSet(mStartTime.gmStrVal().c_str()));
            last.set("lastEndedSync", DataSet(now.gmStrVal().c_str()));
            last.set("lastSyncResult", DataSet(message.c_str()));
        }
        bool succeeded = rc == GENERIC_RC_OK || rc == GENERIC_RC_SKIPPED_FILES;
        if (succeeded) {
            if (haveHistory) history.set("lastSuccessfulSync", DataSet(now.gmStrVal().c_str()));
            LogBackupEnded(0, mStartTime, mExecutionMode, rc, message, data.totalFiles, data.totalSize,
                           data.changedFiles, data.changedSize, data.transferredFiles,
                           data.actualTransferredSize, snapshot, "");
            status = TASK_COMPLETED;
        } else {
            LogBackupFailed(0, mStartTime, mExecutionMode, rc, message, data.totalFiles, data.totalSize,
                            data.changedFiles, data.changedSize, data.transferredFiles,
                            data.actualTransferredSize, snapshot, "");
            status = TASK_FAILED;
        }
        if (rc == GENERIC_RC_TRANSIENT_ERROR) {
            if (mRetryCount < SyncManager::MAX_TASK_RETRIES) {
                mRetryPending = true;
                ++mRetryCount;
            } else {
                rc = GENERIC_RC_FAILED;
                mRetryCount = 0;
                mRetryPending = false;
            }
        } else {
            mRetryCount = 0;
            mRetryPending = false;
        }
        if (haveHistory) {
            last.set("lastSyncRC", DataSet(enumString("GenericRC", rc).c_str()));
            if (data.totalUpdated) {
                history.set("totalFiles", DataSet(data.totalFiles));
                history.set("totalSize", DataSet(data.totalSize));
            }
            // The next attach brings the portal's record, which a run that
            // never reached the portal is missing from.
            mSyncModule->keepOwnLastRun(last);
        }
    }
    std::lock_guard<std::mutex> lock(mEndLock);
    mEnded = true;
    mEndStatus = status;
    mEndMessage = message;
}

void BackupTask::finishRun() {
    bool ended;
    E_TaskRunningStatus status;
    std::string message;
    {
        std::lock_guard<std::mutex> lock(mEndLock);
        ended = mEnded;
        status = mEndStatus;
        message = mEndMessage;
        mEnded = false;
    }
    if (!ended) return;
    mSyncModule->storeOwnLastRun();
    // The run's thread is joined: nobody reports through it any more.
    mProgCallback.reset();
    DataSet result;
    setResult(result);
    mSyncData.runningStatus = TASK_COMPLETED;
    if (TaskScheduler* scheduler = TaskScheduler::instance())
        // A run that did not complete says why where its task is shown,
        // not "Completed".
        scheduler->endTask(this, status, status == TASK_COMPLETED ? "Completed" : message, result);
    running = false;
    mExecutionMode = 0;
    // After the scheduler's end, which plans the next interval from now:
    // the retry's time replaces it.
    if (mRetryPending && isTaskEnabled()) mSyncManager->retryTask(mRetryCount);
    // The selection changed during the run: what it left out goes now,
    // unless the user stopped the run (a settings change's stop is a
    // transient failure).
    bool userStopped = mSyncData.syncStatus != 0 && mSyncData.snapshot().rc != GENERIC_RC_TRANSIENT_ERROR;
    if (mSyncManager->takeRunAgain() && !userStopped && isTaskEnabled()) mSyncManager->triggerTask();
}

void BackupTask::endCancelledStart() {
    mByHand = false;
    // Its result is a run's, with nothing done: the backup's state reads
    // the newest task's result as one.
    mSyncData.initialize();
    mSyncData.runningStatus = TASK_COMPLETED;
    DataSet result = SyncTaskData::progressRecord(mDatabase, mSyncData.snapshot(), 0);
    if (TaskScheduler* scheduler = TaskScheduler::instance())
        scheduler->endTask(this, TASK_CANCELED, "Canceled by user", result);
}

void BackupTask::setResult(DataSet& result) {
    SyncTaskData::Snapshot data = mSyncData.snapshot();
    int speed = 0;
    if (tDateTime::now() - mStartTime.longVal() >= 1)
        speed = mSyncModule->getSpeedHandler()->getAverage() / 128;
    result = SyncTaskData::progressRecord(mDatabase, data, speed);
}

void BackupTask::queryBgTask(int, int& percentage, E_TaskRunningStatus& status,
                             std::string& description, DataSet& result) {
    SyncTaskData::Snapshot data = mSyncData.snapshot();
    percentage = SyncTaskData::percentage(data);
    status = static_cast<E_TaskRunningStatus>(mSyncData.runningStatus.load());
    description = data.progString;
    setResult(result);
}
