// The backup module's side of the management connection and of the backup
// connection: logins and losses, the backup connection's states and session,
// the readiness checks and the idle handler.

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

#include "cloud/CloudFS.h"
#include "cloud/CloudFolder.h"
#include "cloud/FileSync.h"
#include "common/CallbackGuard.h"
#include "common/Clock.h"
#include "common/Dlog.h"
#include "common/EnvNumber.h"
#include "common/Exception.h"
#include "common/IPAddress.h"
#include "common/TimeDate.h"
#include "db/DB.h"
#include "libagent/MainLoopPoster.h"
#include "libmodules/LogCatalogue.h"
#include "nas/backup/SyncModule.h"
#include "nas/backup/SyncModuleData.h"
#include "nas/portal/ManagementManager.h"
#include "nas/portal/ManagementModule.h"
#include "nas/portal/SyncDispatcher.h"

using backupdata::item;

namespace {

const long long kQueryReplyWaitSeconds = 60;
// How long a run waits for the portal to grant its backup session.
const long long kSessionReplyWaitSeconds = 60;

long long monotonicSeconds() { return static_cast<long long>(Clock::get().monotonic().tv_sec); }

// The management connection's client answers the command line and the
// status tree on the main thread: a portal that stalls holds the event loop,
// the heartbeat and the local API at most as long as the API gives a
// request, and the query fails. Tests shorten the wait.
long long queryReplyWaitMs() {
    const char* text = getenv("ZYLOR_PORTAL_REPLY_WAIT");
    if (!text || !*text) return kQueryReplyWaitSeconds * 1000;
    char* end = nullptr;
    long seconds = strtol(text, &end, 10);
    if (*end != 0 || seconds < 1 || seconds > kQueryReplyWaitSeconds) {
        DlogFunc(2, "ZYLOR_PORTAL_REPLY_WAIT \"%s\" is not 1 to %lld seconds, using %lld", text,
                 kQueryReplyWaitSeconds, kQueryReplyWaitSeconds);
        return kQueryReplyWaitSeconds * 1000;
    }
    return seconds * 1000LL;
}

// How long a query or a connect waits on a portal taken as not answering.
const int kSilentPortalWaitSeconds = 5;

// How long a run's request may wait for the portal while no byte comes or
// goes on the backup connection; tests shorten it with
// ZYLOR_RUN_REPLY_WAIT (seconds, 1 to the bound). A slow link that still
// moves bytes is never cut.
const long long kRunReplyWaitSeconds = 120;

long long runReplyWaitSeconds() {
    static const long long seconds =
        envNumber("ZYLOR_RUN_REPLY_WAIT", kRunReplyWaitSeconds, 1, kRunReplyWaitSeconds);
    return seconds;
}

// How long a run stopped while it waits for the portal still gives the
// reply; tests of stalled portals, whose replies never come, shorten it
// with ZYLOR_STOP_GRACE_MS (1 to 3000).
long long stopGraceMs() {
    static const long long kGraceMs = 3000;
    static const long long ms = envNumber("ZYLOR_STOP_GRACE_MS", kGraceMs, 1, kGraceMs);
    return ms;
}

}  // namespace

void SyncModule::connected(SSLCtx* ctx, NASSession* session, std::string serverName,
                           DNSServiceInfo* server, SyncDispatcher* dispatcher) {
    std::unique_lock<std::recursive_mutex> lock(mConnectionMutex);
    mConnected = true;
    mLinkTried = true;
    if (!mConfigured) return;
    try {
        if (!mCloudFS) {
            mCloudFS.reset(new CloudFS(dispatcher, cloudDepth(), mThrottledStream.get()));
            mCloudFS->setReplyWait(queryReplyWaitMs());
            mFileSync.reset(new FileSync(mCloudFS.get()));
        } else {
            mCloudFS->setSyncDispatcher(dispatcher);
        }
        {
            std::lock_guard<std::recursive_mutex> module(mModuleMutex);
            if (!mIsRunning) {
                mCloudFolder->term();
                mFolderReady = false;
            }
        }
        attachFolder();
        createBackupConnection(ctx, session, serverName, server);
    } catch (const Exception&) {
        // clear waits for the running run, whose readiness check takes
        // this lock: it must be free meanwhile.
        lock.unlock();
        clear("Failed to set sync module");
        throw;
    }
}

