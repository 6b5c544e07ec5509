// Restore of a snapshot's entries from the caches of a restore run, and the
// listing served from a run's caches.

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "cloud/CacheRestoreFetch.h"
#include "cloud/CloudCache.h"
#include "cloud/CloudFolder.h"
#include "cloud/CloudMessages.h"
#include "cloud/CloudProtocol.h"
#include "cloud/CloudTransaction.h"
#include "cloud/FileSync.h"
#include "cloud/FileSyncStatistics.h"
#include "cloud/ShareDir.h"
#include "cloud/SyncProgCallback.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/TimeDate.h"

namespace {

// "full" or "read-only" when a cause of e is the system's word for a
// volume that takes no write (as the file streams put it); null otherwise.
const char* volumeRefusalIn(const Exception& e) {
    // The refusal may have been wrapped on its way up, so the whole chain of causes is searched,
    // outermost first.
    for (const Exception* c = &e; c != nullptr; c = c->cause()) {
        const std::string text = c->what();
        // A used-up quota counts as a full volume too.
        for (int err : {ENOSPC, EDQUOT}) {
            // The message must equal the system's text as a whole. The same words with a path in
            // front of them do not match.
            if (text == strerror(err)) return "full";
        }
        if (text == strerror(EROFS)) return "read-only";
    }
    return nullptr;
}

// The names of a restore's message stay few; the rest is counted.
const size_t kNamesTold = 10;

}  // namespace

// Goes through the caches twice: first to add up what there is to restore, so that progress has
// its totals, then to restore it. Returns 0 when done, or the nonzero status of a stop; failures
// come as exceptions. The counters skipped and failed are handed to each cache's run.
int CloudTransaction::getFilesFromCloud(CloudFolder* folder, FileSync* fileSync,
                                        SyncProgCallback* prog, int* skipped, int* failed,
                                        eOverwriteMode mode) {
    SYNC_TRACE("getFilesFromCloud: Read changed files from cloud");
    long long size = 0;
    int count = 0;
    for (auto& entry : mCloudCacheMap) {
        try {
            long long s = 0;
            int c = 0;
            entry.second->getRestoredFilesDetails(s, c, mode != SKIP);
            size += s;
            count += c;
        } catch (const IOException& e) {
            throw IOException("Failed to download files", e);
        } catch (const Exception& e) {
            // A cache that can't be counted is left out of the totals, but the second pass still
            // tries it. An IOException ends the restore instead.
            DlogFunc(1, "getFilesFromCloud: failed with exception %s", e.details().c_str());
        }
    }
    // A count that started a cache anew leaves it with nothing to restore.
    checkCacheGenerations();
    int rc = prog->updateChanged("Restoring files", count, size);
    if (rc != 0) {
        SYNC_TRACE("getFilesFromCloud: restore has been stopped(1)");
        return rc;
    }
    SYNC_TRACE("getFilesFromCloud: total size of all updated file - %lld", size);
    // A cache that could not be gone through fails the restore once the
    // others were: what it left out is not back.
    std::string failure;
    for (auto& entry : mCloudCacheMap) {
        SYNC_TRACE("getFilesFromCloud: Read files from cache '%s'", entry.first.c_str());
        try {
            rc = getCacheFilesFromCloud(entry.second, folder, fileSync, prog, skipped, failed,
                                        mode);
        } catch (const IOException& e) {
            throw IOException("Failed to download files", e);
        } catch (const MsgException& e) {
            // A permanent error would meet the other caches as well, so it ends the loop. The tag
            // is kept in the new exception, so callers can still tell which error it was.
            if (cloudproto::isPermanentError(e.getMsgErrorTagID())) {
                throw MsgException(e.getMsgErrorTagID(), "Failed to download file",
                                   e);
            }
            DlogFunc(1, "getFilesFromCloud: failed with MsgException %s", e.details().c_str());
            // The first failure is the one reported at the end; later ones are found in the log.
            if (failure.empty()) failure = e.what();
            continue;
        } catch (const Exception& e) {
            DlogFunc(1, "getFilesFromCloud: failed with exception %s", e.details().c_str());
            if (failure.empty()) failure = e.what();
            continue;
        }
        // A stop returns right here, so a failure kept from an earlier cache is not thrown, and
        // shares without a cache are not reported.
        if (rc != 0) {
            SYNC_TRACE("getFilesFromCloud: backup has been stopped");
            return rc;
        }
    }
    // Comes before the throw, so that these entries are reported and counted even when a cache
    // failed.
    failSharesWithoutCache(prog, failed);
    if (!failure.empty()) throw Exception("Restore failed: " + failure);
    checkCacheGenerations();
    return 0;
}

