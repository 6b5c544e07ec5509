// The cache side of CloudFS: the check of a run's caches against the
// cloud's current snapshot, their rebuild from a full listing, the listing
// served from them, and the deletion passes.

#include <iterator>
#include <memory>
#include <set>
#include <vector>

#include "cloud/CloudCache.h"
#include "cloud/CloudFS.h"
#include "cloud/CloudProtocol.h"
#include "cloud/CloudTransaction.h"
#include "cloud/DeleteFilesTransaction.h"
#include "cloud/PermanentBackupFailureEx.h"
#include "cloud/SyncProgCallback.h"
#include "common/Clock.h"
#include "common/Dlog.h"
#include "common/Exception.h"

namespace {

const int kDeleteBatch = 1000;
const int kStatusFiles = 200;
const int kReportFiles = 1000;

// Seconds between two readings, taken without sign.
bool morePassed(time_t now, time_t last, unsigned seconds) {
    return static_cast<unsigned long>(now - last) > seconds;
}

// The rebuild's report: a running total as text, or the counts.
int reportRebuild(SyncProgCallback* progress, bool textOnly, int& total, int files,
                  long long bytes) {
    if (textOnly) {
        total += files;
        return progress->updateTotal("Analyzing cloud files : " + std::to_string(total) +
                                         " files",
                                     0, 0);
    }
    return progress->updateTotal("Analyzing cloud files", files, bytes);
}

// Each path and name asked for, by the full name of its own entry, which
// the listing holds when it is there.
std::set<std::string> entriesAskedFor(const std::vector<std::string>& paths,
                                      const std::vector<std::string>& names) {
    std::set<std::string> unseen;
    for (const std::vector<std::string>* asked : {&paths, &names}) {
        for (std::string full : *asked) {
            if (!CloudFS::removeDirSeperator(full).empty()) unseen.insert(full);
        }
    }
    return unseen;
}

// The folders asked for, each bare until something below it is listed;
// few, and each goes at its first entry.
std::set<std::string> foldersAskedFor(const std::vector<std::string>& paths) {
    std::set<std::string> bare;
    for (std::string full : paths) {
        if (!CloudFS::removeDirSeperator(full).empty()) bare.insert(full);
    }
    return bare;
}

// entry is listed: it is seen, and the folders that hold it are not bare.
void takeListed(const CloudFile& entry, std::set<std::string>& unseen, std::set<std::string>& bare) {
    if (!unseen.empty()) {
        unseen.erase(entry.path.empty() ? entry.name : entry.path + "/" + entry.name);
    }
    // A file asked for by its name holds nothing below it.
    if (!bare.empty() && entry.info.type != FSUtils::FT_DIR)
        bare.erase(entry.path.empty() ? entry.name : entry.path + "/" + entry.name);
    for (auto it = bare.begin(); it != bare.end();) {
        const bool below = entry.path.compare(0, it->size(), *it) == 0 &&
                           (entry.path.size() == it->size() || entry.path[it->size()] == '/');
        it = below ? bare.erase(it) : std::next(it);
    }
}

}  // namespace

int CloudFS::checkCache(CloudFolder folder, CloudTransaction* transaction,
                        SyncProgCallback* progress, std::string* current) {
    try {
        std::string snapshot = GetCurrentSnapshot(folder);
        if (current != nullptr) *current = snapshot;
        return checkCache(folder, transaction, progress, snapshot);
    } catch (const MsgException& e) {
        if (cloudproto::isPermanentError(e.getMsgErrorTagID())) {
            throw PermanentBackupFailureEx(e.details(), e.getMsgErrorTagID());
        }
        throw MsgException(e);
    }
}

int CloudFS::checkCache(CloudFolder folder, CloudTransaction* transaction,
                        SyncProgCallback* progress, std::string snapshot) {
    std::lock_guard<std::mutex> lock(mCacheMutex);
    return checkCacheLocked(folder, transaction, progress, snapshot);
}

