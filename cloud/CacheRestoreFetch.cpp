#include "cloud/CacheRestoreFetch.h"

#include <cerrno>
#include <cstdlib>

#include "cloud/CloudCache.h"
#include "cloud/CloudProtocol.h"
#include "cloud/CloudTransaction.h"
#include "cloud/FileSync.h"
#include "cloud/FileSyncStatistics.h"
#include "cloud/ShareDir.h"
#include "cloud/SyncProgCallback.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/SystemError.h"

namespace {

// Files whose requests go out ahead of their turn, and entries listed
// ahead: enough that a far portal's replies keep coming while one file is
// placed.
const size_t kFilesAhead = 256;
const size_t kListAhead = 512;

bool isStop(int rc) {
    return rc == RS_SYNC_CANCELLED || rc == RS_SYNC_PAUSED || rc == RS_SYNC_TIMED_OUT;
}

}  // namespace

void CacheRestoreFetch::reportFailed(SyncProgCallback* prog, const std::string& uniqueId,
                                     const std::string& name, const std::string& path,
                                     const std::string& why) {
    FileSyncStatistics statistics;
    statistics.setErrMsg(why);
    prog->fileEnded(uniqueId, name, path, tDateTime(0), RS_SYNC_FAILED, why, statistics);
}

CacheRestoreFetch::CacheRestoreFetch(CloudTransaction& run, CloudCache* cache,
                                     CloudFolder* folder, FileSync* fileSync,
                                     SyncProgCallback* prog, int* skipped, int* failed,
                                     eOverwriteMode mode)
    : mRun(run),
      mCache(cache),
      mFolder(folder),
      mFileSync(fileSync),
      mProg(prog),
      mSkipped(skipped),
      mFailed(failed),
      mMode(mode),
      mPlaces(mode, strtoll(run.mTransactionID.c_str(), nullptr, 10)),
      mEntries(cache->listRestoreFiles(mode != SKIP)),
      mAhead(fileSync->getCloudFS(), fileSync, *folder, run.mTransactionID, kFilesAhead) {
    mFileSync->setLookahead(&mAhead);
}

CacheRestoreFetch::~CacheRestoreFetch() { mFileSync->setLookahead(nullptr); }

int CacheRestoreFetch::run() {
    listAhead();
    while (!mQueue.empty()) {
        switch (restoreEntry(mQueue.front())) {
            case Step::kStop:
                tellVolumesGone();
                return mStopStatus;
            case Step::kAgain:
                break;
            case Step::kNext:
                takeNext();
                break;
        }
    }
    tellVolumesGone();
    return end();
}

void CacheRestoreFetch::listAhead() {
    while (!mListed && !mAhead.full() && mQueue.size() < kListAhead) {
        CloudFile* e = nullptr;
        try {
            e = mEntries->next();
        } catch (const Exception& x) {
            DlogFunc(1, "getCacheFilesFromCloud: %s", x.details().c_str());
            mListingFailure = x.what();
        }
        if (e == nullptr) {
            mListed = true;
            break;
        }
        mQueue.push_back(*e);
        sendAhead(*e);
    }
}

void CacheRestoreFetch::sendAhead(const CloudFile& e) {
    // Its chunks too when nothing is at its place (nothing there to reuse).
    // A file that skip mode passes over sends nothing.
    if (e.info.type == FSUtils::FT_DIR) return;
    std::string share, rel;
    CloudTransaction::splitEntry(e, share, rel);
    LocalFSMapVal* record = mRun.getLocalFSByCloudName(share);
    if (record == nullptr || mVolumeGone.count(share) != 0) return;
    bool free = !rel.empty() && FileSync::isSafeCloudPath(rel) &&
                mPlaceCheck.isFree(record->shareFS, rel);
    if (mMode == SKIP && !free) return;
    mAhead.add(e.path, e.name, static_cast<long long>(e.info.size),
               free && e.info.type == FSUtils::FT_FILE, e.localAlike && !free);
}

void CacheRestoreFetch::takeNext() {
    mQueue.pop_front();
    listAhead();
}

