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
        transaction->explainMissingCaches(mCloudCaches->getRefusals());
    }
    // Counts only: the caches are left as they are. A selected share left
    // out for its cache was not counted: the figures would be too small.
    return [transaction](SyncProgCallback* prog) {
        int rc = transaction->updateCacheFromFS(prog, true);
        std::string leftOut = rc == 0 ? transaction->whyNeededSharesLeftOut(false) : "";
        if (!leftOut.empty()) throw Exception("Not counted: " + leftOut);
        return rc;
    };
}
