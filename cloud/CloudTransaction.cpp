#include "cloud/CloudTransaction.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <vector>

#include "cloud/CloudCache.h"
#include "cloud/CloudMessages.h"
#include "cloud/PrivateFolder.h"
#include "cloud/CloudUtils.h"
#include "cloud/FileSyncStatistics.h"
#include "cloud/LocalFS.h"
#include "cloud/MD5Stream.h"
#include "cloud/ShareDir.h"
#include "cloud/SyncProgCallback.h"
#include "common/Clock.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "common/SystemError.h"
#include "common/TimeDate.h"

namespace {

const char* const kWorkDir = PrivateFolder::kWorkFolderName;
const char* const kAnalyzing = "Analyzing local files";
// The scan's rows are written in transactions this large: each holds the
// pages it changes once, and one that a crash loses is only scanned again.
const int kCommitEvery = 16384;
const int kReportFiles = 1000;
const unsigned kReportSeconds = 2;
// A miss costs about what reading an entry's ACL does.
const int kMostUntried = 63;

// Folders of the system that never go to the cloud, at any depth.
bool isSkippedDirName(const std::string& name) {
    return name == ".zylor" || name == ".Trash" || name == "Vev_Ivor" || name == ".systemfile";
}

std::string restoreText(int files) {
    return std::string(kAnalyzing) + " : " + std::to_string(files) + " files";
}

bool secondsPassed(time_t now, time_t last) {
    return static_cast<unsigned long>(now - last) > kReportSeconds;
}

// Whether a share's folder is gone: nothing, or no folder, at its path. A
// folder that can't be looked at for another reason is the scan's to meet.
bool folderGone(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Whether a share's root, pinned by the run, now leads to another folder:
// its volume unmounted, the mount point left. A folder gone altogether is a
// share away.
bool volumeLeftUnder(const std::string& root) { return ShareRootPin::left(root) && !folderGone(root); }

// Whether a share's folder holds nothing a backup takes (the system's own
// folders aside). One that can't be listed is the scan's to meet.
bool holdsNothingToBackUp(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return false;
    bool empty = true;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || isSkippedDirName(name)) continue;
        empty = false;
        break;
    }
    closedir(dir);
    return empty;
}

// Ends the open transaction of a scan that failed, if any.
void rollBack(CloudCache* openTx) {
    if (openTx == nullptr) return;
    try {
        openTx->rollbackTransaction();
    } catch (const Exception& rollback) {
        DlogFunc(1, "updateCacheFromFS: %s", rollback.details().c_str());
    }
}

// Whether a file or link of a folder whose match is dirResult goes into the
// backup. noExclude: an exclude tree that takes nothing.
bool fileInBackupSets(const std::string& name, File* entry, BackupSetMatchResult& dirResult, DataSet& noExclude,
                      bool backupMode) {
    bool shouldBackupFile = dirResult.shouldBackup;
    if (dirResult.shouldCheckFiles || dirResult.needToCheckChildren) {
        if (backupMode && dirResult.shouldCheckFiles) {
            size_t dot = name.rfind('.');
            std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
            shouldBackupFile = CloudTransaction::isFileInBackupSet(name, extension, dirResult.includeNode) &&
                               !CloudTransaction::isFileInBackupSet(name, extension, dirResult.excludeNode);
        } else {
            BackupSetMatchResult r(dirResult);
            CloudTransaction::isInBackupSets(name, dirResult.includeNode, noExclude, backupMode, false, r);
            shouldBackupFile = r.shouldBackup;
        }
        SYNC_TRACE("isFileInBackupSet: file %s shouldBackupFile %d",
                   entry->getRelFileName().c_str(), shouldBackupFile ? 1 : 0);
    }
    return shouldBackupFile;
}

}  // namespace

CloudTransaction::CloudTransaction(const ShareDataMap& shares, const SharePathMap& volumes,
                                   const CacheMap& caches, ManagementStatus* status)
    : mIncludeSet(DataSet::NullDataSet),
      mExcludeSet(DataSet::NullDataSet),
      mManagementStatus(status) {
    setShareMaps(shares, volumes, caches);
}

CloudTransaction::CloudTransaction(const ShareDataMap& shares, const SharePathMap& volumes,
                                   const CacheMap& caches, const DataSet& includeSet,
                                   const DataSet& excludeSet, ManagementStatus* status,
                                   bool noCache)
    : CloudTransaction(nullptr, shares, volumes, caches, includeSet, excludeSet, status,
                       noCache) {}

CloudTransaction::CloudTransaction(SyncHandle* handle, const ShareDataMap& shares,
                                   const SharePathMap& volumes, const CacheMap& caches,
                                   ManagementStatus* status)
    : CloudTransaction(shares, volumes, caches, status) {
    mSyncHandle = handle;
    // A listing's check would rebuild a stale cache, which a volume that
    // takes no write refuses: the portal lists those shares instead.
    leaveOutRefusedVolumes();
}

