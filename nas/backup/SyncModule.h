#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/CloudCacheHold.h"
#include "cloud/CloudCacheWrapper.h"
#include "cloud/LogicalFSListener.h"
#include "cloud/ShareData.h"
#include "cloud/SyncProgCallback.h"
#include "db/DBListener.h"
#include "db/DataSet.h"
#include "db/ProcHandler.h"
#include "libaapi/AAPIChannels.h"
#include "libagent/ServiceHandler.h"
#include "nas/backup/BackupQuotaTask.h"
#include "nas/backup/ShareMounts.h"
#include "nas/backup/SpeedHandler.h"
#include "nas/backup/SyncCallback.h"
#include "nas/device/StoreAccess.h"
#include "nas/portal/ConnectionCallBack.h"
#include "nas/portal/DispatcherCallbacks.h"
#include "nas/portal/FolderKeys.h"
#include "nas/portal/ZYTPConnector.h"

class BackupFSHelper;

class CloudFileInputStream;
class CloudFile;
class CloudFilesIterator;
class CloudTransaction;
class CloudFS;
class CloudFolder;
class DB;
class FileSync;
class MainLoopPoster;
class ManagementModule;
class SyncManager;
class ThrottledOutputStream;
class ThrottledTask;

// The backup module: follows the backup settings under /config/backup and
// the folders offered for backup, publishes /proc/backup, attaches (or
// creates) the device's backup folder on the portal with its keys each time
// the management connection comes up, owns the backup connection, which is
// opened for a run and closed by the idle handler once the run has ended,
// throttles and measures the upload, and raises the backup-failed alert.
//
// A backup or restore runs on a thread of its own, one at a time: a request
// while another run holds the module (or waits for its connection) is
// refused at once, never joined on the loop. The run's thread tells the end
// callback, lets the module go and posts its own join, after which the
// callback's finished() follows on the main thread.
//
// Main thread only, except: isConnected(), isClosed(), lockClosed() and
// unLockClosed() (the cloud engine, any thread), the running flags, the
// accessors of the history and its lock, keepOwnLastRun() (under that
// lock), getBackupSnapshotId(), isUnfinishedSnapshot(), unfinishedAmong(),
// and the
// dispatcher callback's terminated(), which comes on the backup
// connection's reader thread and posts its work.
class SyncModule : public ProcHandler,
                   public DBListener,
                   public SyncHandle,
                   public LogicalFSListener,
                   public ConnectionCallBack,
                   public AAPIBufferedResponseChannel,
                   public ManagementStatus,
                   public IdleServiceHandler,
                   public ZYTPConnectorCallBack {
public:
    static const char kSettingsPath[];
    static const char kProcPath[];
    // The result a backup is stored with while it runs.
    static const char kRunInterrupted[];
    // The state while the backup folder is attached, and what a request
    // that needs the folder meanwhile is told.
    static const char kAttaching[];
    static const char kBeingAttached[];

    // Told by the backup connection's dispatcher that the connection ended.
    class SyncDispatcherCallback : public DispatcherCallback {
    public:
        explicit SyncDispatcherCallback(SyncModule* module) : mModule(module) {}
        // Reader thread: the management disconnect is posted to the main loop.
        void terminated() override;

    private:
        SyncModule* mModule;  // owns this
    };

    // Receives the portal's answer to the new-session request.
    class BackupSessionAAPICback : public AAPIBufferedResponseChannel {
    public:
        explicit BackupSessionAAPICback(SyncModule* module) : mModule(module) {}
        void rcvResponse(const AAPIRequest* request, const AAPIResponse& response,
                         const std::string& body) override;
        void abortResponse(const AAPIRequest* request) override;

    private:
        SyncModule* mModule;  // owns this
    };

    // stateDir: the folder of the module's own state files (the unfinished
    // snapshots), the device's store, written with storeHelper around each
    // write (StoreAccess; "" for none); may be null, and they are then kept
    // in memory only. loop and poster: the process's when null (a loop of
    // a test's own comes with its poster).
    SyncModule(DB* db, ManagementModule* management, BackupFSHelper* storage,
               const char* stateDir, const std::string& storeHelper = "",
               ServiceDispatcher* loop = nullptr, MainLoopPoster* poster = nullptr);
    ~SyncModule() override;
    SyncModule(const SyncModule&) = delete;
    SyncModule& operator=(const SyncModule&) = delete;

    // ---- ProcHandler: /proc/backup ----
    DataSet supply(const std::string& path) override;
    DataSet getServiceStatus();
    DataSet getPortalQuotaData();
    DataSet getQuotaData(bool calculateWhenDue);
    DataSet getSyncProgress(DataSet task);
    // Takes over the portal's history record, its GMT times made local.
    void setBackupHistory(DataSet& history);

    // ---- DBListener: /config/backup ----
    void apply(DB* db, DBTransaction* txn, const std::string& path, DataSet value) override;
    const char* name() override { return "Sync module"; }
    // Re-enables "All File Types" and drops the sets' entries of folders
    // that are gone (SyncModuleSettings.cpp).
    bool canonize(DB* db, DBTransaction* txn, const std::string& path, DataSet value,
                  std::vector<std::string>* problems) override;
    bool verify(DB* db, DBTransaction* txn, const std::string& path, DataSet value) override;
    void migrate(DB* db, DBTransaction* txn, const std::string& path, DataSet value,
                 unsigned int oldVersion, unsigned int newVersion) override;
    // ---- Backup sets, also for the services configuration ----
    static DataSet buildBackupTree(DataSet paths);
    static bool removeUnneededElements(DataSet& entry);
    // Drops entries of shares and folders that no longer exist from every
    // set of the list; with failIfMissing nothing goes: Exception naming the
    // first one missing. A share of selectedBefore that is not here stays
    // (only what is gone inside the shares here goes): a share that is away
    // is taken again once back. True when anything changed.
    bool removeDeletedElementsInBackupSets(DataSet& sets, std::string unused, bool failIfMissing,
                                           const std::set<std::string>& selectedBefore = {});
    // The shares that the sets of a list select.
    static std::set<std::string> sharesOf(const DataSet& sets);
    // The folder of the storage named exactly name, of the shares or one
    // with a share but for case ("docs" beside the share "Docs"); "" when
    // there is none.
    static std::string exactShareFolder(const ShareDataMap& shares, const std::string& name);
    // ---- Quota (SyncModuleQuota.cpp) ----
    // The scan of a new quota calculation over the shares and main backup
    // sets as they are now; Exception when there are no caches.
    BackupQuotaTask::Scan makeQuotaScan();
    BackupQuotaTask& getQuotaTask() { return mQuotaTask; }

    // ---- LogicalFSListener ----
    void updateLogicalFileSystem(SharePathMap& volumes, ShareDataMap& shares,
                                 DataSet& shareList) override;

    // ---- ConnectionCallBack ----
    void connected(SSLCtx* ctx, NASSession* session, std::string serverName,
                   DNSServiceInfo* server, SyncDispatcher* dispatcher) override;
    void attached(DataSet result, bool encrypted, char* folderKey) override;
    void disconnected(bool terminate) override;
    void linkFailed(const std::string& why, bool refused) override;

    // ---- ZYTPConnectorCallBack: the backup connection ----
    void updateState(sockaddr_storage address, eZytpConnectStatus status, const char* message,
                     int failures, long nextRetry, std::vector<DNSServiceInfo>& servers) override;

    // ---- AAPIBufferedResponseChannel: the answers to the folder requests ----
    void rcvResponse(const AAPIRequest* request, const AAPIResponse& response,
                     const std::string& body) override;
    void abortResponse(const AAPIRequest* request) override;

    // ---- SyncHandle and ManagementStatus: any thread ----
    bool isClosed() override { return mClosed.load(); }
    void lockClosed() override { mClosedMutex.lock(); }
    void unLockClosed() override { mClosedMutex.unlock(); }
    bool isConnected() override;
    std::string refusal() override;
    // What a run that lost its link ends with: the portal's refusal of the
    // device, or that the link was lost. Any thread.
    std::string lostLinkWords();

    // ---- Idle: closes the backup connection after a run; the alert ----
    void IdleHandler() override;

    // ---- Folder ----
    // Exception with why when the request could not go out.
    void attachFolder(bool mayCreate);
    // False when the request could not go out; the status says why.
    bool attachFolder();
    void setShouldCreateFolder(bool mayCreate) { mShouldCreateFolder = mayCreate; }
    // Schedules the backup task after the last run the history shows.
    void setSyncManagerTask();
    // Schedules it before any attach, after the last run the device kept:
    // the schedule and its retries stand while the link is down.
    void scheduleBeforeAttach();

    // ---- Connection ----
    void createBackupConnection(SSLCtx* ctx, NASSession* session, std::string serverName,
                                DNSServiceInfo* server);
    bool isBackupConnected();
    // Throw Exception with the reason when the module can't serve a run.
    void checkModuleUp();
    void checkBackupModuleUp();
    // What the module says while the portal link is down: base, with the
    // link's failure when known; the portal's refusal of the device named
    // as one. Under mConnectionMutex.
    std::string linkDownText(const char* base) const;
    // Whether the management link is trying to come up.
    bool linkOnItsWay() const;

    // ---- Runs: any request returns at once ----
    // Starts a backup; cb is told its end (refused at once while a run
    // holds the module or waits for its connection).
    // byHand: the user started it (a start command), not the schedule, a
    // retry or an attach.
    void backup(SyncCallback* cb, SyncProgCallback* prog, bool byHand = false);
    // overwriteMode: 0 overwrite, 1 keep both, 2 skip. intoEmptyMountPoints:
    // the user asked for the shares whose disk is not mounted to be restored
    // into their empty mount points all the same.
    void restore(SyncCallback* cb, SyncProgCallback* prog, std::string snapshot, DataSet tree,
                 int overwriteMode, bool intoEmptyMountPoints = false);
    // A backup's or restore's run status as its result and message.
    // The result and message of a run that a stop ended through a failure.
    void stoppedResult(E_GenericRC& rc, std::string& message);
    std::string getFinalRC(int status, std::string message, E_GenericRC& rc);
    // A run or a request waits for the backup connection, or a run thread
    // has not been joined yet.
    bool isRunBusy();

    // ---- Cloud queries, on the management connection ----
    // The id of the folder's current snapshot; Exception, with why, when it
    // can't be read or the folder holds none yet (never "").
    std::string getCurrentSnapshot();
    // The newest finished snapshot now, for a restore that names none: the
    // current one, or the one before a running backup's own, passing over
    // those the device's backups were cut off in. Throws as
    // getCurrentSnapshot, and when the folder holds no finished one.
    std::string newestFinishedSnapshot();
    // Whether id is a snapshot this device's backups opened and did not
    // finish (killed, stopped or failed part-way: what it holds may lack
    // files that were changed or moved): one marked so, or one newer than
    // the newest snapshot a backup of the device finished, whose backups
    // were all cut off since. The marks and that snapshot are kept in a
    // file of the state folder (unfinishedlist). Any thread.
    bool isUnfinishedSnapshot(const std::string& id);
    // Those of ids that are.
    std::vector<std::string> unfinishedAmong(const std::vector<std::string>& ids);
    // What a restore of snapshot is told before it starts: "" for one that
    // is not known to be unfinished; else that it was never finished and
    // the newest finished one. Main thread.
    std::string unfinishedWarning(const std::string& snapshot);
    void listSnapshots(std::vector<std::string>& out);
    // The entries of the folder at path in snapshot (of the current
    // snapshot, for listCurrentFiles); a file's own entry when path is a
    // file. The caller owns the iterator. Exception, with why, when the
    // listing can't be made, the folder lacks the snapshot or the snapshot
    // holds nothing at path.
    CloudFilesIterator* listFiles(const std::string& snapshot, const std::string& path);
    CloudFilesIterator* listCurrentFiles(const std::string& path);
    // Exception "open file failed"; the caller owns the stream.
    CloudFileInputStream* openFile(std::string path, std::string snapshot);
    // The restore selection's children as whole directories and single
    // entries, each "/...../".
    static void fillDirectoriesAndFiles(std::vector<std::string>& directories,
                                        std::vector<std::string>& entries, const std::string& prefix,
                                        DataSet children);
    // What clearing the caches did for one share: cleared, or why its cache
    // is still unusable.
    struct ShareCacheCleared {
        std::string share;
        bool cleared;
        std::string what;
    };
    // The next backup rebuilds every volume's cache from the cloud; a cache
    // that could not be opened is removed and started anew where its folder
    // can be used. Says so per share; Exception when the shares are not
    // known yet or a backup holds the caches.
    std::vector<ShareCacheCleared> clearCache();
    void setDebugMode(bool on);

    // ---- Closing and reopening ----
    void stop(const std::string& message);
    void start();
    void clear(const std::string& message);
    void termBackup(const std::string& message, bool now);
    void setIsRunning(bool running);
    // Takes the module for a run; false when another run holds it.
    bool trySetIsRunning(bool isBackup);
    void runCalcQuota();

    // ---- Accessors ----
    bool isRunning() const { return mIsRunning.load(); }
    bool isBackupRunning() const { return mIsBackupRunning.load(); }
    void setTerminateNow() { mTerminateNow = true; }
    SyncManager* getSyncManager() { return mSyncManager.get(); }
    DB* getDB() { return mDatabase; }
    ManagementModule* getManagementModule() { return mManagementModule; }
    SpeedHandler* getSpeedHandler() { return &mSpeedHandler; }
    // The record as kept (its moments in the kept form, see
    // SyncModuleData.h); the caller holds the history lock.
    DataSet& getBackupHistory() { return mBackupHistory; }
    // A copy of the record as shown: its moments local times of the zone in
    // force now. The caller holds the history lock.
    DataSet shownBackupHistory() const;
    std::mutex& getBackupHistoryMutex() { return mHistoryMutex; }
    // The last restore that ended ("LastRestore"), shown under
    // /proc/backup/backupStatus until the next one ends. Main thread.
    void setLastRestore(const DataSet& record) { mLastRestore = record; }
    // The backup task's "SyncLastStatus" of the run that just ended; an
    // attach keeps it over an older record of the portal. The caller holds
    // the history lock.
    void keepOwnLastRun(const DataSet& last);
    // Writes the run keepOwnLastRun took to the settings ("lastRun"), so
    // the next start knows it too; once per run, on the main thread.
    void storeOwnLastRun();
    // Stores a backup starting at start as interrupted, before it runs: a
    // process that does not outlive the run (a power cut, a kill) leaves
    // that record, and the run's end replaces it. Main thread.
    void storeRunUnderway(const std::string& start);
    std::string getRestoreUniqueId() {
        std::lock_guard<std::recursive_mutex> lock(mStorageMutex);
        return mRestoreUniqueId;
    }
    std::string getBackupSnapshotId() {
        std::lock_guard<std::recursive_mutex> lock(mStorageMutex);
        return mBackupSnapshotId;
    }
    // The snapshot the running backup writes now; "" when none is open.
    std::string runningSnapshot();
    bool isFolderInitialized() const { return mFolderReady.load(); }
    const DataSet& getIncludeSet() const { return mIncludeSet; }
    const DataSet& getExcludeSet() const { return mExcludeSet; }

private:
    friend class SyncDispatcherCallback;
    friend class BackupSessionAAPICback;

    // Writes the run read at start again when the settings hold it as local
    // texts, unless a run replaced it. Main thread.
    void rewriteOwnLastRun();

    // Writes last as the settings' "lastRun".
    void writeLastRun(const DataSet& last);
    // Stores list and finished as the unfinished snapshots' file, inside the
    // store's area; the failing call's errno, 0 when stored. Call under
    // mUnfinishedLock.
    int storeUnfinishedLocked(const std::vector<std::string>& list, const std::string& finished);
    // What a backup fails with when the store refused its marks with error:
    // why, and the store's folder.
    std::string markRefusal(int error);
    // Run thread: the store takes the marks now, before the snapshot
    // starts; Exception (markRefusal) when it does not.
    void checkMarksStored();
    // Run thread: stores the run's snapshot id as unfinished, before the run
    // changes anything in it; Exception (markRefusal) when it can't be.
    void markRunSnapshot(const std::string& id);
    // Main thread, at an attach whose portal record says the latest backup
    // ended complete: that snapshot (the current one) is finished, and no
    // longer marked; when it can't be read, the status says the record is
    // not confirmed.
    void confirmPortalEnd();
    // Whether the portal's record of the last run is the last backup for
    // the status, not a run of the device's own since. Under the history
    // lock.
    bool portalRecordStands();
    // The attached folder as runs are marked with it: the account, the
    // portal and the folder's id.
    std::string folderIdentity(long long folderID);
    // Whether the device's own last run went into the attached folder, and
    // that run as the history shows it. Under the history lock.
    bool ownRunHere() const;
    DataSet ownRunShown() const;
    // The history of a folder whose attach brought none: the device's own
    // last run into it, or no run with text as the last status (none at
    // all when text is null). Under the history lock.
    void startFolderHistory(const char* text);
    // Run thread: the run's snapshot holds all the run had to send: it is
    // no longer unfinished, at once for a restore asked from now on.
    void runSnapshotFinished(const std::string& id);

    // The answers to the folder requests.
    void handleFolderAnswer(const AAPIResponse& response, const std::string& body);
    // False when the folder's mode differs from the settings.
    bool handleEncryptedFolderAnswer(DataSet& answer);
    void attachEncryptedFolder(const std::string& wrappedKey, const std::string& salt);
    void createFolder();
    void setEncryptionConf();
    void createCloudFolder(DataSet answer);
    void createCloudFolder(DataSet answer, bool encrypted, const char* folderKey);
    void setAttachFolderErrorMsg(int rc);
    void setCreateFolderErrorMsg(int rc);
    void recordFailure();
    void setStatusMsg(const std::string& text);
    // The stored pass-phrase key, or the one derived for the given salt.
    void passPhraseKeyFor(const std::string& salt, char* key);
    std::string passPhrase(int mode);
    int encryptionMode();
    DataSet setting(const char* path);
    int cloudDepth();
    // Starts a run asked for, or has it wait for the folder's attach or
    // the backup connection.
    void requestRun(bool isBackup);
    // The folder request's answer came (or none can): a run waiting for
    // it goes on.
    void folderRequestEnded();
    // Clears the pending run's flag: "backup", "restore" or null.
    const char* takePending();
    // The pending run, told that the backup connection failed: a backup as
    // a transient failure (retried), a restore as a failure.
    void failPending();
    // A pending run asked to stop ends as the stop asked.
    void endStoppedPending();
    // A pending run whose session request went unanswered too long ends as
    // a transient failure.
    void endUnansweredSession();
    // A run whose portal stopped answering (a reply or a send awaited while
    // no byte moved for the bound) ends as after a lost link.
    void endSilentRun();
    // A run asked to stop whose link stayed silent through the stop's grace
    // ends as the stop asked, its link closed, the portal not answering;
    // silentMs: the link's silence now. True when it ended one.
    bool endStoppedSilentRun(long long silentMs);
    // The status says the portal is not answering, and why, since the
    // first time it was found so; any thread.
    void noteNotAnswering(const std::string& why);
    // Why the portal is taken as not answering, or ""; any thread.
    std::string notAnsweringWhy();
    // The same with since when: "<why> (since <local time>)", or "". Main
    // thread: a query whose reply did not come in time is taken first.
    std::string notAnsweringShown();
    // A query on the management link whose wait for a reply ran out since
    // the portal was last heard marks the portal as not answering. Main
    // thread.
    void takeUnansweredQueries();
    // While the portal is taken as not answering, asks it once on the
    // management link, so that its answer clears the mark though nothing
    // else asks. Main thread.
    void probeSilentPortal();
    // The backup link failed (a posted report); timedOut: its connection
    // or handshake got no answer within its wait. Main thread.
    void backupLinkFailed(bool timedOut);
    // While the portal is taken as not answering, a query on the management
    // link and the backup link's connect wait a few seconds only: each is
    // also what finds it answering again. Main thread.
    void boundWaitsOnSilentPortal();
    // Closes the backup connection a pending run asked for.
    void dropBackupLink();
    // Tells the run that never got its thread how it ended.
    void endPendingRun(E_GenericRC rc, const std::string& message);
    void sessionGranted();
    void joinRunThread();
    // The run's thread: starts it (the pending kind: backup or restore).
    void startRunThread(bool isBackup);
    void threadBackup();
    void threadRestore();
    // The run bodies; they throw what ends the run.
    void backupRun(bool& held);
    // The steps of a backup run, in their order; each reads and writes the
    // run's state. Run thread.
    struct BackupRunState;
    // The backup sets are there, the module is this run's and not closed.
    void takeBackupRun(bool& held);
    // The run's transaction over the shares and their caches, those away or
    // on a volume that takes no write left out.
    void takeRunCaches(BackupRunState& run);
    // An empty folder without a cache in place of a share whose backup holds
    // files leaves a run the user did not start by hand, the share kept as
    // the backup holds it; one started by hand stores it empty, and says so.
    void keepEmptiedShares(BackupRunState& run);
    // A share found without a cache of its own that is not empty (made
    // again, a disk replaced, a file put in it first): a run the user did
    // not start keeps in the snapshot what the share lacks of its backup,
    // after the scan, and says so; one started by hand records it as it
    // stands, and says what went.
    void markSharesThatMayLack(BackupRunState& run);
    void keepWhatSharesLack(BackupRunState& run);
    // The marks stored, the caches checked, the snapshot started and marked
    // unfinished; false when it did not start (the run was told why).
    bool startRunSnapshot(BackupRunState& run);
    // The local scan into the caches.
    void scanForBackup(BackupRunState& run);
    // The cloud's copies of what went from the shares, and of whole shares.
    void sendRunDeletions(BackupRunState& run);
    void sendChangedFiles(BackupRunState& run);
    // The run's result and message from what the steps left.
    void checkRunOutcome(BackupRunState& run);
    // Ends the snapshot when it started and no stop left it open; a run that
    // sent all it had to finishes it.
    void endRunSnapshot(BackupRunState& run, eRSSyncStatus end, E_GenericRC rc, const std::string& message);
    void endFailedRunSnapshot(BackupRunState& run, E_GenericRC rc, const std::string& message);
    // The portal refused the folder for good: it is attached again before
    // the next run, which the scheduler drops until the settings come again.
    void forgetFolder();
    void restoreRun(bool& held);
    // The steps of a restore run, in their order; each reads and writes the
    // run's state. Run thread.
    struct RestoreRunState;
    // The module is this run's.
    void takeRestoreRun(bool& held);
    // The backup folder holds the snapshot asked for.
    void checkRestoredSnapshot();
    // The run's id, and the shares and volumes as they stand.
    void takeRestoreStorage(RestoreRunState& run);
    // The selection, each share of it named as the share here it goes into;
    // a share that goes into none ends the run.
    void placeSelectedShares(RestoreRunState& run);
    // The restore's own caches and its transaction over them.
    void openRestoreCaches(RestoreRunState& run);
    // The selection as the folders and entries to fetch.
    void listRestorePaths(RestoreRunState& run);
    // The snapshot's rows of what was asked for, into the restore's caches.
    void buildRestoreCache(RestoreRunState& run);
    // The local scan against them.
    void scanForRestore(RestoreRunState& run);
    void fetchRestoredFiles(RestoreRunState& run);
    // The run's status and message from what the steps left: files failed,
    // skipped, or put beside their twins; what the snapshot lacks; a share
    // it holds empty while an older one holds its files.
    void checkFilesRestored(RestoreRunState& run);
    void checkMissingFromSnapshot(RestoreRunState& run);
    void checkSharesStoredEmpty(RestoreRunState& run);
    // The end callback told the run's result.
    void tellRestoreEnd(const RestoreRunState& run);
    // The run thread's last act: its join, posted to the main thread.
    void postRunEnd();
    // Main thread: joins a run thread that has ended and tells its owner.
    void reapRunThread();
    // Main thread: refuses a run request while another holds the module.
    bool refuseRun(SyncCallback* cb, const char* kind);
    // The storage a run copies; Exception when the caches are gone.
    CloudCacheWrapper::CacheMap cacheMap();
    // Why a share's disk is not mounted, for the cache wrappers.
    CloudCacheWrapper::MountCheck mountCheck() const;
    // The persistent caches kept open for a run, a listing or a command;
    // none (and cacheMap() throws) when there are no caches. Under
    // mClosedMutex.
    CloudCacheHold holdCaches();
    // The names at the top of the snapshot restored. Restore thread.
    std::vector<std::string> snapshotTop();
    // Of the folders a restore found empty in its snapshot, the shares an
    // older snapshot holds anything of, each with the newest such snapshot.
    // Restore thread.
    std::vector<std::pair<std::string, std::string>> sharesStoredEmpty(const std::vector<std::string>& empty);
    // listFiles of *chosen, or of the current snapshot when null.
    CloudFilesIterator* listFilesOf(const std::string* chosen, const std::string& path);
    // The entry at path (no leading or trailing "/") in snapshot, as the
    // portal holds it; false when it holds none.
    bool portalEntry(const std::string& snapshot, const std::string& path, CloudFile& entry);
    // Why volumes have no cache; empty without a wrapper.
    CloudCacheWrapper::RefusalMap cacheRefusals();
    // Main thread: the storage's shares as they are now, taken when they
    // changed since they were listed (a share gone or come back).
    void refreshStorage();
    // The shares, volumes and caches of a storage listing; a volume lost
    // ends a running run and its caches go.
    void takeStorage(const SharePathMap& volumes, const ShareDataMap& shares, const DataSet& shareList);
    // The kept "directoryTree" loses the shares the storage no longer offers.
    void pruneDirectoryTree();
    void setHistoryResult(const std::string& text, int rc);
    void changeGMTtoKept(DataSet& record, const std::string& key);
    void createMainBackupSet(DataSet& mainSet, const std::string& setsPath);

    std::recursive_mutex mModuleMutex;
    std::condition_variable_any mRunningCond;
    bool mConfigured = false;
    std::atomic<bool> mConnected{false};
    std::unique_ptr<SyncManager> mSyncManager;
    BackupFSHelper* mBackupFSHelper;        // not owned
    DB* mDatabase;                          // not owned
    ManagementModule* mManagementModule;    // not owned; may go first
    std::unique_ptr<CloudFS> mCloudFS;
    std::unique_ptr<FileSync> mFileSync;
    std::atomic<bool> mIsRunning{false};
    std::atomic<bool> mIsBackupRunning{false};
    std::atomic<bool> mTerminateNow{false};
    // The backup asked for last was started by hand.
    std::atomic<bool> mRunByHand{false};
    // When the run thread first saw a stop while waiting for the portal (0:
    // none); the wait is given up a grace later (3 s).
    std::atomic<long long> mStopSeenMs{0};
    // Whether a stop gave up a wait of the current run: what then fails for
    // want of the reply was ended by the stop, not by a lost link.
    std::atomic<bool> mStopCutWait{false};
    std::thread mRunThread;
    std::atomic<bool> mRunThreadDone{false};  // its last act is done
    SyncCallback* mSyncCallback = nullptr;        // not owned
    SyncProgCallback* mSyncProgCallback = nullptr;  // not owned
    std::unique_ptr<CloudFolder> mCloudFolder;
    std::atomic<bool> mFolderReady{false};  // mCloudFolder is initialised
    // Written on the main thread through setStatusMsg, under the connection
    // lock: the run thread's readiness check reads it under that lock.
    std::string mStatusMsg;
    // The file of the unfinished snapshots; "" without a state folder.
    std::string mUnfinishedFile;
    // Opens the store's folder, where that file is, around its writes.
    StoreAccess mStoreAccess;
    // The shares that live on a volume of their own; shared with the checks
    // the cache wrappers make.
    std::shared_ptr<ShareMounts> mShareMounts;
    std::unique_ptr<SyncDispatcherCallback> mDispatcherCallback;
    ShareDataMap mShares;
    SharePathMap mVolumes;
    std::vector<std::string> mShareNames;
    DataSet mExcludeSet;
    DataSet mIncludeSet;
    // Shared with the holds on it: a run, a listing or a command that
    // holds it keeps it past a stop that drops it.
    std::shared_ptr<CloudCacheWrapper> mCloudCaches;
    std::recursive_mutex mStorageMutex;
    std::recursive_mutex mConnectionMutex;
    // Why the management link is down, and whether the portal refused the
    // account; under mConnectionMutex (a run's readiness check reads it).
    std::string mLinkDownWhy;
    bool mLinkRefused = false;
    // Whether the link's first try since the account was set has ended:
    // before, the link is on its way, not failed.
    bool mLinkTried = false;
    std::recursive_mutex mClosedMutex;
    std::atomic<bool> mClosed{false};
    DataSet mRestoreTree;
    int mOverwriteMode = 0;
    bool mRestoreIntoEmpty = false;
    std::string mRestoreSnapshot;
    std::string mRestoreUniqueId;
    std::string mBackupSnapshotId;
    // From just before a backup asks for its snapshot until that snapshot
    // is ended (under mStorageMutex): the portal's current one is then the
    // run's, and the newest finished one is the one it read before.
    bool mSnapshotOpen = false;
    std::string mSnapshotBeforeRun;
    // The unfinished snapshots, oldest first, as stored; under its lock,
    // which takes no other. Their file is written under it too, by the
    // thread that changes them, so the file follows the changes in order.
    std::mutex mUnfinishedLock;
    std::vector<std::string> mUnfinished;
    // The newest snapshot a backup of the device finished; "" when none is
    // known. Under mUnfinishedLock.
    std::string mFinishedSnapshot;
    bool mStaleTempsGone = false;
    // A backup holds the persistent caches from before its snapshot starts
    // to its end (under mStorageMutex): listings go to the portal meanwhile.
    bool mCachesInRun = false;
    // Backups that took the caches so far, counted under mClosedMutex: a
    // listing from the caches ends once it moves on.
    std::atomic<unsigned long long> mCacheTakes{0};
    int mFolderRequest = 0;
    bool mShouldCreateFolder = false;
    char mFolderKey[folderkeys::kKeySize] = {};
    char mPassPhraseKey[folderkeys::kKeySize] = {};
    char mPassPhraseSalt[folderkeys::kSaltSize] = {};
    std::unique_ptr<ThrottledOutputStream> mThrottledStream;
    std::unique_ptr<ThrottledTask> mThrottledTask;
    DataSet mBackupConf;
    DataSet mBackupHistory;
    DataSet mLastRestore;  // main thread
    // The device's last run as its end wrote it, read back from the
    // settings at start; null until one ends. Under the history lock.
    DataSet mOwnLastRun;
    bool mOwnLastRunUnstored = false;
    // The portal's record of the last run as the attach took it (its times
    // kept), null without one. Under the history lock.
    DataSet mPortalLastRun;
    // The settings hold it as local texts: rewritten as moments once idle.
    bool mOwnLastRunRewrite = false;
    // The folder attached last (folderIdentity); "" before any. Under the
    // history lock.
    std::string mFolderName;
    BackupQuotaTask mQuotaTask;
    long mLastFailAlert = 0;
    std::unique_ptr<ZYTPConnector> mBackupConnector;
    std::atomic<bool> mBackupLinkUp{false};
    std::unique_ptr<CloudFS> mBackupCloudFS;
    std::unique_ptr<FileSync> mBackupFileSync;
    std::unique_ptr<BackupSessionAAPICback> mSessionCback;
    bool mBackupPending = false;
    bool mRestorePending = false;
    // A folder request is out, its answer not come yet.
    bool mFolderAnswerDue = false;
    // The pending run waits for that answer, before its connection.
    bool mRunAwaitsFolder = false;
    // When the backup session was asked for on the clock seam, in seconds;
    // -1 while none is outstanding.
    std::atomic<long long> mSessionAskedAt{-1};
    // Why the portal is taken as not answering ("" while it answers); its
    // lock takes no other.
    std::mutex mNotAnsweringLock;
    std::string mNotAnswering;
    // When it was found not answering (LinkActivity::nowMs); set under
    // mNotAnsweringLock, by a run's stop check too.
    std::atomic<long long> mNotAnsweringSinceMs{0};
    // The same moment on the wall clock, for the status; under
    // mNotAnsweringLock.
    time_t mNotAnsweringSinceWall = 0;
    // The last unanswered query of the management link taken
    // (LinkActivity::Unanswered::atMs); main thread.
    long long mUnansweredTakenMs = 0;
    // The mark (mNotAnsweringSinceMs) and the management connection the
    // last probe went out for; main thread.
    long long mProbedSinceMs = 0;
    unsigned long long mProbedLink = 0;
    // Since when a stopped run's link has been seen silent; main thread.
    long long mStopSilentSinceMs = 0;
    // Whether the current run's link was cut, for its silence or for a stop
    // it went on waiting through: the stop's words say why it ended.
    std::atomic<bool> mSilenceCut{false};
    bool mSharesKnown = false;
    SpeedHandler mSpeedHandler;
    std::mutex mHistoryMutex;
    bool mCloseConnection = false;
    ServiceDispatcher* mLoop;  // not owned
    MainLoopPoster* mPoster;   // not owned
    // Lets work posted from other threads find out that the module is gone.
    std::shared_ptr<SyncModule*> mSelf;
};