void SyncModule::createBackupConnection(SSLCtx* ctx, NASSession* session, std::string serverName,
                                        DNSServiceInfo* server) {
    if (!mBackupConnector) {
        std::string address = server ? IPAddress(reinterpret_cast<const sockaddr*>(&server->address)).str()
                                     : serverName;
        mBackupConnector.reset(new ZYTPConnector(mDatabase, address, ctx, session, 0, 0, this, false,
                                                 false, mDispatcherCallback.get(), mLoop));
    }
    DlogFunc(4, "Set backup connection");
    mBackupConnector->setConfiguration(serverName, ctx, session, server);
    std::lock_guard<std::recursive_mutex> module(mModuleMutex);
    if (mIsRunning) {
        DlogFunc(4, "Backup re-connect.....");
        mBackupConnector->connect();
    }
}

bool SyncModule::isBackupConnected() { return mBackupConnector && mBackupLinkUp.load(); }

bool SyncModule::isConnected() {
    return mConnected.load() && mFolderReady.load() && mBackupLinkUp.load();
}

void SyncModule::updateState(sockaddr_storage, eZytpConnectStatus status, const char* message, int, long,
                             std::vector<DNSServiceInfo>&) {
    // No module lock: the connector reports from inside its own lock, often
    // while a caller of disconnect holds ours; what this touches belongs to
    // the main thread or is atomic.
    mBackupLinkUp = status == eZytpConnected;
    // The sampled stream goes with the connection.
    if (status != eZytpConnected) mSpeedHandler.stop();
    if (status == eZytpConnected) {
        {
            // The portal took the connection: it answers again.
            std::lock_guard<std::mutex> lock(mNotAnsweringLock);
            mNotAnswering.clear();
            mNotAnsweringSinceMs = 0;
        }
        DlogFunc(4, "Send add new session request to portal");
        ManagementManager* manager =
            mManagementModule ? mManagementModule->getManagementManager() : nullptr;
        // A request that can't go out would leave the run waiting for ever.
        if (!manager ||
            !manager->sendAddNewSessionRequest(mBackupConnector.get(),
                                               mManagementModule->getBackupSessionID(),
                                               mSessionCback.get()))
            failPending();
        else
            mSessionAskedAt = monotonicSeconds();
    } else if (status == eZytpFailed) {
        // Told out of the connector's lock: ending the run takes the run's
        // own locks, which are taken before the connector's elsewhere.
        std::shared_ptr<SyncModule*> self = mSelf;
        const bool timedOut = message != nullptr && std::string(message) == ZYTPConnector::kTimedOut;
        mPoster->post("SyncModule backup link failed", [self, timedOut] {
            if (SyncModule* module = *self) module->backupLinkFailed(timedOut);
        });
    }
}

void SyncModule::backupLinkFailed(bool timedOut) {
    // A connection or handshake the portal left unanswered: it is not
    // answering, and what asks it next waits briefly.
    if (timedOut && mBackupConnector) {
        noteNotAnswering("No answer to the connection within " +
                         std::to_string(mBackupConnector->connectTimeout()) + " seconds");
        boundWaitsOnSilentPortal();
    }
    failPending();
}

