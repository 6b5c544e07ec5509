// The backup and restore runs on their own threads, the run guard's
// requests, and the module's cloud queries.

#include <signal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "cloud/CloudCache.h"
#include "cloud/CloudFS.h"
#include "cloud/CloudFileInputStream.h"
#include "cloud/CloudFolder.h"
#include "cloud/CloudTransaction.h"
#include "cloud/DeferredRefusal.h"
#include "cloud/FileSync.h"
#include "cloud/FileSyncStatistics.h"
#include "cloud/PermanentBackupFailureEx.h"
#include "cloud/SyncProgCallback.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "common/TimeDate.h"
#include "common/uuidString.h"
#include "db/Enums.h"
#include "libagent/MainLoopPoster.h"
#include "libagent/ThreadSyncPosix.h"
#include "nas/backup/CachedListing.h"
#include "nas/backup/HeldListing.h"
#include "nas/backup/RestoredShares.h"
#include "nas/backup/SnapshotList.h"
#include "nas/backup/SyncManager.h"
#include "nas/backup/SyncModule.h"
#include "nas/backup/SyncModuleData.h"
#include "nas/backup/UnfinishedList.h"

using backupdata::item;

namespace {

const char kAlreadyRunning[] = "Already in status running. Wait to finish backup";

// Whether the backup folder holds snapshot. The portal lists an unknown
// snapshot as empty: a run or a listing of one must ask first.
bool folderHoldsSnapshot(CloudFS& fs, const CloudFolder& folder, const std::string& snapshot) {
    std::vector<std::string> known;
    fs.GetListSnapshots(folder, known);
    return std::find(known.begin(), known.end(), snapshot) != known.end();
}

// path with its share as the device names it: a share is found without
// regard to case, as the device's share map finds it for a run. A name no
// share of the device has stays as given, and so does one of a folder
// beside the share that differs from it only in case ("docs" beside the
// share "Docs"): notTheShare is then set, as the share's caches are not
// that folder's.
std::string withDeviceShareName(const ShareDataMap& shares, const std::string& path, bool& notTheShare) {
    notTheShare = false;
    size_t start = path.find_first_not_of('/');
    if (start == std::string::npos) return path;
    size_t end = path.find('/', start);
    const std::string typed = path.substr(start, end == std::string::npos ? end : end - start);
    auto share = shares.find(typed);
    if (share == shares.end()) return path;
    const std::string exact = SyncModule::exactShareFolder(shares, typed);
    notTheShare = !exact.empty() && exact != share->second.path;
    if (notTheShare) return path;
    return path.substr(0, start) + share->first + (end == std::string::npos ? "" : path.substr(end));
}

// A step of a run: a share whose volume refuses a write on the way leaves
// the run from there on, and a step that failed for that alone goes again
// without it (the cache check, its rebuild and the deletions, which the
// portal takes twice alike). Bounded: each round leaves a cache out.
int withoutFullVolumes(CloudTransaction& transaction, const std::function<int()>& step) {
    for (;;) {
        try {
            int status = step();
            transaction.leaveOutRefusedVolumes();
            return status;
        } catch (const Exception&) {
            if (!transaction.leaveOutRefusedVolumes()) throw;
            // What the step left open in the other caches ends here; the
            // step begins its own again.
            for (auto& entry : transaction.getCloudCacheMap()) {
                try {
                    entry.second->commit();
                } catch (const Exception& e) {
                    DlogFunc(1, "The cloud cache of volume %s: %s", entry.first.c_str(), e.details().c_str());
                }
            }
        }
    }
}

// What a restore selected of share, as the user named it ("p4/big.bin"):
// the last of each branch, at most ten and how many more; the share itself
// when the whole snapshot was selected.
std::string selectedIn(const std::string& share, const std::vector<std::string>& directories,
                       const std::vector<std::string>& entries) {
    std::vector<std::string> all(directories);
    all.insert(all.end(), entries.begin(), entries.end());
    if (std::find(all.begin(), all.end(), "/") != all.end()) return share;
    const std::string top = "/" + share + "/";
    std::string names;
    int told = 0, more = 0;
    for (const std::string& path : all) {
        if (path.compare(0, top.size(), top) != 0) continue;
        bool branch = false;
        for (const std::string& other : all)
            branch = branch || (other != path && other.compare(0, path.size(), path) == 0);
        if (branch) continue;
        if (told == 10) ++more;
        else names += (told++ == 0 ? "" : ", ") + path.substr(1, path.size() - 2);
    }
    if (more > 0) names += " and " + std::to_string(more) + " more";
    return names;
}

// A whole snapshot's shares, each taken as a restore naming it would take
// it: all of the snapshot ("/") when every share is, else the shares taken
// one by one, and the others left out (by name, with why).
void placeWholeSnapshot(RestoredShares& placement, std::vector<std::string>& directories,
                        std::vector<std::pair<std::string, std::string>>& leftOut) {
    std::vector<std::string> taken;
    for (const std::string& name : placement.top()) {
        std::string why;
        if (placement.placed(name, why).empty()) leftOut.emplace_back(name, why);
        else taken.push_back("/" + name + "/");
    }
    if (leftOut.empty()) directories.push_back("/");
    else directories = taken;
}

// Each share of the snapshot left out, as a file not restored is.
void reportSharesLeftOut(SyncProgCallback* prog, const std::string& uniqueId,
                         const std::vector<std::pair<std::string, std::string>>& leftOut) {
    for (const auto& share : leftOut) {
        DlogFunc(1, "Restore: %s", share.second.c_str());
        FileSyncStatistics statistics;
        statistics.setErrMsg(share.second);
        prog->fileEnded(uniqueId, share.first, "", tDateTime(0), RS_SYNC_FAILED, share.second, statistics);
    }
}

// " - " and why what a restore asked for is not all back: the shares of the
// snapshot no share here took, those here without a cache (and what of them
// was asked for), and the files their volume refused; "" when it can't tell.
std::string whyNotRestored(CloudTransaction& transaction,
                           const std::vector<std::pair<std::string, std::string>>& sharesLeftOut,
                           const std::vector<std::string>& directories, const std::vector<std::string>& entries) {
    std::string why;
    for (const auto& share : sharesLeftOut) why += (why.empty() ? "" : "; ") + share.second;
    for (const std::string& share : transaction.neededSharesLeftOut(true)) {
        std::string names = selectedIn(share, directories, entries);
        why += (why.empty() ? "" : "; ") + transaction.whyNotInRun(share) +
               (names.empty() ? "" : " (not restored: " + names + ")");
    }
    std::string volumes = transaction.whyFilesNotRestored();
    if (!volumes.empty()) why += (why.empty() ? "" : "; ") + volumes;
    return why.empty() ? why : " - " + why;
}

// "1 entry", "20 entries".
std::string entriesText(int n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

// What a run the user did not start says of a share whose backup holds
// what the share lacks, kept in the snapshot.
std::string whyKeptLacking(const std::string& share, int lacking) {
    return "The share " + share + " lacks " + entriesText(lacking) +
           " of its backup since it was found without its cache: they were kept in the snapshot as the backup "
           "holds them. Restore them (zylorctl restore " + share +
           "), or start a backup by hand (zylorctl backup --start) to record the share as it stands";
}

// What a run the user did not start says of what it left out of a share
// that lacks its backup's folders where it holds files of those names.
std::string whyDropped(const std::string& share, const CloudCache::Lacking& lacking) {
    const size_t told = 10;
    std::string names;
    for (size_t i = 0; i < lacking.files.size() && i < told; ++i)
        names += (names.empty() ? "" : ", ") + lacking.files[i].substr(share.size() + 1);
    if (lacking.files.size() > told) names += " and " + std::to_string(lacking.files.size() - told) + " more";
    return "The share " + share + " holds a file where its backup held a folder: " + names + "; " +
           entriesText(lacking.dropped) + " of its backup below " + (lacking.files.size() == 1 ? "it" : "them") +
           (lacking.dropped == 1 ? " is" : " are") + " not in this snapshot (the snapshots before keep them)";
}

}  // namespace

// ---- Requests, on the main thread ---------------------------------------------

bool SyncModule::isRunBusy() {
    reapRunThread();
    return mRunThread.joinable() || mBackupPending || mRestorePending || mIsRunning;
}

bool SyncModule::refuseRun(SyncCallback* cb, const char* kind) {
    // Never join a thread that still runs: the loop would stall with it.
    if (!isRunBusy()) return false;
    DlogFunc(4, "SyncModule: %s refused: another run holds the module", kind);
    if (cb) {
        try {
            cb->terminated(GENERIC_RC_TRANSIENT_ERROR, kAlreadyRunning);
            cb->finished();
        } catch (const Exception& e) {
            DlogFunc(1, "SyncModule: %s end callback failed: %s", kind, e.details().c_str());
        }
    }
    return true;
}

void SyncModule::backup(SyncCallback* cb, SyncProgCallback* prog, bool byHand) {
    if (refuseRun(cb, "backup")) return;
    mRunByHand = byHand;
    // A share that went away or came back since the storage was listed is
    // seen by this backup, with no restart or settings save.
    refreshStorage();
    {
        std::lock_guard<std::recursive_mutex> lock(mModuleMutex);
        mCloseConnection = false;
    }
    mSyncCallback = cb;
    mSyncProgCallback = prog;
    requestRun(true);
}

void SyncModule::restore(SyncCallback* cb, SyncProgCallback* prog, std::string snapshot, DataSet tree,
                         int overwriteMode, bool intoEmptyMountPoints) {
    if (refuseRun(cb, "restore")) return;
    // The storage as it is now: a share deleted since it was listed is not
    // on this device, one made again is there.
    refreshStorage();
    {
        std::lock_guard<std::recursive_mutex> lock(mModuleMutex);
        mCloseConnection = false;
    }
    mSyncCallback = cb;
    mSyncProgCallback = prog;
    mRestoreSnapshot = snapshot;
    mRestoreTree = tree;
    mOverwriteMode = overwriteMode;
    mRestoreIntoEmpty = intoEmptyMountPoints;
    requestRun(false);
}

void SyncModule::startRunThread(bool isBackup) {
    reapRunThread();
    if (mRunThread.joinable()) {
        // Cannot happen while requests are refused; say so rather than join.
        DlogFunc(1, "SyncModule: a run thread still runs; the %s is not started",
                 isBackup ? "backup" : "restore");
        return;
    }
    mRunThreadDone = false;
    mSilenceCut = false;
    mStopCutWait = false;
    sigset_t old;
    block_all_signals(&old);
    try {
        if (isBackup) mRunThread = std::thread([this] { threadBackup(); });
        else mRunThread = std::thread([this] { threadRestore(); });
    } catch (const std::system_error& e) {
        restore_signals(&old);
        DlogFunc(1, "SyncModule: can't start the run thread: %s", e.what());
        if (mSyncCallback) {
            SyncCallback* cb = mSyncCallback;
            mSyncCallback = nullptr;
            mSyncProgCallback = nullptr;
            cb->terminated(GENERIC_RC_TRANSIENT_ERROR, "Internal error - can't start the run");
            cb->finished();
        }
        return;
    }
    restore_signals(&old);
}

void SyncModule::postRunEnd() {
    std::shared_ptr<SyncModule*> self = mSelf;
    mRunThreadDone = true;
    mPoster->post("SyncModule run end", [self] {
        if (SyncModule* module = *self) module->reapRunThread();
    });
}

void SyncModule::reapRunThread() {
    if (!mRunThread.joinable() || !mRunThreadDone) return;
    // The thread's last act is done; the join is immediate.
    mRunThread.join();
    SyncCallback* cb = mSyncCallback;
    mSyncCallback = nullptr;
    mSyncProgCallback = nullptr;
    if (!cb) return;
    try {
        cb->finished();
    } catch (const Exception& e) {
        DlogFunc(1, "SyncModule: end of the run failed: %s", e.details().c_str());
    }
}

void SyncModule::joinRunThread() {
    if (mRunThread.joinable()) mRunThread.join();
}

CloudCacheWrapper::CacheMap SyncModule::cacheMap() {
    std::lock_guard<std::recursive_mutex> closed(mClosedMutex);
    if (!mCloudCaches) throw Exception("Backup module has no cloud caches: the storage is not ready");
    return mCloudCaches->getCloudCacheMap();
}

CloudCacheHold SyncModule::holdCaches() {
    std::lock_guard<std::recursive_mutex> closed(mClosedMutex);
    if (!mCloudCaches) return CloudCacheHold();
    return CloudCacheHold(mCloudCaches, mClosedMutex);
}

CloudCacheWrapper::RefusalMap SyncModule::cacheRefusals() {
    std::lock_guard<std::recursive_mutex> closed(mClosedMutex);
    if (!mCloudCaches) return CloudCacheWrapper::RefusalMap();
    return mCloudCaches->getRefusals();
}

// ---- Backup ---------------------------------------------------------------------

void SyncModule::stoppedResult(E_GenericRC& rc, std::string& message) {
    // A cancel, pause or end of the window ends a run that waits on a stalled
    // portal by failing the wait; the run then ends as the stop asked, not as
    // a transient failure that the task would retry. A stop that is itself a
    // transient failure (a lost portal) keeps the failure's own message,
    // unless the portal stopped answering: the silence is the reason then.
    SyncProgCallback* prog = mSyncProgCallback;
    if (!prog) return;
    int status = prog->getSyncStatus();
    if (status != RS_SYNC_CANCELLED && status != RS_SYNC_PAUSED && status != RS_SYNC_TIMED_OUT) return;
    if (prog->getRC() == GENERIC_RC_TRANSIENT_ERROR && !mSilenceCut) return;
    rc = prog->getRC();
    message = prog->getMsg();
}

std::string SyncModule::getFinalRC(int status, std::string message, E_GenericRC& rc) {
    switch (status) {
        case RS_SYNC_RUNNING:
            rc = GENERIC_RC_OK;
            return "Completed successfully";
        case RS_SYNC_CANCELLED:
        case RS_SYNC_PAUSED:
        case RS_SYNC_TIMED_OUT:
            rc = mSyncProgCallback->getRC();
            return mSyncProgCallback->getMsg();
        case RS_SYNC_SKIPPED:
            rc = GENERIC_RC_SKIPPED_FILES;
            return message;
        default:
            rc = GENERIC_RC_TRANSIENT_ERROR;
            return message;
    }
}

void SyncModule::threadBackup() {
    bool held = false;
    try {
        backupRun(held);
    } catch (const PermanentBackupFailureEx& e) {
        DlogFunc(1, "Backup failed: (PermanentBackupFailureEx) %s", e.details().c_str());
        try {
            if (mSyncCallback) mSyncCallback->terminated(GENERIC_RC_FAILED, e.what());
        } catch (const Exception&) {
        }
    } catch (const Exception& e) {
        // Most of the run's failures say already that the backup failed.
        const std::string details = e.details();
        const std::string said = "Backup failed: ";
        DlogFunc(1, "%s%s", details.compare(0, said.size(), said) == 0 ? "" : said.c_str(), details.c_str());
        E_GenericRC rc = GENERIC_RC_TRANSIENT_ERROR;
        std::string message = e.what();
        stoppedResult(rc, message);
        try {
            if (mSyncCallback) mSyncCallback->terminated(rc, message);
        } catch (const Exception&) {
        }
    }
    if (syncTrace()) DlogFunc(4, "threadBackup finished (1)");
    // Only the run that took the module lets it go.
    if (held) setIsRunning(false);
    if (syncTrace()) DlogFunc(4, "threadBackup finished (2)");
    postRunEnd();
}

// One backup run's state, handed from step to step. Run thread only.
struct SyncModule::BackupRunState {
    explicit BackupRunState(SyncProgCallback* progress) : prog(progress) {}
    BackupRunState(const BackupRunState&) = delete;
    BackupRunState& operator=(const BackupRunState&) = delete;
    // The caches are this run's until it ends, its transaction gone too:
    // first members, so the last to go.
    ~BackupRunState() {
        if (cachesHeldBy == nullptr) return;
        std::lock_guard<std::recursive_mutex> lock(cachesHeldBy->mStorageMutex);
        cachesHeldBy->mCachesInRun = false;
        cachesHeldBy->mSnapshotOpen = false;
    }
    CloudCacheHold caches;
    SyncModule* cachesHeldBy = nullptr;

