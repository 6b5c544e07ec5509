#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cloud/SyncProgCallback.h"
#include "db/DataSet.h"
#include "libmodules/BgTaskMgr.h"

class MainLoopPoster;

// The figures and state of the quota calculation. A plain record, copied
// out under the task's lock.
struct BackupQuotaData {
    int totalFiles = 0;
    long long totalFilesSize = 0;
    int bgTaskId = 0;  // 0 when no background task is open
    // 0 before and during a calculation, 7 once a stop was asked, 4 at the
    // end of a complete or stopped one, 5 when the scan failed.
    E_TaskRunningStatus runningStatus = TASK_NOT_STARTED;
    eRSSyncStatus syncStatus = RS_SYNC_RUNNING;  // 1 when a stop was asked
    int lastCalcTime = 0;  // end of the last calculation; 0 before and during one

    void initialize() { *this = BackupQuotaData(); }
};

class BackupQuotaTask;

// What the scan of a calculation reports to: it counts the selected files
// and bytes, and answers each report with the stop request.
class BackupQuotaTaskProgCallback : public SyncProgCallback {
public:
    explicit BackupQuotaTaskProgCallback(BackupQuotaTask* task) : mTask(task) {}
    int updateTotal(const std::string& text, int files, long long bytes) override;
    eRSSyncStatus getSyncStatus() override;

private:
    BackupQuotaTask* mTask;  // owns this
};

// The size of the backup selection: files and bytes that a backup would
// take, counted by a scan on a thread of its own and published as
// "Calculate backup quota" in the background-task registry.
//
// One calculation at a time. A start while one runs asks it to stop and
// starts anew once its thread has posted its end to the main loop, where
// the thread is joined: the main thread never waits for a scan. The
// figures are read under the task's lock.
//
// Main thread only, except the callback's reports (the quota thread) and
// getBackupQuotaData (any thread).
class BackupQuotaTask : public BgTasker {
public:
    // One calculation's scan: counts through the callback it is given and
    // returns 0 or the stop status. Runs on the quota thread.
    typedef std::function<int(SyncProgCallback*)> Scan;
    // Builds the scan of a new calculation on the main thread; throws
    // Exception when no calculation can start.
    typedef std::function<Scan()> ScanMaker;

    BackupQuotaTask();
    // Stops a calculation in progress and joins its thread.
    ~BackupQuotaTask() override;
    BackupQuotaTask(const BackupQuotaTask&) = delete;
    BackupQuotaTask& operator=(const BackupQuotaTask&) = delete;

    // Where the quota thread posts its end, and how each calculation's scan
    // is made. Before the first start.
    void init(MainLoopPoster* poster, ScanMaker maker);

    // Starts a calculation; one in progress is asked to stop and the new one
    // follows its end.
    void startCalc();
    // A calculation is due: none runs and the last ended more than 900
    // seconds ago (or there was none).
    bool shouldCalcQuota();
    // Asks a calculation in progress to stop; does not wait for it.
    void termCalcQuota();
    // Asks the scan to stop at its next report.
    void StopTask();
    // A calculation runs, or its end has not reached the main thread yet.
    bool isRunning();
    // Stops a calculation in progress, joins its thread and closes its
    // background task; no calculation starts afterwards.
    void shutdown();

    BackupQuotaData getBackupQuotaData() const;
    void queryBgTask(int id, int& percentage, E_TaskRunningStatus& status,
                     std::string& description, DataSet& result) override;
    // result becomes a "BackupQuotaTaskProgress" with the two figures.
    void setResult(DataSet& result) const;

private:
    friend class BackupQuotaTaskProgCallback;

    // The quota thread.
    void calcQuota(const Scan& scan);
    // message ends the background task: on a failure it says why.
    void finishCalcQuota(E_TaskRunningStatus status, const std::string& message);
    // Main thread: the thread has posted its end.
    void ended();
    // Joins the ended thread and closes its background task.
    void reap();

    mutable std::recursive_mutex mMutex;  // guards everything below
    BackupQuotaData mQuotaData;
    std::unique_ptr<BackupQuotaTaskProgCallback> mProgCallback;
    bool mRunning = false;
    bool mRestart = false;     // start anew once the running one has ended
    bool mThreadDone = false;  // the thread has finished its calculation
    bool mShutDown = false;
    int mEndedBgTask = 0;      // the background task of the ended calculation
    E_TaskRunningStatus mEndStatus = TASK_COMPLETED;
    std::string mEndMessage;
    std::thread mThread;
    MainLoopPoster* mPoster = nullptr;  // not owned
    ScanMaker mMaker;
    // Lets an end posted by the thread find out that the task is gone.
    std::shared_ptr<BackupQuotaTask*> mSelf;
};
