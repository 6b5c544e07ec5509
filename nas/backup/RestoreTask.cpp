/*
 * Runs one restore of a snapshot and shows it as a background task from construction to the end.
 * The constructor registers that task, and startTask hands the callbacks and the restore's
 * settings to the sync module; queries are answered from the counters in mSyncData. endTask raises
 * the event and keeps the outcome under mEndLock, then finishRun reads it, stores it as the last
 * restore and ends the background task. finishRun and the destructor both take the id out of
 * bgTaskId by swapping in 0, so only one of them ends the task.
 */
#include "nas/backup/RestoreTask.h"

#include "cloud/SyncProgCallback.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/TimeDate.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/Enums.h"
#include "libmodules/LogCatalogue.h"
#include "nas/backup/SnapshotList.h"
#include "nas/backup/SyncManager.h"
#include "nas/backup/SyncModule.h"

RestoreTask::RestoreTask(SyncManager* /*manager*/, SyncModule* module, const std::string& snapshot,
                         DataSet selection, int overwriteMode, bool intoEmptyMountPoints)
    : mDatabase(module->getDB()),
      mSyncModule(module),
      mSnapshot(snapshot),
      mSelection(selection),
      mOverwriteMode(overwriteMode),
      mIntoEmptyMountPoints(intoEmptyMountPoints) {
    mCallback.reset(new RestoreTaskCallback(this));
    mProgCallback.reset(new SyncTaskProgCallback(mDatabase, &mSyncData));
    // The registry is handed this object, so both callbacks are made before it. Without a registry
    // the id is 0, which the later steps read as no background task to end.
    BgTaskMgr* registry = BgTaskMgr::current();
    mSyncData.bgTaskId = registry ? registry->startBgTask("Restore", this, TASK_NOT_STARTED, 0) : 0;
}

// Clears the restore's id in /status/sync. A failed commit is caught and logged, as an exception
// leaving a destructor would end the process.
RestoreTask::~RestoreTask() {
    try {
        setRestoreTaskId(DataSet::NullDataSet);
    } catch (const Exception& e) {
        DlogFunc(1, "RestoreTask: %s", e.details().c_str());
    }
    // Not 0 only when finishRun has not taken it, as for a restore never started; its background
    // task then ends as failed instead of staying open.
    int id = mSyncData.bgTaskId.exchange(0);
    if (id != 0 && mSyncData.runningStatus != TASK_COMPLETED) {
        DataSet result;
        setResult(result);
        if (BgTaskMgr* registry = BgTaskMgr::current())
            registry->endBgTask(id, TASK_FAILED, "Unknown error", result, false);
    }
}

// Writes back a copy of the whole /status/sync record with only restoreTaskId changed; a null id
// clears it. Without such a record it returns quietly, while a failed commit throws.
void RestoreTask::setRestoreTaskId(DataSet id) {
    std::unique_ptr<DBTransaction> txn = mDatabase->startTransaction("");
    DataSet sync = mDatabase->get("/status/sync", txn.get(), true);
    if (sync == DataSet::NullDataSet) return;
    sync = sync.clone();
    sync.set("restoreTaskId", id);
    mDatabase->set("/status/sync", sync, txn.get(), true);
    if (!mDatabase->commit(txn)) throw Exception("Failed to set restoreTaskId: " + txn->getError());
}

void RestoreTask::startTask() {
    if (syncTrace()) DlogFunc(4, "RestoreTask: Start running");
    mSyncData.runningStatus = TASK_RUNNING;
    mSyncData.startTime = tDateTime(tDateTime::now());
    // Stored before the module begins: when this throws, restore is not called.
    setRestoreTaskId(DataSet(mSyncData.bgTaskId.load()));
    mSyncModule->restore(mCallback.get(), mProgCallback.get(), mSnapshot, mSelection, mOverwriteMode,
                         mIntoEmptyMountPoints);
}

// Ends nothing itself: it passes the cancelled status and its texts to the progress callback, and
// the background task stays open until finishRun. Before the start and after the end it does
// nothing.
void RestoreTask::stopTask() {
    if (mSyncData.runningStatus != TASK_RUNNING) return;
    mProgCallback->setSyncStatus(RS_SYNC_CANCELLED, "Canceling restore", "Canceled by user", 1);
}

void RestoreTask::endTask(E_GenericRC rc, const std::string& message) {
    std::string unique = mSyncModule->getRestoreUniqueId();
    SyncTaskData::Snapshot data = mSyncData.snapshot();
    // Only a complete restore succeeded.
    bool succeeded = rc == GENERIC_RC_OK;
    // Which snapshot came back, said where the end is read.
    const std::string said = message + " - " + backupdata::snapshotNamed(mSnapshot);
    if (succeeded)
        LogBackupEnded(1, mSyncData.startTime, 1, rc,
                       said, data.totalFiles, data.totalSize, data.changedFiles, data.changedSize,
                       data.transferredFiles, data.actualTransferredSize, unique, "");
    else
        LogBackupFailed(1, mSyncData.startTime, 1, rc,
                        said, data.totalFiles, data.totalSize, data.changedFiles, data.changedSize,
                        data.transferredFiles, data.actualTransferredSize, unique, "");
    std::lock_guard<std::mutex> lock(mEndLock);
    mEnded = true;
    mEndStatus = succeeded ? TASK_COMPLETED : TASK_FAILED;
    // Kept without the snapshot's name, since finishRun builds the description from it and
    // keepLastRestore has a separate field for the snapshot.
    mEndMessage = message;
    mEndRC = rc;
}