// Returns false and records nothing when e does not stem from a full or read-only volume; the
// caller then has to deal with it otherwise.
bool CloudTransaction::noteVolumeFailure(const std::string& share, const CloudFile& entry,
                                         const Exception& e) {
    const char* state = volumeRefusalIn(e);
    if (state == nullptr) return false;
    VolumeFailures& failures = mVolumeFailures[share];
    // There is one reason for each share: a later failure replaces the text, while the names add
    // up.
    failures.why = "The volume of share " + share + " is " + state;
    // With twelve failed entries, ten are named and more ends at 2.
    if (failures.names.size() < kNamesTold)
        failures.names.push_back(entry.path.empty() ? entry.name : entry.path + "/" + entry.name);
    else ++failures.more;
    return true;
}

// Records into the same list as noteVolumeFailure, so the limit of ten names covers both. No
// exception is at hand here, so the reason comes from whyVolumeLeft.
void CloudTransaction::noteVolumeLeft(const std::string& share, const std::string& name) {
    VolumeFailures& failures = mVolumeFailures[share];
    failures.why = whyVolumeLeft(share);
    if (failures.names.size() < kNamesTold) failures.names.push_back(name);
    else ++failures.more;
}

// Here rel and placedAs are paths within the share, while twin is a bare name in the same folder
// as rel. The text kept for the final message spells out full paths; the one returned uses bare
// names, and is returned even when the list is full.
std::string CloudTransaction::noteTwin(const std::string& share, const std::string& rel,
                                       const std::string& twin, const std::string& placedAs) {
    const std::string parent = ShareDir::parentOf(rel);
    // An entry at the top of the share has no parent, and "data/" must not become "data//".
    const std::string above = share + "/" + (parent.empty() ? "" : parent + "/");
    const std::string leaf = ShareDir::leafOf(rel);
    if (mTwins.size() < kNamesTold) {
        mTwins.push_back(above + twin + " and " + above + leaf +
                         " are one name on this volume: " + above + leaf + " put as " + share +
                         "/" + placedAs);
    } else {
        ++mTwinsMore;
    }
    return twin + " and " + leaf + " are one name on this volume: " + leaf + " put as " +
           ShareDir::leafOf(placedAs);
}

// Shares the list and the limit of noteTwin, so both kinds of renaming end up in one message. The
// text returned is the same as the one kept.
std::string CloudTransaction::noteApart(const std::string& share, const std::string& rel,
                                        const std::string& placedAs) {
    const std::string why = share + "/" + rel + " is a file and a folder in the snapshot: the file kept, the folder put as " +
                            share + "/" + placedAs;
    if (mTwins.size() < kNamesTold) mTwins.push_back(why);
    else ++mTwinsMore;
    return why;
}

std::string CloudTransaction::twinsPutBeside() const {
    std::string why;
    // Joined with "; ", and empty when nothing was renamed. The count of the rest can follow with
    // its own "; " because the note methods raise it only once ten texts are in the list.
    for (const std::string& twin : mTwins) why += (why.empty() ? "" : "; ") + twin;
    if (mTwinsMore > 0)
        why += "; and " + std::to_string(mTwinsMore) + " more put beside a name of their own";
    return why;
}

