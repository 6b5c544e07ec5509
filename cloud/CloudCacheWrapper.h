#pragma once

#include <map>
#include <string>

#include "cloud/CloudCache.h"
#include "common/case_insensitive_less.h"

// One CloudCache per volume, created in the volume's ".zylor" folder and
// owned here; runs borrow the pointers from getCloudCacheMap(). A volume
// whose cache can't be opened is left out and tried again at the next
// update. No lock: its owner serialises the calls.
class CloudCacheWrapper {
public:
    typedef std::map<std::string, std::string, case_insensitive_less> VolumeMap;
    typedef std::map<std::string, CloudCache*, case_insensitive_less> CacheMap;

    CloudCacheWrapper(const VolumeMap& volumes, const std::string& dbFileName, bool temporary);
    ~CloudCacheWrapper();
    CloudCacheWrapper(const CloudCacheWrapper&) = delete;
    CloudCacheWrapper& operator=(const CloudCacheWrapper&) = delete;

    // Opens the caches of volumes that have none yet; never drops one.
    void update(const VolumeMap& volumes);
    CloudCache* getCloudCacheByVolName(const std::string& name);
    CacheMap& getCloudCacheMap() { return mCloudCacheMap; }
    // Opens anew each cache whose database file was removed or replaced
    // from outside since it was opened (a share made again without its
    // hidden folder); one that can't be opened is logged and left as it is.
    void reopenReplaced();

private:
    void openCaches();

    bool mTemporary;
    std::string mDBFileName;
    VolumeMap mVolumes;
    CacheMap mCloudCacheMap;  // owns the caches
};