// Relies on endTask having come first; if it has not, the restore counts as failed. runningStatus
// is set last, and to completed even for a failed restore: it tells that the run is over, not how
// it went.
void RestoreTask::finishRun() {
    E_TaskRunningStatus status;
    std::string description = "Restore Completed";
    {
        std::lock_guard<std::mutex> lock(mEndLock);
        status = mEnded ? mEndStatus : TASK_FAILED;
        // A failed restore says so, and why.
        if (status != TASK_COMPLETED) {
            // Keeps the prefix from appearing twice: "disk full" becomes "Restore failed: disk
            // full", while a message that already starts with "Restore failed" is used as it is.
            const std::string prefix = "Restore failed";
            if (mEndMessage.empty()) description = prefix;
            else if (mEndMessage.compare(0, prefix.size(), prefix) == 0) description = mEndMessage;
            else description = prefix + ": " + mEndMessage;
        }
        // A complete restore that put names beside others says which.
        const std::string beside = "Completed successfully - ";
        // "Completed successfully - a.txt" gives "Restore Completed - a.txt"; a message without
        // the " - " part adds nothing.
        if (status == TASK_COMPLETED && mEndMessage.compare(0, beside.size(), beside) == 0)
            description += " - " + mEndMessage.substr(beside.size());
    }
    // mEndLock must be free by here, as keepLastRestore takes it again and one thread can't lock a
    // std::mutex twice.
    DataSet result;
    setResult(result);
    int id = mSyncData.bgTaskId.exchange(0);
    // The record is stored ahead of the background task's end. A failure is only logged, because
    // the steps below must still run.
    try {
        keepLastRestore(status, id);
    } catch (const Exception& e) {
        DlogFunc(1, "RestoreTask: the restore's result is not kept: %s", e.details().c_str());
    }
    if (id != 0)
        if (BgTaskMgr* registry = BgTaskMgr::current())
            registry->endBgTask(id, status, description, result, false);
    // The run's thread is gone: the manager may delete this task now.
    mSyncData.runningStatus = TASK_COMPLETED;
}

void RestoreTask::keepLastRestore(E_TaskRunningStatus status, int taskId) {
    // Its task goes soon after its end: the result stays for whoever asks later.
    DataSet record = mDatabase->construct("LastRestore");
    record.set("startTime", DataSet(mSyncData.startTime.strVal(true).c_str()));
    record.set("endTime", DataSet(tDateTime(tDateTime::now()).strVal(true).c_str()));
    record.set("status", DataSet(enumString("TaskRunningStatus", status).c_str()));
    std::string result;
    E_GenericRC rc = GENERIC_RC_FAILED;
    {
        // The same fallback as in finishRun, so status, result and code agree when no outcome was
        // kept.
        std::lock_guard<std::mutex> lock(mEndLock);
        result = mEnded ? mEndMessage : "Restore failed";
        rc = mEnded ? mEndRC : GENERIC_RC_FAILED;
    }
    record.set("result", DataSet(result.c_str()));
    record.set("resultCode", DataSet(enumString("GenericRC", rc).c_str()));
    record.set("snapshot", DataSet(backupdata::snapshotNamed(mSnapshot).c_str()));
    // Passed in by finishRun, which has already set bgTaskId to 0.
    record.set("taskId", DataSet(taskId));
    mSyncModule->setLastRestore(record);
}

void RestoreTask::setResult(DataSet& result) {
    SyncTaskData::Snapshot data = mSyncData.snapshot();
    long elapsed = tDateTime::now() - mSyncData.startTime.longVal();
    // Kilobits per unit of elapsed time: 10485760 bytes over 10 are 10240 KiB, 1024 for each,
    // times 8 gives 8192. An elapsed time below 1, also after the clock was set back, gives 0 and
    // avoids a division by zero.
    int speed = elapsed >= 1 ? static_cast<int>(data.actualTransferredSize / 1024 / elapsed * 8) : 0;
    result = SyncTaskData::progressRecord(mDatabase, data, speed);
}

// The id is ignored, as this object registers just one background task. setResult takes a snapshot
// of its own, so its counters can be slightly ahead of the percentage.
void RestoreTask::queryBgTask(int, int& percentage, E_TaskRunningStatus& status, std::string& description,
                              DataSet& result) {
    SyncTaskData::Snapshot data = mSyncData.snapshot();
    percentage = SyncTaskData::percentage(data);
    status = static_cast<E_TaskRunningStatus>(mSyncData.runningStatus.load());
    description = "Restore snapshot: " + mSnapshot;
    setResult(result);
}
