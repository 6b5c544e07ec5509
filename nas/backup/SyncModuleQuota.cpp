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
    // out for its cache, or an entry the scan could not read, was not
    // counted: the figures are too small.
    return [transaction](SyncProgCallback* prog) {
        int rc = transaction->updateCacheFromFS(prog, true);
        if (rc != 0) return rc;
        std::string notCounted = transaction->whyNeededSharesLeftOut(false);
        const std::string skipped = transaction->whyScanSkipped();
        if (!skipped.empty())
            notCounted += (notCounted.empty() ? "" : "; ") + skipped + " - the figures are partial";
        if (!notCounted.empty()) throw Exception("Not counted: " + notCounted);
        return rc;
    };
}
