// Restore of a snapshot's entries from the caches of a restore run, and the
// listing served from a run's caches.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <system_error>
#include <vector>

#include "cloud/CloudCache.h"
#include "cloud/CloudFolder.h"
#include "cloud/CloudMessages.h"
#include "cloud/CloudProtocol.h"
#include "cloud/CloudTransaction.h"
#include "cloud/FileSync.h"
#include "cloud/FolderPlaces.h"
#include "cloud/FileSyncStatistics.h"
#include "cloud/LocalFS.h"
#include "cloud/RestoreLookahead.h"
#include "cloud/RestoreTwins.h"
#include "cloud/ShareDir.h"
#include "cloud/SyncProgCallback.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/SystemError.h"
#include "common/TimeDate.h"

namespace {

// Files whose requests go out ahead of their turn, and entries listed
// ahead: enough that a far portal's replies keep coming while one file is
// placed.
const size_t kFilesAhead = 256;
const size_t kListAhead = 512;

// Points the downloads at a lookahead for as long as it lives.
class LookaheadScope {
public:
    LookaheadScope(FileSync* sync, RestoreLookahead* ahead) : mSync(sync) {
        mSync->setLookahead(ahead);
    }
    ~LookaheadScope() { mSync->setLookahead(nullptr); }
    LookaheadScope(const LookaheadScope&) = delete;
    LookaheadScope& operator=(const LookaheadScope&) = delete;

private:
    FileSync* mSync;
};

// Whether nothing is at a file's place on a share, reached as the restore
// reaches it (no link followed). The files of a folder come together, so
// the last folder stays open; a folder missing now holds nothing the
// restore could reuse, whatever it makes there later.
class PlaceCheck {
public:
    bool isFree(LocalFS* share, const std::string& rel) {
        std::string root = share->getLocalFSPath();
        std::string parent = ShareDir::parentOf(rel);
        if (!mOpened || root != mRoot || parent != mParent) {
            mRoot = root;
            mParent = parent;
            mDir = ShareDir::open(root, parent, false);
            mMissing = !mDir.valid() && errno == ENOENT;
            mOpened = true;
        }
        if (mMissing) return true;
        if (!mDir.valid()) return false;
        struct stat64 st;
        return ::fstatat64(mDir.get(), ShareDir::leafOf(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
                   0 &&
               errno == ENOENT;
    }

private:
    bool mOpened = false;
    bool mMissing = false;
    std::string mRoot;
    std::string mParent;
    UniqueFd mDir;
};

// An entry not restored, reported with why.
void reportFailed(SyncProgCallback* prog, const std::string& uniqueId, const std::string& name,
                  const std::string& path, const std::string& why) {
    FileSyncStatistics statistics;
    statistics.setErrMsg(why);
    prog->fileEnded(uniqueId, name, path, tDateTime(0), RS_SYNC_FAILED, why, statistics);
}

// "full" or "read-only" when a cause of e is the system's word for a
// volume that takes no write (as the file streams put it); null otherwise.
const char* volumeRefusalIn(const Exception& e) {
    for (const Exception* c = &e; c != nullptr; c = c->cause()) {
        const std::string text = c->what();
        for (int err : {ENOSPC, EDQUOT}) {
            if (text == strerror(err)) return "full";
        }
        if (text == strerror(EROFS)) return "read-only";
    }
    return nullptr;
}

// The names of a restore's message stay few; the rest is counted.
const size_t kNamesTold = 10;

bool isStop(int rc) {
    return rc == RS_SYNC_CANCELLED || rc == RS_SYNC_PAUSED || rc == RS_SYNC_TIMED_OUT;
}

// Folders restored so far. Their times and modes are set last, deepest
// first: set before, writing into them would change the time again, and a
// read-only mode would stand in the way.
class RestoredDirs {
public:
    ~RestoredDirs() { apply(); }

    void add(LocalFS* share, const std::string& rel, const FSUtils::FileInfo& info) {
        mDirs.push_back({share, rel, info});
    }

    void apply() {
        std::stable_sort(mDirs.begin(), mDirs.end(), [](const Dir& a, const Dir& b) {
            return depth(a.rel) > depth(b.rel);
        });
        for (const Dir& d : mDirs) {
            // Reached as the restore made it: a link swapped in since is
            // never followed.
            UniqueFd dir = ShareDir::open(d.share->getLocalFSPath(), d.rel, false);
            if (!dir.valid()) {
                DlogFunc(1, "Failed to set the attributes of folder %s - errno %d",
                         d.rel.c_str(), errno);
                continue;
            }
            tFileAttributes attributes;
            memset(&attributes, 0, sizeof(attributes));
            attributes.mode = d.info.mode;
            attributes.uid = d.info.uid;
            attributes.gid = d.info.gid;
            ShareDir::setAttributes(dir.get(), attributes);
            ShareDir::setTime(dir.get(), static_cast<long>(d.info.modifiedTime));
        }
        mDirs.clear();
    }

private:
    struct Dir {
        LocalFS* share;
        std::string rel;
        FSUtils::FileInfo info;
    };
    static size_t depth(const std::string& rel) {
        return rel.empty() ? 0 : 1 + static_cast<size_t>(std::count(rel.begin(), rel.end(), '/'));
    }
    std::vector<Dir> mDirs;
};

}  // namespace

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
            if (cloudproto::isPermanentError(e.getMsgErrorTagID())) {
                throw MsgException(e.getMsgErrorTagID(), "Failed to download file",
                                   e);
            }
            DlogFunc(1, "getFilesFromCloud: failed with MsgException %s", e.details().c_str());
            if (failure.empty()) failure = e.what();
            continue;
        } catch (const Exception& e) {
            DlogFunc(1, "getFilesFromCloud: failed with exception %s", e.details().c_str());
            if (failure.empty()) failure = e.what();
            continue;
        }
        if (rc != 0) {
            SYNC_TRACE("getFilesFromCloud: backup has been stopped");
            return rc;
        }
    }
    failSharesWithoutCache(prog, failed);
    if (!failure.empty()) throw Exception("Restore failed: " + failure);
    checkCacheGenerations();
    return 0;
}