CloudTransaction::CloudTransaction(SyncHandle* handle, const ShareDataMap& shares,
                                   const SharePathMap& volumes, const CacheMap& caches,
                                   const DataSet& includeSet, const DataSet& excludeSet,
                                   ManagementStatus* status, bool noCache)
    : mIncludeSet(includeSet.getElement() ? includeSet.clone() : DataSet::NullDataSet),
      mExcludeSet(excludeSet.getElement() ? excludeSet.clone() : DataSet::NullDataSet),
      mSyncHandle(handle),
      mNoCacheUpdate(noCache),
      mManagementStatus(status) {
    setShareMaps(shares, volumes, caches);
}

CloudTransaction::~CloudTransaction() {
    for (auto& entry : mLocalFSMap) {
        delete entry.second->shareFS;
        delete entry.second->workDirFS;
        delete entry.second;
    }
    mLocalFSMap.clear();
    mCloudCacheMap.clear();
}

void CloudTransaction::setShareMaps(const ShareDataMap& shares, const SharePathMap&,
                                    const CacheMap& caches) {
    for (const auto& cache : caches) {
        if (mCloudCacheMap.insert(cache).second) mGenerations[cache.second] = cache.second->generation();
    }
    for (const auto& share : shares) {
        CloudCache* cache = getCloudCacheByVolName(share.second.name);
        if (cache == nullptr) {
            DlogFunc(1, "Failed to find volume %s", share.second.name.c_str());
            ShareWithoutCache left;
            left.volume = share.second.name;
            left.why = "its volume has no cloud cache";
            left.path = share.second.path;
            mSharesWithoutCache.insert({share.first, left});
            continue;
        }
        if (mLocalFSMap.count(share.first) != 0) continue;
        std::unique_ptr<LocalFS> shareFS(new LocalFS(share.second.path));
        std::unique_ptr<LocalFS> workFS(new LocalFS(cache->getCloudCachePath() + "/" + kWorkDir +
                                                    "/" + share.second.path));
        // Users of the volume write beside the cache folder: the way to the
        // work tree is checked before every use.
        std::string cacheFolder = cache->getCloudCachePath(), rel = share.second.path;
        workFS->setRootMaker([cacheFolder, rel] {
            return PrivateFolder::makeWorkTree(cacheFolder, kWorkDir, rel);
        });
        mLocalFSMap[share.first] = new LocalFSMapVal(shareFS.release(), workFS.release(), cache);
    }
}

void CloudTransaction::checkCacheGenerations() const {
    for (const auto& entry : mCloudCacheMap) {
        if (entry.second->removedInUse()) throw CloudCache::Removed(entry.second->removedWhy());
        auto noted = mGenerations.find(entry.second);
        if (noted != mGenerations.end() && noted->second == entry.second->generation()) continue;
        DlogFunc(1, "The cloud cache of volume %s started anew under the run", entry.first.c_str());
        throw CloudCache::StartedAnew("The cloud cache was damaged and started anew (volume " + entry.first +
                                      ")");
    }
}

void CloudTransaction::explainMissingCaches(const CloudCacheWrapper::RefusalMap& byVolume,
                                            const CloudCacheWrapper::RefusalMap& volumesRefused) {
    for (auto& share : mSharesWithoutCache) {
        auto why = byVolume.find(share.second.volume);
        if (why != byVolume.end()) share.second.why = why->second;
        if (volumesRefused.count(share.second.volume) != 0) share.second.volumeRefused = true;
    }
}

void CloudTransaction::leaveOutVolumes(const CloudCacheWrapper::RefusalMap& byVolume) {
    for (const auto& volume : byVolume) {
        auto cache = mCloudCacheMap.find(volume.first);
        if (cache != mCloudCacheMap.end()) leaveOutCache(cache->second, cache->first, volume.second);
    }
}

bool CloudTransaction::leaveOutRefusedVolumes() {
    std::vector<std::pair<CloudCache*, std::string>> refused;
    for (const auto& entry : mCloudCacheMap) {
        if (!entry.second->volumeProblem().empty()) refused.emplace_back(entry.second, entry.first);
    }
    for (const auto& cache : refused) leaveOutCache(cache.first, cache.second, cache.first->volumeProblem());
    return !refused.empty();
}

void CloudTransaction::leaveOutCache(CloudCache* cache, const std::string& volume, const std::string& why) {
    DlogFunc(1, "The shares of volume %s are left out of the run: %s", volume.c_str(), why.c_str());
    // What a restore had listed into it is not restored: counted, as the
    // entries of a share without a cache are. Reading takes no room.
    long long size = 0;
    int listed = 0;
    try {
        cache->getRestoredFilesDetails(size, listed);
    } catch (const Exception& e) {
        DlogFunc(1, "The cloud cache of volume %s can't be counted: %s", volume.c_str(), e.details().c_str());
    }
    for (auto it = mLocalFSMap.begin(); it != mLocalFSMap.end();) {
        LocalFSMapVal* record = it->second;
        if (record->cloudCache != cache) {
            ++it;
            continue;
        }
        ShareWithoutCache left;
        left.volume = volume;
        left.why = why;
        left.volumeRefused = true;
        left.passedOver = mSharesWithoutCache[it->first].passedOver + listed;
        listed = 0;  // once, with the first share of the volume
        mSharesWithoutCache[it->first] = left;
        delete record->shareFS;
        delete record->workDirFS;
        delete record;
        it = mLocalFSMap.erase(it);
    }
    mCloudCacheMap.erase(volume);
}

