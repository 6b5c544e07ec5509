// The backup module's structure, its settings and storage, the closing and
// reopening, and the values under /proc/backup.

#include "nas/backup/SyncModule.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "cloud/BackupFSHelper.h"
#include "cloud/CloudCacheWrapper.h"
#include "cloud/CloudFS.h"
#include "cloud/CloudFolder.h"
#include "cloud/FileSync.h"
#include "cloud/ThrottledOutputStream.h"
#include "common/AtomicFile.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/TimeDate.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/Enums.h"
#include "db/ProcDBEngine.h"
#include "libagent/MainLoopPoster.h"
#include "nas/backup/SyncManager.h"
#include "nas/backup/SnapshotList.h"
#include "nas/backup/SyncModuleData.h"
#include "nas/backup/ThrottledTask.h"
#include "nas/backup/UnfinishedList.h"
#include "nas/portal/ManagementModule.h"

using backupdata::item;

const char SyncModule::kSettingsPath[] = "/config/backup";
const char SyncModule::kProcPath[] = "/proc/backup";
const char SyncModule::kRunInterrupted[] = "Interrupted: the device stopped before the backup ended";
const char SyncModule::kAttaching[] = "Attaching";
const char SyncModule::kBeingAttached[] = "The backup folder is being attached: try again in a moment";

SyncModule::SyncModule(DB* db, ManagementModule* management, BackupFSHelper* storage,
                       const char* stateDir, const std::string& storeHelper, ServiceDispatcher* loop,
                       MainLoopPoster* poster)
    : IdleServiceHandler(1),
      mBackupFSHelper(storage),
      mDatabase(db),
      mManagementModule(management),
      mUnfinishedFile(stateDir && *stateDir ? std::string(stateDir) + "/" + unfinishedlist::kFileName : ""),
      mStoreAccess(storeHelper),
      mShareMounts(std::make_shared<ShareMounts>(
          stateDir && *stateDir ? std::string(stateDir) + "/" + ShareMounts::kFileName : "", &mStoreAccess)),
      mSpeedHandler(loop, poster),
      mLoop(loop ? loop : ServiceDispatcher::instance()),
      // Taken here, on the main thread: the reader thread posts through it.
      mPoster(poster ? poster : MainLoopPoster::instance()),
      mSelf(new SyncModule*(this)) {
    if (!mUnfinishedFile.empty()) {
        // The snapshots backups of an earlier start were cut off in.
        mUnfinished = unfinishedlist::load(mUnfinishedFile, &mFinishedSnapshot);
    }
    mDatabase->registerListener(kSettingsPath, *this);
    try {
        ProcDBEngine* proc = dynamic_cast<ProcDBEngine*>(mDatabase->getEngineByName("proc"));
        if (!proc || !proc->registerHandler(kProcPath, this))
            throw Exception("Sync module - can't register " + std::string(kProcPath));
        mDispatcherCallback.reset(new SyncDispatcherCallback(this));
        if (mBackupFSHelper) mBackupFSHelper->registerListener(this);
        if (mManagementModule) mManagementModule->setConnectionCallBack(this);
        mThrottledStream.reset(new ThrottledOutputStream());
        mThrottledTask.reset(new ThrottledTask(mThrottledStream.get()));
        mBackupHistory = mDatabase->construct("BackupHistory");
        setHistoryResult("Not connected to portal", GENERIC_RC_FAILED);
        mBackupHistory.set("totalFiles", DataSet(0));
        mBackupHistory.set("totalSize", DataSet(0LL));
        DataSet quota = mDatabase->construct("PortalQuotaData");
        quota.set("accountQuota", DataSet(0LL));
        quota.set("currentOthersUsage", DataSet(0LL));
        mBackupHistory.set("portalQuotaData", quota);
        mCloudFolder.reset(new CloudFolder());
        mSyncManager.reset(new SyncManager(mDatabase, this, mLoop));
        mLoop->registerIdleHandler(this);
        mSessionCback.reset(new BackupSessionAAPICback(this));
        mQuotaTask.init(mPoster, [this] { return makeQuotaScan(); });
    } catch (...) {
        // A module that does not come up leaves nothing registered behind.
        if (mManagementModule && mManagementModule->getConnCallBack() == this)
            mManagementModule->setConnectionCallBack(nullptr);
        if (mBackupFSHelper && mBackupFSHelper->getListener() == this)
            mBackupFSHelper->registerListener(nullptr);
        mLoop->unregisterIdleHandler(this);
        if (ProcDBEngine* proc = dynamic_cast<ProcDBEngine*>(mDatabase->getEngineByName("proc")))
            proc->unregisterHandler(this);
        mDatabase->unregisterListener(kSettingsPath, *this);
        throw;
    }
}

