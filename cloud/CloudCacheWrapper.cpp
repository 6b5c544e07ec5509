#include "cloud/CloudCacheWrapper.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "cloud/PrivateFolder.h"
#include "cloud/SyncProgCallback.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/UniqueFd.h"

namespace {
const char* const kCacheDir = ".zylor";
}  // namespace

CloudCacheWrapper::CloudCacheWrapper(const VolumeMap& volumes, const std::string& dbFileName,
                                     bool temporary, MountCheck notMounted)
    : mTemporary(temporary), mNotMounted(std::move(notMounted)), mDBFileName(dbFileName), mVolumes(volumes) {
    openCaches();
    if (temporary) return;
    // The persistent caches are opened at the start and after a stop, when
    // no restore runs: what a killed one left in its work folder goes.
    for (const auto& cache : mCloudCacheMap) PrivateFolder::removeWorkFolder(cache.second->getCloudCachePath());
}

CloudCacheWrapper::~CloudCacheWrapper() {
    for (auto& entry : mCloudCacheMap) delete entry.second;
    mCloudCacheMap.clear();
}

void CloudCacheWrapper::update(const VolumeMap& volumes) {
    mVolumes = volumes;
    // A name whose folder is now another (of two names equal but for case,
    // the other taken) gets the cache of that folder, never the last one's.
    for (auto it = mCloudCacheMap.begin(); it != mCloudCacheMap.end();) {
        auto volume = mVolumes.find(it->first);
        if (volume == mVolumes.end() || it->second->getCloudCachePath() == volume->second + "/" + kCacheDir) {
            ++it;
            continue;
        }
        DlogFunc(3, "The volume %s is now the folder %s: its cache is opened there", volume->first.c_str(),
                 volume->second.c_str());
        mRetired.emplace_back(it->second);
        it = mCloudCacheMap.erase(it);
    }
    for (RefusalMap* refusals : {&mRefusals, &mVolumeRefusals}) {
        for (auto it = refusals->begin(); it != refusals->end();) {
            if (mVolumes.count(it->first) == 0) it = refusals->erase(it);
            else ++it;
        }
    }
    openCaches();
    closeUnheld();
}

void CloudCacheWrapper::hold() {
    if (mHolds++ > 0) return;
    for (auto it = mCloudCacheMap.begin(); it != mCloudCacheMap.end();) {
        if (leftUnmounted(it)) continue;
        try {
            PrivateFolder::make(it->second->getCloudCachePath(), PrivateFolder::kCacheFolderMode);
            it->second->openAgain();
            ++it;
        } catch (const Exception& e) {
            refuse(it, e);
        }
    }
    openCaches();
}

void CloudCacheWrapper::letGo() {
    if (mHolds == 0) return;
    --mHolds;
    closeUnheld();
}

void CloudCacheWrapper::setDebugMode(bool on) {
    mDebugMode = on;
    // One cache that fails keeps the flag from none of the others.
    for (auto& entry : mCloudCacheMap) {
        try {
            entry.second->setDebugMode(on);
        } catch (const Exception& e) {
            DlogFunc(1, "Failed to set debug mode, exception %s", e.details().c_str());
        }
    }
}

void CloudCacheWrapper::closeWhileUnheld() {
    mCloseUnheld = true;
    closeUnheld();
}

void CloudCacheWrapper::closeUnheld() {
    if (!mCloseUnheld || mHolds > 0) return;
    for (auto& entry : mCloudCacheMap) entry.second->close();
    // Held by no run any more.
    mRetired.clear();
}

void CloudCacheWrapper::refuse(CacheMap::iterator& it, const Exception& e) {
    DlogFunc(1, "%s", e.what());
    DlogFunc(1, "Failed to create CloudCache for volume %s", it->first.c_str());
    // Nothing more goes through that folder.
    mRefusals[it->first] = e.what();
    mRetired.emplace_back(it->second);
    it = mCloudCacheMap.erase(it);
}

std::string CloudCacheWrapper::notMounted(const std::string& volume, const std::string& path) {
    if (!mNotMounted) return "";
    std::string why = mNotMounted(volume, path);
    if (why.empty()) return why;
    DlogFunc(2, "No cloud cache for volume %s: %s", volume.c_str(), why.c_str());
    mRefusals[volume] = why;
    mVolumeRefusals[volume] = why;
    return why;
}