void CloudTransaction::pinShareRoots() {
    for (const auto& share : mLocalFSMap)
        mPins.emplace_back(new ShareRootPin(share.second->shareFS->getLocalFSPath()));
}

bool CloudTransaction::volumeLeft(const std::string& share) {
    LocalFSMapVal* record = getLocalFSByCloudName(share);
    return record != nullptr && ShareRootPin::left(record->shareFS->getLocalFSPath());
}

std::string CloudTransaction::whyVolumeLeft(const std::string& share) {
    LocalFSMapVal* record = getLocalFSByCloudName(share);
    if (record != nullptr && folderGone(record->shareFS->getLocalFSPath()))
        return "The share " + share + " is not on this device";
    return "The volume of share " + share + " went away during the restore";
}

void CloudTransaction::leaveOutVolumesLeft() {
    std::vector<std::string> left;
    for (const auto& share : mLocalFSMap)
        if (volumeLeftUnder(share.second->shareFS->getLocalFSPath())) left.push_back(share.first);
    for (const std::string& share : left) {
        auto record = mLocalFSMap.find(share);
        if (record == mLocalFSMap.end()) continue;  // left with an earlier one's volume
        CloudCache* cache = record->second->cloudCache;
        for (const auto& entry : mCloudCacheMap) {
            if (entry.second != cache) continue;
            leaveOutCache(cache, entry.first, "The volume of share " + share + " went away during the backup");
            break;
        }
    }
}

std::string CloudTransaction::shareGoneFrom(const CloudCache* cache) const {
    for (const auto& share : mLocalFSMap) {
        if (share.second->cloudCache != cache) continue;
        const std::string root = share.second->shareFS->getLocalFSPath();
        if (volumeLeftUnder(root)) return "The volume of share " + share.first + " went away during the backup";
        if (folderGone(root)) return "The share " + share.first + " is not on this device";
    }
    return "";
}

void CloudTransaction::leaveOutAway(const std::vector<std::string>& gone) {
    for (const std::string& share : gone) {
        auto record = mLocalFSMap.find(share);
        if (record == mLocalFSMap.end()) continue;  // left with an earlier one's volume
        CloudCache* cache = record->second->cloudCache;
        for (const auto& entry : mCloudCacheMap) {
            if (entry.second != cache) continue;
            leaveOutCache(cache, entry.first, "The share " + share + " is not on this device");
            break;
        }
    }
    for (const std::string& share : gone) mSharesWithoutCache[share].away = true;
}

std::vector<std::string> CloudTransaction::leaveOutSharesAway() {
    BackupSetMatchResult rootResult;
    isInBackupSets("root", mIncludeSet, mExcludeSet, true, true, rootResult);
    auto selected = [&](const std::string& share) {
        BackupSetMatchResult shareResult = matchShare(share, rootResult, true);
        return shareResult.shouldBackup || shareResult.needToCheckChildren;
    };
    // Offered when the storage was listed, gone since: its cache leaves the
    // run too, or the deletions would take the share's entries from the cloud.
    std::vector<std::string> gone;
    for (const auto& share : mLocalFSMap)
        if (selected(share.first) && folderGone(share.second->shareFS->getLocalFSPath()))
            gone.push_back(share.first);
    leaveOutAway(gone);
    // Offered without a usable cache, and gone since.
    for (auto& share : mSharesWithoutCache) {
        if (!share.second.away && !share.second.path.empty() && selected(share.first) &&
            folderGone(share.second.path))
            share.second.away = true;
    }
    // Named by the backup sets, not offered by the storage at all.
    auto field = [](const DataSet& node, const char* name) {
        return node.getElement() != nullptr && node.isExist(name) ? node.getAttribute(name) : DataSet::NullDataSet;
    };
    DataSet named = field(mIncludeSet, "children");
    std::vector<std::string> names;
    if (named.getElement() != nullptr)
        for (DataSet::Iterator it = named.begin(); it != named.end(); ++it)
            if (field(*it, "name").getElement() != nullptr) names.push_back(field(*it, "name").value());
    for (const std::string& share : names) {
        if (share.empty() || mLocalFSMap.count(share) != 0 || mSharesWithoutCache.count(share) != 0 ||
            !FileSync::isSafeCloudName(share) || !selected(share))
            continue;
        mSharesWithoutCache[share].away = true;
    }
    std::vector<std::string> away;
    for (const auto& share : mSharesWithoutCache) {
        if (!share.second.away) continue;
        DlogFunc(1, "The share %s is not on this device: it sits out the run", share.first.c_str());
        away.push_back(share.first);
    }
    return away;
}