SyncModule::~SyncModule() {
    *mSelf = nullptr;
    // Its scan reads the storage copied here; nothing of it outlives the module.
    mQuotaTask.shutdown();
    try {
        stop("Device was restarted");
    } catch (const Exception& e) {
        DlogFunc(1, "SyncModule - stop exception %s", e.details().c_str());
    }
    joinRunThread();
    mLoop->unregisterIdleHandler(this);
    mSpeedHandler.stop();
    // The management module goes first in the daemon and is not touched
    // here; the storage helper forgets this listener.
    if (mBackupFSHelper && mBackupFSHelper->getListener() == this)
        mBackupFSHelper->registerListener(nullptr);
    if (ProcDBEngine* proc = dynamic_cast<ProcDBEngine*>(mDatabase->getEngineByName("proc")))
        proc->unregisterHandler(this);
    mDatabase->unregisterListener(kSettingsPath, *this);
    mThrottledTask.reset();
    mThrottledStream.reset();
    mBackupFileSync.reset();
    mBackupCloudFS.reset();
    mFileSync.reset();
    mCloudFS.reset();
    mBackupConnector.reset();
    mSessionCback.reset();
    mDispatcherCallback.reset();
    mSyncManager.reset();
    mCloudFolder.reset();
}

// ---- Settings ----------------------------------------------------------------

DataSet SyncModule::setting(const char* path) {
    try {
        return mDatabase->get(path, nullptr, true);
    } catch (const Exception&) {
        // A path under settings that do not exist.
        return DataSet::NullDataSet;
    }
}

int SyncModule::cloudDepth() {
    DataSet depth = setting("/config/backup/maxBufferedCloudReq");
    return depth == DataSet::NullDataSet ? 100 : depth.intValue(100);
}

namespace {

// Whether two values of the settings differ in the module's own record of
// its last run alone, which is no setting.
bool onlyLastRunDiffers(const DataSet& before, const DataSet& after) {
    if (before == DataSet::NullDataSet || after == DataSet::NullDataSet) return false;
    DataSet a = before.clone(), b = after.clone();
    a.set("lastRun", DataSet::NullDataSet);
    b.set("lastRun", DataSet::NullDataSet);
    return backupdata::sameValue(a, b);
}

}  // namespace

