// Sending the changed entries of a backup run, cache by cache.

#include <algorithm>
#include <string>

#include "cloud/CacheSendPipeline.h"
#include "cloud/CloudCache.h"
#include "cloud/CloudFS.h"
#include "cloud/CloudFolder.h"
#include "cloud/CloudProtocol.h"
#include "cloud/CloudTransaction.h"
#include "cloud/FileSync.h"
#include "cloud/PermanentBackupFailureEx.h"
#include "cloud/SyncProgCallback.h"
#include "common/Clock.h"
#include "common/Dlog.h"
#include "common/EnvNumber.h"
#include "common/Exception.h"

namespace {

const int kWaitRounds = 15;
const unsigned kWaitMs = 15000;
// How often a wait for the link asks whether the portal refused it.
const unsigned kRefusalCheckMs = 1000;

// The wait between reconnect checks; tests of the whole daemon, which has
// no clock of theirs, shorten it with ZYLOR_RECONNECT_WAIT_MS (1 to 15000).
unsigned reconnectWaitMs() {
    static const unsigned ms = static_cast<unsigned>(envNumber("ZYLOR_RECONNECT_WAIT_MS", kWaitMs, 1, kWaitMs));
    return ms;
}

}  // namespace

void CloudTransaction::splitEntry(const CloudFile& entry, std::string& share, std::string& rel) {
    if (entry.path.empty()) {
        share = entry.name;
        rel.clear();
        return;
    }
    size_t slash = entry.path.find('/');
    share = entry.path.substr(0, slash);
    rel = slash == std::string::npos ? std::string() : entry.path.substr(slash + 1);
    if (!rel.empty()) rel += "/";
    rel += entry.name;
}

void CloudTransaction::noteStoredWhileWritten(const CloudFile& entry) {
    if (mStoredWhileWritten++ == 0) mFirstStoredWhileWritten = entry.getFileFullName();
}

std::string CloudTransaction::whyStoredWhileWritten() const {
    if (mStoredWhileWritten == 0) return "";
    return std::to_string(mStoredWhileWritten) + " files were stored while being written (the first: " +
           mFirstStoredWhileWritten + ")";
}

std::string CloudTransaction::linkRefusal() {
    if (mManagementStatus == nullptr) return "";
    std::string refusal = mManagementStatus->refusal();
    if (!refusal.empty()) DlogFunc(2, "The wait for the portal connection ends: %s", refusal.c_str());
    return refusal;
}

bool CloudTransaction::waitForConnection(SyncProgCallback* prog, int& status, std::string* refusal) {
    status = 0;
    std::string refused;
    for (int round = 0; round < kWaitRounds && refused.empty(); ++round) {
        if (prog != nullptr) {
            status = prog->getSyncStatus();
            if (status != 0) return false;
        }
        DlogFunc(4, "Waiting for portal connection to re-established");
        // A link the portal refused won't come back: the wait ends as soon
        // as that is known, not after its rounds.
        for (unsigned slept = 0; slept < reconnectWaitMs() && (refused = linkRefusal()).empty();) {
            const unsigned slice = std::min(kRefusalCheckMs, reconnectWaitMs() - slept);
            Clock::get().sleepMs(slice);
            slept += slice;
        }
        if (refused.empty() && mManagementStatus != nullptr && mManagementStatus->isConnected()) return true;
    }
    if (refusal != nullptr) *refusal = refused;
    return refused.empty() && mManagementStatus != nullptr && mManagementStatus->isConnected();
}

int CloudTransaction::sendFilesToCloud(CloudFolder* folder, FileSync* fileSync,
                                       SyncProgCallback* prog, const std::string& snapshotId,
                                       int* skipped, int* failed) {
    if (mNoCacheUpdate) return 0;
    FileLogLines::Ending sentLines(mSentLines);
    // Files a rebuilt cache can't vouch for are sent only when they differ.
    int checkStatus = 0;
    try {
        checkStatus = checkRebuiltContent(*folder, fileSync, prog, snapshotId);
    } catch (const IOException&) {
        throw;
    } catch (const Exception&) {
        // A cache that started anew under it says so.
        checkCacheGenerations();
        throw;
    }
    if (checkStatus != 0) return checkStatus;
    SYNC_TRACE("sendFilesToCloud: Send changed files to cloud");
    long long size = 0;
    int count = 0;
    for (auto& entry : mCloudCacheMap) {
        try {
            long long s = 0;
            int c = 0;
            entry.second->getChangedFilesDetails(mTransactionID, s, c);
            size += s;
            count += c;
        } catch (const IOException& e) {
            throw IOException(e.what(), e);
        } catch (const Exception& e) {
            DlogFunc(1, "sendFilesToCloud: failed with exception %s", e.details().c_str());
        }
    }
    // A count that started a cache anew leaves it with nothing to send.
    checkCacheGenerations();
    SYNC_TRACE("sendFilesToCloud: %d files changed with total size of %lld", count, size);
    int rc = prog->updateChanged("Backing up files", count, size);
    if (rc != 0) {
        SYNC_TRACE("sendFilesToCloud: backup has been stopped(1)");
        return rc;
    }
    fileSync->beginRun();
    // A cache that could not be gone through fails the run once the others
    // were: its files left behind are not a success.
    std::string failure;
    for (auto& entry : mCloudCacheMap) {
        SYNC_TRACE("sendFilesToCloud: Send files from cache '%s'", entry.first.c_str());
        try {
            rc = sendCacheFilesToCloud(entry.second, folder, fileSync, prog, snapshotId, skipped,
                                       failed);
        } catch (const IOException& e) {
            throw IOException(e.what(), e);
        } catch (const MsgException& e) {
            if (cloudproto::isPermanentError(e.getMsgErrorTagID())) {
                throw PermanentBackupFailureEx(e.details(), e.getMsgErrorTagID());
            }
            DlogFunc(1, "sendFilesToCloud: failed with MsgException %s", e.details().c_str());
            if (failure.empty()) failure = e.what();
            continue;
        } catch (const Exception& e) {
            DlogFunc(1, "sendFilesToCloud: failed with exception %s", e.details().c_str());
            // A share moved away takes its cache along, which then refuses
            // writes: that, not the cache, is the reason.
            std::string gone = shareGoneFrom(entry.second);
            if (failure.empty()) failure = gone.empty() ? e.what() : gone;
            continue;
        }
        if (rc != 0) {
            SYNC_TRACE("The backup has been stopped");
            return rc;
        }
    }
    // Whatever the caches said, each share gone through is in the snapshot.
    checkSharesStored(*folder, fileSync->getCloudFS(), snapshotId, failure);
    if (!failure.empty()) throw Exception("Backup failed: " + failure);
    checkCacheGenerations();
    return 0;
}

int CloudTransaction::sendCacheFilesToCloud(CloudCache* cache, CloudFolder* folder,
                                            FileSync* fileSync, SyncProgCallback* prog,
                                            const std::string& snapshotId, int* skipped,
                                            int* failed) {
    CacheSendPipeline pipeline(*this, cache, folder, fileSync, prog, snapshotId, skipped, failed);
    return pipeline.run();
}