std::vector<std::pair<std::string, LocalFSMapVal*>> CloudTransaction::selectedSharesInRun() {
    BackupSetMatchResult rootResult;
    isInBackupSets("root", mIncludeSet, mExcludeSet, true, true, rootResult);
    std::vector<std::pair<std::string, LocalFSMapVal*>> selected;
    for (const auto& share : mLocalFSMap) {
        BackupSetMatchResult shareResult = matchShare(share.first, rootResult, true);
        if (shareResult.shouldBackup || shareResult.needToCheckChildren) selected.emplace_back(share);
    }
    return selected;
}

std::vector<std::string> CloudTransaction::emptySharesWithoutCache() {
    std::vector<std::string> found;
    for (const auto& share : selectedSharesInRun()) {
        if (!holdsNothingToBackUp(share.second->shareFS->getLocalFSPath())) continue;
        try {
            if (share.second->cloudCache->knowsNothingOfTheDisk()) found.push_back(share.first);
        } catch (const Exception& e) {
            // The cache check meets it, and says so.
            DlogFunc(1, "The cloud cache of share %s can't be read: %s", share.first.c_str(), e.details().c_str());
        }
    }
    return found;
}

std::vector<std::string> CloudTransaction::sharesThatMayLack(bool keep) {
    std::vector<std::string> found;
    for (const auto& share : selectedSharesInRun()) {
        CloudCache* cache = share.second->cloudCache;
        try {
            if (cache->keepsLacking()) {
                found.push_back(share.first);
            } else if (keep && cache->knowsNothingOfTheDisk()) {
                // Marked before the scan writes a row: a run cut off after
                // it leaves a cache that knows the disk, and still the mark.
                cache->setKeepsLacking(true);
                found.push_back(share.first);
            }
        } catch (const Exception& e) {
            // The cache check meets it, and says so; a run the user did not
            // start keeps what the share lacks all the same.
            DlogFunc(1, "The cloud cache of share %s can't be read: %s", share.first.c_str(), e.details().c_str());
            if (keep) found.push_back(share.first);
        }
    }
    return found;
}

CloudCache::Lacking CloudTransaction::keepLacking(const std::string& share, bool keep) {
    // One that left the run under its scan is kept whole.
    auto record = mLocalFSMap.find(share);
    if (record == mLocalFSMap.end()) return CloudCache::Lacking();
    CloudCache* cache = record->second->cloudCache;
    if (keep) return cache->keepLacking(share, mTransactionID);
    CloudCache::Lacking counted;
    counted.kept = cache->countLacking(share, mTransactionID);
    return counted;
}

void CloudTransaction::setKeepsLacking(const std::string& share, bool keeps) {
    auto record = mLocalFSMap.find(share);
    if (record != mLocalFSMap.end()) record->second->cloudCache->setKeepsLacking(keeps);
}

void CloudTransaction::leaveOutEmptied(const std::string& share, const std::string& why) {
    auto record = mLocalFSMap.find(share);
    if (record == mLocalFSMap.end()) return;
    CloudCache* cache = record->second->cloudCache;
    for (const auto& entry : mCloudCacheMap) {
        if (entry.second != cache) continue;
        leaveOutCache(cache, entry.first, why);
        break;
    }
}

void CloudTransaction::keepSharesAway() {
    for (const auto& share : mSharesWithoutCache) {
        if (!share.second.away) continue;
        // A share renamed took its cache folder along: that cache, now
        // another share's, holds its rows.
        for (const auto& cache : mCloudCacheMap) {
            try {
                cache.second->keepUnseen(share.first, mTransactionID);
            } catch (const Exception& e) {
                // A volume that took no write leaves the run with its cache.
                if (cache.second->volumeProblem().empty()) throw;
                DlogFunc(1, "keepSharesAway: %s", e.details().c_str());
            }
        }
    }
}

std::vector<std::string> CloudTransaction::neededSharesLeftOut(bool restore) {
    std::vector<std::string> needed;
    if (mSharesWithoutCache.empty()) return needed;
    BackupSetMatchResult rootResult;
    if (!restore) isInBackupSets("root", mIncludeSet, mExcludeSet, true, true, rootResult);
    for (const auto& share : mSharesWithoutCache) {
        bool take = share.second.passedOver > 0;
        if (!restore) {
            if (!share.second.onDevice) continue;
            BackupSetMatchResult shareResult = matchShare(share.first, rootResult, true);
            take = shareResult.shouldBackup || shareResult.needToCheckChildren;
        }
        if (take) needed.push_back(share.first);
    }
    return needed;
}

std::string CloudTransaction::whyNeededSharesLeftOut(bool restore) {
    std::string why;
    for (const std::string& share : neededSharesLeftOut(restore))
        why += (why.empty() ? "" : "; ") + whyNotInRun(share);
    return why;
}