void SyncModule::apply(DB*, DBTransaction* txn, const std::string&, DataSet value) {
    if (value == DataSet::NullDataSet) {
        mBackupConf = DataSet::NullDataSet;
        if (mConfigured) {
            clear("Initialize backup module");
            mConfigured = false;
        }
        mSyncManager->unsetTask();
        return;
    }
    bool startup = txn == nullptr || txn->isInit();
    if (startup) {
        // The last run the device kept: an attach weighs it against the
        // portal's record as it does a run of this process.
        DataSet kept = item(value, "lastRun");
        std::lock_guard<std::mutex> lock(mHistoryMutex);
        if (kept != DataSet::NullDataSet && mOwnLastRun == DataSet::NullDataSet) {
            mOwnLastRun = kept.clone();
            // A record of local texts is read in the zone in force now, and
            // kept as moments from then on: a later zone would move it.
            for (const char* key : {"lastStartedSync", "lastEndedSync"}) {
                DataSet when = item(mOwnLastRun, key);
                if (when == DataSet::NullDataSet) continue;
                std::string moment = backupdata::keptTime(when.value());
                if (moment == when.value()) continue;
                mOwnLastRun.set(key, DataSet(moment.c_str()));
                mOwnLastRunRewrite = true;
            }
            // Until an attach brings the portal's record, the run the device
            // kept is the last backup it knows.
            if (mFolderName.empty() && item(mBackupHistory, "syncLastStatus/lastEndedSync") == DataSet::NullDataSet) {
                mBackupHistory.set("syncLastStatus", ownRunShown());
                // Its counts are the portal's to give.
                for (const char* count : {"totalFiles", "totalSize"})
                    if (mBackupHistory.isExist(count)) mBackupHistory.remove(count);
                if (backupdata::endedComplete(mOwnLastRun))
                    mBackupHistory.set("lastSuccessfulSync", item(mOwnLastRun, "lastEndedSync").clone());
            }
        }
    }
    // Before a re-attach below ends the run: its end decides on the next.
    if (!startup && mBackupConf != DataSet::NullDataSet &&
        !backupdata::sameValue(item(mBackupConf, "backupPolicy"), item(value, "backupPolicy")))
        mSyncManager->runAgainAfterRun();
    if (!mConfigured) {
        mConfigured = true;
        // Configured whatever the link does: a run due while it is down
        // fails with its reason and is retried.
        scheduleBeforeAttach();
        if (mConnected && mManagementModule && mManagementModule->getZYTPConnector()) {
            ZYTPConnector* link = mManagementModule->getZYTPConnector();
            connected(mManagementModule->getSSLCtx(), mManagementModule->getSession(),
                      mManagementModule->getServerName(), link->getServerInfo(),
                      link->getSyncDispatcher());
        }
    } else if (!startup && !onlyLastRunDiffers(mBackupConf, value)) {
        // Pausing and resuming write "isDisabled" alone: that reschedules,
        // it does not tear down a running run to attach the folder again.
        bool onlyDisabled = false;
        if (mBackupConf != DataSet::NullDataSet) {
            DataSet before = mBackupConf.clone(), after = value.clone();
            before.set("isDisabled", DataSet::NullDataSet);
            after.set("isDisabled", DataSet::NullDataSet);
            onlyDisabled = backupdata::sameValue(before, after);
        }
        if (onlyDisabled || setting("/config/backup/sharedSecret") != DataSet::NullDataSet) {
            setSyncManagerTask();
        } else if (mConnected && mManagementModule && mManagementModule->getZYTPConnector()) {
            DlogFunc(4, "Re-Attach to folder");
            clear("configuration changed");
            ZYTPConnector* link = mManagementModule->getZYTPConnector();
            connected(mManagementModule->getSSLCtx(), mManagementModule->getSession(),
                      mManagementModule->getServerName(), link->getServerInfo(),
                      link->getSyncDispatcher());
        }
    }

    DataSet oldThrottling =
        mBackupConf == DataSet::NullDataSet ? DataSet::NullDataSet : item(mBackupConf, "throttling");
    DataSet newThrottling = item(value, "throttling");
    if (!backupdata::sameValue(oldThrottling, newThrottling)) {
        DataSet throttling = setting("/config/backup/throttling");
        DataSet kbits = item(throttling, "kbitsPerSecond");
        unsigned rate = kbits == DataSet::NullDataSet ? 0 : static_cast<unsigned>(kbits.intValue(0) / 8);
        mThrottledTask->modify(rate, item(throttling, "schedule"));
    }

    std::lock_guard<std::recursive_mutex> lock(mStorageMutex);
    createMainBackupSet(mIncludeSet, "backupPolicy/includeSets");
    createMainBackupSet(mExcludeSet, "backupPolicy/excludeSets");
    if (!startup && mBackupConf != DataSet::NullDataSet &&
        !backupdata::sameValue(item(mBackupConf, "backupPolicy"), item(value, "backupPolicy")))
        runCalcQuota();
    mBackupConf = value.clone();
}

void SyncModule::createMainBackupSet(DataSet& mainSet, const std::string& setsPath) {
    mainSet = backupdata::newMainBackupSet(mDatabase);
    DataSet conf = setting(kSettingsPath);
    if (conf == DataSet::NullDataSet) return;
    backupdata::mergeBackupSets(mainSet, item(conf, setsPath.c_str()));
}