void SyncModule::requestRun(bool isBackup) {
    bool& pending = isBackup ? mBackupPending : mRestorePending;
    if (mConnected && mFolderAnswerDue) {
        // The folder is being attached again (settings changed, a new
        // login): the run goes on once that ends, bounded as a session is.
        pending = true;
        mRunAwaitsFolder = true;
        mSessionAskedAt = monotonicSeconds();
        return;
    }
    if (!isBackupConnected() && mConnected && mBackupConnector) {
        pending = true;
        takeUnansweredQueries();
        boundWaitsOnSilentPortal();
        mBackupConnector->connect();
        return;
    }
    startRunThread(isBackup);
}

void SyncModule::folderRequestEnded() {
    mFolderAnswerDue = false;
    if (!mRunAwaitsFolder) return;
    mRunAwaitsFolder = false;
    bool isBackup = mBackupPending;
    mBackupPending = mRestorePending = false;
    mSessionAskedAt = -1;
    // A folder that did not attach fails the run's readiness check with why.
    requestRun(isBackup);
}

const char* SyncModule::takePending() {
    mSessionAskedAt = -1;
    mRunAwaitsFolder = false;
    // A backup and a restore pending together: the backup goes first.
    if (mBackupPending) {
        mBackupPending = false;
        return "backup";
    }
    if (mRestorePending) {
        mRestorePending = false;
        return "restore";
    }
    return nullptr;
}

void SyncModule::failPending() {
    const char* kind = takePending();
    if (!kind) return;
    DlogFunc(4, "Failed to open connection for %s", kind);
    const std::string silent = notAnsweringWhy();
    // A portal refused, cut or silent now answers later: a backup is
    // retried as after a link lost in its run, and a retry under way is
    // kept. A restore is never retried.
    const bool backup = std::string(kind) == "backup";
    endPendingRun(backup ? GENERIC_RC_TRANSIENT_ERROR : GENERIC_RC_FAILED,
                  std::string("Failed to connect to ZYLOR Portal for ") + kind +
                      (silent.empty() ? "" : ": the portal is not answering (" + silent + ")"));
}

void SyncModule::endPendingRun(E_GenericRC rc, const std::string& message) {
    // No thread ran: both ends of the run are told here.
    SyncCallback* cb = mSyncCallback;
    mSyncCallback = nullptr;
    mSyncProgCallback = nullptr;
    if (!cb) return;
    cb->terminated(rc, message);
    cb->finished();
}

void SyncModule::endStoppedPending() {
    // No thread runs yet to see the stop, and a portal that never answers
    // the session request would hold the run (and the module) for ever.
    if (!mBackupPending && !mRestorePending) return;
    SyncProgCallback* prog = mSyncProgCallback;
    if (!prog || prog->getSyncStatus() == 0) return;
    E_GenericRC rc = GENERIC_RC_FAILED;
    std::string message = "Canceled by user";
    stoppedResult(rc, message);
    const char* kind = takePending();
    DlogFunc(4, "Stopped while waiting for the %s session", kind);
    dropBackupLink();
    endPendingRun(rc, message);
}

void SyncModule::endUnansweredSession() {
    // A portal that never answers would hold the run until a stop; it is
    // tried again as after any lost link.
    long long asked = mSessionAskedAt.load();
    if (asked < 0 || (!mBackupPending && !mRestorePending)) return;
    if (monotonicSeconds() - asked < kSessionReplyWaitSeconds) return;
    bool folder = mRunAwaitsFolder;
    const char* kind = takePending();
    DlogFunc(1, "The portal did not answer the %s %s request", kind, folder ? "folder attach" : "session");
    noteNotAnswering("No reply from the portal within " + std::to_string(kSessionReplyWaitSeconds) + " seconds");
    boundWaitsOnSilentPortal();
    dropBackupLink();
    endPendingRun(GENERIC_RC_TRANSIENT_ERROR,
                  folder ? std::string("The portal did not answer the backup folder's attach")
                         : std::string("Failed to connect to ZYLOR Portal for ") + kind);
}