void CloudTransaction::countWithoutCache(const std::string& share) {
    auto it = mSharesWithoutCache.find(share);
    if (it == mSharesWithoutCache.end()) {
        // A path outside every share (an absolute one) names no share.
        if (mLocalFSMap.count(share) != 0 || !FileSync::isSafeCloudName(share)) return;
        ShareWithoutCache gone;
        gone.onDevice = false;
        it = mSharesWithoutCache.insert({share, gone}).first;
    }
    ++it->second.passedOver;
}

std::string CloudTransaction::whyNotInRun(const std::string& share) const {
    auto it = mSharesWithoutCache.find(share);
    if (it == mSharesWithoutCache.end() || !it->second.onDevice || it->second.away)
        return "The share " + share + " is not on this device";
    if (it->second.volumeRefused) return it->second.why;
    return "The share " + share + " has no usable cache: " + it->second.why;
}

bool CloudTransaction::cachesHoldAllOf(std::string path) const {
    CloudMessages::removeDirSeperator(path);
    return !path.empty() && mLocalFSMap.count(path.substr(0, path.find('/'))) != 0;
}

BackupSetMatchResult CloudTransaction::matchShare(const std::string& shareName,
                                                  BackupSetMatchResult& rootResult,
                                                  bool backupMode) {
    BackupSetMatchResult shareResult(rootResult);
    if (rootResult.needToCheckChildren) {
        isInBackupSets(shareName, rootResult.includeNode, rootResult.excludeNode, backupMode,
                       false, shareResult);
    }
    return shareResult;
}

CloudCache* CloudTransaction::getCloudCacheByVolName(const std::string& name) {
    auto it = mCloudCacheMap.find(name);
    if (it == mCloudCacheMap.end()) {
        DlogFunc(1, "getCloudCacheByVolName: CloudCache for vol '%s' wasn't found", name.c_str());
        return nullptr;
    }
    return it->second;
}

LocalFSMapVal* CloudTransaction::getLocalFSByCloudName(const std::string& shareName) {
    auto it = mLocalFSMap.find(shareName);
    if (it == mLocalFSMap.end()) {
        DlogFunc(1, "getLocalFSByCloudName: The share '%s' was not found", shareName.c_str());
        return nullptr;
    }
    return it->second;
}

std::string CloudTransaction::CalcMD5MetaData(const std::string& metadataText) {
    try {
        // Once per entry of a scan: one digest context per thread, and the
        // text read in place. A line's value is its second piece between
        // runs of "=", empty lines passed over.
        static thread_local MD5Stream md5;
        md5.init(nullptr);
        const char* p = metadataText.data();
        const char* const end = p + metadataText.size();
        while (p < end) {
            const char* lineEnd = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            if (lineEnd == nullptr) lineEnd = end;
            const char* const line = p;
            p = lineEnd + 1;
            if (lineEnd == line) continue;
            const char* at = line;
            auto skip = [&](bool equals) {
                while (at < lineEnd && (*at == '=') == equals) ++at;
            };
            skip(true);
            skip(false);  // the key
            skip(true);
            const char* value = at;
            skip(false);
            if (at == value) {
                throw Exception("metadata line without a value: " + std::string(line, lineEnd));
            }
            md5.write(const_cast<char*>(value), static_cast<int>(at - value));
        }
        md5.close();
        static const char kHex[] = "0123456789abcdef";
        std::string out;
        out.reserve(2 * MD5Stream::kDigestSize);
        for (int i = 0; i < MD5Stream::kDigestSize; ++i) {
            out += kHex[md5.getMD5()[i] >> 4];
            out += kHex[md5.getMD5()[i] & 0xf];
        }
        return out;
    } catch (const Exception& e) {
        throw Exception("CalcMD5MetaData: Failed to calculate md5metaData ", e);
    }
}

void CloudTransaction::getTotalFilesDetails(long long& size, int& count) {
    size = 0;
    count = 0;
    for (auto& entry : mCloudCacheMap) {
        try {
            long long s = 0;
            int c = 0;
            entry.second->getTotalFilesDetails(mTransactionID, s, c);
            size += s;
            count += c;
        } catch (const Exception& e) {
            DlogFunc(1, "getTotalFilesDetails: failed with exception %s", e.details().c_str());
        }
    }
}

