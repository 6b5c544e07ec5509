// The backup module's quota run: the count of what the backup selection
// holds, on the quota task's thread.

#include <memory>

#include "cloud/CloudCacheWrapper.h"
#include "cloud/CloudTransaction.h"
#include "common/Exception.h"
#include "nas/backup/SyncModule.h"

void SyncModule::runCalcQuota() { mQuotaTask.startCalc(); }

namespace {

// What a quota scan reads: its transaction over the caches, which stay open
// while it counts.
struct QuotaScanState {
    CloudCacheHold caches;
    std::unique_ptr<CloudTransaction> transaction;
    bool ran = false;
    // Once counted: the caches close before the end is told.
    void release() {
        transaction.reset();
        caches.letGo();
    }
};

}  // namespace

BackupQuotaTask::Scan SyncModule::makeQuotaScan() {
    {
        std::lock_guard<std::recursive_mutex> storage(mStorageMutex);
        std::lock_guard<std::recursive_mutex> closed(mClosedMutex);
        if (!mCloudCaches) throw Exception("Backup quota - the storage is not known");
        if (mIncludeSet == DataSet::NullDataSet || mExcludeSet == DataSet::NullDataSet)
            throw Exception("Configuration error: no backup sets configured");
    }
    auto state = std::make_shared<QuotaScanState>();
    // Counts only: the caches are left as they are. A selected share left
    // out for its cache, or an entry the scan could not read, was not
    // counted: the figures are too small.
    return [this, state](SyncProgCallback* prog) {
        struct Release {
            QuotaScanState& state;
            ~Release() { state.release(); }
        } release{*state};
        if (state->ran) throw Exception("Backup quota - the scan ran already");
        state->ran = true;
        {
            // The caches open here, on the quota's thread: a slow disk never
            // holds the main loop.
            std::lock_guard<std::recursive_mutex> storage(mStorageMutex);
            std::lock_guard<std::recursive_mutex> closed(mClosedMutex);
            if (!mCloudCaches) throw Exception("Backup quota - the storage is not known");
            if (mIncludeSet == DataSet::NullDataSet || mExcludeSet == DataSet::NullDataSet)
                throw Exception("Configuration error: no backup sets configured");
            state->caches = holdCaches();
            // Copies: apply builds new sets while this thread reads them.
            state->transaction.reset(new CloudTransaction(
                this, mShares, mVolumes, mCloudCaches->getCloudCacheMap(),
                mIncludeSet.get("directoryTree").clone(), mExcludeSet.get("directoryTree").clone(),
                this, true));
            state->transaction->explainMissingCaches(mCloudCaches->getRefusals());
        }
        CloudTransaction* transaction = state->transaction.get();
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
