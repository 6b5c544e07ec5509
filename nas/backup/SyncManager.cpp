#include "nas/backup/SyncManager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cloud/ChunkStream.h"
#include "cloud/SyncProgCallback.h"
#include "common/Clock.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/Enums.h"
#include "libmodules/TaskSchedule.h"
#include "libmodules/TaskScheduler.h"
#include "nas/backup/BackupTask.h"
#include "nas/backup/RestoreTask.h"
#include "nas/backup/SnapshotList.h"
#include "nas/backup/SyncModule.h"
#include "nas/backup/SyncModuleData.h"

using backupdata::item;

namespace {

const char* const kCommands[] = {"start",         "cancel",     "pause",     "resume",  "restorestart",
                                 "restorecancel", "clearcache", "size2mask", "calcquota"};

}  // namespace

const char SyncManager::kCommandClass[] = "SyncTaskStatus";

SyncManager::SyncManager(DB* db, SyncModule* module, ServiceDispatcher* loop)
    : IdleServiceHandler(1), mDatabase(db), mScheduler(nullptr), mSyncModule(module) {
    if (!module) throw Exception("Backup Service: Sync module is NULL");
    mScheduler = TaskScheduler::instance();
    mLoop = loop ? loop : ServiceDispatcher::instance();
    try {
        for (const char* method : kCommands)
            mDatabase->registerCommandListener(kCommandClass, method, this, CMD_PERM_WRITE, "");
        mCommandsRegistered = true;
    } catch (const Exception& e) {
        // A second manager in one process (tests) finds the commands taken.
        for (const char* method : kCommands) {
            try {
                mDatabase->unregisterCommandListener(kCommandClass, method, "");
            } catch (const Exception&) {
            }
        }
        DlogFunc(1, "Backup Service: can't register the commands: %s", e.what());
    }
    mLoop->registerIdleHandler(this);
}

SyncManager::~SyncManager() {
    mLoop->unregisterIdleHandler(this);
    // A task the scheduler holds must not outlive its object.
    if (mTaskId != -1 && TaskScheduler::instance() == mScheduler) mScheduler->unregisterTaskById(mTaskId);
    if (mCommandsRegistered)
        for (const char* method : kCommands) {
            try {
                mDatabase->unregisterCommandListener(kCommandClass, method, "");
            } catch (const Exception&) {
            }
        }
}

DataSet SyncManager::execute(const std::string&, const std::string& method, const std::string&,
                             DataSet*, DataSet* params, const std::string&) {
    // The caches are the module's, there before any backup task.
    if (method == "clearcache") return clearCache();
    // A command on the task, or a count of its selection, would answer as
    // done and do nothing without one. A restore's commands stand apart:
    // one started before the settings went may still be cancelled.
    for (const char* needsTask : {"start", "cancel", "pause", "resume", "calcquota"})
        if (method == needsTask) scheduledTask();
    if (method == "start") {
        startBackup();
    } else if (method == "cancel") {
        cancelBackup();
    } else if (method == "pause") {
        if (syncTrace()) DlogFunc(4, "Pause backup");
        mBackupTask->PauseTask();
    } else if (method == "resume") {
        if (syncTrace()) DlogFunc(4, "Resume backup");
        mBackupTask->ResumeTask();
    } else if (method == "calcquota") {
        mSyncModule->runCalcQuota();
    } else if (method == "restorestart") {
        return DataSet(restoreStart(params).c_str());
    } else if (method == "restorecancel") {
        stopRestore();
    } else if (method == "size2mask") {
        DataSet size = params ? item(*params, "size") : DataSet::NullDataSet;
        if (size == DataSet::NullDataSet) throw Exception("size2mask: no size given");
        return DataSet(size2mask(size.intValue()));
    }
    return DataSet::NullDataSet;
}

DataSet SyncManager::clearCache() {
    DataSet said(DataSet::LIST, nullptr, nullptr, false);
    std::string text;
    bool remains = false;
    for (const SyncModule::ShareCacheCleared& share : mSyncModule->clearCache()) {
        const std::string line = share.share + ": " + share.what;
        said.add(DataSet(line.c_str()));
        text += (text.empty() ? "" : "; ") + line;
        remains = remains || !share.cleared;
    }
    if (remains) throw Exception("Some caches were not cleared - " + text);
    return said;
}

BackupTask* SyncManager::scheduledTask() {
    // Settings removed, or the folder gone for good, unregister the task
    // and keep its object.
    if (!mBackupTask || mTaskId == -1) throw Exception("No backup is configured");
    return mBackupTask.get();
}