int CloudFS::checkCacheLocked(CloudFolder& folder, CloudTransaction* transaction,
                              SyncProgCallback* progress, std::string& snapshot) {
    if (transaction == nullptr) return 0;
    // The caches to rebuild, each with its generation once emptied.
    std::vector<std::pair<CloudCache*, unsigned>> noted;
    for (auto& entry : transaction->getCloudCacheMap()) {
        CloudCache* cache = entry.second;
        unsigned generation = cache->generation();
        try {
            // Tested in this order: a stale cache is logged as such.
            bool stale = detectStaleCache(folder, cache, snapshot);
            if (!stale && !cache->isEmpty()) continue;
            SYNC_TRACE("checkCache: Cache '%s' should be rebuild", entry.first.c_str());
            cache->clear();
            noted.emplace_back(cache, cache->generation());
        } catch (const Exception& e) {
            DlogFunc(1, "checkCache: failed with exception %s", e.details().c_str());
            // A damaged database met here was replaced by an empty one,
            // which is rebuilt as a stale one is. A cache that can't be
            // checked can't be trusted: the run fails with why.
            if (cache->generation() == generation)
                throw Exception("The cloud cache of volume " + entry.first + " can't be checked: " + e.what());
            DlogFunc(3, "The cloud cache of volume %s was damaged: rebuilding it", entry.first.c_str());
            noted.emplace_back(cache, cache->generation());
        }
    }
    if (noted.empty()) return 0;
    std::vector<std::string> paths;
    std::vector<std::string> names;
    for (auto& share : transaction->getLocalFSMap()) {
        try {
            bool rebuilt = false;
            for (const auto& cache : noted) rebuilt = rebuilt || cache.first == share.second->cloudCache;
            if (!rebuilt) continue;
            SYNC_TRACE("checkCache: Rebuild Cache '%s'. Read share '%s' from cloud",
                       share.first.c_str(), share.first.c_str());
            paths.push_back(share.first);
        } catch (const Exception& e) {
            DlogFunc(1, "checkCache: failed with exception %s", e.details().c_str());
        }
    }
    // A cache whose volume has no share of this run has nothing to list:
    // it is stamped all the same, empty as the cloud is for it. A folder
    // without a snapshot holds nothing: emptied, the caches match it, and
    // they stay unstamped.
    if (!paths.empty() && !snapshot.empty()) {
        int status = buildCache(folder, transaction, progress, snapshot, paths, names, true);
        if (status != 0) return status;
    }
    for (const auto& cache : noted) {
        if (!snapshot.empty()) cache.first->setLastStartedSnapshot(snapshot);
        // Whole again: the run or listing relies on this database now.
        transaction->acceptGeneration(cache.first, cache.second);
    }
    // One that started anew under the rebuild is no longer whole.
    transaction->checkCacheGenerations();
    return 0;
}

bool CloudFS::detectStaleCache(CloudFolder&, CloudCache* cache, std::string snapshot) {
    std::string cached = cache->getLastStartedSnapshot();
    if (cached == snapshot) return false;
    SYNC_TRACE("Cloud cache is stale. Cache snapshot ID = %s, Cloud snapshot ID = %s",
               cached.c_str(), snapshot.c_str());
    return true;
}

void CloudFS::beginTransaction(CloudTransaction* transaction) {
    for (auto& entry : transaction->getCloudCacheMap()) entry.second->beginTransaction();
}

void CloudFS::commitTransaction(CloudTransaction* transaction) {
    for (auto& entry : transaction->getCloudCacheMap()) entry.second->commitTransaction();
}

int CloudFS::buildCache(CloudFolder& folder, CloudTransaction* transaction,
                        SyncProgCallback* progress, std::string& snapshot,
                        std::vector<std::string>& paths, std::vector<std::string>& names,
                        bool textOnly) {
    return buildCache(folder, transaction, progress, snapshot, paths, names, textOnly, nullptr);
}

