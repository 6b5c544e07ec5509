#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cloud/BackupSetMatchResult.h"
#include "cloud/CloudCacheWrapper.h"
#include "cloud/CloudFile.h"
#include "cloud/FileLogLines.h"
#include "cloud/FileSync.h"
#include "cloud/LocalFS.h"
#include "cloud/ShareData.h"
#include "cloud/ShareRootPin.h"
#include "common/case_insensitive_less.h"
#include "db/DataSet.h"

class CloudCache;
class CloudFS;
class CloudFolder;
class File;
class FileSyncStatistics;
class ManagementStatus;
class SyncHandle;
class SyncProgCallback;

// The per-share record of a run: the share's tree, its work folder and the
// cache of its volume.
class LocalFSMapVal {
public:
    LocalFSMapVal(LocalFS* share, LocalFS* workDir, CloudCache* cache)
        : shareFS(share), workDirFS(workDir), cloudCache(cache) {}

    LocalFS* shareFS;         // owned by the transaction
    LocalFS* workDirFS;       // owned by the transaction
    CloudCache* cloudCache;  // borrowed from the cache wrapper
};

// One run of the cloud engine (backup, restore, quota or listing) over the
// shares offered for backup: each share tied to its local tree, a work
// folder and its volume's cache, with the include and exclude trees that
// select what a backup takes. The local scan records the selected entries
// with their metadata and its MD5 in the caches. Belongs to the run's
// thread; no lock.
class CloudTransaction {
public:
    typedef CloudCacheWrapper::CacheMap CacheMap;
    typedef std::map<std::string, LocalFSMapVal*, case_insensitive_less> LocalFSMap;

    CloudTransaction(const ShareDataMap& shares, const SharePathMap& volumes,
                     const CacheMap& caches, ManagementStatus* status);
    CloudTransaction(const ShareDataMap& shares, const SharePathMap& volumes,
                     const CacheMap& caches, const DataSet& includeSet,
                     const DataSet& excludeSet, ManagementStatus* status, bool noCache);
    CloudTransaction(SyncHandle* handle, const ShareDataMap& shares, const SharePathMap& volumes,
                     const CacheMap& caches, ManagementStatus* status);
    CloudTransaction(SyncHandle* handle, const ShareDataMap& shares, const SharePathMap& volumes,
                     const CacheMap& caches, const DataSet& includeSet,
                     const DataSet& excludeSet, ManagementStatus* status, bool noCache);
    ~CloudTransaction();
    CloudTransaction(const CloudTransaction&) = delete;
    CloudTransaction& operator=(const CloudTransaction&) = delete;

    void setShareMaps(const ShareDataMap& shares, const SharePathMap& volumes,
                      const CacheMap& caches);
    CloudCache* getCloudCacheByVolName(const std::string& name);
    LocalFSMapVal* getLocalFSByCloudName(const std::string& shareName);
    LocalFSMap& getLocalFSMap() { return mLocalFSMap; }
    CacheMap& getCloudCacheMap() { return mCloudCacheMap; }
    // Each cache's generation is noted when the transaction takes it; a
    // cache that started anew since has lost the rows the run relies on,
    // and this throws CloudCache::StartedAnew; one whose file was removed
    // under it takes no more writes, and this throws CloudCache::Removed.
    // A run compares at each of its steps, a listing at each entry.
    void checkCacheGenerations() const;
    // The cache's rows are whole again as of generation (rebuilt from the
    // cloud by the cache check).
    void acceptGeneration(CloudCache* cache, unsigned generation) { mGenerations[cache] = generation; }