void SyncManager::startBackup() {
    BackupTask* task = scheduledTask();
    if (task->isTaskRunning()) throw Exception("Cannot start backup: A backup task is already running");
    if (isTaskRunning()) throw Exception("Cannot start backup: A restore is running");
    // The scheduler runs no disabled task: the start would never come.
    if (!task->isTaskEnabled()) throw Exception("The backup is paused: resume it to start one");
    if (syncTrace()) DlogFunc(4, "Start backup");
    task->ManualRunTask(true);
}

void SyncManager::cancelBackup() {
    BackupTask* task = scheduledTask();
    if (syncTrace()) DlogFunc(4, "Stop backup");
    if (task->isTaskRunning()) {
        task->StopTask();
        return;
    }
    // A start answered as accepted but not begun would still run after the
    // cancel was answered.
    if (mStartHeld) {
        // Its task reads "Waiting for the restore to end": it ends here.
        mStartHeld = false;
        mStartPending = false;
        task->endCancelledStart();
    } else if (mStartPending) {
        mStartPending = false;
        mStartCancelled = true;
    }
}

bool SyncManager::takeCancelledStart() {
    bool cancelled = mStartCancelled;
    mStartCancelled = false;
    return cancelled;
}

int SyncManager::size2mask(int size) {
    if (size < 0) throw Exception("size2mask: the size can't be negative");
    int m = static_cast<int>(std::sqrt(static_cast<double>(size)));
    int mask = 1;
    long long p = 2;
    while (m > p && (m - p) > (2 * p - m)) {
        mask |= static_cast<int>(p);
        p *= 2;
    }
    return mask;
}

void SyncManager::IdleHandler() {
    bool running = isTaskRunning();
    if (mStartHeld && !running) {
        // The held start runs at the scheduler's next tick; a restore queued
        // meanwhile and started first holds it again.
        mStartHeld = false;
        triggerTask();
        return;
    }
    for (auto it = mRestoreTasks.begin(); it != mRestoreTasks.end();) {
        int status = (*it)->getRunningStatus();
        if (status == TASK_NOT_STARTED && !running) {
            (*it)->startTask();
            return;
        }
        // Ended: its run's thread has been joined.
        if (status == TASK_COMPLETED) {
            it = mRestoreTasks.erase(it);
            continue;
        }
        ++it;
    }
}

bool SyncManager::isTaskRunning() {
    if (mBackupTask && mBackupTask->isTaskRunning()) return true;
    for (const std::unique_ptr<RestoreTask>& task : mRestoreTasks)
        if (task->getRunningStatus() == TASK_RUNNING) return true;
    return false;
}

std::string SyncManager::restoreStart(DataSet* params) {
    std::string snapshot;
    DataSet id = params ? item(*params, "snapshotID") : DataSet::NullDataSet;
    DataSet when = params ? item(*params, "snapshot") : DataSet::NullDataSet;
    if (id == DataSet::NullDataSet && when == DataSet::NullDataSet) {
        // The newest as asked, not as the restore starts: a backup running
        // now makes a newer one. One that can't be read refuses the
        // command with why.
        snapshot = mSyncModule->newestFinishedSnapshot();
    } else if (id != DataSet::NullDataSet) {
        snapshot = id.value();
    } else if (when != DataSet::NullDataSet) {
        tDateTime moment(when.value());
        if (!moment.isValid()) throw Exception("restorestart: invalid snapshot time " + when.value());
        long long seconds = static_cast<long long>(moment.longVal());
        const std::string at = DataSet(tDateTime(static_cast<long>(seconds))).value();
        // Ids are milliseconds and the listing shows their second: the
        // snapshot taken in that second. Where none was, the user is told
        // so with the nearest ones, never an id made up from the time.
        std::vector<std::string> ids;
        try {
            mSyncModule->listSnapshots(ids);
        } catch (const Exception& e) {
            throw Exception("The snapshot taken at " + at + " can't be looked up: " + e.what());
        }
        snapshot = backupdata::snapshotInSecond(ids, seconds);
        if (snapshot.empty()) {
            const std::string near = backupdata::snapshotsNear(ids, seconds);
            throw Exception("No snapshot was taken at " + at +
                            (near.empty() ? "; the backup folder holds none yet" : "; the nearest: " + near));
        }
    }
    DataSet overwrite = params ? item(*params, "overwrite") : DataSet::NullDataSet;
    if (overwrite == DataSet::NullDataSet) throw Exception("restorestart: no overwrite mode given");
    int mode = enumOrdinal("OverwriteMode", overwrite.value());
    DataSet selection = mDatabase->construct("DirEntry");
    selection.set("name", DataSet("root"));
    DataSet files = params ? item(*params, "files") : DataSet::NullDataSet;
    selection.set("children", files == DataSet::NullDataSet ? DataSet::NullDataSet : files.clone());
    // One a backup was cut off in may lack what that backup moved: said
    // with the start, on a line of its own after the snapshot's name.
    const std::string warning = mSyncModule->unfinishedWarning(snapshot);
    // Only in words that say where the files go.
    const bool intoEmpty = params && item(*params, "intoEmptyMountPoints").boolValue(false);
    startRestore(snapshot, selection, mode, intoEmpty);
    // Its task, by id: restores asked at once by two clients queue one
    // after the other, and each follows its own.
    return backupdata::snapshotNamed(snapshot) + " (task " +
           std::to_string(mRestoreTasks.back()->getSyncData()->bgTaskId.load()) + ")" +
           (warning.empty() ? "" : "\n" + warning);
}