void SyncModule::updateLogicalFileSystem(SharePathMap& volumes, ShareDataMap& shares,
                                         DataSet& shareList) {
    takeStorage(volumes, shares, shareList);
    pruneDirectoryTree();
}

void SyncModule::refreshStorage() {
    SharePathMap volumes;
    ShareDataMap shares;
    DataSet shareList;
    if (!mBackupFSHelper || !mBackupFSHelper->listShares(volumes, shares, shareList)) return;
    {
        std::lock_guard<std::recursive_mutex> lock(mStorageMutex);
        if (!mSharesKnown || volumes == mVolumes) return;
    }
    DlogFunc(4, "SyncModule: the storage's shares changed since they were listed");
    takeStorage(volumes, shares, shareList);
}

void SyncModule::takeStorage(const SharePathMap& volumes, const ShareDataMap& shares,
                             const DataSet& shareList) {
    // A lost volume ends a running run; the stop waits for it, so it comes
    // before the storage lock that a run takes to copy the storage.
    bool lost = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mStorageMutex);
        for (const auto& v : mVolumes)
            if (!volumes.count(v.first)) lost = true;
    }
    if (lost) {
        stop("Storage status changed");
        start();
    }
    std::lock_guard<std::recursive_mutex> lock(mStorageMutex);
    mShares = shares;
    mVolumes = volumes;
    mShareNames.clear();
    if (shareList != DataSet::NullDataSet)
        for (DataSet::Iterator it = shareList.begin(); it != shareList.end(); ++it)
            mShareNames.push_back(item(*it, "name").value(""));
    mSharesKnown = true;
    {
        std::lock_guard<std::recursive_mutex> closed(mClosedMutex);
        if (!mCloudCaches) {
            mCloudCaches = std::make_shared<CloudCacheWrapper>(mVolumes, "cloudCache.db", false, mountCheck());
            // Open only while a run, a listing or a command uses them: a
            // share's disk can be taken away while the module rests.
            mCloudCaches->closeWhileUnheld();
        } else {
            mCloudCaches->update(mVolumes);
        }
    }
}

CloudCacheWrapper::MountCheck SyncModule::mountCheck() const {
    // Shared: a wrapper may outlive the module's stop.
    std::shared_ptr<ShareMounts> mounts = mShareMounts;
    return [mounts](const std::string& volume, const std::string& path) { return mounts->notMounted(volume, path); };
}

void SyncModule::pruneDirectoryTree() {
    std::lock_guard<std::recursive_mutex> lock(mStorageMutex);
    DataSet conf = setting(kSettingsPath);
    DataSet tree = item(conf, "directoryTree");
    DataSet children = item(tree, "children");
    if (children == DataSet::NullDataSet) return;
    bool removed = false;
    for (int i = children.length() - 1; i >= 0; --i) {
        std::string name = item(children.get(i), "name").value("");
        bool known = false;
        for (const std::string& share : mShareNames) known = known || share == name;
        if (known) continue;
        DlogFunc(4, "Share %s not found, removing from backup directories", name.c_str());
        children.remove(i);
        removed = true;
    }
    if (!removed) return;
    if (children.length() == 0) tree.set("children", DataSet::NullDataSet);
    mDatabase->setWithTransaction("/config/backup/directoryTree", tree);
}

// ---- Closing and reopening -----------------------------------------------------

void SyncModule::setIsRunning(bool running) {
    std::lock_guard<std::recursive_mutex> lock(mModuleMutex);
    mIsRunning = running;
    if (!running) {
        mCloseConnection = true;
        mIsBackupRunning = false;
        mRunningCond.notify_all();
    }
}

bool SyncModule::trySetIsRunning(bool isBackup) {
    std::lock_guard<std::recursive_mutex> lock(mModuleMutex);
    if (mIsRunning) return false;
    mIsRunning = true;
    mIsBackupRunning = isBackup;
    return true;
}

