#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudCache.h"
#include "common/case_insensitive_less.h"

// One CloudCache per volume, created in the volume's ".zylor" folder and
// owned here; runs borrow the pointers from getCloudCacheMap(). A volume
// whose cache can't be opened is left out, with why, and tried again at the
// next update and before the next backup. Once told to close them while
// unheld, the caches are open only while held (hold(), through a
// CloudCacheHold): between the runs, listings and commands that use them
// nothing stays open on a share's volume, and its disk can be taken away.
// No lock: its owner serialises the calls.
class CloudCacheWrapper {
public:
    typedef std::map<std::string, std::string, case_insensitive_less> VolumeMap;
    typedef std::map<std::string, CloudCache*, case_insensitive_less> CacheMap;
    // Volume name to why it has no cache.
    typedef std::map<std::string, std::string, case_insensitive_less> RefusalMap;

    // Why a volume's folder is not the volume (its disk not mounted, the
    // folder an empty one of the volume below), or "": such a volume gets
    // no cache, and nothing is made in its folder, until it is there.
    typedef std::function<std::string(const std::string& volume, const std::string& path)> MountCheck;

    CloudCacheWrapper(const VolumeMap& volumes, const std::string& dbFileName, bool temporary,
                      MountCheck notMounted = MountCheck());
    ~CloudCacheWrapper();
    CloudCacheWrapper(const CloudCacheWrapper&) = delete;
    CloudCacheWrapper& operator=(const CloudCacheWrapper&) = delete;

    // Opens the caches of volumes that have none yet; never drops one.
    void update(const VolumeMap& volumes);
    // The first hold opens the caches again, each as it stands at its path
    // now (one that can't be opened leaves the map, with why, as in
    // reopenReplaced), and tries the volumes without one; the last one let
    // go closes them all. Held or not, the map and the refusals stay.
    void hold();
    void letGo();
    // Each cache's debug mode (CloudCache::setDebugMode), and that of the
    // caches opened from now on: a damaged database met at a later opening
    // stays as well, its volume without a cache.
    void setDebugMode(bool on);
    // From now on the caches close whenever nothing holds them; at once
    // when nothing does. Not for a restore's caches, which its run uses
    // unheld.
    void closeWhileUnheld();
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
    // volume that takes no write keeps what it holds; in debug mode a
    // database that could not be opened stays for a look.
    void clearUnopened();

private:
    void openCaches();
    // Closes every cache once nothing holds them; the retired go.
    void closeUnheld();
    // A cache whose folder can no longer be used leaves the map, with why.
    void refuse(CacheMap::iterator& it, const Exception& e);
    // Why the volume's disk is not mounted ("" when it is, or unchecked); a
    // volume found so is refused, as one that takes no write.
    std::string notMounted(const std::string& volume, const std::string& path);
    // A cache whose volume's disk is no longer mounted leaves the map; true
    // when it did.
    bool leftUnmounted(CacheMap::iterator& it);

    bool mTemporary;
    MountCheck mNotMounted;
    std::string mDBFileName;
    VolumeMap mVolumes;
    CacheMap mCloudCacheMap;  // owns the caches
    RefusalMap mRefusals;
    RefusalMap mVolumeRefusals;
    int mHolds = 0;
    bool mCloseUnheld = false;
    bool mDebugMode = false;
    // Caches taken out of the map: a run may still hold them.
    std::vector<std::unique_ptr<CloudCache>> mRetired;
};