bool CloudTransaction::noteVolumeFailure(const std::string& share, const CloudFile& entry,
                                         const Exception& e) {
    const char* state = volumeRefusalIn(e);
    if (state == nullptr) return false;
    VolumeFailures& failures = mVolumeFailures[share];
    failures.why = "The volume of share " + share + " is " + state;
    if (failures.names.size() < kNamesTold)
        failures.names.push_back(entry.path.empty() ? entry.name : entry.path + "/" + entry.name);
    else ++failures.more;
    return true;
}

std::string CloudTransaction::noteTwin(const std::string& share, const std::string& rel,
                                       const std::string& twin, const std::string& placedAs) {
    const std::string parent = ShareDir::parentOf(rel);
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

std::string CloudTransaction::twinsPutBeside() const {
    std::string why;
    for (const std::string& twin : mTwins) why += (why.empty() ? "" : "; ") + twin;
    if (mTwinsMore > 0)
        why += "; and " + std::to_string(mTwinsMore) + " more put beside a name of their own";
    return why;
}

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
        if (count == 0) continue;
        std::string why = std::to_string(count) + " entries not restored: " + whyNotInRun(share.first);
        DlogFunc(1, "Restore: %s", why.c_str());
        reportFailed(prog, mUniqueID, share.first, "", why);
        *failed += count;
    }
}