    SyncProgCallback* prog;
    std::unique_ptr<CloudTransaction> transaction;
    CloudFolder folder;
    // Shares selected and not on this device: the snapshot keeps them.
    std::vector<std::string> away;
    // The shares whose deletion as a whole the run leaves to the cloud's
    // own: those the storage offers, and those away.
    std::vector<std::string> shareNames;
    // Shares a backup started by hand stores empty, their backup holding
    // files (an empty folder in their place).
    std::vector<std::string> storedEmpty;
    // Shares found without a cache of their own, or whose backups keep what
    // they lack: the entries of their backup the scan did not see are kept
    // in the snapshot, unless the user started the run.
    std::vector<std::string> mayLack;
    // Of those, each that lacked entries, with how many.
    std::vector<std::pair<std::string, int>> lacking;
    // What of those was left out, said: the share holds no folder where
    // its backup does.
    std::vector<std::string> dropped;
    std::string snapshot;
    // The portal's current snapshot when the run started its own: what the
    // run does not send again stays as that one holds it.
    std::string before;
    // Only a snapshot that started is ended: an end after a failed start
    // would mark the portal's previous snapshot failed.
    bool started = false;
    // The run sent all it had to: its snapshot, ended, is a finished one.
    // Until then it may lack what the run moved (the old names deleted, the
    // new ones not sent yet).
    bool allSent = false;
    // The end callback was told: a failure after it is not told again.
    bool told = false;
    int status = 0;
    std::string message = "Backup failed: unknown error";
    E_GenericRC result = GENERIC_RC_OK;
    // A refused deletion keeps its rows for the next run; the changed
    // files still go, and the refusal ends the run after them.
    DeferredRefusal deletions;
};

void SyncModule::backupRun(bool& held) {
    BackupRunState run(mSyncProgCallback);
    takeBackupRun(held);
    try {
        run.prog->updateTotal("Starting backup", 0, 0);
        if (syncTrace()) DlogFunc(4, "SyncModule: start backup");
        checkBackupModuleUp();
        run.prog->updateTotal("Analyzing cloud files", 0, 0);
        takeRunCaches(run);
        keepEmptiedShares(run);
        markSharesThatMayLack(run);
        if (!startRunSnapshot(run)) return;
        scanForBackup(run);
        sendRunDeletions(run);
        sendChangedFiles(run);
        checkRunOutcome(run);
        endRunSnapshot(run, static_cast<eRSSyncStatus>(run.status), run.result, run.message);
        run.told = true;
        if (mSyncCallback) mSyncCallback->terminated(run.result, run.message);
    } catch (const IOException&) {
        // A wait the stop gave up: its reason ends the run, not a lost link.
        if (!run.told) throw IOException(mStopCutWait ? run.prog->getMsg() : lostLinkWords());
    } catch (const PermanentBackupFailureEx& e) {
        try {
            endFailedRunSnapshot(run, GENERIC_RC_FAILED, e.details());
        } catch (const Exception&) {
            if (!run.told) throw PermanentBackupFailureEx(e);
        }
        if (e.getMsgErrorTagID() == 3) forgetFolder();
        if (!run.told) throw PermanentBackupFailureEx(e);
    } catch (const Exception& e) {
        try {
            endFailedRunSnapshot(run, GENERIC_RC_TRANSIENT_ERROR, e.details());
        } catch (const Exception&) {
        }
        if (!run.told) throw Exception(e);
    } catch (const std::system_error&) {
        const char* message = "Internal error - locking problem";
        try {
            endFailedRunSnapshot(run, GENERIC_RC_TRANSIENT_ERROR, message);
        } catch (const Exception&) {
        }
        if (!run.told) throw Exception(message);
    }
}

void SyncModule::takeBackupRun(bool& held) {
    {
        std::lock_guard<std::recursive_mutex> lock(mStorageMutex);
        if (mIncludeSet == DataSet::NullDataSet || mExcludeSet == DataSet::NullDataSet)
            throw Exception("Configuration error: no backup sets configured");
    }
    if (!trySetIsRunning(true)) throw Exception(kAlreadyRunning);
    held = true;
    {
        std::lock_guard<std::recursive_mutex> lock(mClosedMutex);
        if (mClosed) throw Exception("Backup module in closed state");
    }
    mTerminateNow = false;
}

void SyncModule::takeRunCaches(BackupRunState& run) {
    std::lock_guard<std::recursive_mutex> lock(mStorageMutex);
    {
        std::lock_guard<std::recursive_mutex> closed(mClosedMutex);
        // A listing's check of the caches is over (it holds both locks); one
        // reading them ends at its next step, and the next ones ask the
        // portal until this run ends. The run stamps the caches before it
        // sets mBackupSnapshotId: a listing between the two would find them
        // stale.
        mCachesInRun = true;
        run.cachesHeldBy = this;
        ++mCacheTakes;
        // Open from here to the run's end, each as it stands now.
        run.caches = holdCaches();
        // A share made again without its cache: that cache starts anew.
        if (mCloudCaches) mCloudCaches->reopenReplaced();
    }
    DataSet include = mIncludeSet.get("directoryTree").clone();
    DataSet exclude = mExcludeSet.get("directoryTree").clone();
    run.transaction.reset(new CloudTransaction(mShares, mVolumes, cacheMap(), include, exclude, this, false));
    CloudCacheWrapper::RefusalMap volumes;
    {
        std::lock_guard<std::recursive_mutex> closed(mClosedMutex);
        if (mCloudCaches) volumes = mCloudCaches->getVolumeRefusals();
    }
    run.transaction->explainMissingCaches(cacheRefusals(), volumes);
    // A share on a full or read-only volume sits out, as one whose cache
    // folder is refused; its cache stays as it is.
    run.transaction->leaveOutVolumes(volumes);
    run.away = run.transaction->leaveOutSharesAway();
    run.transaction->pinShareRoots();
    run.folder = *mCloudFolder;
}

void SyncModule::keepEmptiedShares(BackupRunState& run) {
    const std::vector<std::string> empty = run.transaction->emptySharesWithoutCache();
    if (empty.empty()) return;
    const std::string current = mBackupCloudFS->GetCurrentSnapshot(run.folder);
    if (current.empty()) return;
    for (const std::string& share : empty) {
        std::unique_ptr<CloudFilesIterator> held(mBackupCloudFS->GZipList(run.folder, share, current, false));
        bool holds = false;
        while (held->next() != nullptr) holds = true;
        if (!holds) continue;
        if (mRunByHand) {
            run.storedEmpty.push_back(share);
            continue;
        }
        const std::string why = "The share " + share + " is empty here and holds no cache of it, but its backup "
                                "holds files: it was left as the backup holds it. Restore it (zylorctl restore " +
                                share + "), or start a backup by hand (zylorctl backup --start) to store it empty";
        DlogFunc(1, "Backup: %s", why.c_str());
        run.transaction->leaveOutEmptied(share, why);
    }
}

void SyncModule::markSharesThatMayLack(BackupRunState& run) {
    for (const std::string& share : run.transaction->sharesThatMayLack(!mRunByHand))
        if (std::find(run.storedEmpty.begin(), run.storedEmpty.end(), share) == run.storedEmpty.end())
            run.mayLack.push_back(share);
}

void SyncModule::keepWhatSharesLack(BackupRunState& run) {
    const bool keep = !mRunByHand;
    for (const std::string& share : run.mayLack) {
        const CloudCache::Lacking lacking = run.transaction->keepLacking(share, keep);
        // Holding all its backup holds, it is a share as any other again.
        if (keep) run.transaction->setKeepsLacking(share, lacking.kept > 0);
        if (lacking.kept > 0) run.lacking.emplace_back(share, lacking.kept);
        if (lacking.dropped > 0) run.dropped.push_back(whyDropped(share, lacking));
    }
}

bool SyncModule::startRunSnapshot(BackupRunState& run) {
    auto starting = [this, &run](const std::string& current) {
        run.before = current;
        std::lock_guard<std::recursive_mutex> lock(mStorageMutex);
        mSnapshotOpen = true;
        mSnapshotBeforeRun = current;
    };
    // A store that can't take the run's mark fails it before there is a
    // snapshot to change.
    checkMarksStored();
    int status = withoutFullVolumes(*run.transaction, [&] {
        return mBackupCloudFS->StartSnapshotTransaction(run.folder, run.transaction.get(), run.prog, starting);
    });
    if (status != 0) {
        std::string message = getFinalRC(status, "Backup unknown error", run.result);
        // No snapshot was started: none to end.
        run.transaction.reset();
        run.told = true;
        if (mSyncCallback) mSyncCallback->terminated(run.result, message);
        return false;
    }
    run.started = true;
    {
        std::lock_guard<std::recursive_mutex> lock(mStorageMutex);
        mBackupSnapshotId = run.transaction->getTransactionID();
        run.snapshot = mBackupSnapshotId;
        run.shareNames = mShareNames;
    }
    run.shareNames.insert(run.shareNames.end(), run.away.begin(), run.away.end());
    // Stored before anything in the snapshot changes: a run cut off from
    // here on, by a kill too, leaves it marked.
    markRunSnapshot(run.snapshot);
    return true;
}

void SyncModule::scanForBackup(BackupRunState& run) {
    run.prog->updateTotal("Analyzing local files", 0, 0);
    run.status = run.transaction->updateCacheFromFS(run.prog, true);
    if (run.status == 0) keepWhatSharesLack(run);
}

void SyncModule::sendRunDeletions(BackupRunState& run) {
    if (run.status != 0) return;
    mSpeedHandler.initialize();
    run.prog->setUpdatedTotal();
    CloudTransaction& transaction = *run.transaction;
    run.status = run.deletions.run([&] {
        return withoutFullVolumes(transaction, [&] {
            return mBackupCloudFS->deleteFiles(run.folder, &transaction, run.prog);
        });
    });
    if (run.status != 0) return;
    run.status = run.deletions.run(
        [&] { return mBackupCloudFS->removeDeletedShares(run.folder, run.snapshot, run.shareNames, run.prog); });
    // Recorded as they stand: their next backups take them so too.
    if (run.status == 0 && mRunByHand)
        for (const std::string& share : run.mayLack) run.transaction->setKeepsLacking(share, false);
}

void SyncModule::sendChangedFiles(BackupRunState& run) {
    if (run.status != 0) return;
    CloudTransaction& transaction = *run.transaction;
    // Entries the scan could not read count as skipped files.
    int skipped = transaction.getScanSkipped(), failed = 0;
    run.status = transaction.sendFilesToCloud(&run.folder, mBackupFileSync.get(), run.prog, run.snapshot,
                                              &skipped, &failed);
    run.allSent = run.status == 0;
    transaction.leaveOutRefusedVolumes();
    transaction.leaveOutVolumesLeft();
    if (run.status != 0) return;
    if (failed > 0) {
        DlogFunc(4, "Backup: %d files failed during backup", failed);
        run.status = RS_SYNC_FAILED;
        run.message = "Backup failed [ " + StringUtils::i2s(failed) + " files were not backed up ]";
    } else if (skipped > 0 || transaction.getStoredWhileWritten() > 0) {
        // A file stored while written to is told as one left out is: what
        // the snapshot holds of it may not be consistent.
        const int torn = transaction.getStoredWhileWritten();
        DlogFunc(4, "Backup: %d files skipped, %d stored while written during backup", skipped, torn);
        std::string what;
        if (skipped > 0) what = StringUtils::i2s(skipped) + " files were skipped";
        if (torn > 0) what += (what.empty() ? "" : ", ") + transaction.whyStoredWhileWritten();
        run.message = "Completed successfully [ " + what + " ]";
        run.status = RS_SYNC_SKIPPED;
    }
}

void SyncModule::checkRunOutcome(BackupRunState& run) {
    const bool wentThrough = run.status == 0 || run.status == RS_SYNC_SKIPPED || run.status == RS_SYNC_FAILED;
    // A selected share without a usable cache was not backed up at all.
    std::string leftOut = run.transaction->whyNeededSharesLeftOut(false);
    if (!mRunByHand)
        for (const auto& share : run.lacking)
            leftOut += (leftOut.empty() ? "" : "; ") + whyKeptLacking(share.first, share.second);
    for (const std::string& why : run.dropped) leftOut += (leftOut.empty() ? "" : "; ") + why;
    if (!leftOut.empty() && wentThrough) {
        DlogFunc(1, "Backup: %s", leftOut.c_str());
        run.message = run.status == RS_SYNC_FAILED ? run.message + " - " + leftOut : "Backup failed: " + leftOut;
        run.status = RS_SYNC_FAILED;
    }
    if (wentThrough) run.deletions.rethrow();
    run.message = getFinalRC(run.status, run.message, run.result);
    // A run that failed (a share left out, files not sent) on a snapshot a
    // cut-off run left kept what it did not send as that run left it: its
    // snapshot is unfinished as that one is.
    const bool completed = run.result == GENERIC_RC_OK || run.result == GENERIC_RC_SKIPPED_FILES;
    if (!completed && isUnfinishedSnapshot(run.before)) run.allSent = false;
    if (wentThrough)
        for (const std::string& share : run.storedEmpty)
            run.message += " - the share " + share + " was stored empty: its folder here is empty (the snapshots "
                           "before keep its files)";
    if (wentThrough && mRunByHand)
        for (const auto& share : run.lacking)
            run.message += " - the share " + share.first + " was recorded as it stands: " + entriesText(share.second) +
                           " of its backup that it lacks are not in this snapshot (the snapshots before keep them)";
}

void SyncModule::endRunSnapshot(BackupRunState& run, eRSSyncStatus end, E_GenericRC rc,
                                const std::string& message) {
    // A stop that ends the run at once leaves the snapshot open.
    if (!run.transaction || !run.started || mTerminateNow) return;
    mBackupCloudFS->EndSnapshotTransaction(run.folder, run.transaction.get(), run.prog, end,
                                           enumString("GenericRC", rc), message);
    {
        // The run's snapshot, ended, is the newest finished one.
        std::lock_guard<std::recursive_mutex> lock(mStorageMutex);
        mSnapshotOpen = false;
    }
    if (run.allSent) runSnapshotFinished(run.snapshot);
}

void SyncModule::endFailedRunSnapshot(BackupRunState& run, E_GenericRC rc, const std::string& message) {
    endRunSnapshot(run, RS_SYNC_FAILED, rc, message);
}

void SyncModule::forgetFolder() {
    {
        std::lock_guard<std::recursive_mutex> lock(mModuleMutex);
        mCloudFolder->term();
        mFolderReady = false;
    }
    // The scheduler belongs to the main thread.
    std::shared_ptr<SyncModule*> self = mSelf;
    mPoster->post("SyncModule unsetTask", [self] {
        if (SyncModule* module = *self) module->mSyncManager->unsetTask();
    });
}

void SyncModule::checkMarksStored() {
    std::lock_guard<std::mutex> lock(mUnfinishedLock);
    int error = storeUnfinishedLocked(mUnfinished, mFinishedSnapshot);
    if (error != 0) throw Exception(markRefusal(error));
}

void SyncModule::markRunSnapshot(const std::string& id) {
    // Written by this thread, on the disk before the run goes on: a kill
    // from here on finds the mark at the next start.
    std::lock_guard<std::mutex> lock(mUnfinishedLock);
    if (!unfinishedlist::add(mUnfinished, id)) return;
    // Unstored, the mark still holds for this process: the run ends its
    // snapshot as failed.
    int error = storeUnfinishedLocked(mUnfinished, mFinishedSnapshot);
    if (error != 0) throw Exception(markRefusal(error));
}

void SyncModule::runSnapshotFinished(const std::string& id) {
    // The mark was taken before the run changed anything, so it is there to
    // go (the portal's current snapshot is a finished one from here on).
    std::lock_guard<std::mutex> lock(mUnfinishedLock);
    unfinishedlist::remove(mUnfinished, id);
    mFinishedSnapshot = id;
    if (storeUnfinishedLocked(mUnfinished, mFinishedSnapshot) != 0)
        DlogFunc(DLOG_WARNING,
                 "Snapshot %s is finished, but the store did not take it: after a restart it counts as unfinished",
                 id.c_str());
}

// ---- Restore --------------------------------------------------------------------

void SyncModule::threadRestore() {
    bool held = false;
    try {
        restoreRun(held);
    } catch (const Exception& e) {
        DlogFunc(1, "Restore failed: %s", e.details().c_str());
        // A portal that stopped answering cut the link: the silence is why.
        std::string message = mSilenceCut && mSyncProgCallback ? mSyncProgCallback->getMsg() : e.what();
        try {
            if (mSyncCallback) mSyncCallback->terminated(GENERIC_RC_FAILED, message);
        } catch (const Exception&) {
        }
    }
    if (syncTrace()) DlogFunc(4, "threadRestore finished (1)");
    if (held) setIsRunning(false);
    if (syncTrace()) DlogFunc(4, "threadRestore finished (2)");
    postRunEnd();
}

std::vector<std::string> SyncModule::snapshotTop() {
    std::vector<std::string> names;
    std::unique_ptr<CloudFilesIterator> top(mBackupCloudFS->GZipList(*mCloudFolder, "/", mRestoreSnapshot, false));
    for (CloudFile* entry = top->next(); entry != nullptr; entry = top->next())
        names.push_back(entry->getFileFullName());
    return names;
}

std::vector<std::pair<std::string, std::string>> SyncModule::sharesStoredEmpty(
    const std::vector<std::string>& empty) {
    std::vector<std::pair<std::string, std::string>> emptied;
    std::vector<std::string> shares;
    for (const std::string& path : empty)
        if (path.find('/') == std::string::npos) shares.push_back(path);
    if (shares.empty()) return emptied;
    std::vector<std::string> ids;
    mBackupCloudFS->GetListSnapshots(*mCloudFolder, ids);
    auto restored = std::find(ids.begin(), ids.end(), mRestoreSnapshot);
    for (const std::string& share : shares) {
        // The newest older one first: the files a backup by hand stored
        // empty are in the snapshot before it.
        for (auto it = restored; it != ids.begin();) {
            --it;
            std::unique_ptr<CloudFilesIterator> held(mBackupCloudFS->GZipList(*mCloudFolder, share, *it, false));
            if (held->next() == nullptr) continue;
            emptied.emplace_back(share, *it);
            break;
        }
    }
    return emptied;
}

// One restore run's state, handed from step to step. Run thread only.
struct SyncModule::RestoreRunState {
    explicit RestoreRunState(SyncProgCallback* progress) : prog(progress) {}
    RestoreRunState(const RestoreRunState&) = delete;
    RestoreRunState& operator=(const RestoreRunState&) = delete;
    // Nothing to ask for when no share of the snapshot is taken.
    bool anyAsked() const { return !directories.empty() || !entries.empty(); }
    // A selection by name, not the whole snapshot.
    bool named() const { return children != DataSet::NullDataSet; }