int CloudTransaction::updateCacheFromFS(SyncProgCallback* prog, bool backupMode) {
    ScanState state;
    SYNC_TRACE("updateCacheFromFS: Read local FS and update the cache");
    // The cache whose transaction is open, rolled back when the scan fails:
    // left open, no later run could begin one.
    CloudCache* openTx = nullptr;
    std::vector<std::string> moved;
    FileLogLines::Ending scanLines(mScanLines);
    try {
        BackupSetMatchResult rootResult;
        isInBackupSets("root", mIncludeSet, mExcludeSet, backupMode, true, rootResult);
        for (auto& share : mLocalFSMap) {
            const std::string& shareName = share.first;
            LocalFSMapVal* val = share.second;
            // A share whose volume refused a write sits out the rest of the run.
            if (!mNoCacheUpdate && !val->cloudCache->volumeProblem().empty()) continue;
            SYNC_TRACE("updateCacheFromFS: Read files in share '%s'", shareName.c_str());
            BackupSetMatchResult shareResult = matchShare(shareName, rootResult, backupMode);
            if (!shareResult.shouldBackup && !shareResult.needToCheckChildren) continue;
            int rc = 0;
            try {
                rc = scanShare(shareName, val, shareResult, prog, state, backupMode, openTx);
            } catch (const Exception& e) {
                // Its volume unmounted under the scan took the cache along,
                // which refuses writes as removed: the share sits out with
                // its cache (leaveOutVolumesLeft, below).
                if (backupMode && !mNoCacheUpdate && volumeLeftUnder(val->shareFS->getLocalFSPath())) {
                    DlogFunc(1, "updateCacheFromFS: share %s left out: %s", shareName.c_str(),
                             e.details().c_str());
                    rollBack(val->cloudCache);
                    openTx = nullptr;
                    continue;
                }
                // Moved away under the scan (renamed, its disk taken off), it
                // took its cache along, which fails: it sits out as a share
                // away does.
                const bool away = backupMode && !mNoCacheUpdate && val->cloudCache->volumeProblem().empty() &&
                                  folderGone(val->shareFS->getLocalFSPath());
                // Its volume took no write: what the share's transaction did
                // is rolled back already, and the other shares go on.
                if (!away && (mNoCacheUpdate || val->cloudCache->volumeProblem().empty())) throw;
                DlogFunc(1, "updateCacheFromFS: share %s left out: %s", shareName.c_str(),
                         e.details().c_str());
                if (away) {
                    moved.push_back(shareName);
                    rollBack(val->cloudCache);
                }
                openTx = nullptr;
                continue;
            }
            if (rc != 0) return rc;
        }
        leaveOutAway(moved);
        if (backupMode && !mNoCacheUpdate) leaveOutVolumesLeft();
        if (backupMode && !mNoCacheUpdate) keepSharesAway();
        if (!mNoCacheUpdate) leaveOutRefusedVolumes();
        int rc = backupMode
                     ? prog->updateTotal(kAnalyzing, state.filesCounted, state.bytesCounted)
                     : prog->updateTotal(restoreText(state.filesCounted), 0, 0);
        if (rc != 0) {
            SYNC_TRACE("Process has been stopped");
            return rc;
        }
    } catch (const Exception& e) {
        DlogFunc(1, "updateCacheFromFS: failed with exception %s", e.details().c_str());
        rollBack(openTx);
        // A cache that started anew, or was removed, is the reason.
        if (!mNoCacheUpdate) checkCacheGenerations();
        throw Exception("Update cache failed");
    }
    // Stamped and scanned into one database: a cache that started anew
    // since the run's check (at the stamp of its snapshot, say) lacks the
    // rows of what was deleted.
    if (!mNoCacheUpdate) checkCacheGenerations();
    return 0;
}

int CloudTransaction::scanShare(const std::string& shareName, LocalFSMapVal* val,
                                BackupSetMatchResult& shareResult, SyncProgCallback* prog,
                                ScanState& state, bool backupMode, CloudCache*& openTx) {
    state.sinceCommit = 0;
    File root("", val->shareFS);
    int rc = cacheLocalFile(mTransactionID, shareName, &root, val->cloudCache, prog, state,
                            backupMode);
    if (rc != 0) {
        SYNC_TRACE("updateCacheFromFS has been stopped (1)");
        return rc;
    }
    std::unique_ptr<LocalFS::FilesIterator> listing(val->shareFS->list());
    // A share that can't be listed at all fails the run, as it did.
    if (!listing->open()) {
        throw Exception("Failed to open dir: " + errnoText(errno));
    }
    if (!mNoCacheUpdate) {
        val->cloudCache->beginTransaction();
        openTx = val->cloudCache;
        if (backupMode) mScannedShares.insert(shareName);
    }
    rc = updateCacheDirFromFS(mTransactionID, shareName, listing.get(), val->cloudCache, prog,
                              shareResult, state, backupMode);
    if (rc == 0 && !state.listingCut.empty()) {
        std::string why;
        why.swap(state.listingCut);
        scanSkipped(prog, shareName, &root, val->cloudCache, why, backupMode);
    }
    if (!mNoCacheUpdate) {
        openTx = nullptr;
        val->cloudCache->commitTransaction();
    }
    if (rc != 0) SYNC_TRACE("updateCacheFromFS has been stopped (2)");
    return rc;
}

int CloudTransaction::stopCheck(SyncProgCallback* prog, ScanState& state, const char* where) {
    time_t now = Clock::get().now();
    if (!secondsPassed(now, state.lastReport)) return 0;
    state.lastReport = now;
    int status = prog->getSyncStatus();
    if (status != 0) SYNC_TRACE("%s", where);
    return status;
}