int CloudTransaction::getCacheFilesFromCloud(CloudCache* cache, CloudFolder* folder,
                                             FileSync* fileSync, SyncProgCallback* prog,
                                             int* skipped, int* failed, eOverwriteMode mode) {
    RestoredDirs dirs;
    FolderPlaces places(mode, strtoll(mTransactionID.c_str(), nullptr, 10));
    RestoreTwins twins;
    // Besides what is missing or described otherwise locally, overwrite and
    // keep both take the files described as the snapshot's: their content
    // is checked before they are left in place as its.
    std::unique_ptr<CloudFilesIterator> entries(cache->listRestoreFiles(mode != SKIP));
    const tDateTime noTime(0);
    // The entries are listed a little ahead, and the next files' requests
    // go out before their turn.
    std::deque<CloudFile> queue;
    bool listed = false;
    RestoreLookahead ahead(fileSync->getCloudFS(), fileSync, *folder, mTransactionID,
                           kFilesAhead);
    LookaheadScope scope(fileSync, &ahead);
    // A file to download goes ahead; its chunks too when nothing is at its
    // place (nothing there to reuse). A file that skip mode passes over
    // sends nothing.
    PlaceCheck place;
    auto goAhead = [this, &ahead, &place, mode](const CloudFile& e) {
        if (e.info.type == FSUtils::FT_DIR) return;
        std::string share, rel;
        splitEntry(e, share, rel);
        LocalFSMapVal* record = getLocalFSByCloudName(share);
        if (record == nullptr) return;
        bool free = !rel.empty() && FileSync::isSafeCloudPath(rel) &&
                    place.isFree(record->shareFS, rel);
        if (mode == SKIP && !free) return;
        ahead.add(e.path, e.name, static_cast<long long>(e.info.size),
                  free && e.info.type == FSUtils::FT_FILE, e.localAlike && !free);
    };
    // Why the listing ended before its last row: the entries taken are
    // restored, then this cache fails.
    std::string listingFailure;
    auto fill = [&] {
        while (!listed && !ahead.full() && queue.size() < kListAhead) {
            CloudFile* e = nullptr;
            try {
                e = entries->next();
            } catch (const Exception& x) {
                DlogFunc(1, "getCacheFilesFromCloud: %s", x.details().c_str());
                listingFailure = x.what();
            }
            if (e == nullptr) {
                listed = true;
                break;
            }
            queue.push_back(*e);
            goAhead(*e);
        }
    };
    auto nextEntry = [&] {
        queue.pop_front();
        fill();
    };
    fill();
    while (!queue.empty()) {
        CloudFile* entry = &queue.front();
        std::string share, rel;
        splitEntry(*entry, share, rel);
        LocalFSMapVal* record = getLocalFSByCloudName(share);
        if (record == nullptr) {
            DlogFunc(1, "Failed to find the local share %s", share.c_str());
            reportFailed(prog, mUniqueID, entry->name, entry->path, whyNotInRun(share));
            ++*failed;
            nextEntry();
            continue;
        }
        const bool safe = rel.empty() || (FileSync::isSafeCloudPath(rel) &&
                                          FileSync::isSafeCloudName(entry->name));
        if (safe) rel = places.placed(share, rel);
        // A folder the volume takes for one this run used under another
        // name goes beside it, with all below it: told, as a file is.
        if (safe) places.settle(record->shareFS, share, rel, entry->info.type == FSUtils::FT_DIR);
        auto tellTwins = [&] {
            for (const FolderPlaces::Twin& t : places.takeTwins()) {
                const std::string why = noteTwin(t.share, t.rel, t.twin, t.beside);
                DlogFunc(1, "Restore: %s", why.c_str());
                const std::string parent = ShareDir::parentOf(t.rel);
                reportFailed(prog, mUniqueID, ShareDir::leafOf(t.rel),
                             t.share + (parent.empty() ? "" : "/" + parent), why);
                ++*failed;
            }
        };
        if (entry->info.type == FSUtils::FT_DIR) {
            // A cloud name becomes a local folder only when it can't leave
            // the share. A folder that can't be made is no success either:
            // it is reported and counted failed, like a file.
            std::string why;
            if (!safe) {
                DlogFunc(2, "getCacheFilesFromCloud: refused cloud folder %s", rel.c_str());
                why = "Invalid folder name in the cloud: " + rel;
            } else if (places.make(record->shareFS, share, rel)) {
                dirs.add(record->shareFS, rel, entry->info);
            } else {
                int err = errno;
                DlogFunc(1, "getCacheFilesFromCloud: can't create folder %s", rel.c_str());
                why = err == ELOOP ? "Refused to write through a link: " + rel
                                   : "Failed to create folder " + rel + ": " + errnoText(err);
            }
            tellTwins();
            if (!why.empty()) {
                reportFailed(prog, mUniqueID, entry->name, entry->path, why);
                ++*failed;
            }
            nextEntry();
            continue;
        }
        if (safe) places.clearWayTo(record->shareFS, share, rel);
        tellTwins();
        const std::string& root = record->shareFS->getLocalFSPath();
        // What this run placed or made a moment ago under a name the volume
        // takes for this one is no user's copy to replace or keep: this
        // entry goes beside it, as keep both puts it, and is told.
        std::string twin;
        if (safe && !rel.empty()) {
            twin = places.folderTwinOf(record->shareFS, share, rel);
            if (twin.empty()) twin = twins.twinOf(root, rel);
        }
        CloudFile besideTwin;
        if (!twin.empty()) {
            besideTwin = *entry;
            // Its content is never the twin's to leave in place.
            besideTwin.localAlike = false;
        }
        FileSyncStatistics statistics;
        try {
            int status = prog->getSyncStatus();
            if (status != 0) {
                SYNC_TRACE("Restore has been stopped");
                return status;
            }
            int rc = fileSync->DownloadFile(*folder, rel, twin.empty() ? entry : &besideTwin,
                                            record->shareFS, record->workDirFS, prog, statistics,
                                            mTransactionID, twin.empty() ? mode : KEEP_BOTH);
            if (!twin.empty() && rc == RS_SYNC_RUNNING) {
                const std::string why = noteTwin(share, rel, twin, fileSync->placedAs());
                DlogFunc(1, "Restore: %s", why.c_str());
                // Keep both puts it beside, as it was asked to: restored,
                // and named.
                if (mode != KEEP_BOTH) {
                    prog->fileEnded(mUniqueID, entry->name, entry->path, noTime, RS_SYNC_FAILED, why,
                                    statistics);
                    ++*failed;
                    nextEntry();
                    continue;
                }
            }
            if (rc == RS_SYNC_RUNNING && safe && fileSync->placedAs() == rel)
                twins.placed(root, rel);
            prog->fileEnded(mUniqueID, entry->name, entry->path, noTime,
                            static_cast<eRSSyncStatus>(rc), statistics.getErrMsg(), statistics);
            if (isStop(rc)) {
                SYNC_TRACE("getLocalFSByCloudName: backup has been stopped");
                return rc;
            }
            if (rc == RS_SYNC_SKIPPED) ++*skipped;
        } catch (const IOException& e) {
            DlogFunc(4, "Disconnected while downloading file %s", entry->name.c_str());
            // What went ahead on the lost link is asked for again. A stop
            // (one that ended a wait on a stalled portal, say) ends the wait
            // for the link at once.
            ahead.clear();
            int status = 0;
            bool back = waitForConnection(prog, status);
            if (!back && status != 0) {
                SYNC_TRACE("Restore has been stopped, while connection to portal lost");
                return status;
            }
            for (const CloudFile& e : queue) goAhead(e);
            if (back) {
                DlogFunc(4, "Portal connection established, retrying file %s download",
                         entry->name.c_str());
                continue;
            }
            DlogFunc(1, "Download file %s failed with IOException %s", entry->name.c_str(),
                     e.details().c_str());
            prog->fileEnded(mUniqueID, entry->name, entry->path, noTime, RS_SYNC_FAILED,
                            e.details(), statistics);
            throw IOException("Failed to download file", e);
        } catch (const MsgException& e) {
            prog->fileEnded(mUniqueID, entry->name, entry->path, noTime, RS_SYNC_FAILED,
                            e.details(), statistics);
            if (cloudproto::isPermanentError(e.getMsgErrorTagID())) {
                throw MsgException(e.getMsgErrorTagID(), "Failed to download file",
                                   e);
            }
            DlogFunc(1, "getCacheFilesFromCloud: failed with MsgException %s",
                     e.details().c_str());
            ++*failed;
        } catch (const Exception& e) {
            prog->fileEnded(mUniqueID, entry->name, entry->path, noTime, RS_SYNC_FAILED,
                            e.details(), statistics);
            DlogFunc(1, "getCacheFilesFromCloud: failed with exception %s", e.details().c_str());
            noteVolumeFailure(share, *entry, e);
            ++*failed;
        }
        nextEntry();
    }
    if (!listingFailure.empty()) throw Exception("Not every file to restore was listed: " + listingFailure);
    return 0;
}

