/*
 * Supplies default bodies for the progress interface that ignore what they are told; the reports
 * answer 0, RS_SYNC_RUNNING, so an implementer that overrides only updateTotal gets no stop from
 * the others.
 */
#include "cloud/SyncProgCallback.h"

SyncProgCallback::~SyncProgCallback() = default;

int SyncProgCallback::updateChanged(const std::string&, int, long long) { return 0; }

int SyncProgCallback::updateTransferred(const std::string&, int, long long, long long) {
    return 0;
}

int SyncProgCallback::eraseTransferred(long long) { return 0; }

int SyncProgCallback::takeOutOfChanged(int, long long) { return 0; }

int SyncProgCallback::updateDeleted(const std::string&) { return 0; }

void SyncProgCallback::setSyncStatus(eRSSyncStatus, const std::string&, const std::string&,
                                     const int&) {}

// The default setSyncStatus stores nothing, so a class that overrides only that one still reads as
// running here; the two go together.
eRSSyncStatus SyncProgCallback::getSyncStatus() { return RS_SYNC_RUNNING; }

std::string SyncProgCallback::getMsg() { return "Not implemented"; }

int SyncProgCallback::getRC() { return 0; }

void SyncProgCallback::setUpdatedTotal() {}

void SyncProgCallback::fileEnded(const std::string&, const std::string&, const std::string&,
                                 const tDateTime&, eRSSyncStatus, const std::string&,
                                 const FileSyncStatistics&) {}

SyncHandle::~SyncHandle() = default;

ManagementStatus::~ManagementStatus() = default;
