#include "cloud/CloudCacheWrapper.h"

#include <memory>

#include "cloud/PrivateFolder.h"
#include "cloud/SyncProgCallback.h"
#include "common/Dlog.h"
#include "common/Exception.h"

namespace {
const char* const kCacheDir = ".zylor";
}  // namespace

CloudCacheWrapper::CloudCacheWrapper(const VolumeMap& volumes, const std::string& dbFileName,
                                     bool temporary)
    : mTemporary(temporary), mDBFileName(dbFileName), mVolumes(volumes) {
    openCaches();
}

CloudCacheWrapper::~CloudCacheWrapper() {
    for (auto& entry : mCloudCacheMap) delete entry.second;
    mCloudCacheMap.clear();
}

void CloudCacheWrapper::update(const VolumeMap& volumes) {
    mVolumes = volumes;
    for (auto it = mRefusals.begin(); it != mRefusals.end();) {
        if (mVolumes.count(it->first) == 0) it = mRefusals.erase(it);
        else ++it;
    }
    openCaches();
}

CloudCache* CloudCacheWrapper::getCloudCacheByVolName(const std::string& name) {
    auto it = mCloudCacheMap.find(name);
    return it == mCloudCacheMap.end() ? nullptr : it->second;
}

void CloudCacheWrapper::openCaches() {
    for (const auto& volume : mVolumes) {
        if (getCloudCacheByVolName(volume.first) != nullptr) continue;
        try {
            std::string directory = volume.second + "/" + kCacheDir;
            PrivateFolder::make(directory, PrivateFolder::kCacheFolderMode);
            std::unique_ptr<CloudCache> cache(new CloudCache(directory, mDBFileName, mTemporary));
            if (syncTrace()) {
                DlogFunc(4, "CloudTransaction: Create CloudCache to vol '%s'",
                         volume.first.c_str());
            }
            mCloudCacheMap[volume.first] = cache.release();
            mRefusals.erase(volume.first);
        } catch (const Exception& e) {
            DlogFunc(1, "%s", e.what());
            DlogFunc(1, "Failed to create CloudCache for volume %s", volume.first.c_str());
            mRefusals[volume.first] = e.what();
        }
    }
}

void CloudCacheWrapper::reopenReplaced() {
    for (auto it = mCloudCacheMap.begin(); it != mCloudCacheMap.end();) {
        CloudCache* cache = it->second;
        try {
            // Checked every time: a link put in the folder's place may lead
            // to the very file the cache has open.
            PrivateFolder::make(cache->getCloudCachePath(), PrivateFolder::kCacheFolderMode);
            if (cache->fileReplaced()) {
                DlogFunc(3, "The cloud cache of volume %s was removed or replaced: starting it anew",
                         it->first.c_str());
                cache->reopen();
            }
            ++it;
        } catch (const Exception& e) {
            DlogFunc(1, "%s", e.what());
            DlogFunc(1, "Failed to create CloudCache for volume %s", it->first.c_str());
            // Nothing more goes through that folder.
            mRefusals[it->first] = e.what();
            mRetired.emplace_back(cache);
            it = mCloudCacheMap.erase(it);
        }
    }
    openCaches();
}
