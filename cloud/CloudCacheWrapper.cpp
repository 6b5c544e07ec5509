#include "cloud/CloudCacheWrapper.h"

#include <memory>

#include "cloud/SyncProgCallback.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FSUtils.h"

namespace {
const char* const kCacheDir = ".zylor";
const unsigned kCacheDirMode = 0771;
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
            // An existing folder is no failure.
            FSUtils::mkDir(directory.c_str(), kCacheDirMode);
            std::unique_ptr<CloudCache> cache(new CloudCache(directory, mDBFileName, mTemporary));
            if (syncTrace()) {
                DlogFunc(4, "CloudTransaction: Create CloudCache to vol '%s'",
                         volume.first.c_str());
            }
            mCloudCacheMap[volume.first] = cache.release();
        } catch (const Exception&) {
            DlogFunc(1, "Failed to create CloudCache for volume %s", volume.first.c_str());
        }
    }
}

void CloudCacheWrapper::reopenReplaced() {
    for (auto& entry : mCloudCacheMap) {
        CloudCache* cache = entry.second;
        if (!cache->fileReplaced()) continue;
        DlogFunc(3, "The cloud cache of volume %s was removed or replaced: starting it anew", entry.first.c_str());
        try {
            FSUtils::mkDir(cache->getCloudCachePath().c_str(), kCacheDirMode);
            cache->reopen();
        } catch (const Exception&) {
            DlogFunc(1, "Failed to create CloudCache for volume %s", entry.first.c_str());
        }
    }
}
