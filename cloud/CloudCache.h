#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/CloudFile.h"
#include "common/Exception.h"
#include "common/UniqueFd.h"

struct sqlite3;
struct sqlite3_stmt;

// The cache database of one volume: per file and directory that a backup
// selects, its local state as the last scan saw it and its cloud state as
// the cloud last held it, and the id of the last snapshot a backup started.
// A restore uses a second cache of the same form that lives only for the
// restore (temporary: its file is emptied at construction and deleted with
// it). Every failure is thrown as Exception. Safe for use by several
// threads: the connection and its statements go to one thread at a time
// (a backup writes the cache while the command line lists it).
class CloudCache {
public:
    // Opens directory + "/" + fileName. A file that is damaged or no
    // database, or that can't be opened while a journal lies beside it, is
    // replaced by an empty one, which the next backup rebuilds from the
    // cloud; any other failure leaves here.
    // volumeName names the share whose volume holds it in what a full or
    // read-only volume is told as. debugMode: as setDebugMode, from the
    // opening on.
    CloudCache(const std::string& directory, const std::string& fileName, bool temporary,
               const std::string& volumeName = "", bool debugMode = false);
    ~CloudCache();
    CloudCache(const CloudCache&) = delete;
    CloudCache& operator=(const CloudCache&) = delete;

    std::string getCloudCachePath() const { return mCachePath; }
    // False once this cache is deleted; lets a borrower outlive it safely.
    std::shared_ptr<const bool> lifetime() const { return mLifetime; }
    std::string getDBPath() const { return mDBPath; }
    // While on, a corrupt database is left in place.
    void setDebugMode(bool on);
    // How often a thread found the connection in another thread's use: 0
    // unless the locking is broken.
    unsigned clashes() const { return mAccess->clashes.load(); }

    // Why the volume took the last write it was asked for not ("The volume
    // of share p3 is full"); "" when it took it. Any thread.
    std::string volumeProblem() const;
    // Before a run: a write, rolled back at once, that a full or read-only
    // volume refuses with VolumeUnusable; marks of sent files that such a
    // volume lost are owned up to here, once it takes writes again, by a
    // stamp that makes the next check rebuild the cache.
    void checkWritable();

    // True when the file at the database's path is no longer the one this
    // cache has open: removed from outside (with its folder) or replaced.
    bool fileReplaced() const;
    // True when its cache folder now lies in another folder than the one
    // it was opened in (moved there with it, the share's folder made anew).
    bool folderMoved() const;
    // Closes the database and opens the one at its path anew (an empty one
    // when it is gone or damaged, unless debug mode keeps a damaged one,
    // which the next backup rebuilds from the cloud); the iterators of the
    // old one fail. Throws as the constructor does.
    void reopen();
    // Closes the database while nothing uses the cache, so that nothing
    // stays open on its volume between uses (its disk can be taken away):
    // what a batch or a caller's transaction left open is committed first,
    // what the cache knows of itself stays, and its iterators end. Nothing
    // when closed.
    void close();
    // Opens a closed cache at its path again, as reopen() does; nothing when
    // open. Only a database other than the one closed starts a new
    // generation.
    void openAgain();
    bool isOpen() const;
    // Moves on whenever the database starts anew (a damaged one replaced by
    // an empty one, or opened anew): a run or a listing that noted it at
    // its start knows the rows it relies on are gone. Any thread.
    unsigned generation() const { return mGeneration.load(); }
    // Its file was removed while it was open: it takes no write until it is
    // opened again (the next backup does that). Any thread.
    bool removedInUse() const { return mRemovedInUse.load(); }
    // What a run that met it says.
    std::string removedWhy() const;