    // The shares that setShareMaps left out, their volume having no cache:
    // nothing of them is scanned, sent or restored. This takes the
    // wrapper's reasons for the volumes of those shares; those of
    // volumesRefused take no write, which is all there is to say.
    void explainMissingCaches(const CloudCacheWrapper::RefusalMap& byVolume,
                              const CloudCacheWrapper::RefusalMap& volumesRefused = {});
    // The shares on these volumes sit out the run: their volume takes no
    // write (full, or read-only). Their caches stay as they are.
    void leaveOutVolumes(const CloudCacheWrapper::RefusalMap& byVolume);
    // Each cache of the run whose volume refused a write since the run took
    // it leaves the run with its shares; true when any did.
    bool leaveOutRefusedVolumes();
    // A backup's shares that the backup sets select and whose folder is not
    // on this device (a disk unplugged, a share renamed or removed, since
    // the storage was listed or before) sit out the run as those of a full
    // volume do: nothing of them is scanned or deleted, and the run is told
    // "The share usb is not on this device". Their names: the snapshot
    // keeps what they held.
    std::vector<std::string> leaveOutSharesAway();
    // Holds each share's root to the folder it is now, for the run: a
    // share whose volume is unmounted under the run is written no more
    // (ShareRootPin).
    void pinShareRoots();
    // Whether the share's root, pinned, leads elsewhere now, or nowhere;
    // and the restore's words for it.
    bool volumeLeft(const std::string& share);
    std::string whyVolumeLeft(const std::string& share);
    // The shares of a backup whose volume went away under it (a disk
    // unmounted, lazily even) leave the run with their caches, as those of
    // a full volume do: after the scan, nothing it missed of them is taken
    // for deleted; after the sending, the run says why their files failed.
    void leaveOutVolumesLeft();
    // The shares the backup sets select whose folder holds nothing to back
    // up and whose cache took no backup yet: a share made again, a disk not
    // mounted at its place, a folder replaced by an empty one. A backup of
    // one would delete from the cloud all that its backup holds.
    std::vector<std::string> emptySharesWithoutCache();
    // Such a share leaves the run with its cache, which stays as it is (so
    // the next run finds it so again); the run is told why.
    void leaveOutEmptied(const std::string& share, const std::string& why);
    // The backup's shares, selected and still in the run, whose cache keeps
    // what the share lacks, and with keep those whose cache knows nothing of
    // its disk (a share made again with files in it, a disk replaced): what
    // the share lacks of its backup would go from the snapshot. These take
    // the mark (CloudCache::setKeepsLacking) before the run scans.
    std::vector<std::string> sharesThatMayLack(bool keep);
    // After the scan: what the share lacks of its backup, kept in the
    // snapshot, or only counted as kept (a backup by hand takes the share
    // as it stands).
    CloudCache::Lacking keepLacking(const std::string& share, bool keep);
    // Whether the share's backups keep what it lacks from here on.
    void setKeepsLacking(const std::string& share, bool keeps);
    // "The share docs is not on this device" when a share of cache has lost
    // its folder: moved away, it took its cache along, which then refuses
    // writes for no fault of the volume; "The volume of share usb went away
    // during the backup" when its root, pinned, leads elsewhere (to the
    // mount point left by a disk unmounted). "" when all of them are there.
    std::string shareGoneFrom(const CloudCache* cache) const;
    // The shares without a cache that the run needed (see
    // whyNeededSharesLeftOut).
    std::vector<std::string> neededSharesLeftOut(bool restore);
    // An entry that a restore's listing passed over, its share not in the
    // run: left out for its cache, or not on this device at all.
    void countWithoutCache(const std::string& share);
    // Why a share has no record in this run.
    std::string whyNotInRun(const std::string& share) const;
    // Whether the caches hold all a snapshot holds at path: only within a
    // share that has a cache here. The top holds shares the caches can't
    // know of (not on the device, or without a usable cache).
    bool cachesHoldAllOf(std::string path) const;
    // The entry at path, within a share of this run, as its cache holds it
    // in its parent folder's rows (a share's in the cache's top rows):
    // false when the cloud holds none there. Throws when the cache can't
    // be read or started anew since the transaction took it.
    bool cachedEntry(std::string path, CloudFile& entry);
    // A restore's files that their volume took no room for (full, or
    // read-only), share by share: "The volume of share p3 is full (not
    // restored: p3/a.bin, ...)", after the entries put beside a name the
    // volume took for theirs; "" when none.
    std::string whyFilesNotRestored() const;
    // The pairs of names this volume takes for one whose second the run
    // put beside the first; "" when none.
    std::string twinsPutBeside() const;
    // Why the shares without cache that the run needed were left out, one
    // after another; "" when it needed none. A backup needs those its
    // backup sets select, whole or in part; a restore those of which its
    // listing held entries, shares no longer on this device among them.
    std::string whyNeededSharesLeftOut(bool restore);

    void setTransactionID(const std::string& id) { mTransactionID = id; }
    std::string getTransactionID() const { return mTransactionID; }
    void setUniqueID(const std::string& id) { mUniqueID = id; }
    std::string getUniqueID() const { return mUniqueID; }
    SyncHandle* getSyncHandle() const { return mSyncHandle; }
    ManagementStatus* getManagementStatus() const { return mManagementStatus; }
    bool isNoCacheUpdate() const { return mNoCacheUpdate; }
    // Off: the files ahead and the commits in flight keep their first
    // number however the replies come (for tests that count them).
    void setWindowGrows(bool on) { mWindowGrows = on; }