bool CloudCacheWrapper::leftUnmounted(CacheMap::iterator& it) {
    auto volume = mVolumes.find(it->first);
    if (volume == mVolumes.end() || notMounted(volume->first, volume->second).empty()) return false;
    // Its database is on the disk that went: nothing more goes through it.
    mRetired.emplace_back(it->second);
    it = mCloudCacheMap.erase(it);
    return true;
}

CloudCache* CloudCacheWrapper::getCloudCacheByVolName(const std::string& name) {
    auto it = mCloudCacheMap.find(name);
    return it == mCloudCacheMap.end() ? nullptr : it->second;
}

void CloudCacheWrapper::openCaches() {
    for (const auto& volume : mVolumes) {
        if (getCloudCacheByVolName(volume.first) != nullptr) continue;
        if (!notMounted(volume.first, volume.second).empty()) continue;
        try {
            std::string directory = volume.second + "/" + kCacheDir;
            PrivateFolder::make(directory, PrivateFolder::kCacheFolderMode);
            std::unique_ptr<CloudCache> cache(new CloudCache(directory, mDBFileName, mTemporary, volume.first, mDebugMode));
            if (syncTrace()) {
                DlogFunc(4, "CloudTransaction: Create CloudCache to vol '%s'",
                         volume.first.c_str());
            }
            mCloudCacheMap[volume.first] = cache.release();
            mRefusals.erase(volume.first);
            mVolumeRefusals.erase(volume.first);
        } catch (const CloudCache::VolumeUnusable& e) {
            DlogFunc(1, "Failed to create CloudCache for volume %s", volume.first.c_str());
            mRefusals[volume.first] = e.what();
            mVolumeRefusals[volume.first] = e.what();
        } catch (const Exception& e) {
            DlogFunc(1, "%s", e.what());
            DlogFunc(1, "Failed to create CloudCache for volume %s", volume.first.c_str());
            mRefusals[volume.first] = e.what();
            mVolumeRefusals.erase(volume.first);
        }
    }
}

void CloudCacheWrapper::reopenReplaced() {
    for (auto it = mCloudCacheMap.begin(); it != mCloudCacheMap.end();) {
        if (leftUnmounted(it)) continue;
        CloudCache* cache = it->second;
        try {
            // Checked every time: a link put in the folder's place may lead
            // to the very file the cache has open.
            PrivateFolder::make(cache->getCloudCachePath(), PrivateFolder::kCacheFolderMode);
            if (cache->fileReplaced()) {
                DlogFunc(3, "The cloud cache of volume %s was removed or replaced: starting it anew",
                         it->first.c_str());
                cache->reopen();
            } else if (cache->folderMoved()) {
                // Opened again, it is found made for another folder.
                DlogFunc(3, "The cloud cache of volume %s was moved into another folder", it->first.c_str());
                cache->reopen();
            }
            ++it;
        } catch (const Exception& e) {
            refuse(it, e);
        }
    }
    openCaches();
    for (const auto& entry : mCloudCacheMap) {
        try {
            entry.second->checkWritable();
            mVolumeRefusals.erase(entry.first);
        } catch (const CloudCache::VolumeUnusable& e) {
            mVolumeRefusals[entry.first] = e.what();
        } catch (const Exception& e) {
            // Any other failure is the run's to meet and tell.
            DlogFunc(1, "The cloud cache of volume %s can't be written: %s", entry.first.c_str(),
                     e.details().c_str());
        }
    }
}

void CloudCacheWrapper::clearUnopened() {
    // In debug mode what could not be opened stays for a look.
    for (const auto& refused : mDebugMode ? RefusalMap() : RefusalMap(mRefusals)) {
        auto volume = mVolumes.find(refused.first);
        if (volume == mVolumes.end() || mVolumeRefusals.count(refused.first) != 0) continue;
        const std::string directory = volume->second + "/" + kCacheDir;
        try {
            PrivateFolder::make(directory, PrivateFolder::kCacheFolderMode);
        } catch (const Exception& e) {
            DlogFunc(1, "%s", e.what());
            continue;
        }
        // Removed relative to the folder as it was checked: a link put in
        // its place since then leads nowhere.
        UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid()) continue;
        for (const std::string& name : {mDBFileName, mDBFileName + "-journal"}) {
            if (::unlinkat(folder.get(), name.c_str(), 0) == 0) continue;
            int err = errno;
            if (err != ENOENT)
                DlogFunc(1, "Can't remove %s/%s - errno %d", directory.c_str(), name.c_str(), err);
        }
        DlogFunc(2, "The cloud cache of volume %s could not be opened: cleared", refused.first.c_str());
    }
    openCaches();
}