    void beginTransaction();
    void commitTransaction();
    void rollbackTransaction();
    // Ends a transaction a caller began; nothing when none is open. Within
    // a batch: ends the batch's transaction only once it holds maxRows
    // commits or is maxMs old, and opens the next.
    void commit();
    // Rows written between here and endBatch() share transactions (one
    // journal sync per batch instead of one per row). A crash loses at most
    // one batch of marks, which only makes the next run do that work again.
    void beginBatch(int maxRows, unsigned maxMs);
    // Commits what the batch holds; safe to call when none is open. A
    // commit that fails drops the database as markSent does.
    void endBatch();

    void setLastStartedSnapshot(const std::string& id);
    // "" when no backup started on this volume yet.
    std::string getLastStartedSnapshot();
    bool isEmpty() { return getLastStartedSnapshot().empty(); }
    // True when no row was ever told by a scan of the disk: none at all, or
    // only those a listing or a rebuild took from the cloud.
    bool knowsNothingOfTheDisk();

    // Deletes every file row and the last started snapshot, together.
    void clear();
    // The share whose folder holds the cache ("" when it was given none).
    const std::string& shareName() const { return mVolumeName; }

    // At most most files and links of snapshot snapshotId described as the
    // cloud took them whose content was not compared with the stored
    // version since the cache was rebuilt from the cloud (a row the cloud
    // listed takes no stamp of the disk's): their local side, into out.
    void takeUnchecked(const std::string& snapshotId, int most, std::vector<CloudFile>& out);
    // One of them compared: same takes the scan's stamp for the cloud's;
    // else the entry is listed as changed.
    void settleChecked(const std::string& path, const std::string& fileName, bool same);

    // An entry as the cloud holds it: replaces the row, local side empty.
    void insertFileCloudData(const std::string& path, const std::string& fileName,
                             const std::string& snapshotId, int type, const std::string& attr,
                             const std::string& md5, long long size);
    // An entry as the local scan sees it: updates the local side of its row
    // (or inserts one) and marks it touched. stamp: its changeStamp; one
    // that differs from the stamp it had when the cloud took it (none, in a
    // row older than stamps) lists it as changed. A row written by
    // insertFileCloudData takes this stamp as the cloud's.
    void insertFileLocalData(const std::string& fullPath, const std::string& snapshotId, int type,
                             const std::string& attr, const std::string& md5, long long size,
                             const std::string& stamp = "");
    // The same for an entry whose row shows it as the cloud took it (this
    // md5 and stamp), in one step; false, and nothing written, for any
    // other.
    bool touchAsCloud(const std::string& fullPath, const std::string& snapshotId, int type,
                      const std::string& attr, const std::string& md5, long long size,
                      const std::string& stamp);
    void insertFile(const std::string& path, const std::string& fileName,
                    const std::string& snapshotId, const std::string& localfiletype,
                    const std::string& localfileattr, const std::string& localmd5,
                    long long localfilesize, const std::string& cloudfiletype,
                    const std::string& cloudfileattr, const std::string& cloudmd5,
                    long long cloudfilesize, int isTouched);
    int updateFileLocalData(const std::string& path, const std::string& fileName,
                            const std::string& snapshotId, const std::string& localfiletype,
                            const std::string& localfileattr, const std::string& localmd5,
                            long long localfilesize);
    // After a committed upload: the cloud side becomes the local side.
    // Unless settled (the file's times could not tell a later change), the
    // entry stays changed for the next scan.
    int updateFileCloudData(const std::string& path, const std::string& fileName, bool settled = true);
    // updateFileCloudData and commit() of a file the cloud now holds. A
    // failure may have taken the batch's earlier marks with it, and a new
    // file without its mark would lose its later deletion: the database is
    // dropped for an empty one, which the next backup rebuilds from the
    // cloud, and MarkFailed is thrown.
    void markSent(const std::string& path, const std::string& fileName, bool settled = true);
    int deleteFile(const std::string& path, const std::string& fileName);

    // What a scan with snapshot id S could not read at fullPath (an entry
    // it can't describe, a folder it can't list): the rows there and below
    // that the cloud holds are stamped with S, their local side the
    // cloud's, so they stay in the snapshot and are not sent again.
    void keepUnseen(const std::string& fullPath, const std::string& snapshotId);