int CloudTransaction::updateCacheDirFromFS(const std::string& transactionId,
                                           const std::string& shareName,
                                           LocalFS::FilesIterator* dir, CloudCache* cache,
                                           SyncProgCallback* prog,
                                           BackupSetMatchResult& dirResult, ScanState& state,
                                           bool backupMode) {
    DataSet noExclude(DataSet::NullDataSet);
    for (File* entry = nextListed(dir, state); entry != nullptr; entry = nextListed(dir, state)) {
        const std::string name = entry->getFileName();
        const FSUtils::FileInfo info = entry->getDescribedInfo();
        if (name == "lost+found") continue;
        if (info.type == FSUtils::FT_DIR && isSkippedDirName(name)) continue;
        if (info.type == FSUtils::FT_NONE && entry->getInfoError() != 0) {
            // There, but not to be described (a path past the longest, say).
            scanSkipped(prog, shareName, entry, cache,
                        "Failed to read file info: " + errnoText(entry->getInfoError()),
                        backupMode);
            continue;
        }
        if (info.type == FSUtils::FT_NONE) {
            keepListedGone(shareName, entry, cache, backupMode);
            continue;
        }

        if (info.type == FSUtils::FT_FILE || info.type == FSUtils::FT_SYMLINK) {
            if (fileInBackupSets(name, entry, dirResult, noExclude, backupMode)) {
                SYNC_TRACE("updateCacheDirFromFS: Cache file %s", entry->getRelFileName().c_str());
                ++state.sinceCommit;
                ++state.filesCounted;
                state.bytesCounted += static_cast<long long>(info.size);
                int rc = cacheLocalFile(transactionId, shareName, entry, cache, prog, state,
                                        backupMode);
                if (rc != 0) {
                    SYNC_TRACE("updateCacheDirFromFS has been stopped (1)");
                    return rc;
                }
            } else {
                int rc = stopCheck(prog, state, "updateCacheDirFromFS has been stopped (2)");
                if (rc != 0) return rc;
            }
        } else if (info.type == FSUtils::FT_DIR) {
            BackupSetMatchResult r(dirResult);
            if (dirResult.needToCheckChildren) {
                isInBackupSets(name, dirResult.includeNode, dirResult.excludeNode, backupMode,
                               false, r);
            }
            if (!r.shouldBackup && !r.needToCheckChildren) {
                int rc = stopCheck(prog, state, "updateCacheDirFromFS has been stopped (3)");
                if (rc != 0) return rc;
                continue;
            }
            ++state.sinceCommit;
            int rc = cacheLocalFile(transactionId, shareName, entry, cache, prog, state,
                                    backupMode);
            if (rc != 0) {
                SYNC_TRACE("updateCacheDirFromFS has been stopped (4)");
                return rc;
            }
            const std::string rel = entry->getRelFileName();
            SYNC_TRACE("updateCacheDirFromFS: Cache dir %s", rel.c_str());
            // Opened from the folder it was listed in: a folder swapped for
            // a link since is never followed out of the share.
            std::unique_ptr<LocalFS::FilesIterator> sub(dir->listCurrent());
            if (!sub->open()) {
                // One folder that can't be listed costs its own entries,
                // not the whole backup.
                scanSkipped(prog, shareName, entry, cache,
                            "Failed to open dir: " + errnoText(errno), backupMode);
                continue;
            }
            rc = updateCacheDirFromFS(transactionId, shareName, sub.get(), cache, prog, r, state,
                                      backupMode);
            if (rc != 0) {
                SYNC_TRACE("updateCacheDirFromFS has been stopped (5)");
                return rc;
            }
            if (!state.listingCut.empty()) {
                std::string why;
                why.swap(state.listingCut);
                scanSkipped(prog, shareName, entry, cache, why, backupMode);
            }
        }
        // FIFOs, sockets and devices are passed over.
    }
    return 0;
}

void CloudTransaction::keepListedGone(const std::string& shareName, File* entry, CloudCache* cache,
                                      bool backupMode) {
    if (!backupMode || mNoCacheUpdate) return;
    // Listed, then gone before it was described: deleted, or renamed to a
    // name this listing had passed or will not show. Taken for deleted, a
    // folder renamed under the scan would be missing from the snapshot
    // under either name: what the cloud holds there stays until a scan
    // sees it gone.
    const std::string fullPath = shareName + "/" + entry->getRelFileName();
    SYNC_TRACE("updateCacheDirFromFS: %s went away while listed: kept as stored", fullPath.c_str());
    try {
        cache->keepUnseen(fullPath, mTransactionID);
    } catch (const Exception& e) {
        DlogFunc(1, "updateCacheDirFromFS: %s", e.details().c_str());
        throw Exception("Failed to insert file to cache");
    }
}