CacheRestoreFetch::Step CacheRestoreFetch::restoreEntry(CloudFile& entry) {
    Place at;
    CloudTransaction::splitEntry(entry, at.share, at.rel);
    at.record = mRun.getLocalFSByCloudName(at.share);
    if (at.record == nullptr) {
        failOutsideRun(entry, at.share);
        return Step::kNext;
    }
    if (mVolumeGone.count(at.share) != 0) {
        leftWithVolume(entry, at.share);
        return Step::kNext;
    }
    mSharesUsed.insert(at.share);
    at.safe = at.rel.empty() ||
              (FileSync::isSafeCloudPath(at.rel) && FileSync::isSafeCloudName(entry.name));
    if (at.safe && !keepFilesAbove(entry, at)) return Step::kNext;
    if (at.safe) at.rel = mPlaces.placed(at.share, at.rel);
    // A folder the volume takes for one this run used under another
    // name goes beside it, with all below it: told, as a file is.
    if (at.safe)
        mPlaces.settle(at.record->shareFS, at.share, at.rel, entry.info.type == FSUtils::FT_DIR);
    if (entry.info.type == FSUtils::FT_DIR) {
        makeFolder(entry, at);
        return Step::kNext;
    }
    if (at.safe) mPlaces.clearWayTo(at.record->shareFS, at.share, at.rel);
    tellTwins();
    return fetchFile(entry, at);
}

bool CacheRestoreFetch::keepFilesAbove(const CloudFile& entry, const Place& at) {
    const std::string parent = ShareDir::parentOf(at.rel);
    if (parent.empty() || (parent == mAbove && at.share == mAboveShare)) return true;
    // A name is one entry on a disk: the file the snapshot holds there
    // (the user's, as a backup found it) stays, and what the snapshot
    // holds below that name goes beside it, never over it.
    for (size_t slash = parent.find('/');; slash = parent.find('/', slash + 1)) {
        const std::string folder = parent.substr(0, slash);
        auto known = mApart.find({at.share, folder});
        if (known == mApart.end()) {
            const bool file = mCache->holdsAsFile(at.share + "/" + folder);
            known = mApart.emplace(std::make_pair(at.share, folder), !file).first;
            if (file) {
                const std::string placed = mPlaces.placed(at.share, folder);
                const std::string beside = mPlaces.putApart(at.record->shareFS, at.share, placed);
                known->second = !beside.empty();
                if (known->second) {
                    const std::string why = mRun.noteApart(at.share, placed, beside);
                    DlogFunc(1, "Restore: %s", why.c_str());
                } else {
                    DlogFunc(1, "getCacheFilesFromCloud: can't create folder beside %s - errno %d", placed.c_str(),
                             errno);
                }
            }
        }
        if (!known->second) {
            const std::string why = "Failed to create folder beside the file " + at.share + "/" + folder +
                                    " the snapshot holds there too";
            reportFailed(mProg, mRun.mUniqueID, entry.name, entry.path, why);
            ++*mFailed;
            return false;
        }
        if (slash == std::string::npos) break;
    }
    mAboveShare = at.share;
    mAbove = parent;
    return true;
}

void CacheRestoreFetch::failOutsideRun(const CloudFile& entry, const std::string& share) {
    DlogFunc(1, "Failed to find the local share %s", share.c_str());
    reportFailed(mProg, mRun.mUniqueID, entry.name, entry.path, mRun.whyNotInRun(share));
    ++*mFailed;
}

void CacheRestoreFetch::makeFolder(const CloudFile& entry, Place& at) {
    // A cloud name becomes a local folder only when it can't leave the
    // share. A folder that can't be made is no success either: it is
    // reported and counted failed, like a file.
    std::string why;
    if (!at.safe) {
        DlogFunc(2, "getCacheFilesFromCloud: refused cloud folder %s", at.rel.c_str());
        why = "Invalid folder name in the cloud: " + at.rel;
    } else if (mPlaces.make(at.record->shareFS, at.share, at.rel)) {
        mDirs.add(at.record->shareFS, at.rel, entry.info);
    } else {
        int err = errno;
        DlogFunc(1, "getCacheFilesFromCloud: can't create folder %s", at.rel.c_str());
        why = err == ELOOP ? "Refused to write through a link: " + at.rel
                           : "Failed to create folder " + at.rel + ": " + errnoText(err);
    }
    tellTwins();
    if (!why.empty() && volumeGone(at.share)) {
        leftWithVolume(entry, at.share);
    } else if (!why.empty()) {
        reportFailed(mProg, mRun.mUniqueID, entry.name, entry.path, why);
        ++*mFailed;
    }
}