void SyncModule::endSilentRun() {
    if (mNotAnsweringSinceMs != 0) {
        // Bytes from the portal on either link: it answers again.
        ZYTPConnector* management = mManagementModule ? mManagementModule->getZYTPConnector() : nullptr;
        SyncDispatcher* heard = management ? management->getSyncDispatcher() : nullptr;
        SyncDispatcher* backup = mBackupLinkUp.load() && mBackupConnector ? mBackupConnector->getSyncDispatcher() : nullptr;
        if ((heard && heard->heardMs() > mNotAnsweringSinceMs) ||
            (backup && backup->heardMs() > mNotAnsweringSinceMs)) {
            std::lock_guard<std::mutex> lock(mNotAnsweringLock);
            mNotAnswering.clear();
            mNotAnsweringSinceMs = 0;
        }
    }
    SyncDispatcher* link = mBackupLinkUp.load() && mBackupConnector ? mBackupConnector->getSyncDispatcher() : nullptr;
    const long long silent = link ? link->silentMs() : 0;
    if (endStoppedSilentRun(silent)) return;
    const long long bound = runReplyWaitSeconds();
    if (silent < bound * 1000) return;
    const std::string why = "No reply from the portal within " + std::to_string(bound) + " seconds";
    {
        std::lock_guard<std::recursive_mutex> lock(mModuleMutex);
        if (mIsRunning && mSyncProgCallback) {
            // Asked as a lost link asks: a transient failure with its reason.
            mSilenceCut = true;
            mSyncProgCallback->setSyncStatus(RS_SYNC_CANCELLED, "stop backup", why, GENERIC_RC_TRANSIENT_ERROR);
        }
    }
    noteNotAnswering(why);
    // The closed socket frees a thread that waits to send or for a reply.
    dropBackupLink();
}

bool SyncModule::endStoppedSilentRun(long long silentMs) {
    // A stop ends a wait for a reply after its grace; a thread that waits
    // to send is freed only by the closed link.
    bool stopping;
    {
        std::lock_guard<std::recursive_mutex> lock(mModuleMutex);
        stopping = mIsRunning && mSyncProgCallback && mSyncProgCallback->getSyncStatus() != 0 && !mSilenceCut;
    }
    const long long now = LinkActivity::nowMs();
    if (!stopping || silentMs == 0) {
        mStopSilentSinceMs = 0;
        return false;
    }
    if (mStopSilentSinceMs == 0) mStopSilentSinceMs = now;
    if (now - mStopSilentSinceMs < stopGraceMs() || silentMs < stopGraceMs()) return false;
    mStopSilentSinceMs = 0;
    // The stop ended the run; the closed link is only how: its words stay.
    mSilenceCut = true;
    noteNotAnswering("No reply from the portal within " + std::to_string(silentMs / 1000) + " seconds");
    dropBackupLink();
    return true;
}

void SyncModule::noteNotAnswering(const std::string& why) {
    DlogFunc(1, "The portal is not answering: %s", why.c_str());
    std::lock_guard<std::mutex> lock(mNotAnsweringLock);
    // Still silent: since when stays the first time it was found so.
    if (mNotAnswering.empty()) {
        mNotAnsweringSinceMs = LinkActivity::nowMs();
        mNotAnsweringSinceWall = Clock::get().now();
    }
    mNotAnswering = why;
}

std::string SyncModule::notAnsweringWhy() {
    std::lock_guard<std::mutex> lock(mNotAnsweringLock);
    return mNotAnswering;
}

std::string SyncModule::notAnsweringShown() {
    takeUnansweredQueries();
    std::lock_guard<std::mutex> lock(mNotAnsweringLock);
    if (mNotAnswering.empty()) return "";
    return mNotAnswering + " (since " + tDateTime(static_cast<long>(mNotAnsweringSinceWall)).strVal() + ")";
}