int CloudFS::buildCache(CloudFolder& folder, CloudTransaction* transaction,
                        SyncProgCallback* progress, std::string& snapshot,
                        std::vector<std::string>& paths, std::vector<std::string>& names,
                        bool textOnly, std::vector<std::string>* missing,
                        std::vector<std::string>* empty) {
    // What was asked for and is not listed yet: the entries, and the
    // folders that nothing below was listed of.
    std::set<std::string> unseen;
    if (missing != nullptr) unseen = entriesAskedFor(paths, names);
    std::set<std::string> bare;
    if (empty != nullptr) bare = foldersAskedFor(paths);
    std::unique_ptr<CloudFilesIterator> listing(
        GZipFullList(folder, paths, names, snapshot, true));
    beginTransaction(transaction);
    int files = 0;
    long long bytes = 0;
    int total = 0;
    time_t last = 0;
    int status = 0;
    try {
        for (CloudFile* entry = listing->next(); entry != nullptr; entry = listing->next()) {
            takeListed(*entry, unseen, bare);
            std::string share = entry->path.empty()
                                    ? entry->name
                                    : entry->path.substr(0, entry->path.find('/'));
            LocalFSMapVal* record = transaction->getLocalFSByCloudName(share);
            if (record == nullptr) {
                DlogFunc(1, "Failed to find the local share %s", share.c_str());
                // A restore fails what a share without a usable cache, or no
                // longer on this device, holds.
                transaction->countWithoutCache(share);
                continue;
            }
            record->cloudCache->insertFileCloudData(entry->path, entry->name, snapshot,
                                                    entry->info.type, entry->metadata,
                                                    entry->md5,
                                                    static_cast<long long>(entry->info.size));
            time_t now = Clock::get().now();
            if (entry->info.type != FSUtils::FT_DIR) {
                ++files;
                bytes += static_cast<long long>(entry->info.size);
            }
            if (progress == nullptr) continue;
            if (files > kStatusFiles || morePassed(now, last, 1)) {
                status = progress->getSyncStatus();
            }
            if (status == 0 && (files > kReportFiles || morePassed(now, last, 2))) {
                // At most about a thousand entries in one cache transaction.
                commitTransaction(transaction);
                beginTransaction(transaction);
                status = reportRebuild(progress, textOnly, total, files, bytes);
                last = now;
                files = 0;
                bytes = 0;
            }
            if (status != 0) {
                commitTransaction(transaction);
                SYNC_TRACE("buildCache has been stopped");
                return status;
            }
        }
        commitTransaction(transaction);
        if (missing != nullptr) missing->insert(missing->end(), unseen.begin(), unseen.end());
        if (empty != nullptr) {
            for (const std::string& path : bare)
                if (unseen.count(path) == 0) empty->push_back(path);
        }
        if (progress != nullptr && files > 0) {
            return reportRebuild(progress, textOnly, total, files, bytes);
        }
        return status;
    } catch (const Exception& e) {
        try {
            commitTransaction(transaction);
        } catch (const Exception& inner) {
            DlogFunc(1, "buildCache: %s", inner.details().c_str());
        }
        // A link lost under the listing is waited out and the run asks again.
        if (dynamic_cast<const IOException*>(&e) != nullptr) throw IOException(e.what());
        throw Exception(e.what());
    }
}

int CloudFS::removeDeletedShares(CloudFolder& folder, std::string snapshot,
                                 std::vector<std::string> shares, SyncProgCallback* progress) {
    std::vector<std::string> gone;
    mTopSnapshot.clear();
    mTop.clear();
    {
        std::unique_ptr<CloudFilesIterator> top(
            GZipFullList(folder, {"/"}, {}, snapshot, false));
        time_t t = Clock::get().now();
        for (CloudFile* entry = top->next(); entry != nullptr; entry = top->next()) {
            mTop.insert(entry->name);
            bool kept = false;
            for (const std::string& share : shares) kept = kept || share == entry->name;
            if (!kept) gone.push_back(entry->name);
            time_t now = Clock::get().now();
            if (progress != nullptr && morePassed(now, t, 2)) {
                t = now;
                int status = progress->updateTotal("Read shares list from the portal", 0, 0);
                if (status != 0) {
                    SYNC_TRACE("removeDeletedShares has been stopped");
                    return status;
                }
            }
        }
    }
    for (const std::string& name : gone) mTop.erase(name);
    mTopSnapshot = snapshot;
    if (gone.empty()) return 0;
    DeleteFilesTransaction batch(folder, this, nullptr, true);
    try {
        for (const std::string& name : gone) {
            DlogFunc(4, "Delete share %s from portal", name.c_str());
            batch.deleteFile("", name);
        }
    } catch (const IOException&) {
        batch.abandon(false);
        throw;
    } catch (const Exception&) {
        batch.abandon(true);
        throw;
    }
    return batch.close(progress, static_cast<int>(gone.size()));
}

bool CloudFS::listedTop(const std::string& snapshot, std::set<std::string>& names) const {
    if (snapshot.empty() || snapshot != mTopSnapshot) return false;
    names = mTop;
    return true;
}

