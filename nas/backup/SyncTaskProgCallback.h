#pragma once

#include <string>

#include "cloud/SyncProgCallback.h"
#include "nas/backup/SyncTaskData.h"

class DB;

// The progress callback of a backup or restore run: the engine's reports go
// into a SyncTaskData, a stop asked through setSyncStatus comes back to the
// engine with its next report, and each file's end is logged by the files
// log level. The reports come on the run's thread; setSyncStatus and the
// readers on the main thread.
class SyncTaskProgCallback : public SyncProgCallback {
public:
    static const char kFilesLevelPath[];

    // Reads the files log level (1 when it can't be read).
    SyncTaskProgCallback(DB* db, SyncTaskData* data);

    int updateTotal(const std::string& text, int files, long long bytes) override;
    int updateChanged(const std::string& text, int files, long long bytes) override;
    int updateTransferred(const std::string& text, int files, long long bytes,
                          long long sentBytes) override;
    int eraseTransferred(long long bytes) override;
    int takeOutOfChanged(int files, long long bytes) override;
    int updateDeleted(const std::string& text) override;
    void setSyncStatus(eRSSyncStatus status, const std::string& text, const std::string& msg,
                       const int& rc) override;
    eRSSyncStatus getSyncStatus() override;
    std::string getMsg() override;
    int getRC() override;
    void setUpdatedTotal() override;
    void fileEnded(const std::string& snapshot, const std::string& name, const std::string& path,
                   const tDateTime& start, eRSSyncStatus status, const std::string& msg,
                   const FileSyncStatistics& stats) override;

    int filesLogLevel() const { return mFilesLogLevel; }

private:
    int mFilesLogLevel;  // 0 every file, 1 failed ones, 2 none
    DB* mDatabase;       // not owned
    SyncTaskData* mSyncData;  // not owned
};