void SyncModule::takeUnansweredQueries() {
    ZYTPConnector* management = mManagementModule ? mManagementModule->getZYTPConnector() : nullptr;
    SyncDispatcher* link = management ? management->getSyncDispatcher() : nullptr;
    if (!link) return;
    const LinkActivity::Unanswered last = link->lastUnanswered();
    // One taken before, or one the portal has answered since, says nothing.
    if (last.atMs <= mUnansweredTakenMs || last.atMs <= link->heardMs()) return;
    mUnansweredTakenMs = last.atMs;
    noteNotAnswering("No reply from the portal within " + std::to_string((last.waitMs + 999) / 1000) + " seconds");
    boundWaitsOnSilentPortal();
}

void SyncModule::probeSilentPortal() {
    // Bytes heard on either link clear the mark, but an idle management
    // link hears none: a mark a backup connection's wait set would stand
    // until the next run. One probe per mark and connection: a frozen
    // portal's buffers never fill with them.
    const long long since = mNotAnsweringSinceMs.load();
    if (since == 0) return;
    std::lock_guard<std::recursive_mutex> lock(mConnectionMutex);
    if (!mConnected || !mCloudFS || !mCloudFS->isSyncDispatcher()) return;
    const unsigned long long link = mCloudFS->ReplyEvents() >> 32;
    if (since == mProbedSinceMs && link == mProbedLink) return;
    mProbedSinceMs = since;
    mProbedLink = link;
    try {
        mCloudFS->SendProbe(mCloudFolder ? *mCloudFolder : CloudFolder());
        DlogFunc(4, "Asked the portal whether it answers again");
    } catch (const Exception& e) {
        DlogFunc(2, "The portal probe was not sent: %s", e.what());
    }
}

void SyncModule::boundWaitsOnSilentPortal() {
    const bool silent = !notAnsweringWhy().empty();
    std::lock_guard<std::recursive_mutex> lock(mConnectionMutex);
    if (mCloudFS)
        mCloudFS->setReplyWait(silent ? std::min<long long>(kSilentPortalWaitSeconds * 1000LL, queryReplyWaitMs())
                                      : queryReplyWaitMs());
    if (mBackupConnector)
        mBackupConnector->setConnectTimeout(silent ? kSilentPortalWaitSeconds : ZYTPConnector::kConnectTimeout);
}

void SyncModule::dropBackupLink() {
    // The session may still come: the next run asks again on a new link.
    std::lock_guard<std::recursive_mutex> lock(mModuleMutex);
    mSpeedHandler.stop();
    try {
        if (mBackupConnector) mBackupConnector->disconnect(nullptr, false);
    } catch (const Exception&) {
    }
    mBackupLinkUp = false;
}

void SyncModule::sessionGranted() {
    DlogFunc(4, "Send add new session request to portal finished successfully");
    // An earlier link's answer: the run waiting for the folder asks anew.
    if (mRunAwaitsFolder) return;
    SyncDispatcher* dispatcher = mBackupConnector ? mBackupConnector->getSyncDispatcher() : nullptr;
    if (!dispatcher) throw Exception("The backup connection is gone");
    if (!mBackupCloudFS) {
        mBackupCloudFS.reset(new CloudFS(dispatcher, cloudDepth(), mThrottledStream.get()));
        // The backup connection waits for the portal without a bound; a
        // cancel, pause or stop must still end a run that waits on it. A
        // reply that comes within the grace ends the run the ordinary way.
        mBackupCloudFS->setStopCheck([this] {
            bool stopping;
            {
                std::lock_guard<std::recursive_mutex> lock(mModuleMutex);
                stopping = mSyncProgCallback && mSyncProgCallback->getSyncStatus() != 0;
            }
            if (!stopping) {
                mStopSeenMs = 0;
                return false;
            }
            long long now = RealTime::monotonicMs();
            long long seen = 0;
            if (mStopSeenMs.compare_exchange_strong(seen, now)) return false;
            if (now - seen < stopGraceMs()) return false;
            // Nothing came or went through the grace: the portal is not
            // answering, and what asks it next must not wait on it.
            long long silent = mBackupCloudFS->silentMs();
            if (silent >= stopGraceMs())
                noteNotAnswering("No reply from the portal within " + std::to_string(silent / 1000) + " seconds");
            mStopCutWait = true;
            return true;
        });
        mBackupFileSync.reset(new FileSync(mBackupCloudFS.get()));
    } else {
        mBackupCloudFS->setSyncDispatcher(dispatcher);
    }
    mSpeedHandler.start(dispatcher->getSSLOutputStream());
    if (const char* kind = takePending()) {
        DlogFunc(4, "Start %s thread", kind);
        startRunThread(std::string(kind) == "backup");
    }
}

