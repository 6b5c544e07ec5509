// The backup module's quota run: the count of what the backup selection
// holds, on the quota task's thread.

#include <memory>

#include "cloud/CloudCacheWrapper.h"
#include "cloud/CloudTransaction.h"
#include "common/Exception.h"
#include "nas/backup/SyncModule.h"

void SyncModule::runCalcQuota() { mQuotaTask.startCalc(); }

BackupQuotaTask::Scan SyncModule::makeQuotaScan() {
    std::shared_ptr<CloudTransaction> transaction;
    {
        std::lock_guard<std::recursive_mutex> storage(mStorageMutex);
        std::lock_guard<std::recursive_mutex> closed(mClosedMutex);
        if (!mCloudCaches) throw Exception("Backup quota - the storage is not known");
        if (mIncludeSet == DataSet::NullDataSet || mExcludeSet == DataSet::NullDataSet)
            throw Exception("Configuration error: no backup sets configured");
        // Copies: the quota thread reads them while apply builds new sets.
        transaction = std::make_shared<CloudTransaction>(
            this, mShares, mVolumes, mCloudCaches->getCloudCacheMap(),
            mIncludeSet.get("directoryTree").clone(), mExcludeSet.get("directoryTree").clone(),
            this, true);
    }
    // Counts only: the caches are left as they are.
    return [transaction](SyncProgCallback* prog) { return transaction->updateCacheFromFS(prog, true); };
}