    // Scans the shares into their caches: 0 when done, else the stop status
    // the progress callback returned. Exception "Update cache failed", or
    // the cache's own when one started anew or was removed under the scan.
    int updateCacheFromFS(SyncProgCallback* prog, bool backupMode);
    // Entries a backup's scan could not read (a folder it can't list, an
    // entry it can't describe): each was reported to fileEnded as skipped,
    // what the cache held there was kept, and the scan went on. The run
    // counts them with its skipped files.
    int getScanSkipped() const { return mScanSkipped; }
    // "" when the scan read every entry; else how many it skipped and the
    // first, with why ("2 files were skipped (the first: docs/x: ...)").
    std::string whyScanSkipped() const;
    // Files sendFilesToCloud stored as they were read while they were
    // written to: they had no stored version, and changed during each read
    // (fileEnded told each with status 0 and FileSync::kStoredWhileWritten).
    int getStoredWhileWritten() const { return mStoredWhileWritten; }
    // "" when none was; else how many and the first ("1 files were stored
    // while being written (the first: docs/server.log)").
    std::string whyStoredWhileWritten() const;

    // The MD5 of the metadata values, keys left out, as 32 hex digits.
    // Stored MD5s rely on exactly this.
    static std::string CalcMD5MetaData(const std::string& metadataText);

    void getTotalFilesDetails(long long& size, int& count);

    // Sending a backup's changed entries (CloudTransactionSend.cpp): 0 when
    // every cache was gone through, else the stop status. skipped and
    // failed count files and links (the caller zeroes them). Throws
    // IOException once the link is lost for good, PermanentBackupFailureEx
    // for a portal code below 1000; a locking failure (std::system_error)
    // passes.
    int sendFilesToCloud(CloudFolder* folder, FileSync* fileSync, SyncProgCallback* prog,
                         const std::string& snapshotId, int* skipped, int* failed);
    // Before the changed files are counted and sent: each file or link a
    // cache rebuilt from the cloud holds described as the cloud took it is
    // read and compared with its stored version (CloudTransactionCheck.cpp):
    // the same content is settled, sending nothing; other content, or none
    // to compare with, is listed as changed. 0 or the stop status.
    int checkRebuiltContent(CloudFolder& folder, FileSync* fileSync, SyncProgCallback* prog,
                            const std::string& snapshotId);
    // After them: each share the scan went through must be in the top of
    // snapshotId. One that is not gets its cache rebuilt at the next
    // backup, and failure (when empty) says so.
    void checkSharesStored(CloudFolder& folder, CloudFS* fs, const std::string& snapshotId,
                           std::string& failure);
    // One cache, through a CacheSendPipeline, which takes this run's
    // shares, link wait and counts; a code below 1000 leaves as MsgException.
    int sendCacheFilesToCloud(CloudCache* cache, CloudFolder* folder, FileSync* fileSync,
                              SyncProgCallback* prog, const std::string& snapshotId,
                              int* skipped, int* failed);
    friend class CacheSendPipeline;

    // Restore (CloudTransactionRestore.cpp): every entry the cloud holds and
    // the local scan found missing or different is fetched; folders are
    // made, and their times and modes set once what lies below them is in
    // place. 0 or the stop status; IOException when the link is lost for
    // good, MsgException for a code below 1000.
    int getFilesFromCloud(CloudFolder* folder, FileSync* fileSync, SyncProgCallback* prog,
                          int* skipped, int* failed, eOverwriteMode mode);
    int getCacheFilesFromCloud(CloudCache* cache, CloudFolder* folder, FileSync* fileSync,
                               SyncProgCallback* prog, int* skipped, int* failed,
                               eOverwriteMode mode);
    // Walks and fetches one cache's entries for getCacheFilesFromCloud.
    friend class CacheRestoreFetch;
    // Unmarks every row, so that only what the scan finds again counts as
    // present locally.
    void initRestoreCache(CloudFolder folder);

    // The cloud's entries below path as the caches hold them, volume by
    // volume. The iterator owns this transaction: deleting it deletes both.
    CloudFilesIterator* list(std::string path, bool recursive);