File* CloudTransaction::nextListed(LocalFS::FilesIterator* dir, ScanState& state) {
    try {
        return dir->next();
    } catch (const Exception& e) {
        // What was listed stands; the rest is the folder's, which is skipped.
        state.listingCut = e.details();
        return nullptr;
    }
}

void CloudTransaction::scanSkipped(SyncProgCallback* prog, const std::string& shareName,
                                   File* entry, CloudCache* cache, const std::string& why,
                                   bool backupMode) {
    // The share's own folder has no name of its own: it is the share.
    const bool share = entry->getRelFileName().empty();
    std::string parent = ShareDir::parentOf(entry->getRelFileName());
    std::string path = share ? "" : parent.empty() ? shareName : shareName + "/" + parent;
    std::string name = share ? shareName : entry->getFileName();
    const std::string fullPath = share ? shareName : path + "/" + name;
    if (mScanLines.take()) DlogFunc(1, "updateCacheDirFromFS: skipped %s: %s", fullPath.c_str(), why.c_str());
    if (!backupMode) return;
    // A count only: what it could not read is missing from its figures,
    // which its end says.
    if (mNoCacheUpdate) {
        noteScanSkipped(fullPath, why);
        return;
    }
    // Unread is not gone: no deletion goes for what the cloud holds there.
    try {
        cache->keepUnseen(fullPath, mTransactionID);
    } catch (const Exception& e) {
        DlogFunc(1, "updateCacheDirFromFS: %s", e.details().c_str());
        throw Exception("Failed to insert file to cache");
    }
    noteScanSkipped(fullPath, why);
    FileSyncStatistics statistics;
    statistics.setErrMsg(why);
    prog->fileEnded(mTransactionID, name, path, tDateTime(0), RS_SYNC_SKIPPED, why, statistics);
}

void CloudTransaction::noteScanSkipped(const std::string& fullPath, const std::string& why) {
    if (mScanSkipped++ == 0) mFirstScanSkipped = fullPath + ": " + why;
}

std::string CloudTransaction::whyScanSkipped() const {
    if (mScanSkipped == 0) return "";
    // The words of a backup that skipped them.
    return std::to_string(mScanSkipped) + " files were skipped (the first: " + mFirstScanSkipped + ")";
}

int CloudTransaction::cacheLocalFile(const std::string& transactionId,
                                     const std::string& shareName, File* entry,
                                     CloudCache* cache, SyncProgCallback* prog,
                                     ScanState& state, bool backupMode) {
    std::string fullPath = entry->getRelFileName().empty()
                               ? shareName
                               : shareName + "/" + entry->getRelFileName();
    try {
        time_t now = Clock::get().now();
        if (!mNoCacheUpdate) {
            // The ACL is read only for an entry that looks changed: its
            // mask, which the group bits show, may not be the owning
            // group's rights that a backup records.
            const FSUtils::FileInfo& described = entry->getDescribedInfo();
            const std::string& stamp = entry->getChangeStamp();
            std::string meta = CloudUtils::toString(described);
            std::string md5 = CalcMD5MetaData(meta);
            const long long size = static_cast<long long>(described.size);
            bool asCloud = false;
            if (state.untried > 0) {
                --state.untried;
            } else if (cache->touchAsCloud(fullPath, transactionId, described.type, meta, md5, size,
                                           stamp)) {
                asCloud = true;
                state.untriedAfterMiss = 0;
            } else {
                state.untriedAfterMiss = std::min(kMostUntried, state.untriedAfterMiss * 2 + 1);
                state.untried = state.untriedAfterMiss;
            }
            if (!asCloud) {
                FSUtils::FileInfo recorded = entry->getFileInfo();
                if (recorded.mode != described.mode) {
                    meta = CloudUtils::toString(recorded);
                    md5 = CalcMD5MetaData(meta);
                }
                cache->insertFileLocalData(fullPath, transactionId, recorded.type, meta, md5, size, stamp);
            }
        }
        int rc = 0;
        if (backupMode) {
            if (state.filesCounted > kReportFiles || secondsPassed(now, state.lastReport)) {
                state.lastReport = now;
                rc = prog->updateTotal(kAnalyzing, state.filesCounted, state.bytesCounted);
                state.filesCounted = 0;
                state.bytesCounted = 0;
            }
        } else if (secondsPassed(now, state.lastReport)) {
            state.lastReport = now;
            rc = prog->updateTotal(restoreText(state.filesCounted), 0, 0);
        }
        if (rc != 0) {
            SYNC_TRACE("cacheLocalFile has been stopped");
            return rc;
        }
        if (!mNoCacheUpdate && state.sinceCommit > kCommitEvery) {
            state.sinceCommit = 0;
            cache->commitTransaction();
            cache->beginTransaction();
        }
        return 0;
    } catch (const Exception& e) {
        DlogFunc(1, "cacheLocalFile: Failed to cache local file %s : err = %s", fullPath.c_str(),
                 e.details().c_str());
        throw Exception("Failed to insert file to cache");
    }
}