void CacheRestoreFetch::tellTwins() {
    for (const FolderPlaces::Twin& t : mPlaces.takeTwins()) {
        const std::string why = mRun.noteTwin(t.share, t.rel, t.twin, t.beside);
        DlogFunc(1, "Restore: %s", why.c_str());
        const std::string parent = ShareDir::parentOf(t.rel);
        reportFailed(mProg, mRun.mUniqueID, ShareDir::leafOf(t.rel),
                     t.share + (parent.empty() ? "" : "/" + parent), why);
        ++*mFailed;
    }
}

CacheRestoreFetch::Step CacheRestoreFetch::fetchFile(CloudFile& entry, const Place& at) {
    // What this run placed or made a moment ago under a name the volume
    // takes for this one is no user's copy to replace or keep: this entry
    // goes beside it, as keep both puts it, and is told.
    const std::string twin = twinOf(at);
    FileSyncStatistics statistics;
    try {
        return download(entry, at, twin, statistics);
    } catch (const IOException& e) {
        return afterLostLink(entry, e, statistics);
    } catch (const MsgException& e) {
        mProg->fileEnded(mRun.mUniqueID, entry.name, entry.path, mNoTime, RS_SYNC_FAILED,
                         e.details(), statistics);
        if (cloudproto::isPermanentError(e.getMsgErrorTagID())) {
            throw MsgException(e.getMsgErrorTagID(), "Failed to download file", e);
        }
        DlogFunc(1, "getCacheFilesFromCloud: failed with MsgException %s", e.details().c_str());
        ++*mFailed;
    } catch (const Exception& e) {
        if (volumeGone(at.share)) leftWithVolume(entry, at.share);
        else failFile(entry, at.share, e, statistics);
    }
    return Step::kNext;
}

std::string CacheRestoreFetch::twinOf(const Place& at) {
    if (!at.safe || at.rel.empty()) return std::string();
    std::string twin = mPlaces.folderTwinOf(at.record->shareFS, at.share, at.rel);
    if (twin.empty()) twin = mTwins.twinOf(at.record->shareFS->getLocalFSPath(), at.rel);
    return twin;
}

CacheRestoreFetch::Step CacheRestoreFetch::download(CloudFile& entry, const Place& at,
                                                    const std::string& twin,
                                                    FileSyncStatistics& statistics) {
    int status = mProg->getSyncStatus();
    if (status != 0) {
        SYNC_TRACE("Restore has been stopped");
        return stop(status);
    }
    int rc;
    if (twin.empty()) {
        rc = mFileSync->DownloadFile(*mFolder, at.rel, &entry,
                                     at.record->shareFS, at.record->workDirFS, mProg, statistics,
                                     mRun.mTransactionID, mMode);
    } else {
        // Its content is never the twin's to leave in place.
        CloudFile besideTwin = entry;
        besideTwin.localAlike = false;
        rc = mFileSync->DownloadFile(*mFolder, at.rel, &besideTwin, at.record->shareFS,
                                     at.record->workDirFS, mProg, statistics,
                                     mRun.mTransactionID, KEEP_BOTH);
        if (rc == RS_SYNC_RUNNING) {
            const std::string why = mRun.noteTwin(at.share, at.rel, twin, mFileSync->placedAs());
            DlogFunc(1, "Restore: %s", why.c_str());
            // Keep both puts it beside, as it was asked to: restored, and
            // named.
            if (mMode != KEEP_BOTH) {
                mProg->fileEnded(mRun.mUniqueID, entry.name, entry.path, mNoTime, RS_SYNC_FAILED,
                                 why, statistics);
                ++*mFailed;
                return Step::kNext;
            }
        }
    }
    if (rc == RS_SYNC_RUNNING && at.safe && mFileSync->placedAs() == at.rel)
        mTwins.placed(at.record->shareFS->getLocalFSPath(), at.rel);
    mProg->fileEnded(mRun.mUniqueID, entry.name, entry.path, mNoTime,
                     static_cast<eRSSyncStatus>(rc), statistics.getErrMsg(), statistics);
    if (isStop(rc)) {
        SYNC_TRACE("getLocalFSByCloudName: backup has been stopped");
        return stop(rc);
    }
    if (rc == RS_SYNC_SKIPPED) ++*mSkipped;
    return Step::kNext;
}

