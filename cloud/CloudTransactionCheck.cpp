// What a backup's caches say, checked against the disk and the cloud: the
// content of files whose rows were rebuilt from the cloud compared with the
// stored version, and each share scanned looked for in the snapshot.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>

#include "cloud/CloudCache.h"
#include "cloud/CloudFS.h"
#include "cloud/CloudTransaction.h"
#include "cloud/FileSync.h"
#include "cloud/SentCommit.h"
#include "cloud/SyncProgCallback.h"
#include "common/Dlog.h"
#include "common/Exception.h"

namespace {

// Files whose metadata requests go out together.
const int kCheckBatch = 64;

}  // namespace

// Works through each cache in batches: the metadata requests of a batch go out together, then its
// replies are taken in the same order and each file is settled as same or changed. The inner loop
// ends only when takeUnchecked hands back nothing, so it relies on settleChecked taking a file out
// of what is still unchecked. A stop returns its status at once, and later caches are not looked
// at.
int CloudTransaction::checkRebuiltContent(CloudFolder& folder, FileSync* fileSync, SyncProgCallback* prog,
                                          const std::string& snapshotId) {
    CloudFS* fs = fileSync->getCloudFS();
    int checked = 0;
    for (auto& entry : mCloudCacheMap) {
        CloudCache* cache = entry.second;
        for (;;) {
            std::vector<CloudFile> batch;
            cache->takeUnchecked(snapshotId, kCheckBatch, batch);
            if (batch.empty()) break;
            // The stored versions' maps, asked for together.
            std::vector<SentCommit> sent;
            for (const CloudFile& file : batch) sent.push_back(fs->SendGetMetadata(folder, file.path, file.name, snapshotId));
            fs->FlushRequests();
            // Index of the first reply still owed, shared with dropRest so that each way out drops
            // what was asked for and not taken. sent and batch run in parallel, so one index
            // serves both.
            size_t next = 0;
            auto dropRest = [&] {
                for (; next < sent.size(); ++next) fs->DropReply(sent[next]);
            };
            // One transaction covers the verdicts of a whole batch. The stops and the failure path
            // below commit it too, so files already settled need not be compared again.
            cache->beginTransaction();
            try {
                for (; next < batch.size(); ++next) {
                    const CloudFile& file = batch[next];
                    int status = prog->getSyncStatus();
                    if (status != 0) {
                        dropRest();
                        cache->commitTransaction();
                        return status;
                    }
                    std::string share, rel;
                    splitEntry(file, share, rel);
                    bool same = false;
                    try {
                        std::vector<std::string> maps;
                        fileSync->readMapNames(fs->TakeReply(sent[next]), &maps);
                        LocalFSMapVal* record = getLocalFSByCloudName(share);
                        std::unique_ptr<InputStream> local;
                        // A share without a record in this run can't be read, so its file counts
                        // as skipped, which leaves same false and settles it as changed.
                        status = record == nullptr ? RS_SYNC_SKIPPED
                                                   : fileSync->readsAsStored(folder, rel, file, record->shareFS,
                                                                             AT_FDCWD, maps, prog, local);
                        if (local) local->close();
                        if (status != RS_SYNC_RUNNING && status != RS_SYNC_SKIPPED) {
                            // This file's reply has been taken already, so the index moves past it
                            // before the rest are dropped. The stop at the top of the loop comes
                            // before the taking and drops its own reply as well.
                            ++next;
                            dropRest();
                            cache->commitTransaction();
                            return status;
                        }
                        same = status == RS_SYNC_RUNNING;
                    } catch (const IOException&) {
                        // Goes on to the outer handler and ends the check: a failure of this kind
                        // is no verdict on the content, so the file stays unsettled.
                        throw;
                    } catch (const Exception& e) {
                        // No stored version to compare with: sent as changed.
                        DlogFunc(2, "The stored version of %s can't be compared: %s",
                                 file.getFileFullName().c_str(), e.details().c_str());
                    }
                    if (!same) DlogFunc(4, "%s differs from its stored version", file.getFileFullName().c_str());
                    cache->settleChecked(file.path, file.name, same);
                    ++checked;
                }
                cache->commitTransaction();
            } catch (...) {
                ++next;
                dropRest();
                // A failing commit is only logged here, so that the caller gets the first
                // exception and not this one.
                try {
                    cache->commitTransaction();
                } catch (const Exception& e) {
                    DlogFunc(1, "checkRebuiltContent: %s", e.details().c_str());
                }
                throw;
            }
            // The count runs on across caches: full batches of 64 and 36 from one cache, then 10
            // from the next, report 64, 100 and 110. With the batch committed and its replies
            // taken, a stop here has nothing to undo.
            int status = prog->updateTotal("Comparing files with the backup : " + std::to_string(checked) + " files",
                                           0, 0);
            if (status != 0) return status;
        }
    }
    return 0;
}

void CloudTransaction::checkSharesStored(CloudFolder& folder, CloudFS* fs, const std::string& snapshotId,
                                         std::string& failure) {
    if (mScannedShares.empty()) return;
    std::set<std::string> top;
    // The top as the run's removal of shares left it, with the shares whose
    // folder this run stored; else asked for.
    if (fs->listedTop(snapshotId, top)) {
        // The known top can be older than the folders this run stored; without these names a share
        // stored for the first time would be taken for missing.
        top.insert(mSentShares.begin(), mSentShares.end());
    } else {
        std::unique_ptr<CloudFilesIterator> listing(fs->GZipFullList(folder, {"/"}, {}, snapshotId, false));
        for (CloudFile* entry = listing->next(); entry != nullptr; entry = listing->next()) top.insert(entry->name);
    }
    for (const std::string& share : mScannedShares) {
        if (top.count(share) != 0) continue;
        DlogFunc(1, "The share %s is not in snapshot %s", share.c_str(), snapshotId.c_str());
        LocalFSMapVal* record = getLocalFSByCloudName(share);
        // What its cache says of the cloud is not so: rebuilt at the next backup.
        if (record != nullptr) {
            // Caught share by share, so a cache that can't be written doesn't keep the remaining
            // shares from being checked.
            try {
                record->cloudCache->setLastStartedSnapshot("0");
            } catch (const Exception& e) {
                DlogFunc(1, "checkSharesStored: %s", e.details().c_str());
            }
        }
        // Keeps a failure the caller already had, and otherwise the first missing share: with a
        // and b both missing, the text names a, and b appears only in the log.
        if (failure.empty())
            failure = "The share " + share + " is not in the snapshot though its cache said it was stored: "
                      "its cache is rebuilt at the next backup";
    }
}
