#include "nas/backup/BackupQuotaTask.h"

#include <system_error>

#include "common/Clock.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "libagent/MainLoopPoster.h"
#include "libagent/ThreadSyncPosix.h"

namespace {

const char kTaskName[] = "Calculate backup quota";
// Seconds after the end of a calculation before a reading starts another.
const long long kDueAfter = 900;
// The running status of a calculation asked to stop ("TaskRunningStatus" 7).
const E_TaskRunningStatus kStopRequested = TASK_OWNER_GONE;

}  // namespace

int BackupQuotaTaskProgCallback::updateTotal(const std::string&, int files, long long bytes) {
    std::lock_guard<std::recursive_mutex> lock(mTask->mMutex);
    mTask->mQuotaData.totalFiles += files;
    mTask->mQuotaData.totalFilesSize += bytes;
    return mTask->mQuotaData.syncStatus;
}

eRSSyncStatus BackupQuotaTaskProgCallback::getSyncStatus() {
    std::lock_guard<std::recursive_mutex> lock(mTask->mMutex);
    return mTask->mQuotaData.syncStatus;
}

BackupQuotaTask::BackupQuotaTask()
    : mProgCallback(new BackupQuotaTaskProgCallback(this)), mSelf(new BackupQuotaTask*(this)) {}

BackupQuotaTask::~BackupQuotaTask() { shutdown(); }

void BackupQuotaTask::init(MainLoopPoster* poster, ScanMaker maker) {
    mPoster = poster;
    mMaker = std::move(maker);
}

void BackupQuotaTask::startCalc() {
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (mShutDown) return;
        if (mRunning) {
            // The new calculation follows the end of this one, posted by its
            // thread: nothing here waits for the scan.
            termCalcQuota();
            mRestart = true;
            return;
        }
    }
    // Made without this lock: the maker takes the module's storage lock,
    // under which the module may start a calculation. Only the main thread
    // starts one, so nothing has started meanwhile.
    Scan scan;
    try {
        if (!mMaker || !mPoster) throw Exception("Backup quota - not set up");
        scan = mMaker();
    } catch (const Exception& e) {
        DlogFunc(1, "threadCalcBackupQuota failed: %s", e.details().c_str());
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    DlogFunc(4, "Start Calculating quota");
    mQuotaData.initialize();
    BgTaskMgr* registry = BgTaskMgr::current();
    mQuotaData.bgTaskId = registry ? registry->startBgTask(kTaskName, this, TASK_RUNNING, 0) : 0;
    mRunning = true;
    mThreadDone = false;
    std::shared_ptr<BackupQuotaTask*> self = mSelf;
    MainLoopPoster* poster = mPoster;
    sigset_t old;
    block_all_signals(&old);
    try {
        mThread = std::thread([this, scan, self, poster] {
            calcQuota(scan);
            // The last act: the main thread joins this thread and goes on.
            poster->post("Backup quota end", [self] {
                if (BackupQuotaTask* task = *self) task->ended();
            });
        });
    } catch (const std::system_error& e) {
        restore_signals(&old);
        DlogFunc(1, "threadCalcBackupQuota failed: can't start the thread: %s", e.what());
        finishCalcQuota(TASK_FAILED, std::string("Calculate backup quota failed: ") + e.what());
        reap();
        mRunning = false;
        return;
    }
    restore_signals(&old);
}

bool BackupQuotaTask::shouldCalcQuota() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return !mRunning && static_cast<long long>(Clock::get().now()) - mQuotaData.lastCalcTime > kDueAfter;
}

void BackupQuotaTask::termCalcQuota() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mRunning) return;
    DlogFunc(4, "Requested to term calculate quota");
    StopTask();
}

void BackupQuotaTask::StopTask() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mQuotaData.syncStatus != RS_SYNC_RUNNING) return;
    mQuotaData.runningStatus = kStopRequested;
    mQuotaData.syncStatus = RS_SYNC_CANCELLED;
}

bool BackupQuotaTask::isRunning() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mRunning;
}

void BackupQuotaTask::shutdown() {
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mShutDown = true;
        mRestart = false;
        if (mRunning && !mThreadDone) StopTask();
    }
    // The scan stops at its next report; it never waits for this thread.
    if (mThread.joinable()) mThread.join();
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mThreadDone = true;
    }
    reap();
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mRunning = false;
    *mSelf = nullptr;
}

BackupQuotaData BackupQuotaTask::getBackupQuotaData() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mQuotaData;
}

void BackupQuotaTask::queryBgTask(int, int& percentage, E_TaskRunningStatus& status,
                                  std::string& description, DataSet& result) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    percentage = 0;
    setResult(result);
    // Ended on its thread, the task waits for the main thread to close it:
    // meanwhile it says how it ended and why, as its closed record will.
    if (mThreadDone && mEndedBgTask != 0) {
        status = mEndStatus;
        description = mEndMessage;
        return;
    }
    // The record says 0 while counting; the open task is running.
    status = mQuotaData.runningStatus == TASK_NOT_STARTED ? TASK_RUNNING : mQuotaData.runningStatus;
    description = kTaskName;
}

void BackupQuotaTask::setResult(DataSet& result) const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    result = DataSet(DataSet::OBJECT, "BackupQuotaTaskProgress", nullptr, false);
    result.set("totalFilesSize", DataSet(mQuotaData.totalFilesSize));
    result.set("totalFiles", DataSet(mQuotaData.totalFiles));
}

void BackupQuotaTask::calcQuota(const Scan& scan) {
    int id;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        id = mQuotaData.bgTaskId;
    }
    DlogFunc(4, "Start calc quota... task id = %d", id);
    int rc = 0;
    try {
        rc = scan(mProgCallback.get());
    } catch (const Exception& e) {
        DlogFunc(1, "Failed to calc quota. err %s", e.details().c_str());
        finishCalcQuota(TASK_FAILED, std::string("Calculate backup quota failed: ") + e.what());
        DlogFunc(1, "threadCalcBackupQuota failed: %s", e.details().c_str());
        return;
    }
    // A stopped count (a new one follows, or the daemon stops) has counted
    // part of the selection: it is not complete.
    if (rc != 0) {
        finishCalcQuota(kStopRequested, "Calculate backup quota stopped before its end: the figures are partial");
        return;
    }
    finishCalcQuota(TASK_COMPLETED, "Calculate backup quota completed");
}

void BackupQuotaTask::finishCalcQuota(E_TaskRunningStatus status, const std::string& message) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mEndMessage = message;
    mQuotaData.lastCalcTime = static_cast<int>(Clock::get().now());
    mQuotaData.runningStatus = status;
    mEndStatus = status;
    mEndedBgTask = mQuotaData.bgTaskId;
    mQuotaData.bgTaskId = 0;
    mThreadDone = true;
}

void BackupQuotaTask::ended() {
    bool restart;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (!mThreadDone) return;
    }
    reap();
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mRunning = false;
        restart = mRestart && !mShutDown;
        mRestart = false;
    }
    DlogFunc(4, "threadCalcBackupQuota finished");
    if (restart) startCalc();
}

void BackupQuotaTask::reap() {
    if (mThread.joinable()) mThread.join();
    int id;
    E_TaskRunningStatus status;
    std::string message;
    DataSet result;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        id = mEndedBgTask;
        status = mEndStatus;
        message = mEndMessage;
        mEndedBgTask = 0;
        setResult(result);
    }
    if (id == 0) return;
    if (BgTaskMgr* registry = BgTaskMgr::current())
        registry->endBgTask(id, status, message, result, false);
    DlogFunc(4, "Finish calc quota... task id = %d, rc = %d", id, static_cast<int>(status));
}