    // A share found without a cache of its own on its disk (a folder made
    // again, a disk replaced) may lack what its backup holds: until a
    // backup by hand records it as it stands, or it holds all that again,
    // the other backups keep what it lacks in their snapshots. The mark
    // outlasts runs, restarts and rebuilds of the rows.
    void setKeepsLacking(bool keeps);
    bool keepsLacking();
    // What keepLacking did with what a share lacks.
    struct Lacking {
        int kept = 0;
        // Rows left out: below a name the scan saw as no folder (a file
        // where the backup holds a folder). A name is one entry in a
        // snapshot, and what is on the disk wins.
        int dropped = 0;
        // Those names, as full paths.
        std::vector<std::string> files;
    };
    // The rows of share (its folder and below) that the cloud holds and the
    // scan with snapshot id S did not see: kept as keepUnseen keeps them
    // (never read for a content check), but those below a name the scan
    // saw as no folder; or only counted, how many.
    Lacking keepLacking(const std::string& share, const std::string& snapshotId);
    int countLacking(const std::string& share, const std::string& snapshotId);
    // Whether the cloud holds fullPath as a file (no folder, no link).
    bool holdsAsFile(const std::string& fullPath);

    // The deletion pass of a backup with snapshot id S: rows the scan did
    // not see and the cloud does not hold go at once; the others are handed
    // out, at most 1000 per batch, for deletion in the cloud. A batch is
    // whole or getNextDeletedFile throws.
    int deleteLocalFilesBySnapshotID(const std::string& snapshotId);
    void deleteFileBySnapshotID(const std::string& snapshotId);
    bool getNextDeletedFile(std::string& path, std::string& fileName);
    void resetDeleteFileBySnapshotID();

    void resetIsTouched();

    void getChangedFilesDetails(const std::string& snapshotId, long long& size, int& count);
    void getTotalFilesDetails(const std::string& snapshotId, long long& size, int& count);
    // alikeToo: also the files and links the restore's scan found described
    // as the cloud's, whose content is checked where they stand.
    void getRestoredFilesDetails(long long& size, int& count, bool alikeToo = false);

    // Iterators over the statements of this cache; the caller deletes them.
    // One iterator per kind at a time: a second one restarts the first.
    // Each gives the whole of its rows or an Exception: a step that fails,
    // or the database closed or rebuilt under it, throws.
    CloudFilesIterator* list(std::string path, bool recursive);
    CloudFilesIterator* listUpdatedFile(const std::string& snapshotId);
    CloudFilesIterator* listRestoreFiles(bool alikeToo = false);

    // The connection's lock, shared with the iterators, which may outlive
    // the cache; and who holds it, to catch a use that went around it.
    struct Access {
        std::recursive_mutex mutex;
        std::atomic<std::thread::id> user{std::thread::id()};
        int depth = 0;  // the user's nesting; only the user touches it
        std::atomic<unsigned> clashes{0};
    };
    // The connection for the life of a scope.
    class Use {
    public:
        explicit Use(Access& access);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        Access& mAccess;
        bool mOwner = false;
    };

    // A mark of a sent file that the cache could not keep.
    class MarkFailed : public Exception {
    public:
        using Exception::Exception;
    };
    // The volume took no write (full, or read-only): nothing is removed for
    // it, and a transaction half done was rolled back. The text says which
    // share's volume and what it lacks.
    class VolumeUnusable : public Exception {
    public:
        using Exception::Exception;
    };
    // The cache started anew under a run or a listing that relied on it.
    class StartedAnew : public Exception {
    public:
        using Exception::Exception;
    };
    // The cache's file was removed while it was open: it takes no write.
    class Removed : public Exception {
    public:
        using Exception::Exception;
    };