void SyncManager::startRestore(const std::string& snapshot, DataSet selection, int overwriteMode,
                               bool intoEmptyMountPoints) {
    if (syncTrace()) DlogFunc(4, "Start restore");
    mRestoreTasks.emplace_back(
        new RestoreTask(this, mSyncModule, snapshot, selection, overwriteMode, intoEmptyMountPoints));
    if (isTaskRunning()) return;
    for (const std::unique_ptr<RestoreTask>& task : mRestoreTasks) {
        if (task->getRunningStatus() != TASK_NOT_STARTED) continue;
        task->startTask();
        return;
    }
}

int SyncManager::stopRestore() {
    int stopped = 0;
    for (const std::unique_ptr<RestoreTask>& task : mRestoreTasks) {
        if (task->getRunningStatus() != TASK_RUNNING) continue;
        task->stopTask();
        ++stopped;
    }
    return stopped;
}

int SyncManager::waitingRestores() const {
    int waiting = 0;
    for (const std::unique_ptr<RestoreTask>& task : mRestoreTasks)
        if (task->getRunningStatus() == TASK_NOT_STARTED) ++waiting;
    return waiting;
}

void SyncManager::initBackup(const char* passPhrase) {
    std::unique_ptr<DBTransaction> txn = mDatabase->startTransaction("");
    try {
        DataSet conf = mDatabase->get("/defaults/BackupSettings", txn.get(), true).clone();
        int mode = 0;
        if (passPhrase) {
            mode = *passPhrase ? 2 : 1;
            conf.set("passPhrase", *passPhrase ? DataSet(passPhrase) : DataSet::NullDataSet);
            conf.set("sharedSecret", DataSet::NullDataSet);
            conf.set("passPhraseSalt", DataSet::NullDataSet);
        }
        conf.set("encryptionMode", DataSet(enumString("EncryptionMode", mode).c_str()));
        mDatabase->set(SyncModule::kSettingsPath, conf, txn.get(), true);
        if (!mDatabase->commit(txn)) throw Exception(txn->getError());
        if (mDatabase->lastCommitUnstored()) throw Exception(DB::kNotStored);
    } catch (const Exception& e) {
        throw Exception("Failed to set the backup defaults in the database", e);
    }
}

void SyncManager::setTask(long lastRunTime) {
    mLastStart = lastRunTime;
    ++mSetTaskCalls;
    DataSet conf = mDatabase->get(SyncModule::kSettingsPath, nullptr, true);
    if (conf == DataSet::NullDataSet) {
        unsetTask();
        return;
    }
    if (!mBackupTask) mBackupTask.reset(new BackupTask(this, mSyncModule));
    try {
        if (item(conf, "isDisabled").boolValue(false)) mBackupTask->DisableTask();
        else mBackupTask->EnableTask();
        TaskSchedule schedule;
        std::string error;
        schedule.toStruct(item(conf, "schedule"), error);
        schedule.lastRun = static_cast<int>(lastRunTime);
        if (mTaskId == -1) {
            mTaskId = mScheduler->registerTask("Backup", "Backup", mBackupTask.get(), schedule,
                                               mBackupTask.get(), true);
            DlogFunc(4, "Backup Service: Added backup task id %d", mTaskId);
        } else {
            DlogFunc(4, "Backup Service: Modifying backup task");
            if (!mScheduler->modifyTask(mTaskId, &schedule)) {
                DlogFunc(1, "BackupManager:Failed to modify task");
                RS_ASSERT(0);
                return;
            }
        }
        // The schedule's next run would replace a start not yet begun, or a
        // retry planned before the link came back; a cancelled one's is
        // gone with it.
        mStartCancelled = false;
        if (mStartPending) mScheduler->triggerTaskById(mTaskId, 0);
        else if (mRetryAt != 0 && mScheduler->getNextRunTime(mTaskId) > mRetryAt)
            mScheduler->triggerTaskById(mTaskId, std::max(0L, mRetryAt - static_cast<long>(Clock::get().now())));
        setSchedTaskID();
        DataSet minSize = item(conf, "minBlockSize");
        if (minSize != DataSet::NullDataSet) gChunkStreamMinSize = minSize.intValue();
        DataSet boundary = item(conf, "boundaryMask");
        if (boundary != DataSet::NullDataSet) {
            int mask = boundary.intValue();
            printf("%s", DataSet::toXML(boundary).c_str());
            printf("BoundaryMask=%d=%x\n", mask, static_cast<unsigned>(mask));
            fflush(stdout);
            gChunkStreamBoundaryMask = mask;
        }
        mConfig = conf.clone();
    } catch (const Exception& e) {
        DlogFunc(1, "Backup Service Error: %s", e.what());
        RS_ASSERT(0);
        // Neither a running run nor the scheduler may be left with a task
        // that is gone: a task in use is kept.
        if (mBackupTask->isTaskRunning()) return;
        if (mTaskId != -1) {
            mScheduler->unregisterTaskById(mTaskId);
            mTaskId = -1;
            setSchedTaskID();
        }
        mBackupTask.reset();
    }
}

