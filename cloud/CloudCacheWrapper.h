#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudCache.h"
#include "common/case_insensitive_less.h"

// One CloudCache per volume, created in the volume's ".zylor" folder and
// owned here; runs borrow the pointers from getCloudCacheMap(). A volume
// whose cache can't be opened is left out, with why, and tried again at the
// next update and before the next backup. No lock: its owner serialises the
// calls.
class CloudCacheWrapper {
public:
    typedef std::map<std::string, std::string, case_insensitive_less> VolumeMap;
    typedef std::map<std::string, CloudCache*, case_insensitive_less> CacheMap;
    // Volume name to why it has no cache.
    typedef std::map<std::string, std::string, case_insensitive_less> RefusalMap;

    CloudCacheWrapper(const VolumeMap& volumes, const std::string& dbFileName, bool temporary);
    ~CloudCacheWrapper();
    CloudCacheWrapper(const CloudCacheWrapper&) = delete;
    CloudCacheWrapper& operator=(const CloudCacheWrapper&) = delete;

    // Opens the caches of volumes that have none yet; never drops one.
    void update(const VolumeMap& volumes);
    CloudCache* getCloudCacheByVolName(const std::string& name);
    CacheMap& getCloudCacheMap() { return mCloudCacheMap; }
    // The volumes of the map given last that have no cache, each with why.
    const RefusalMap& getRefusals() const { return mRefusals; }
    // The volumes that take no write (full, or read-only), each with why:
    // a cache there stays open and sound, and the runs leave its shares
    // out until a later check finds the volume taking writes again.
    const RefusalMap& getVolumeRefusals() const { return mVolumeRefusals; }
    // Before a backup: each cache whose folder can no longer be used (a link
    // or a file put in its place) leaves the map, with why; each whose
    // database file was removed or replaced from outside (a share made
    // again without its hidden folder) is opened anew; the volumes without
    // a cache are tried again; and each cache's volume is asked whether it
    // takes writes. A cache moved with its folder into another folder of
    // its share's name is opened anew, and so started anew there.
    void reopenReplaced();
    // For the clear-cache command: each volume without a cache whose cache
    // folder is usable loses the database file and journal there (a file or
    // a link, never a folder, never followed) and gets an empty cache, for
    // the next backup to rebuild. A refused folder stays refused, and a
    // volume that takes no write keeps what it holds.
    void clearUnopened();

private:
    void openCaches();

    bool mTemporary;
    std::string mDBFileName;
    VolumeMap mVolumes;
    CacheMap mCloudCacheMap;  // owns the caches
    RefusalMap mRefusals;
    RefusalMap mVolumeRefusals;
    // Caches taken out of the map: a run may still hold them.
    std::vector<std::unique_ptr<CloudCache>> mRetired;
};