    // Walks the caches of a transaction in volume-name order: the whole of
    // their entries, or an Exception. It fails, touching nothing, once the
    // module's SyncHandle says closed or a cache has gone with its wrapper,
    // and when a cache can't be read to its end.
    class CloudCacheIterator : public CloudFilesIterator {
    public:
        CloudCacheIterator(std::string path, bool recursive, CacheMap* caches,
                           CloudTransaction* owner);
        ~CloudCacheIterator() override;
        CloudCacheIterator(const CloudCacheIterator&) = delete;
        CloudCacheIterator& operator=(const CloudCacheIterator&) = delete;

    protected:
        bool nextImpl() override;

    private:
        bool nextImplGet();
        // The listing of the cache at mPosition; throws when it has gone.
        CloudFilesIterator* openCurrent();
        // Throws when a cache of the listing has gone or started anew.
        void checkCaches();
        // Ends the listing with why; every later step throws it.
        void fail(const std::string& why);

        std::string mPath;
        bool mRecursive;
        CacheMap* mCaches;  // the owner's
        CacheMap::iterator mPosition;
        std::unique_ptr<CloudTransaction> mOwner;
        // Declared after mOwner: freed before it.
        std::unique_ptr<CloudFilesIterator> mListing;
        std::map<CloudCache*, std::shared_ptr<const bool>> mLifetimes;
        std::string mFailure;
    };

    // Matching of one path component against the include and exclude trees.
    static void isInBackupSets(const std::string& name, DataSet& includeNode,
                               DataSet& excludeNode, bool selectByFlags, bool matchSelf,
                               BackupSetMatchResult& result);
    static DataSet isDirInBackupSet(const std::string& name, DataSet& node, bool selectByFlags,
                                    bool matchSelf, BackupSetMatchResult& result);
    static void setBackupSetResult(DataSet& node, BackupSetMatchResult& result);
    static bool isFileInBackupSet(const std::string& fileName, const std::string& extension,
                                  DataSet& dirNode);

private:
    // Counters of one scan.
    struct ScanState {
        int sinceCommit = 0;
        int filesCounted = 0;
        long long bytesCounted = 0;
        time_t lastReport = 0;
        // Why the folder being listed could be listed only in part; its
        // caller reports the folder skipped.
        std::string listingCut;
        // Entries to store without first trying them as the cloud took
        // them: after a miss, a run of new or changed ones (a first
        // backup) is likely, so the tries space out, up to kMostUntried
        // apart, until one hits.
        int untried = 0;
        int untriedAfterMiss = 0;
    };
    // The next entry of dir; null at its end, and when the listing fails
    // part-way (state.listingCut then says why).
    static File* nextListed(LocalFS::FilesIterator* dir, ScanState& state);

    int cacheLocalFile(const std::string& transactionId, const std::string& shareName,
                       File* entry, CloudCache* cache, SyncProgCallback* prog, ScanState& state,
                       bool backupMode);
    // One share of updateCacheFromFS; openTx: the cache whose transaction
    // is open meanwhile.
    int scanShare(const std::string& shareName, LocalFSMapVal* val,
                  BackupSetMatchResult& shareResult, SyncProgCallback* prog, ScanState& state,
                  bool backupMode, CloudCache*& openTx);
    int updateCacheDirFromFS(const std::string& transactionId, const std::string& shareName,
                             LocalFS::FilesIterator* dir, CloudCache* cache,
                             SyncProgCallback* prog,
                             BackupSetMatchResult& dirResult, ScanState& state,
                             bool backupMode);
    // The share and the path below it of a cache entry; "" for the root.
    static void splitEntry(const CloudFile& entry, std::string& share, std::string& rel);
    // The match of one share, below the root's.
    static BackupSetMatchResult matchShare(const std::string& shareName,
                                           BackupSetMatchResult& rootResult, bool backupMode);
    // Reports the entries counted by countWithoutCache as failed, one
    // report per share.
    void failSharesWithoutCache(SyncProgCallback* prog, int* failed);
    // Waits, at most 15 rounds of 15 s, for mManagementStatus to say
    // connected; asks prog for a stop before each round when it is set.
    // True when connected; status gets a stop. A link the portal refused
    // ends the wait within a second; refusal (when given) gets why.
    bool waitForConnection(SyncProgCallback* prog, int& status, std::string* refusal = nullptr);
    // Why the portal refused the link, logged; "" while it may come back.
    std::string linkRefusal();