// Puts the renamed entries first, then a part for each share, such as "The volume of share data is
// full (not restored: a, b)". An empty text means there is nothing to tell.
std::string CloudTransaction::whyFilesNotRestored() const {
    std::string why = twinsPutBeside();
    for (const auto& share : mVolumeFailures) {
        std::string names;
        for (const std::string& name : share.second.names) names += (names.empty() ? "" : ", ") + name;
        if (share.second.more > 0) names += " and " + std::to_string(share.second.more) + " more";
        why += (why.empty() ? "" : "; ") + share.second.why + " (not restored: " + names + ")";
    }
    return why;
}

void CloudTransaction::failSharesWithoutCache(SyncProgCallback* prog, int* failed) {
    for (const auto& share : mSharesWithoutCache) {
        int count = share.second.passedOver;
        // A share of which nothing was passed over lost nothing, so it is not reported.
        if (count == 0) continue;
        std::string why = std::to_string(count) + (count == 1 ? " entry" : " entries") + " not restored: " +
                          whyNotInRun(share.first);
        DlogFunc(1, "Restore: %s", why.c_str());
        // One report stands for the whole share, while failed grows by its entries: three passed
        // over make one report and add 3.
        CacheRestoreFetch::reportFailed(prog, mUniqueID, share.first, "", why);
        *failed += count;
    }
}

int CloudTransaction::getCacheFilesFromCloud(CloudCache* cache, CloudFolder* folder,
                                             FileSync* fileSync, SyncProgCallback* prog,
                                             int* skipped, int* failed, eOverwriteMode mode) {
    // Each cache gets a fetch of its own, while the counters behind skipped and failed are shared
    // by them all.
    CacheRestoreFetch fetch(*this, cache, folder, fileSync, prog, skipped, failed, mode);
    return fetch.run();
}

void CloudTransaction::initRestoreCache(CloudFolder) {
    for (auto& entry : mCloudCacheMap) {
        try {
            entry.second->resetIsTouched();
        } catch (const Exception& e) {
            // One cache that fails does not keep the others from being reset.
            DlogFunc(1, "initRestoreCache: failed with exception %s", e.details().c_str());
        }
    }
}

CloudFilesIterator* CloudTransaction::list(std::string path, bool recursive) {
    // The caller owns the iterator. It points at this transaction and its map of caches, so it
    // must not be used after the transaction is gone.
    return new CloudCacheIterator(path, recursive, &mCloudCacheMap, this);
}

// Looks a path up by listing its parent and comparing names. Returns false, with entry untouched,
// for an empty path, an unknown share or a name not listed.
bool CloudTransaction::cachedEntry(std::string path, CloudFile& entry) {
    CloudMessages::removeDirSeperator(path);
    auto share = mLocalFSMap.find(path.substr(0, path.find('/')));
    if (path.empty() || share == mLocalFSMap.end()) return false;
    // "data/sub/a" is split into the parent "data/sub" and the name "a". A bare share name such as
    // "data" has an empty parent, so it is sought in the listing of the top.
    size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    // The parent's rows, as its listing gives them: the entries the cloud holds.
    std::unique_ptr<CloudFilesIterator> rows(share->second->cloudCache->list(parent, false));
    bool found = false;
    for (CloudFile* row = rows->next(); row != nullptr; row = rows->next()) {
        if (row->name != name) continue;
        entry = *row;
        found = true;
        break;
    }
    rows.reset();
    // Not found in a cache that started anew says nothing.
    checkCacheGenerations();
    return found;
}