void SyncModule::termBackup(const std::string& message, bool now) {
    try {
        std::unique_lock<std::recursive_mutex> lock(mModuleMutex);
        if (!mIsRunning) return;
        DlogFunc(4, "close backup / restore");
        if (now) mTerminateNow = true;
        if (mSyncProgCallback) mSyncProgCallback->setSyncStatus(RS_SYNC_CANCELLED, "stop backup", message, 2);
        mRunningCond.wait(lock, [this] { return !mIsRunning; });
    } catch (const Exception& e) {
        DlogFunc(1, "termBackup failed: %s", e.what());
    }
}

void SyncModule::stop(const std::string& message) {
    DlogFunc(4, "close sync module");
    {
        std::lock_guard<std::recursive_mutex> lock(mClosedMutex);
        mClosed = true;
        DlogFunc(4, "disconnect");
    }
    termBackup(message, false);
    std::lock_guard<std::recursive_mutex> lock(mClosedMutex);
    DlogFunc(4, "clear cloud cache");
    mCloudCaches.reset();
}

void SyncModule::start() {
    DlogFunc(4, "start sync module");
    std::lock_guard<std::recursive_mutex> lock(mClosedMutex);
    mClosed = false;
}

void SyncModule::clear(const std::string& message) {
    // A run still waiting for its session ends as a running one does below:
    // a transient failure with the reason, retried; the portal was reached.
    if (const char* kind = takePending()) {
        DlogFunc(4, "The %s waiting for its session ends: %s", kind, message.c_str());
        endPendingRun(GENERIC_RC_TRANSIENT_ERROR, message);
    }
    try {
        termBackup(message, false);
        std::lock_guard<std::recursive_mutex> lock(mConnectionMutex);
        mCloudFolder->term();
        mFolderReady = false;
        mFileSync.reset();
        mCloudFS.reset();
        mSpeedHandler.stop();
        if (mBackupConnector) mBackupConnector->disconnect(nullptr, false);
        mBackupLinkUp = false;
        mBackupFileSync.reset();
        mBackupCloudFS.reset();
    } catch (const Exception& e) {
        DlogFunc(1, "clear failed: %s", e.what());
    }
}

// ---- Status and history --------------------------------------------------------

bool SyncModule::linkOnItsWay() const {
    if (!mManagementModule) return false;
    const E_ServicesConnectionState state = mManagementModule->getState();
    return state != SERVICES_DISCONNECTED && state != SERVICES_CONNECTED;
}

DataSet SyncModule::getServiceStatus() {
    std::string desc;
    int id;
    const std::string notAnswering = notAnsweringShown();
    {
        std::lock_guard<std::recursive_mutex> lock(mConnectionMutex);
        if (!mConfigured) {
            desc = "Backup module is not initialized";
            id = 2;
        } else if (!mConnected && !mLinkTried && linkOnItsWay()) {
            // The first try with the account set has not ended yet.
            desc = kAttaching;
            id = 0;
        } else if (!mConnected) {
            desc = linkDownText("Connection to the ZYLOR Portal has failed");
            id = 1;
        } else if (!notAnswering.empty()) {
            // The link is up, but the portal has stopped answering on it.
            desc = "The ZYLOR Portal is not answering: " + notAnswering;
            id = 1;
        } else if (!mCloudFS) {
            desc = "Failed to initialize backup module";
            id = 3;
        } else if (!mFolderReady && mStatusMsg == kAttaching) {
            desc = kAttaching;
            id = 0;
        } else if (!mFolderReady) {
            desc = mStatusMsg;
            id = 3;
        } else {
            desc = "OK";
            id = 0;
        }
    }
    DataSet status = mDatabase->construct("BackupConfStatus");
    status.set("desc", DataSet(desc.c_str()));
    status.set("id", DataSet(enumString("BackupConfStatusID", id).c_str()));
    return status;
}