    SyncProgCallback* prog;
    // What the run's files and its end are told under.
    std::string uniqueId;
    // The storage as the run found it; the placement reads the shares.
    SharePathMap volumes;
    ShareDataMap shares;
    // Which share here each share of the snapshot goes into.
    std::unique_ptr<RestoredShares> placement;
    // The selection, its shares named as here, and its children (null: the
    // whole snapshot).
    DataSet tree;
    DataSet children;
    // The restore's own caches, gone with their files when the run ends;
    // the transaction over them goes first.
    std::unique_ptr<CloudCacheWrapper> caches;
    std::unique_ptr<CloudTransaction> transaction;
    CloudFolder folder;
    // The paths asked for: whole folders, and single entries (files, and
    // folders whose selection goes on below them).
    std::vector<std::string> directories;
    std::vector<std::string> entries;
    // The shares of a whole snapshot that no share here takes: by name, why.
    std::vector<std::pair<std::string, std::string>> sharesLeftOut;
    // Asked for and not in the snapshot.
    std::vector<std::string> missing;
    // Folders asked for by name that the snapshot holds empty.
    std::vector<std::string> empty;
    // Of the files fetched, those left as they stand and those that failed.
    int skipped = 0;
    int failed = 0;
    int status = 0;
    std::string message = "Restore failed: unknown error";
};

void SyncModule::restoreRun(bool& held) {
    RestoreRunState run(mSyncProgCallback);
    takeRestoreRun(held);
    try {
        run.prog->updateTotal("Starting restore", 0, 0);
        if (syncTrace()) DlogFunc(4, "SyncModule: start restore");
        checkBackupModuleUp();
        run.prog->updateTotal("Analyzing cloud files", 0, 0);
        checkRestoredSnapshot();
        takeRestoreStorage(run);
        placeSelectedShares(run);
        openRestoreCaches(run);
        listRestorePaths(run);
        buildRestoreCache(run);
        scanForRestore(run);
        fetchRestoredFiles(run);
        checkFilesRestored(run);
        checkMissingFromSnapshot(run);
        checkSharesStoredEmpty(run);
    } catch (const IOException&) {
        // A portal that refused the device is named, with its way out.
        const std::string refused = refusal();
        throw IOException(refused.empty() ? "Connection to portal was terminated" : refused);
    } catch (const std::system_error&) {
        throw Exception("Internal error - locking problem");
    }
    // The restore's caches, and their files, go before its end is told.
    run.transaction.reset();
    run.caches.reset();
    tellRestoreEnd(run);
}

void SyncModule::takeRestoreRun(bool& held) {
    if (!trySetIsRunning(false)) throw Exception(kAlreadyRunning);
    held = true;
}

void SyncModule::checkRestoredSnapshot() {
    // Without this check a restore of an unknown snapshot would restore
    // nothing and end as a success.
    if (!folderHoldsSnapshot(*mBackupCloudFS, *mCloudFolder, mRestoreSnapshot))
        throw Exception("Restore failed: snapshot " + mRestoreSnapshot +
                        " is not in the backup folder");
}

void SyncModule::takeRestoreStorage(RestoreRunState& run) {
    uuidString uuid;
    uuid.generate();
    run.uniqueId = uuid.lastPart(4) + "R" + mRestoreSnapshot;
    std::lock_guard<std::recursive_mutex> lock(mStorageMutex);
    mRestoreUniqueId = run.uniqueId;
    run.volumes = mVolumes;
    run.shares = mShares;
}

void SyncModule::placeSelectedShares(RestoreRunState& run) {
    // Each share chosen by its exact name first; in other letters only
    // when no share of that name exists here or in the snapshot.
    run.placement.reset(new RestoredShares(run.shares, [this] { return snapshotTop(); }));
    run.tree = mRestoreTree.clone();
    run.children = item(run.tree, "children");
    for (int i = 0; run.children != DataSet::NullDataSet && i < run.children.length(); ++i) {
        DataSet child = run.children.get(i);
        const std::string name = item(child, "name").value("");
        std::string why;
        const std::string named = run.placement->placed(name, why);
        if (named.empty()) throw Exception("Restore failed: " + why);
        if (named != name) child.set("name", DataSet(named.c_str()));
    }
}

void SyncModule::openRestoreCaches(RestoreRunState& run) {
    // A share whose disk is not mounted is left out, and nothing written
    // below its mount point, unless the user asked for it there.
    run.caches.reset(new CloudCacheWrapper(run.volumes, "cloudCache.db.restore", true,
                                           mRestoreIntoEmpty ? CloudCacheWrapper::MountCheck() : mountCheck()));
    run.transaction.reset(new CloudTransaction(this, run.shares, run.volumes, run.caches->getCloudCacheMap(),
                                               run.tree.clone(), DataSet::NullDataSet, this, false));
    run.transaction->explainMissingCaches(run.caches->getRefusals(), run.caches->getVolumeRefusals());
    run.transaction->pinShareRoots();
    run.transaction->setTransactionID(mRestoreSnapshot);
    run.transaction->setUniqueID(run.uniqueId);
    run.folder = *mCloudFolder;
    run.transaction->initRestoreCache(run.folder);
}

void SyncModule::listRestorePaths(RestoreRunState& run) {
    if (!run.named()) placeWholeSnapshot(*run.placement, run.directories, run.sharesLeftOut);
    else fillDirectoriesAndFiles(run.directories, run.entries, "", run.children);
}

void SyncModule::buildRestoreCache(RestoreRunState& run) {
    if (!run.anyAsked()) return;
    // A share the snapshot holds empty is said of a folder asked for by
    // name; a whole snapshot brings back its other shares.
    const bool named = run.named();
    run.status = withoutFullVolumes(*run.transaction, [&] {
        run.missing.clear();
        run.empty.clear();
        return mBackupCloudFS->buildCache(run.folder, run.transaction.get(), run.prog, mRestoreSnapshot,
                                          run.directories, run.entries, false, &run.missing,
                                          named ? &run.empty : nullptr);
    });
}

void SyncModule::scanForRestore(RestoreRunState& run) {
    if (run.status != 0 || !run.anyAsked()) return;
    run.prog->setUpdatedTotal();
    run.status = run.transaction->updateCacheFromFS(run.prog, false);
}

void SyncModule::fetchRestoredFiles(RestoreRunState& run) {
    if (run.status != 0 || !run.anyAsked()) return;
    eOverwriteMode mode = mOverwriteMode == 1 ? KEEP_BOTH : mOverwriteMode == 2 ? SKIP : OVERWRITE;
    run.status = run.transaction->getFilesFromCloud(&run.folder, mBackupFileSync.get(), run.prog, &run.skipped,
                                                    &run.failed, mode);
}

void SyncModule::checkFilesRestored(RestoreRunState& run) {
    if (run.status == 0 && (run.failed > 0 || !run.sharesLeftOut.empty())) {
        DlogFunc(4, "Restore: %d files failed during restore", run.failed);
        run.status = RS_SYNC_FAILED;
        reportSharesLeftOut(run.prog, run.uniqueId, run.sharesLeftOut);
        run.message = "Some files were not restored" +
                      whyNotRestored(*run.transaction, run.sharesLeftOut, run.directories, run.entries);
    } else if (run.status == 0 && run.skipped > 0) {
        DlogFunc(4, "Restore: %d files skipped during restore", run.skipped);
        // A skipped file was not restored either.
        run.status = RS_SYNC_SKIPPED;
        run.message = "Some files were not restored";
    } else if (run.status == 0) {
        run.message = run.transaction->twinsPutBeside();  // by keep both
    }
}

void SyncModule::checkMissingFromSnapshot(RestoreRunState& run) {
    // What was asked for and is not in the snapshot is said, once the
    // rest of the selection is back.
    bool filesFailed = run.status == RS_SYNC_FAILED || run.status == RS_SYNC_SKIPPED;
    if ((run.status != 0 && !filesFailed) || run.missing.empty()) return;
    std::string names;
    for (const std::string& name : run.missing) names += (names.empty() ? "" : ", ") + name;
    DlogFunc(1, "Restore: not in snapshot %s: %s", mRestoreSnapshot.c_str(), names.c_str());
    run.message = "Restore failed: not in the snapshot: " + names +
                  (filesFailed ? " - " + run.message : std::string());
    run.status = RS_SYNC_FAILED;
}

void SyncModule::checkSharesStoredEmpty(RestoreRunState& run) {
    // A share asked for whole that the snapshot holds empty while an
    // older one holds its files (a backup by hand stored it empty)
    // brings nothing back: never in silence. A folder kept empty on
    // purpose comes back as it is.
    const std::vector<std::pair<std::string, std::string>> emptied =
        run.status == 0 && !run.empty.empty() ? sharesStoredEmpty(run.empty)
                                              : std::vector<std::pair<std::string, std::string>>();
    if (emptied.empty()) return;
    // Each share with the snapshot that holds its files, and the restore
    // that brings them back.
    std::string names, older;
    for (const auto& share : emptied) {
        names += (names.empty() ? "" : ", ") + share.first;
        older += "; " + backupdata::snapshotNamed(share.second) + " holds the files of " + share.first +
                 " (zylorctl restore --snapshot " + share.second + " " + share.first + ")";
    }
    run.message = "Restore failed: nothing came back: " + names + " is empty in " +
                  backupdata::snapshotNamed(mRestoreSnapshot) + older;
    run.status = RS_SYNC_FAILED;
}

void SyncModule::tellRestoreEnd(const RestoreRunState& run) {
    if (!mSyncCallback) return;
    if (run.status == 0)
        mSyncCallback->terminated(GENERIC_RC_OK,
                                  "Completed successfully" + (run.message.empty() ? "" : " - " + run.message));
    else if (run.status == RS_SYNC_CANCELLED || run.status == RS_SYNC_PAUSED || run.status == RS_SYNC_TIMED_OUT)
        mSyncCallback->terminated(run.prog->getRC(), run.prog->getMsg());
    else mSyncCallback->terminated(GENERIC_RC_FAILED, run.message);
}

void SyncModule::fillDirectoriesAndFiles(std::vector<std::string>& directories,
                                         std::vector<std::string>& entries, const std::string& prefix,
                                         DataSet children) {
    if (children == DataSet::NullDataSet) return;
    for (int i = 0; i < children.length(); ++i) {
        DataSet child = children.get(i);
        std::string path = prefix + "/" + item(child, "name").value("");
        const char* cls = child.getClass();
        if (!cls || std::string(cls) != "DirEntry") {
            entries.push_back(path + "/");
            continue;
        }
        DataSet below = item(child, "children");
        if (below != DataSet::NullDataSet) {
            entries.push_back(path + "/");
            fillDirectoriesAndFiles(directories, entries, path, below);
        } else {
            directories.push_back(path + "/");
        }
    }
}

// ---- Cloud queries --------------------------------------------------------------

std::string SyncModule::getCurrentSnapshot() {
    std::string id;
    try {
        std::lock_guard<std::recursive_mutex> lock(mClosedMutex);
        checkModuleUp();
        id = mCloudFS->GetCurrentSnapshot(*mCloudFolder);
    } catch (const Exception& e) {
        if (syncTrace()) DlogFunc(4, "Failed to get current snapshot: %s", e.details().c_str());
        // Never "": a caller would list or restore a snapshot of no id.
        throw Exception(std::string("The current snapshot can't be read: ") + e.what());
    }
    if (id.empty()) throw Exception("The backup folder holds no snapshot yet");
    return id;
}

std::string SyncModule::newestFinishedSnapshot() {
    // Read before the run's state: a backup that had not asked for its
    // snapshot when the portal answered has not set that state either.
    std::string current;
    try {
        current = getCurrentSnapshot();
    } catch (const Exception&) {
        std::lock_guard<std::recursive_mutex> lock(mStorageMutex);
        if (!mSnapshotOpen) throw;
    }
    std::string newest;
    {
        std::lock_guard<std::recursive_mutex> lock(mStorageMutex);
        if (!mSnapshotOpen) {
            newest = current;
        } else if (mSnapshotBeforeRun.empty()) {
            throw Exception("The backup folder holds no finished snapshot yet: the first backup runs");
        } else {
            newest = mSnapshotBeforeRun;
        }
    }
    if (!isUnfinishedSnapshot(newest)) return newest;
    // A backup of this device was cut off in it: the newest one before it
    // that none was.
    std::vector<std::string> ids;
    listSnapshots(ids);
    auto end = std::find(ids.begin(), ids.end(), newest);
    for (auto it = end; it != ids.begin();) {
        --it;
        if (!isUnfinishedSnapshot(*it)) return *it;
    }
    throw Exception("The backup folder holds no finished snapshot: its backups were cut off before they "
                    "ended (the newest: " + backupdata::snapshotNamed(newest) + ")");
}

std::string SyncModule::unfinishedWarning(const std::string& snapshot) {
    if (!isUnfinishedSnapshot(snapshot)) return "";
    std::string newest;
    try {
        newest = "the newest finished one is " + backupdata::snapshotNamed(newestFinishedSnapshot());
    } catch (const Exception& e) {
        newest = std::string("no finished one is known: ") + e.what();
    }
    return "Snapshot " + snapshot + " was never finished: its backup was cut off, so files changed or moved "
           "during that backup may be missing from it; " + newest;
}

void SyncModule::listSnapshots(std::vector<std::string>& out) {
    try {
        std::lock_guard<std::recursive_mutex> lock(mClosedMutex);
        checkModuleUp();
        mCloudFS->GetListSnapshots(*mCloudFolder, out);
    } catch (const Exception& e) {
        DlogFunc(1, "Failed to fetch the list of snapshots: %s", e.what());
        throw Exception(e);
    }
}

CloudFilesIterator* SyncModule::listFiles(const std::string& snapshot, const std::string& path) {
    return listFilesOf(&snapshot, path);
}

CloudFilesIterator* SyncModule::listCurrentFiles(const std::string& path) {
    return listFilesOf(nullptr, path);
}

CloudFilesIterator* SyncModule::listFilesOf(const std::string* chosen, const std::string& typed) {
    try {
        std::string path;
        bool notTheShare = false;
        {
            std::lock_guard<std::recursive_mutex> storage(mStorageMutex);
            path = withDeviceShareName(mShares, typed, notTheShare);
        }
        // The portal's current snapshot exists; a chosen one must be asked
        // for, the last backup's too, as the portal's store may have gone
        // back since. Asked before the storage lock, which a run starting
        // takes.
        const std::string snapshot = chosen ? *chosen : getCurrentSnapshot();
        CloudFS::requireSnapshot(snapshot);
        if (chosen) {
            std::lock_guard<std::recursive_mutex> lock(mClosedMutex);
            checkModuleUp();
            if (!folderHoldsSnapshot(*mCloudFS, *mCloudFolder, snapshot))
                throw Exception("Snapshot " + snapshot + " is not in the backup folder");
        }
        // The storage lock goes before the closing lock, as everywhere else:
        // a run that starts holds it while it takes the caches, so a listing
        // that held the closing lock first could deadlock with it. Both are
        // held through the cache check, which a run taking the caches waits
        // for.
        std::unique_lock<std::recursive_mutex> storage(mStorageMutex);
        std::lock_guard<std::recursive_mutex> lock(mClosedMutex);
        checkModuleUp();
        // Caches a backup holds are its own, whatever snapshot they say.
        if (snapshot == mBackupSnapshotId && !mCachesInRun && !notTheShare) {
            std::unique_ptr<CachedListing> listing(new CachedListing(this, &mCacheTakes, holdCaches()));
            std::unique_ptr<CloudTransaction> transaction(
                new CloudTransaction(listing->handle(), mShares, mVolumes, cacheMap(), this));
            // What the caches can't hold is the portal's to list: never
            // nothing in silence for a share the snapshot holds.
            if (transaction->cachesHoldAllOf(path)) {
                transaction->setTransactionID(snapshot);
                listing->setListing(
                    mCloudFS->GZipListCache(*mCloudFolder, path, false, transaction.get(), snapshot));
                CloudTransaction* caches = transaction.release();  // the listing owns it now
                // The lookup runs while the listing, and so caches, lives.
                return new HeldListing(listing.release(), path, snapshot,
                                       [caches](const std::string& at, CloudFile& entry) {
                                           return caches->cachedEntry(at, entry);
                                       });
            }
        }
        storage.unlock();
        return new HeldListing(mCloudFS->GZipList(*mCloudFolder, path, snapshot, false), path, snapshot,
                               [this, &snapshot](const std::string& at, CloudFile& entry) {
                                   return portalEntry(snapshot, at, entry);
                               });
    } catch (const Exception& e) {
        DlogFunc(1, "Failed to list the cloud folder contents: %s", e.what());
        // The user is told why, not shown an empty listing.
        const std::string why = std::string("Failed to list the cloud folder contents: ") + e.what();
        if (e.cause() != nullptr) throw Exception(why, *e.cause());
        throw Exception(why);
    }
}

bool SyncModule::portalEntry(const std::string& snapshot, const std::string& path, CloudFile& entry) {
    // The entry alone, by its full name, as a restore asks for one.
    std::unique_ptr<CloudFilesIterator> named(
        mCloudFS->GZipFullList(*mCloudFolder, {}, {path}, snapshot, false));
    bool found = false;
    for (CloudFile* file = named->next(); file != nullptr; file = named->next()) {
        if (found || file->getFileFullName() != path) continue;
        entry = *file;
        found = true;
    }
    return found;
}

CloudFileInputStream* SyncModule::openFile(std::string path, std::string snapshot) {
    try {
        checkModuleUp();
        std::string directory = path, name;
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            directory = path.substr(0, slash);
            name = path.substr(slash + 1);
        }
        if (!directory.empty() && directory[0] == '/') directory.erase(0, 1);
        return new CloudFileInputStream(*mCloudFolder, snapshot, directory, name, mFileSync.get());
    } catch (const Exception& e) {
        DlogFunc(4, "%s", e.what());
        throw Exception("open file failed", e);
    }
}