void SyncModule::BackupSessionAAPICback::rcvResponse(const AAPIRequest*, const AAPIResponse&,
                                                     const std::string&) {
    try {
        mModule->sessionGranted();
    } catch (const Exception& e) {
        mModule->failPending();
        mModule->clear("Failed to set objects for backup");
        DlogFunc(1, "BackupSessionAAPICback - rcvResponse exception %s", e.details().c_str());
    }
}

void SyncModule::BackupSessionAAPICback::abortResponse(const AAPIRequest* request) {
    guardCallback("BackupSessionAAPICback", "abortResponse", [&] {
        DlogFunc(1, "SyncModule BackupSessionAAPICback - Request ABORTED %s",
                 request ? request->toString().c_str() : "");
        mModule->failPending();
    });
}

void SyncModule::SyncDispatcherCallback::terminated() {
    DlogFunc(4, "SyncModule: Terminate connection");
    // The management module belongs to the main thread.
    std::shared_ptr<SyncModule*> self = mModule->mSelf;
    // Named as the run the cut met, before that run ends.
    const bool restore = mModule->isRunning() && !mModule->isBackupRunning();
    mModule->mPoster->post("SyncModule terminated", [self, restore] {
        SyncModule* module = *self;
        if (!module || !module->mManagementModule) return;
        if (ZYTPConnector* link = module->mManagementModule->getZYTPConnector())
            link->disconnect(restore ? "Connection terminated during restore"
                                     : "Connection terminated during backup",
                             false);
    });
}

void SyncModule::disconnected(bool terminate) {
    std::unique_lock<std::recursive_mutex> lock(mConnectionMutex);
    mConnected = false;
    // Dropped for new settings: the link starts over on them.
    mLinkTried = !terminate;
    // No folder answer comes on a closed connection.
    mFolderAnswerDue = false;
    mSpeedHandler.stop();
    if (mBackupConnector) mBackupConnector->disconnect(nullptr, false);
    mBackupLinkUp = false;
    lock.unlock();
    // A run waiting for the backup link it asked for would wait for ever:
    // that link went with this one, and nothing opens it again.
    failPending();
    if (!terminate) return;
    DlogFunc(4, "Disconnected from portal - terminate backup");
    termBackup("Disconnected from portal", true);
    lock.lock();
    if (mCloudFS) mCloudFS->unsetSyncDispatcher();
    if (mBackupCloudFS) mBackupCloudFS->unsetSyncDispatcher();
}

void SyncModule::linkFailed(const std::string& why, bool refused) {
    {
        std::lock_guard<std::recursive_mutex> lock(mConnectionMutex);
        mLinkDownWhy = why;
        mLinkRefused = refused && !why.empty();
        // No reason: new settings, or a login; either starts the link over.
        mLinkTried = !why.empty();
    }
    if (refused) {
        // A refusal is an answer.
        std::lock_guard<std::mutex> lock(mNotAnsweringLock);
        mNotAnswering.clear();
        mNotAnsweringSinceMs = 0;
    } else if (why == ZYTPConnector::kTimedOut) {
        // The login's connection or handshake went unanswered.
        noteNotAnswering("No answer to the connection within " + std::to_string(ZYTPConnector::kConnectTimeout) +
                         " seconds");
        boundWaitsOnSilentPortal();
    }
}