    // Rows of a cache query. A failed step, or its cache closed, rebuilt or
    // gone, throws Exception: a listing is never cut short quietly.
    class FilesIterator : public CloudFilesIterator {
    public:
        FilesIterator(const std::string& basePath, sqlite3_stmt* stmt, bool useLocal,
                      std::shared_ptr<bool> cacheAlive, std::shared_ptr<Access> access);
        ~FilesIterator() override;
        FilesIterator(const FilesIterator&) = delete;
        FilesIterator& operator=(const FilesIterator&) = delete;

    protected:
        bool nextImpl() override;

    private:
        std::string mBasePath;
        sqlite3_stmt* mStmt;  // owned by the cache
        bool mUseLocal;
        std::shared_ptr<bool> mCacheAlive;
        std::shared_ptr<Access> mAccess;
    };

    // Cuts fullPath into its directory and last component.
    static void splitFileFullPath(const std::string& fullPath, std::string& path,
                                  std::string& fileName);

private:
    void openDatabase();
    // A cache made for another share or folder than the one that holds it
    // (folder: the cache folder, open) throws a foreign OpenFailed; one
    // that names none, new or made before caches named it, is taken unless
    // it holds entries of another share, and named (a new one at its first
    // stamp).
    void checkMadeFor(int folder);
    void nameFolder();
    // openDatabase; a file SQLite finds damaged or no database is removed,
    // with its journal, and an empty one opened in its place.
    void openOrStartAnew();
    // openOrStartAnew; a failure leaves the cache closed and dead to its
    // iterators, and is thrown on.
    void openOrEnd();
    void closeDatabase();
    void CreateTables();
    void InitStatements();
    // *stmt, made from sql at its first use.
    sqlite3_stmt* prepared(sqlite3_stmt** stmt, const char* name, const char* sql);
    void TermStatements();
    void exec(const char* sql, const char* failure);
    // The database, then its journal once the database is gone: a journal
    // is what rolls a half-written database back. Relative to the cache
    // folder opened without following a link; a file or a link at those
    // names, never a folder. False when the database stays.
    bool removeFiles();
    // The cache folder, opened without following a link; throws Exception.
    UniqueFd openFolder() const;
    // The volume said no to a write (state: "full" or "read-only"; a
    // database moved or removed reads as the latter, and is told as what
    // it is): a transaction open is rolled back, and VolumeUnusable thrown.
    [[noreturn]] void refuseVolume(const char* state, const std::string& message);
    // The database file was removed while open: a transaction open is
    // rolled back, and Removed thrown naming the cache.
    [[noreturn]] void refuseRemoved(const std::string& message);
    // "share NAME", or the cache folder's path for a cache of no share.
    std::string whose() const;
    static void resetStatement(sqlite3_stmt* stmt);
    [[noreturn]] void handleError(sqlite3_stmt* stmt, const std::string& message, int rc);
    // An empty database in place of this one; its iterators end, an open
    // batch goes on in it. Left closed when the new one can't be opened:
    // the next backup finds it replaced and opens it again.
    void replaceDatabase();
    // After a mark or a batch of marks failed with cause: replaceDatabase,
    // then MarkFailed.
    [[noreturn]] void forgetMarks(const Exception& cause);
    // failure: the message of a failed bind (made only then: these run
    // for every entry of every scan).
    void bindText(sqlite3_stmt* stmt, int index, const std::string& value, const char* failure,
                  bool withValue = true);
    void bindInt64(sqlite3_stmt* stmt, int index, long long value, const char* failure);
    // Parameters 1 to 8 of a statement that writes an entry's local side.
    void bindLocalSide(sqlite3_stmt* s, const std::string& fullPath, const std::string& snapshotId,
                       int type, const std::string& attr, const std::string& md5, long long size,
                       const std::string& stamp);
    void runChange(sqlite3_stmt* stmt, const std::string& failure);
    // The topmost names in share the scan with snapshot id S saw as no
    // folder that rows it lacks lie below, as full paths.
    std::vector<std::string> seenAsFilesAbove(const std::string& share, const std::string& snapshotId);
    void runSum(sqlite3_stmt* stmt, const std::string& failure, long long& size, int& count);