DataSet SyncModule::getPortalQuotaData() {
    DataSet account, others;
    {
        std::lock_guard<std::mutex> lock(mHistoryMutex);
        DataSet quota = item(mBackupHistory, "portalQuotaData");
        account = item(quota, "accountQuota");
        others = item(quota, "currentOthersUsage");
    }
    DataSet calculated = item(setting("/status/services/sla"), "calculatedQuota");
    if (calculated != DataSet::NullDataSet) account = calculated;
    DataSet result = mDatabase->construct("PortalQuotaData");
    result.set("accountQuota", account == DataSet::NullDataSet ? DataSet::NullDataSet
                                                               : DataSet(account.int64Value()));
    result.set("currentOthersUsage", others == DataSet::NullDataSet ? DataSet::NullDataSet
                                                                    : DataSet(others.int64Value()));
    return result;
}

DataSet SyncModule::getQuotaData(bool calculateWhenDue) {
    if (calculateWhenDue && mQuotaTask.shouldCalcQuota()) runCalcQuota();
    BackupQuotaData data = mQuotaTask.getBackupQuotaData();
    DataSet result = mDatabase->construct("QuotaData");
    result.set("status", DataSet(enumString("TaskRunningStatus", data.runningStatus).c_str()));
    result.set("filesSize", DataSet(data.totalFilesSize));
    result.set("filesNum", DataSet(data.totalFiles));
    return result;
}

DataSet SyncModule::getSyncProgress(DataSet task) {
    DataSet status = item(task, "status");
    if (status == DataSet::NullDataSet || enumOrdinal("TaskRunningStatus", status.value()) == 0)
        return DataSet::NullDataSet;
    DataSet progress = mDatabase->construct("SyncProgress");
    progress.set("status", status.clone());
    progress.set("percentage", item(task, "percentage").clone());
    DataSet result = item(task, "result");
    progress.set("progress", result != DataSet::NullDataSet
                                 ? result.clone()
                                 : mDatabase->get("/defaults/SyncTaskProgress", nullptr, true));
    progress.set("startTime", item(task, "startTime").clone());
    return progress;
}

DataSet SyncModule::supply(const std::string& path) {
    if (path == "/proc/backup/status") return getServiceStatus();
    if (path == "/proc/backup/quotaData") return getQuotaData(true);
    if (path == "/proc/backup/backupStatus/portalQuotaData") return getPortalQuotaData();
    if (path == "/proc/backup/backupStatus") {
        DataSet status = mDatabase->construct("BackupStatus");
        status.set("serviceStatus", getServiceStatus());
        {
            std::lock_guard<std::mutex> lock(mHistoryMutex);
            status.set("backupHistory", shownBackupHistory());
        }
        DataSet taskId = setting("/status/sync/backupTaskId");
        if (taskId != DataSet::NullDataSet) {
            std::string task = "/proc/schedtasks/" + std::to_string(taskId.intValue());
            status.set("backupProgress", getSyncProgress(mDatabase->get(task, nullptr, true)));
            status.set("nextStartTime", mDatabase->get(task + "/nextStartTime", nullptr, true));
        }
        status.set("portalQuotaData", getPortalQuotaData());
        DataSet restoreId = setting("/status/sync/restoreTaskId");
        if (restoreId != DataSet::NullDataSet)
            status.set("restoreProgress",
                       getSyncProgress(mDatabase->get(
                           "/proc/bgtasks/" + std::to_string(restoreId.intValue()), nullptr, true)));
        status.set("lastRestore", mLastRestore.clone());
        status.set("isDisabled", item(setting(kSettingsPath), "isDisabled").clone());
        status.set("deviceTime", setting("/proc/time"));
        return status;
    }
    if (path == "/proc/backup/history") {
        DataSet calculated = item(setting("/status/services/sla"), "calculatedQuota");
        std::lock_guard<std::mutex> lock(mHistoryMutex);
        if (calculated != DataSet::NullDataSet) {
            DataSet quota = item(mBackupHistory, "portalQuotaData");
            if (quota == DataSet::NullDataSet) {
                mBackupHistory.set("portalQuotaData", mDatabase->construct("PortalQuotaData"));
                quota = mBackupHistory.get("portalQuotaData");
            }
            quota.set("accountQuota", DataSet(calculated.int64Value()));
        }
        return shownBackupHistory();
    }
    // The snapshot listing asks the portal.
    DataSet proc;
    boundWaitsOnSilentPortal();
    try {
        std::vector<std::string> ids;
        listSnapshots(ids);
        proc = backupdata::snapshotProc(mDatabase, ids, unfinishedAmong(ids), runningSnapshot());
    } catch (const Exception& e) {
        // A read of the whole tree (/proc) must not fail for want of the
        // portal: the object comes without snapshots.
        if (path != kProcPath) throw;
        DlogFunc(4, "SyncModule - no snapshot list: %s", e.what());
        return mDatabase->get("/defaults/BackupProc", nullptr, true);
    }
    if (path == kProcPath) return proc;
    return proc.get(path.substr(std::string(kProcPath).size() + 1));
}