CloudTransaction::CloudCacheIterator::CloudCacheIterator(std::string path, bool recursive,
                                                         CacheMap* caches,
                                                         CloudTransaction* owner)
    : mPath(std::move(path)), mRecursive(recursive), mCaches(caches), mOwner(owner) {
    if (mCaches == nullptr) return;
    // Taken for every cache at the start, so that later steps can tell whether a cache is still
    // there without touching the cache itself.
    for (auto& entry : *mCaches) mLifetimes[entry.second] = entry.second->lifetime();
    mPosition = mCaches->begin();
    if (mPosition == mCaches->end()) return;
    try {
        mListing.reset(openCurrent());
    } catch (const Exception& e) {
        // A first listing that can't be opened does not throw here: the reason is kept, and the
        // first call of nextImpl throws it.
        fail(e.what());
    }
}

CloudTransaction::CloudCacheIterator::~CloudCacheIterator() = default;

// Needs mPosition to be on a cache, not at the end. The pointer in the map may outlive its cache,
// so the lifetime is asked before the cache is used.
CloudFilesIterator* CloudTransaction::CloudCacheIterator::openCurrent() {
    CloudCache* cache = mPosition->second;
    auto it = mLifetimes.find(cache);
    if (it == mLifetimes.end() || !*it->second) throw Exception("The cloud cache was closed while it was listed");
    return cache->list(mPath, mRecursive);
}

void CloudTransaction::CloudCacheIterator::checkCaches() {
    // Whether each is there at all first: a cache gone can't be asked.
    for (const auto& entry : mLifetimes)
        if (!*entry.second) throw Exception("The cloud cache was closed while it was listed");
    if (mOwner) mOwner->checkCacheGenerations();
}

void CloudTransaction::CloudCacheIterator::fail(const std::string& why) {
    DlogFunc(1, "nextImplGet: failed with exception %s", why.c_str());
    // A text in mFailure is also the mark that the listing has ended, so why must not be empty.
    mFailure = why;
    mListing.reset();
}

bool CloudTransaction::CloudCacheIterator::nextImpl() {
    // A listing cut short says so at every later step too.
    if (!mFailure.empty()) throw Exception(mFailure);
    SyncHandle* handle = mOwner ? mOwner->mSyncHandle : nullptr;
    bool more = false;
    if (handle == nullptr) {
        more = nextImplGet();
    } else {
        // The lock is held over both the closed check and the read, so that the two belong
        // together. Each way out of the block, the exception included, has to release it.
        handle->lockClosed();
        try {
            // Never asked again once closed: the module may be gone by the
            // next call.
            if (handle->isClosed()) fail("The listing was cut short: the backup module closed its caches");
            else more = nextImplGet();
        } catch (...) {
            handle->unLockClosed();
            throw;
        }
        handle->unLockClosed();
    }
    // nextImplGet turns its exceptions into mFailure and returns false. Throwing here, with the
    // lock released, keeps a listing cut short from passing for one that reached its end.
    if (!mFailure.empty()) throw Exception(mFailure);
    return more;
}

// Takes the next entry of the current cache and moves on to the following one when that is used
// up. With caches of 2, 0 and 1 entries, the third call passes over the empty one and delivers the
// last entry; the fourth returns false.
bool CloudTransaction::CloudCacheIterator::nextImplGet() {
    try {
        // Bounded by the number of caches.
        while (true) {
            if (mCaches == nullptr || mCaches->empty() || mPosition == mCaches->end()) {
                return false;
            }
            // A cache not reached yet may have started anew as well.
            checkCaches();
            CloudFile* e = mListing ? mListing->next() : nullptr;
            if (e != nullptr) {
                CloudFilesIterator::mCurrent = *e;
                return true;
            }
            // The used-up listing is closed before the position moves, so mListing does not belong
            // to another cache than mPosition.
            mListing.reset();
            ++mPosition;
            if (mPosition == mCaches->end()) return false;
            mListing.reset(openCurrent());
        }
    } catch (const Exception& e) {
        fail(e.what());
        // The same value as at a regular end; mFailure is what tells nextImpl the two apart.
        return false;
    }
}
