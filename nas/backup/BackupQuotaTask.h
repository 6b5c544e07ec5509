#pragma once

#include "libmodules/BgTaskMgr.h"

// The size of the backup selection: what a quota calculation found.
struct BackupQuotaData {
    E_TaskRunningStatus status = TASK_NOT_STARTED;
    long long filesSize = 0;
    int filesNum = 0;
};

// The quota calculation of the backup selection. Here only what the backup
// module's status asks of it; the calculation comes with the quota run.
class BackupQuotaTask {
public:
    BackupQuotaTask() = default;
    BackupQuotaTask(const BackupQuotaTask&) = delete;
    BackupQuotaTask& operator=(const BackupQuotaTask&) = delete;

    // A calculation is due.
    bool shouldCalcQuota() const { return false; }
    // Stops a calculation in progress.
    void termCalcQuota() {}
    BackupQuotaData getBackupQuotaData() const { return mData; }

private:
    BackupQuotaData mData;
};