std::string SyncModule::runningSnapshot() {
    std::lock_guard<std::recursive_mutex> lock(mStorageMutex);
    if (!mSnapshotOpen) return "";
    // Until the run has its id, the one held is an earlier run's.
    if (!mSnapshotBeforeRun.empty() && !backupdata::snapshotAfter(mBackupSnapshotId, mSnapshotBeforeRun)) return "";
    return mBackupSnapshotId;
}

void SyncModule::setHistoryResult(const std::string& text, int rc) {
    DataSet last = item(mBackupHistory, "syncLastStatus");
    if (last == DataSet::NullDataSet) {
        // Set takes a copy: the stored object is the one to fill.
        mBackupHistory.set("syncLastStatus", mDatabase->construct("SyncLastStatus"));
        last = mBackupHistory.get("syncLastStatus");
    }
    last.set("lastSyncResult", DataSet(text.c_str()));
    last.set("lastSyncRC", DataSet(enumString("GenericRC", rc).c_str()));
}

void SyncModule::changeGMTtoKept(DataSet& record, const std::string& key) {
    DataSet value = item(record, key.c_str());
    if (value == DataSet::NullDataSet) return;
    record.set(key.c_str(), DataSet(backupdata::gmtToKept(value.value()).c_str()));
}

DataSet SyncModule::shownBackupHistory() const {
    DataSet shown = mBackupHistory.clone();
    if (shown == DataSet::NullDataSet) return shown;
    for (const char* key : {"syncLastStatus/lastStartedSync", "syncLastStatus/lastEndedSync", "lastSuccessfulSync"}) {
        DataSet when = item(shown, key);
        if (when != DataSet::NullDataSet) shown.set(key, DataSet(backupdata::shownTime(when.value()).c_str()));
    }
    return shown;
}

void SyncModule::setBackupHistory(DataSet& history) {
    std::lock_guard<std::mutex> lock(mHistoryMutex);
    mBackupHistory = history;
    mPortalLastRun = DataSet::NullDataSet;
    if (mBackupHistory == DataSet::NullDataSet) return;
    if (mBackupHistory.isExist("syncLastStatus")) {
        if (item(mBackupHistory, "syncLastStatus") != DataSet::NullDataSet) {
            changeGMTtoKept(mBackupHistory, "syncLastStatus/lastStartedSync");
            changeGMTtoKept(mBackupHistory, "syncLastStatus/lastEndedSync");
        }
        changeGMTtoKept(mBackupHistory, "lastSuccessfulSync");
    }
    mPortalLastRun = item(mBackupHistory, "syncLastStatus").clone();
    // A run that failed before its snapshot started never reached the
    // portal, whose record is then an older run's: the device's own last
    // run into this folder stays the last backup. Both times are moments
    // by now.
    if (ownRunHere() && backupdata::endedSince(mOwnLastRun, item(mBackupHistory, "syncLastStatus")))
        mBackupHistory.set("syncLastStatus", ownRunShown());
}

void SyncModule::keepOwnLastRun(const DataSet& last) {
    mOwnLastRun = last.clone();
    // The folder it went into: another folder's record never stands for it.
    if (!mFolderName.empty()) mOwnLastRun.set("folder", DataSet(mFolderName.c_str()));
    mOwnLastRunUnstored = true;
    mOwnLastRunRewrite = false;
}