std::string SyncModule::refusal() {
    std::lock_guard<std::recursive_mutex> lock(mConnectionMutex);
    return !mConnected && mLinkRefused ? linkDownText("") : "";
}

std::string SyncModule::lostLinkWords() {
    const std::string refused = refusal();
    return refused.empty() ? "Connection to ZYLOR Portal was lost" : refused;
}

std::string SyncModule::linkDownText(const char* base) const {
    if (mLinkRefused) return "The ZYLOR Portal refused the device: " + mLinkDownWhy;
    return mLinkDownWhy.empty() ? base : base + (": " + mLinkDownWhy);
}

void SyncModule::checkModuleUp() {
    std::lock_guard<std::recursive_mutex> lock(mConnectionMutex);
    if (!mConfigured) throw Exception("Backup module is not initialized");
    if (!mConnected) throw Exception(linkDownText("Failed to connect to the ZYLOR Portal"));
    if (!mCloudFS) throw Exception("Backup module is currently stopped");
    if (!mFolderReady) {
        // An attach under way has not failed: it ends in a moment.
        if (mStatusMsg == kAttaching) throw Exception(kBeingAttached);
        throw Exception("Backup failed: " + mStatusMsg);
    }
}

void SyncModule::checkBackupModuleUp() {
    checkModuleUp();
    std::lock_guard<std::recursive_mutex> lock(mConnectionMutex);
    if (!isBackupConnected()) throw Exception("Failed to start a backup session");
    if (!mBackupCloudFS) throw Exception("Backup module is currently not available");
}

void SyncModule::IdleHandler() {
    guardCallback("SyncModule", "IdleHandler", [this] {
        rewriteOwnLastRun();
        endStoppedPending();
        endUnansweredSession();
        endSilentRun();
        takeUnansweredQueries();
        probeSilentPortal();
        boundWaitsOnSilentPortal();
        {
            std::lock_guard<std::recursive_mutex> lock(mModuleMutex);
            if (isBackupConnected() && mCloseConnection) {
                mSpeedHandler.stop();
                try {
                    mBackupConnector->disconnect(nullptr, false);
                } catch (const Exception&) {
                }
                mBackupLinkUp = false;
                mCloseConnection = false;
            }
        }
        DataSet alerts = setting("/config/logging/alert/specificAlerts");
        long failDays = item(alerts, "BackupFailDays").intValue(6);
        if (!item(alerts, "BackupFailAlert").boolValue(false)) return;
        DataSet conf = setting(kSettingsPath);
        if (conf == DataSet::NullDataSet || item(conf, "isDisabled").boolValue(false)) return;
        {
            std::lock_guard<std::recursive_mutex> lock(mModuleMutex);
            if (mIsBackupRunning) return;
        }
        unsigned uptime = rs_uptime();
        long upDays = static_cast<long>(uptime / 86400);
        long now = static_cast<long>(Clock::get().now());
        if (upDays < failDays) return;
        long last = 0;
        std::string error = "Unknown error";
        {
            std::lock_guard<std::mutex> lock(mHistoryMutex);
            DataSet success = item(mBackupHistory, "lastSuccessfulSync");
            if (success != DataSet::NullDataSet) last = tDateTime(success.value()).longVal();
            DataSet result = item(mBackupHistory, "syncLastStatus/lastSyncResult");
            if (result != DataSet::NullDataSet) error = result.value();
        }
        if ((now - last) / 86400 <= failDays) return;
        if (now - mLastFailAlert <= 86399) return;
        DlogFunc(4, "Send 'backup failed' alert");
        // Without a success on record the daemon's start stands for it.
        LogCloudBackupFailed(tDateTime(last ? last : now - static_cast<long>(uptime)), error, "");
        mLastFailAlert = now;
    });
}