    // What a share away held stays in the snapshot: each cache of the run
    // stamps its rows of the share as seen.
    void keepSharesAway();
    // The shares of the run that a backup's sets select, with their records.
    std::vector<std::pair<std::string, LocalFSMapVal*>> selectedSharesInRun();
    // Reports an entry the scan can't read as skipped, with why; what cache
    // holds there and below stays in the snapshot.
    void scanSkipped(SyncProgCallback* prog, const std::string& shareName, File* entry,
                     CloudCache* cache, const std::string& why, bool backupMode);
    // An entry listed and gone before it was described: what the cache
    // holds there and below stays in the snapshot, with nothing skipped.
    void keepListedGone(const std::string& shareName, File* entry, CloudCache* cache, bool backupMode);
    // Counts one skipped entry, keeping the first.
    void noteScanSkipped(const std::string& fullPath, const std::string& why);

    // 0, or the stop status when more than 2 seconds passed since the last
    // report and a stop was asked for.
    int stopCheck(SyncProgCallback* prog, ScanState& state, const char* where);

    LocalFSMap mLocalFSMap;
    CacheMap mCloudCacheMap;
    std::map<CloudCache*, unsigned> mGenerations;
    DataSet mIncludeSet;
    DataSet mExcludeSet;
    std::string mTransactionID;
    std::string mUniqueID;
    SyncHandle* mSyncHandle = nullptr;  // the backup module's, borrowed
    bool mNoCacheUpdate = false;
    bool mWindowGrows = true;
    ManagementStatus* mManagementStatus = nullptr;  // borrowed
    int mScanSkipped = 0;
    // The shares a backup's scan went through: each is in its snapshot.
    std::set<std::string> mScannedShares;
    // The shares whose folder's entry this run stored.
    std::set<std::string> mSentShares;
    // Lines on single files of the scan and of the sending.
    FileLogLines mScanLines{"scanned"};
    FileLogLines mSentLines{"sent"};
    std::string mFirstScanSkipped;  // its path and why
    int mStoredWhileWritten = 0;
    std::string mFirstStoredWhileWritten;
    void noteStoredWhileWritten(const CloudFile& entry);
    struct ShareWithoutCache {
        std::string volume;
        std::string why;
        int passedOver = 0;  // entries of a restore's listing
        // False for a share the cloud holds and this device no longer has:
        // a restore fails its entries; a backup removes it from the cloud.
        bool onDevice = true;
        // Left out for its volume, which takes no write: why says it all.
        bool volumeRefused = false;
        // Selected, and its folder not on this device: the cloud keeps it.
        bool away = false;
        std::string path;  // its folder, when the storage offered it
    };
    void leaveOutCache(CloudCache* cache, const std::string& volume, const std::string& why);
    // The shares whose folders are gone leave the run with their caches,
    // as shares away.
    void leaveOutAway(const std::vector<std::string>& gone);
    std::map<std::string, ShareWithoutCache, case_insensitive_less> mSharesWithoutCache;
    // Per share: why its volume took no file, and the files it did not take.
    struct VolumeFailures {
        std::string why;
        std::vector<std::string> names;
        int more = 0;  // beyond the names kept
    };
    std::map<std::string, VolumeFailures, case_insensitive_less> mVolumeFailures;
    // Keeps a file that failed for its volume; false when e is no such failure.
    bool noteVolumeFailure(const std::string& share, const CloudFile& entry, const Exception& e);
    // Keeps an entry not restored (or a folder left without its mode and
    // time) for its share's volume, which went away during the restore.
    void noteVolumeLeft(const std::string& share, const std::string& name);
    // The share roots pinned for the run.
    std::vector<std::unique_ptr<ShareRootPin>> mPins;
    // The entries put beside one placed a moment ago that the volume takes
    // for the same name, with both names and where each went.
    std::vector<std::string> mTwins;
    int mTwinsMore = 0;
    // Keeps one such entry (rel and the placed name twin in its folder, of
    // share); why it went beside, said of its file.
    std::string noteTwin(const std::string& share, const std::string& rel,
                         const std::string& twin, const std::string& placedAs);
    // Keeps the folder rel of share, which the snapshot holds as a file
    // too, put beside that file as placedAs (both below share); why, said.
    std::string noteApart(const std::string& share, const std::string& rel, const std::string& placedAs);
};