void SyncModule::rewriteOwnLastRun() {
    DataSet last;
    {
        std::lock_guard<std::mutex> lock(mHistoryMutex);
        if (!mOwnLastRunRewrite) return;
        mOwnLastRunRewrite = false;
        last = mOwnLastRun.clone();
    }
    writeLastRun(last);
}

void SyncModule::storeOwnLastRun() {
    DataSet last;
    {
        std::lock_guard<std::mutex> lock(mHistoryMutex);
        if (!mOwnLastRunUnstored) return;
        mOwnLastRunUnstored = false;
        last = mOwnLastRun.clone();
    }
    writeLastRun(last);
}

void SyncModule::storeRunUnderway(const std::string& start) {
    DataSet record = mDatabase->construct("SyncLastStatus");
    {
        // This record replaces the one read at the start.
        std::lock_guard<std::mutex> lock(mHistoryMutex);
        mOwnLastRunRewrite = false;
        if (!mFolderName.empty()) record.set("folder", DataSet(mFolderName.c_str()));
    }
    record.set("lastStartedSync", DataSet(start.c_str()));
    // No later moment is known to have seen it run.
    record.set("lastEndedSync", DataSet(start.c_str()));
    record.set("lastSyncResult", DataSet(kRunInterrupted));
    // Transient: the attach after the restart runs the backup again.
    record.set("lastSyncRC", DataSet(enumString("GenericRC", GENERIC_RC_TRANSIENT_ERROR).c_str()));
    writeLastRun(record);
}

std::vector<std::string> SyncModule::unfinishedAmong(const std::vector<std::string>& ids) {
    std::vector<std::string> cut;
    for (const std::string& id : ids)
        if (isUnfinishedSnapshot(id)) cut.push_back(id);
    return cut;
}

bool SyncModule::isUnfinishedSnapshot(const std::string& id) {
    std::lock_guard<std::mutex> lock(mUnfinishedLock);
    if (std::find(mUnfinished.begin(), mUnfinished.end(), id) != mUnfinished.end()) return true;
    // Each backup since the newest finished one was cut off: so are their
    // snapshots, however many, their marks kept or not.
    return backupdata::snapshotAfter(id, mFinishedSnapshot);
}

int SyncModule::storeUnfinishedLocked(const std::vector<std::string>& list, const std::string& finished) {
    if (mUnfinishedFile.empty()) return 0;
    // Written where and as the store is: inside its area.
    StoreAccess::Scope open(mStoreAccess, 1);
    // What a write killed half-way left beside the file goes at the first
    // write of this process, inside the area too.
    if (!mStaleTempsGone) {
        AtomicFile::removeStaleTemps(mUnfinishedFile);
        mStaleTempsGone = true;
    }
    int error = 0;
    if (unfinishedlist::store(mUnfinishedFile, list, finished, &error)) return 0;
    return error != 0 ? error : EIO;
}

std::string SyncModule::markRefusal(int error) {
    std::string folder = mUnfinishedFile.substr(0, mUnfinishedFile.rfind('/'));
    return "Backup failed: " + StoreAccess::refusal(error) + " (" + folder + ": " + AtomicFile::errorText(error) +
           "): the backup can't mark its snapshot unfinished there, so it changed nothing";
}

void SyncModule::writeLastRun(const DataSet& last) {
    // Without settings there is no backup to keep a record of.
    if (setting(kSettingsPath) == DataSet::NullDataSet) return;
    try {
        std::unique_ptr<DBTransaction> txn = mDatabase->startTransaction("");
        mDatabase->set(std::string(kSettingsPath) + "/lastRun", last, txn.get(), true);
        if (!mDatabase->commit(txn)) throw Exception(txn->getError());
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "The last backup's record was not kept: %s", e.details().c_str());
        return;
    }
    // In force for this run of the daemon; after a restart the portal's
    // record stands for it.
    if (mDatabase->lastCommitUnstored())
        DlogFunc(DLOG_WARNING, "The last backup's record: %s", DB::kNotStored);
}
