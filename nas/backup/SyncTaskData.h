#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "common/TimeDate.h"

class DataSet;
class DB;

// The progress record of one backup or restore run. The run's thread writes
// the counters and texts, the main thread reads them (/proc/bgtasks): both
// under mLock. The status word is written by the main thread (stop, pause,
// window end) and read by the run's thread: atomic.
class SyncTaskData {
public:
    // A copy of the counters and texts, taken under the lock.
    struct Snapshot {
        long long actualTransferredSize = 0;
        int changedFiles = 0;
        long long changedSize = 0;
        int totalFiles = 0;
        long long totalSize = 0;
        int transferredFiles = 0;
        long long transferredSize = 0;
        // Bytes of failed transfers taken back but still shown: the shown
        // progress never goes back, and the next bytes fill them first.
        long long takenBack = 0;
        std::string progString;
        std::string msg;
        int rc = 0;
        bool totalUpdated = false;
    };

    SyncTaskData() : startTime(tDateTime::now()) { initialize(); }
    SyncTaskData(const SyncTaskData&) = delete;
    SyncTaskData& operator=(const SyncTaskData&) = delete;

    // Every number 0, "Preparing", no message; startTime stays.
    void initialize() {
        std::lock_guard<std::mutex> lock(mLock);
        mData = Snapshot();
        mData.progString = "Preparing";
        syncStatus = 0;
        bgTaskId = 0;
        runningStatus = 0;
    }
    Snapshot snapshot() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mData;
    }
    // data as the "SyncTaskProgress" object the task registry shows, with
    // the speed the run's kind measures.
    static DataSet progressRecord(DB* db, const Snapshot& data, int speed);
    // How much of the changed bytes went, in percent.
    static int percentage(const Snapshot& data) {
        return data.transferredSize > 0 && data.changedSize > 0
                   ? static_cast<int>(data.transferredSize * 100 / data.changedSize)
                   : 0;
    }
    // Runs f on the record under the lock.
    template <typename F>
    void update(F f) {
        std::lock_guard<std::mutex> lock(mLock);
        f(mData);
    }

    tDateTime startTime;  // main thread only
    std::atomic<int> syncStatus{0};     // eRSSyncStatus
    std::atomic<int> bgTaskId{0};
    std::atomic<int> runningStatus{0};  // E_TaskRunningStatus

private:
    mutable std::mutex mLock;
    Snapshot mData;
};