    std::shared_ptr<Access> mAccess = std::make_shared<Access>();
    std::string mCachePath;
    std::string mDBPath;
    bool mTemporary;
    bool mDebugMode = false;
    int mBatchMaxRows = 0;  // 0: no batch open
    unsigned mBatchMaxMs = 0;
    int mBatchRows = 0;
    long long mBatchStartMs = 0;
    sqlite3* mDB = nullptr;
    // The file opened: its device and inode.
    unsigned long long mFileDevice = 0;
    unsigned long long mFileInode = 0;
    std::string mVolumeName;
    // The folder that holds the cache folder (holderIdentity), and whether
    // the cache is still to name it and its share.
    std::string mHolder;
    bool mUnnamed = false;
    // False while no row can lack its compare: the cache was empty when
    // opened and has taken no row from the cloud since. Each backup asks,
    // and a new cache is then not read row by row.
    bool mMayHoldUnchecked = true;
    std::string mVolumeProblem;
    // A batch of marks rolled back on a volume that took no write: the
    // cache can't tell what the cloud holds until it is rebuilt.
    bool mMarksLost = false;
    std::shared_ptr<bool> mAlive;
    std::atomic<unsigned> mGeneration{0};
    std::atomic<bool> mRemovedInUse{false};
    std::shared_ptr<bool> mLifetime = std::make_shared<bool>(true);

    sqlite3_stmt* mInsertCacheDB = nullptr;
    sqlite3_stmt* mUpsertLocalCacheDB = nullptr;
    sqlite3_stmt* mTouchAsCloudDB = nullptr;
    sqlite3_stmt* mUpdateLocalCacheDB = nullptr;
    sqlite3_stmt* mUpdateCloudCacheDB = nullptr;
    sqlite3_stmt* mInsertLastSnapshotID = nullptr;
    sqlite3_stmt* mQueryFileBySnapshotID = nullptr;
    sqlite3_stmt* mQueryLocalDeletedFiles = nullptr;
    sqlite3_stmt* mQueryLastSnapshotID = nullptr;
    sqlite3_stmt* mDeleteFile = nullptr;
    sqlite3_stmt* mDeleteFileByFullPath = nullptr;
    sqlite3_stmt* mDeleteLastSnapshotID = nullptr;
    sqlite3_stmt* mCommit = nullptr;
    sqlite3_stmt* mQueryAllFilesInFolderRecursive = nullptr;
    sqlite3_stmt* mQueryAllFilesInFolder = nullptr;
    sqlite3_stmt* mQueryAllShares = nullptr;
    sqlite3_stmt* mQueryAllFiles = nullptr;
    sqlite3_stmt* mQueryUpdatedFiles = nullptr;
    sqlite3_stmt* mQuerySumUpdatedFiles = nullptr;
    sqlite3_stmt* mQueryTotalFiles = nullptr;
    sqlite3_stmt* mUpdateIsTouched = nullptr;
    sqlite3_stmt* mQueryRestoreFiles = nullptr;
    sqlite3_stmt* mQuerySumRestoredFiles = nullptr;
    sqlite3_stmt* mKeepUnseen = nullptr;
    sqlite3_stmt* mQueryUnchecked = nullptr;
    sqlite3_stmt* mQueryToldByDisk = nullptr;
    sqlite3_stmt* mSettleChecked = nullptr;
    sqlite3_stmt* mKeepLacking = nullptr;
    sqlite3_stmt* mCountLacking = nullptr;
    sqlite3_stmt* mSeenAsFile = nullptr;
    sqlite3_stmt* mDropKept = nullptr;
    sqlite3_stmt* mLackingFolders = nullptr;
    sqlite3_stmt* mHoldsAsFile = nullptr;
};
