/*
 * Adds the sync engine's progress reports to a shared SyncTaskData under its lock and returns the
 * current status word from each report, which is how a stop reaches the engine. The counting
 * reports change the record only when they find that word 0. setSyncStatus fills in the text,
 * message and code and then changes the word. File ends leave the record alone and go to the log,
 * filtered by a level read once at construction.
 */
#include "nas/backup/SyncTaskProgCallback.h"

#include <algorithm>

#include "cloud/FileSyncStatistics.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/TimeDate.h"
#include "db/DB.h"
#include "db/Enums.h"
#include "libmodules/LogCatalogue.h"

const char SyncTaskProgCallback::kFilesLevelPath[] = "/config/logging/general/backupLogFilesLevel";

SyncTaskProgCallback::SyncTaskProgCallback(DB* db, SyncTaskData* data)
    : mFilesLogLevel(1), mDatabase(db), mSyncData(data) {
    // An Exception from the read or the conversion is logged and ends here, so a bad level setting
    // doesn't keep the callback from being built.
    try {
        DataSet level = mDatabase->get(kFilesLevelPath, nullptr, true);
        mFilesLogLevel = enumOrdinalThrows("FilesLogLevel", level.value());
    } catch (const Exception& e) {
        DlogFunc(1, "SyncTaskProgCallback: Failed to read %s: %s", kFilesLevelPath,
                 e.details().c_str());
        mFilesLogLevel = 1;
    }
}

// files and bytes are added to the totals, so a report must carry just what is new since the last
// one. updateChanged takes whole figures instead.
int SyncTaskProgCallback::updateTotal(const std::string& text, int files, long long bytes) {
    if (mSyncData->syncStatus == 0)
        mSyncData->update([&](SyncTaskData::Snapshot& d) {
            d.totalFiles += files;
            d.totalSize += bytes;
            d.progString = text;
        });
    return mSyncData->syncStatus;
}

// The figures replace the earlier ones, so a repeated report doesn't count twice. The text is
// ignored and the shown progString stays.
int SyncTaskProgCallback::updateChanged(const std::string&, int files, long long bytes) {
    if (mSyncData->syncStatus == 0)
        mSyncData->update([&](SyncTaskData::Snapshot& d) {
            d.changedFiles = files;
            d.changedSize = bytes;
        });
    return mSyncData->syncStatus;
}

int SyncTaskProgCallback::updateTransferred(const std::string& text, int files, long long bytes,
                                            long long sentBytes) {
    if (mSyncData->syncStatus == 0)
        mSyncData->update([&](SyncTaskData::Snapshot& d) {
            d.transferredFiles += files;
            // Bytes noted by eraseTransferred are still in transferredSize, so new bytes pay off
            // that debt first and the rest moves the shown size. With takenBack 300 and bytes 500,
            // refill is 300, takenBack drops to 0 and transferredSize grows by 200. With bytes 100
            // the shown size stands still and 200 remain taken back. The max keeps a negative
            // bytes from making the debt larger.
            const long long refill = std::min(std::max(bytes, 0LL), d.takenBack);
            d.takenBack -= refill;
            d.transferredSize += bytes - refill;
            // sentBytes counts in full, with no refill taken off, so this figure can rise while
            // transferredSize stands still.
            d.actualTransferredSize += sentBytes;
            d.progString = text;
        });
    return mSyncData->syncStatus;
}

// Notes the debt and leaves transferredSize alone; updateTransferred works it off with the bytes
// that come next.
int SyncTaskProgCallback::eraseTransferred(long long bytes) {
    if (mSyncData->syncStatus == 0)
        mSyncData->update([&](SyncTaskData::Snapshot& d) { d.takenBack += bytes; });
    return mSyncData->syncStatus;
}

int SyncTaskProgCallback::takeOutOfChanged(int files, long long bytes) {
    if (mSyncData->syncStatus == 0)
        mSyncData->update([&](SyncTaskData::Snapshot& d) {
            // Each figure stops at 0: taking 3 files out of 2 leaves 0. With changedSize at 0,
            // SyncTaskData::percentage gives 0 and does not divide.
            d.changedFiles = std::max(0, d.changedFiles - files);
            d.changedSize = std::max(0LL, d.changedSize - bytes);
        });
    return mSyncData->syncStatus;
}

int SyncTaskProgCallback::updateDeleted(const std::string& text) {
    mSyncData->update([&](SyncTaskData::Snapshot& d) { d.progString = text; });
    return mSyncData->syncStatus;
}

void SyncTaskProgCallback::setSyncStatus(eRSSyncStatus status, const std::string& text,
                                         const std::string& msg, const int& rc) {
    // The message and code go in before the status that the run reads.
    mSyncData->update([&](SyncTaskData::Snapshot& d) {
        d.progString = text;
        d.msg = msg;
        d.rc = rc;
    });
    mSyncData->syncStatus = status;
}

eRSSyncStatus SyncTaskProgCallback::getSyncStatus() {
    return static_cast<eRSSyncStatus>(mSyncData->syncStatus.load());
}

std::string SyncTaskProgCallback::getMsg() { return mSyncData->snapshot().msg; }

int SyncTaskProgCallback::getRC() { return mSyncData->snapshot().rc; }

void SyncTaskProgCallback::setUpdatedTotal() {
    mSyncData->update([](SyncTaskData::Snapshot& d) { d.totalUpdated = true; });
}

void SyncTaskProgCallback::fileEnded(const std::string& snapshot, const std::string& name,
                                     const std::string& path, const tDateTime& start,
                                     eRSSyncStatus status, const std::string& msg,
                                     const FileSyncStatistics& stats) {
    if (mFilesLogLevel >= 2) return;
    tDateTime end(tDateTime::now());
    // A file that ends while the status is still running was not stopped or failed, so it is
    // logged with code 0, and at level 0 only. The other statuses go on to the failure entry with
    // code 1.
    if (status == RS_SYNC_RUNNING) {
        if (mFilesLogLevel == 0)
            LogFileTransferred(snapshot, name, path, start, end, 0, msg, stats.totalChunks,
                               stats.totalReqChunks, stats.totalChunksSize, stats.totalReqChunksSize,
                               "");
        return;
    }
    std::string text = msg;
    // These three statuses replace the caller's msg with a fixed word; with another status msg is
    // logged as given.
    if (status == RS_SYNC_PAUSED) text = "Paused";
    else if (status == RS_SYNC_CANCELLED) text = "Canceled";
    else if (status == RS_SYNC_TIMED_OUT) text = "Timed out";
    LogFileTransferFailed(snapshot, name, path, start, end, 1, text, stats.totalChunks,
                          stats.totalReqChunks, stats.totalChunksSize, stats.totalReqChunksSize, "");
}