void SyncManager::unsetTask() {
    ++mUnsetCalls;
    mConfig = DataSet::NullDataSet;
    mStartPending = false;
    mStartHeld = false;
    mStartCancelled = false;
    mRunAgain = false;
    mRetryAt = 0;
    if (mTaskId != -1) mScheduler->unregisterTaskById(mTaskId);
    mTaskId = -1;
    setSchedTaskID();
}

void SyncManager::triggerTask() {
    ++mTriggerCalls;
    if (mTaskId == -1) return;
    mStartPending = true;
    mStartCancelled = false;
    mScheduler->triggerTaskById(mTaskId, 0);
}

void SyncManager::startDueNow() {
    bool retryDue = mRetryAt != 0 && mRetryAt <= static_cast<long>(Clock::get().now());
    if (mTaskId != -1 && (mStartPending || retryDue)) mScheduler->IdleHandler();
}

void SyncManager::runAgainAfterRun() {
    if (mBackupTask && mBackupTask->isTaskRunning()) mRunAgain = true;
}

bool SyncManager::takeRunAgain() {
    bool again = mRunAgain;
    mRunAgain = false;
    return again;
}

void SyncManager::retryTask(int retry) {
    DataSet conf = mDatabase->get(SyncModule::kSettingsPath, nullptr, true);
    if (conf == DataSet::NullDataSet || mTaskId == -1) return;
    int delay = getRetryDelay(retry);
    mRetryAt = static_cast<long>(Clock::get().now()) + delay;
    mScheduler->triggerTaskById(mTaskId, delay);
}

int SyncManager::getRetryDelay(int retry) {
    RS_ASSERT_TEXT(retry > 0 && retry <= MAX_TASK_RETRIES, "num_retry > 0 && num_retry <= MAX_TASK_RETRIES");
    if (retry < 1) retry = 1;
    if (retry > MAX_TASK_RETRIES) retry = MAX_TASK_RETRIES;
    DataSet interval = mDatabase->get("/config/backup/retryInterval", nullptr, true);
    // Settings stored without one take the schema's: a zero delay would spend
    // every retry at the scheduler's next ticks.
    if (interval == DataSet::NullDataSet)
        interval = mDatabase->get("/defaults/BackupSettings", nullptr, true).get("retryInterval");
    int seconds = interval == DataSet::NullDataSet ? 0 : interval.intValue(0);
    return seconds << (retry - 1);
}

int SyncManager::setSchedTaskID() {
    std::unique_ptr<DBTransaction> txn = mDatabase->startTransaction("");
    try {
        DataSet status = mDatabase->get("/status/sync", txn.get(), true);
        if (status == DataSet::NullDataSet) status = mDatabase->construct(kCommandClass);
        else status = status.clone();
        status.set("backupTaskId", mTaskId == -1 ? DataSet::NullDataSet : DataSet(mTaskId));
        mDatabase->set("/status/sync", status, txn.get(), true);
        if (!mDatabase->commit(txn)) throw Exception(txn->getError());
        return 0;
    } catch (const Exception& e) {
        DlogFunc(1, "Backup Service Exception: %s", e.what());
        RS_ASSERT(0);
        return 1;
    }
}

long SyncManager::getNextRunTime() { return mScheduler->getNextRunTime(mTaskId); }

int SyncManager::delTask() {
    DlogFunc(4, "Backup Service Deleting task %d", mTaskId);
    mScheduler->unregisterTaskById(mTaskId);
    mTaskId = -1;
    setSchedTaskID();
    return 0;
}