std::vector<SyncModule::ShareCacheCleared> SyncModule::clearCache() {
    std::lock_guard<std::recursive_mutex> lock(mStorageMutex);
    if (!mCloudCaches) throw Exception("The shares are not known yet: no cache was cleared");
    // The run stamps the caches as its snapshot starts: a clearing now
    // could be undone without a word.
    if (mCachesInRun) throw Exception("A backup is running: no cache was cleared; clear them once it has ended");
    CloudCacheWrapper::RefusalMap unopened;
    CloudCacheHold held;
    {
        // The runs take the map and the refusals under this lock.
        std::lock_guard<std::recursive_mutex> closed(mClosedMutex);
        unopened = mCloudCaches->getRefusals();
        held = holdCaches();
        // A folder made unusable since its cache was opened is refused
        // here, not reported cleared.
        mCloudCaches->reopenReplaced();
        mCloudCaches->clearUnopened();
    }
    const std::string rebuilt = "the next backup rebuilds it from the cloud";
    // Per volume: cleared, and what happened.
    std::map<std::string, std::pair<bool, std::string>, case_insensitive_less> byVolume;
    for (auto& entry : mCloudCaches->getCloudCacheMap()) {
        try {
            entry.second->setLastStartedSnapshot("0");
            entry.second->commit();
        } catch (const Exception& e) {
            DlogFunc(1, "Failed to set last snapshot, exception %s", e.details().c_str());
            byVolume[entry.first] = {false, std::string("cache not cleared: ") + e.what()};
            continue;
        }
        auto was = unopened.find(entry.first);
        byVolume[entry.first] = {
            true, was == unopened.end()
                      ? "cache cleared; " + rebuilt
                      : "cache could not be opened (" + was->second + "): started anew; " + rebuilt};
    }
    for (const auto& refused : mCloudCaches->getRefusals())
        byVolume[refused.first] = {false, "no usable cache: " + refused.second};
    std::vector<ShareCacheCleared> said;
    for (const auto& share : mShares) {
        auto it = byVolume.find(share.second.name);
        if (it == byVolume.end()) said.push_back({share.first, false, "no usable cache: its volume has no cloud cache"});
        else said.push_back({share.first, it->second.first, it->second.second});
    }
    return said;
}

void SyncModule::setDebugMode(bool on) {
    std::lock_guard<std::recursive_mutex> lock(mStorageMutex);
    std::lock_guard<std::recursive_mutex> closed(mClosedMutex);
    if (mCloudCaches) mCloudCaches->setDebugMode(on);
}