void CloudTransaction::initRestoreCache(CloudFolder) {
    for (auto& entry : mCloudCacheMap) {
        try {
            entry.second->resetIsTouched();
        } catch (const Exception& e) {
            DlogFunc(1, "initRestoreCache: failed with exception %s", e.details().c_str());
        }
    }
}

CloudFilesIterator* CloudTransaction::list(std::string path, bool recursive) {
    return new CloudCacheIterator(path, recursive, &mCloudCacheMap, this);
}

bool CloudTransaction::cachedEntry(std::string path, CloudFile& entry) {
    CloudMessages::removeDirSeperator(path);
    auto share = mLocalFSMap.find(path.substr(0, path.find('/')));
    if (path.empty() || share == mLocalFSMap.end()) return false;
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
    for (auto& entry : *mCaches) mLifetimes[entry.second] = entry.second->lifetime();
    mPosition = mCaches->begin();
    if (mPosition == mCaches->end()) return;
    try {
        mListing.reset(openCurrent());
    } catch (const Exception& e) {
        fail(e.what());
    }
}

CloudTransaction::CloudCacheIterator::~CloudCacheIterator() = default;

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
    if (!mFailure.empty()) throw Exception(mFailure);
    return more;
}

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
            mListing.reset();
            ++mPosition;
            if (mPosition == mCaches->end()) return false;
            mListing.reset(openCurrent());
        }
    } catch (const Exception& e) {
        fail(e.what());
        return false;
    }
}
