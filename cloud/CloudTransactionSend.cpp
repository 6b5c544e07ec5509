// Sending the changed entries of a backup run, cache by cache.

#include <cstdlib>
#include <system_error>

#include "cloud/CloudCache.h"
#include "cloud/CloudFolder.h"
#include "cloud/CloudProtocol.h"
#include "cloud/CloudTransaction.h"
#include "cloud/FileSync.h"
#include "cloud/FileSyncStatistics.h"
#include "cloud/LocalFS.h"
#include "cloud/PermanentBackupFailureEx.h"
#include "cloud/SyncProgCallback.h"
#include "common/Clock.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/TimeDate.h"

namespace {

const int kWaitRounds = 15;
const unsigned kWaitMs = 15000;

// The wait between reconnect checks; tests of the whole daemon, which has
// no clock of theirs, shorten it with ZYLOR_RECONNECT_WAIT_MS (1 to 15000).
unsigned reconnectWaitMs() {
    static const unsigned ms = [] {
        const char* text = getenv("ZYLOR_RECONNECT_WAIT_MS");
        if (!text || !*text) return kWaitMs;
        char* end = nullptr;
        long value = strtol(text, &end, 10);
        if (*end != 0 || value < 1 || value > static_cast<long>(kWaitMs)) return kWaitMs;
        return static_cast<unsigned>(value);
    }();
    return ms;
}
const int kMaxTransactionRetries = 3;

bool isStop(int rc) {
    return rc == RS_SYNC_CANCELLED || rc == RS_SYNC_PAUSED || rc == RS_SYNC_TIMED_OUT;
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

bool CloudTransaction::waitForConnection(SyncProgCallback* prog, int& status) {
    status = 0;
    for (int round = 0; round < kWaitRounds; ++round) {
        if (prog != nullptr) {
            status = prog->getSyncStatus();
            if (status != 0) return false;
        }
        DlogFunc(4, "Waiting for portal connection to re-established");
        Clock::get().sleepMs(reconnectWaitMs());
        if (mManagementStatus != nullptr && mManagementStatus->isConnected()) return true;
    }
    return mManagementStatus != nullptr && mManagementStatus->isConnected();
}

int CloudTransaction::sendFilesToCloud(CloudFolder* folder, FileSync* fileSync,
                                       SyncProgCallback* prog, const std::string& snapshotId,
                                       int* skipped, int* failed) {
    if (mNoCacheUpdate) return 0;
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
    SYNC_TRACE("sendFilesToCloud: %d files changed with total size of %lld", count, size);
    int rc = prog->updateChanged("Backing up files", count, size);
    if (rc != 0) {
        SYNC_TRACE("sendFilesToCloud: backup has been stopped(1)");
        return rc;
    }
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
            continue;
        } catch (const Exception& e) {
            DlogFunc(1, "sendFilesToCloud: failed with exception %s", e.details().c_str());
            continue;
        }
        if (rc != 0) {
            SYNC_TRACE("The backup has been stopped");
            return rc;
        }
    }
    return 0;
}

int CloudTransaction::sendCacheFilesToCloud(CloudCache* cache, CloudFolder* folder,
                                            FileSync* fileSync, SyncProgCallback* prog,
                                            const std::string& snapshotId, int* skipped,
                                            int* failed) {
    std::unique_ptr<CloudFilesIterator> changed(cache->listUpdatedFile(snapshotId));
    const tDateTime noTime(0);
    int retries = 0;
    CloudFile* entry = changed->next();
    while (entry != nullptr) {
        std::string share, rel;
        splitEntry(*entry, share, rel);
        LocalFSMapVal* record = getLocalFSByCloudName(share);
        if (record == nullptr) {
            // Left changed in the cache, for a later backup.
            DlogFunc(1, "Failed to find a local share %s", share.c_str());
            entry = changed->next();
            retries = 0;
            continue;
        }
        const bool isFile =
            entry->info.type == FSUtils::FT_FILE || entry->info.type == FSUtils::FT_SYMLINK;
        FileSyncStatistics statistics;
        try {
            int status = prog->getSyncStatus();
            if (status != 0) {
                SYNC_TRACE("Backup has been stopped");
                return status;
            }
            int rc = fileSync->UploadFile(*folder, rel, entry, record->shareFS, prog, cache,
                                          statistics);
            if (isFile) {
                prog->fileEnded(snapshotId, entry->name, entry->path, noTime,
                                static_cast<eRSSyncStatus>(rc), statistics.getErrMsg(),
                                statistics);
            }
            if (isStop(rc)) {
                SYNC_TRACE("The backup has been stopped");
                return rc;
            }
            if (rc == RS_SYNC_SKIPPED && isFile) ++*skipped;
        } catch (const IOException& e) {
            DlogFunc(4, "Disconnected while uploading file %s", entry->name.c_str());
            int status = 0;
            if (waitForConnection(prog, status)) {
                DlogFunc(4, "Portal connection established, retrying file %s upload",
                         entry->name.c_str());
                continue;
            }
            if (status != 0) {
                SYNC_TRACE("Backup has been stopped, while connection to portal lost");
                if (isFile) {
                    prog->fileEnded(snapshotId, entry->name, entry->path, noTime,
                                    static_cast<eRSSyncStatus>(status), "", statistics);
                }
                return status;
            }
            if (isFile) {
                prog->fileEnded(snapshotId, entry->name, entry->path, noTime, RS_SYNC_FAILED,
                                "Connection to ZYLOR Portal was lost", statistics);
            }
            DlogFunc(1, "Upload file %s failed with IOException %s", entry->name.c_str(),
                     e.details().c_str());
            throw IOException("IOException: Failed to upload file", e);
        } catch (const MsgException& e) {
            DlogFunc(1, "Upload file %s failed with MsgException %s", entry->name.c_str(),
                     e.details().c_str());
            int tag = e.getMsgErrorTagID();
            if (cloudproto::isPermanentError(tag)) {
                if (isFile) {
                    prog->fileEnded(snapshotId, entry->name, entry->path, noTime,
                                    RS_SYNC_FAILED, e.details(), statistics);
                }
                throw MsgException(e);
            }
            if (tag == 1001 && retries < kMaxTransactionRetries) {
                ++retries;
                DlogFunc(4, "Invalid transaction id, retrying file %s upload",
                         entry->name.c_str());
                continue;
            }
            if (isFile) {
                prog->fileEnded(snapshotId, entry->name, entry->path, noTime, RS_SYNC_FAILED,
                                e.details(), statistics);
                ++*failed;
            }
        } catch (const Exception& e) {
            DlogFunc(1, "Upload file %s failed with exception %s", entry->name.c_str(),
                     e.details().c_str());
            if (isFile) {
                prog->fileEnded(snapshotId, entry->name, entry->path, noTime, RS_SYNC_FAILED,
                                e.details(), statistics);
                ++*failed;
            }
        } catch (const std::system_error&) {
            if (isFile) {
                prog->fileEnded(snapshotId, entry->name, entry->path, noTime, RS_SYNC_FAILED,
                                "Internal error - locking problem", statistics);
            }
            throw;
        }
        entry = changed->next();
        retries = 0;
    }
    return 0;
}