int CloudFS::deleteFiles(CloudFolder folder, CloudTransaction* transaction,
                         SyncProgCallback* progress) {
    SYNC_TRACE("deleteFiles from snapshot");
    const std::string snapshot = transaction->getTransactionID();
    int total = 0;
    // A refused batch keeps its rows for the next run, but this run's
    // snapshot still holds those files: the run must not end as a success.
    std::unique_ptr<Exception> failure;
    int failureTag = 0;
    CloudTransaction::CacheMap caches = transaction->getCloudCacheMap();
    for (auto& entry : caches) {
        CloudCache* cache = entry.second;
        // A cache deletes in the cloud what it holds of its own shares
        // alone, whatever else it holds.
        std::set<std::string> owned, foreign;
        for (const auto& share : transaction->getLocalFSMap())
            if (share.second->cloudCache == cache) owned.insert(share.first);
        try {
            cache->beginTransaction();
            try {
                cache->deleteLocalFilesBySnapshotID(snapshot);
            } catch (const Exception&) {
                cache->rollbackTransaction();
                throw;
            }
            cache->commitTransaction();
            bool full = true;
            while (full) {
                int status = deleteBatch(folder, cache, snapshot, progress, total, full, owned, foreign);
                if (status != 0) return status;
            }
            if (!foreign.empty()) {
                // Not made for its folder after all: rebuilt at the next
                // backup, and this run does not end as a success.
                cache->setLastStartedSnapshot("0");
                throw Exception("The cloud cache of share " + *owned.begin() + " held entries of share " +
                                *foreign.begin() + ": they stay in the backup, and the cache is rebuilt");
            }
        } catch (const IOException& e) {
            throw IOException(e.what());
        } catch (const MsgException& e) {
            DlogFunc(1, "DeleteFiles: failed with exception %s", e.details().c_str());
            if (!failure) {
                failure = std::make_unique<Exception>(e);
                failureTag = e.getMsgErrorTagID();
            }
        } catch (const Exception& e) {
            DlogFunc(1, "DeleteFiles: failed with exception %s", e.details().c_str());
            if (!failure) failure = std::make_unique<Exception>(e);
        }
    }
    // A cache that started anew lost the rows of what is to be deleted.
    transaction->checkCacheGenerations();
    if (failure) {
        // The other caches' deletions went; the run fails as a file's
        // refusal would: a permanent one is not retried, any other is.
        std::string message = std::string("Deleting files from the backup failed: ") + failure->what();
        if (failureTag != 0 && cloudproto::isPermanentError(failureTag))
            throw PermanentBackupFailureEx(message, failureTag);
        // A refusal stays one: the caller lets the changed files go first.
        if (failureTag != 0) throw MsgException(failureTag, message);
        throw Exception(message);
    }
    return 0;
}

int CloudFS::deleteBatch(CloudFolder& folder, CloudCache* cache, const std::string& snapshot,
                         SyncProgCallback* progress, int& total, bool& full,
                         const std::set<std::string>& owned, std::set<std::string>& foreign) {
    full = false;
    int batch = 0;
    std::unique_ptr<DeleteFilesTransaction> request;
    cache->beginTransaction();
    try {
        cache->deleteFileBySnapshotID(snapshot);
        std::string path, name;
        while (cache->getNextDeletedFile(path, name)) {
            const std::string share = path.empty() ? name : path.substr(0, path.find('/'));
            if (!owned.empty() && owned.count(share) == 0) {
                // Not this cache's to delete: the row goes, the entry stays.
                DlogFunc(1, "DeleteFiles: the cache of %s holds %s/%s of another share: left in the backup",
                         owned.begin()->c_str(), path.c_str(), name.c_str());
                foreign.insert(share);
                cache->deleteFile(path, name);
                continue;
            }
            if (!request) request.reset(new DeleteFilesTransaction(folder, this, cache, false));
            ++total;
            ++batch;
            request->deleteFile(path, name);
        }
        if (batch == 0) {
            cache->commitTransaction();
            return 0;
        }
        full = batch >= kDeleteBatch;
        return request->close(progress, total);
    } catch (const Exception& e) {
        bool linkLost = dynamic_cast<const IOException*>(&e) != nullptr;
        cache->resetDeleteFileBySnapshotID();
        try {
            cache->rollbackTransaction();
        } catch (const Exception& inner) {
            DlogFunc(1, "DeleteFiles: %s", inner.details().c_str());
        }
        // The rows come back and go again next time; a second delete of
        // what the portal took already is harmless.
        if (request) request->abandon(!linkLost);
        throw;
    }
}

CloudFilesIterator* CloudFS::GZipListCache(CloudFolder folder, std::string path, bool recursive,
                                           CloudTransaction* transaction, std::string snapshot) {
    // Checked against no snapshot, every cache would be emptied.
    requireSnapshot(snapshot);
    // Its status is of no use here: without a progress callback nothing
    // stops it. A failure leaves transaction with the caller.
    checkCache(folder, transaction, nullptr, snapshot);
    // The portal's path rule: "docs/" lists what "docs" does.
    return transaction->list(removeDirSeperator(path), recursive);
}