CacheRestoreFetch::Step CacheRestoreFetch::afterLostLink(const CloudFile& entry,
                                                         const IOException& e,
                                                         const FileSyncStatistics& statistics) {
    DlogFunc(4, "Disconnected while downloading file %s", entry.name.c_str());
    // What went ahead on the lost link is asked for again. A stop (one that
    // ended a wait on a stalled portal, say) ends the wait for the link at
    // once.
    mAhead.clear();
    int status = 0;
    // A portal that refused the device is why the link stays away.
    std::string refused;
    bool back = mRun.waitForConnection(mProg, status, &refused);
    if (!back && status != 0) {
        SYNC_TRACE("Restore has been stopped, while connection to portal lost");
        return stop(status);
    }
    for (const CloudFile& ahead : mQueue) sendAhead(ahead);
    if (back) {
        DlogFunc(4, "Portal connection established, retrying file %s download", entry.name.c_str());
        return Step::kAgain;
    }
    DlogFunc(1, "Download file %s failed with IOException %s", entry.name.c_str(),
             e.details().c_str());
    mProg->fileEnded(mRun.mUniqueID, entry.name, entry.path, mNoTime, RS_SYNC_FAILED,
                     refused.empty() ? e.details() : refused, statistics);
    throw IOException(refused.empty() ? "Failed to download file" : refused, e);
}

void CacheRestoreFetch::failFile(const CloudFile& entry, const std::string& share,
                                 const Exception& e, const FileSyncStatistics& statistics) {
    // A full or read-only volume is told once for all its files, and first
    // in each file's own words.
    const bool refused = mRun.noteVolumeFailure(share, entry, e);
    const std::string why = refused ? mRun.mVolumeFailures[share].why + ": " + e.details() : e.details();
    mProg->fileEnded(mRun.mUniqueID, entry.name, entry.path, mNoTime, RS_SYNC_FAILED, why, statistics);
    DlogFunc(1, "getCacheFilesFromCloud: failed with exception %s", e.details().c_str());
    ++*mFailed;
}

bool CacheRestoreFetch::volumeGone(const std::string& share) {
    if (mVolumeGone.count(share) != 0) return true;
    // Asked only once something failed: the folders opened or made were
    // checked as they were.
    if (!mRun.volumeLeft(share)) return false;
    DlogFunc(1, "Restore: the volume of share %s went away: nothing more is written to it", share.c_str());
    mVolumeGone[share] = 0;
    return true;
}

void CacheRestoreFetch::leftWithVolume(const CloudFile& entry, const std::string& share) {
    mVolumeGone[share] += 1;
    mRun.noteVolumeLeft(share, entry.path.empty() ? entry.name : entry.path + "/" + entry.name);
    ++*mFailed;
}

void CacheRestoreFetch::tellVolumesGone() {
    for (const std::string& share : mSharesUsed) volumeGone(share);
    for (auto& gone : mVolumeGone) {
        LocalFSMapVal* record = mRun.getLocalFSByCloudName(gone.first);
        // Made on the volume that went: their modes and times can't follow.
        for (const std::string& rel : record == nullptr ? std::vector<std::string>() : mDirs.takeOf(record->shareFS)) {
            mRun.noteVolumeLeft(gone.first, rel.empty() ? gone.first : gone.first + "/" + rel);
            ++gone.second;
            ++*mFailed;
        }
        if (gone.second == 0) continue;
        const std::string why = std::to_string(gone.second) + (gone.second == 1 ? " entry" : " entries") +
                                " not restored: " + mRun.whyVolumeLeft(gone.first);
        DlogFunc(1, "Restore: %s", why.c_str());
        reportFailed(mProg, mRun.mUniqueID, gone.first, "", why);
        gone.second = 0;
    }
}

CacheRestoreFetch::Step CacheRestoreFetch::stop(int status) {
    mStopStatus = status;
    return Step::kStop;
}

int CacheRestoreFetch::end() const {
    if (!mListingFailure.empty())
        throw Exception("Not every file to restore was listed: " + mListingFailure);
    return 0;
}
