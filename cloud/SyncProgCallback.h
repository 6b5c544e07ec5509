#pragma once

#include <cstdint>
#include <string>

#include "common/Dlog.h"

// The debug category of the backup, restore and cache traces.
constexpr uint32_t kSyncTrace = 0x800;

inline bool syncTrace() { return (gDLevel.load() & kSyncTrace) != 0; }

#define SYNC_TRACE(...)                            \
    do {                                           \
        if (syncTrace()) DlogFunc(4, __VA_ARGS__); \
    } while (0)

class FileSyncStatistics;
class tDateTime;

// The status of a run and the outcome of one file transfer. 1, 2 and 5 are
// stop requests that every progress report hands back to the engine; 3 and 4
// are outcomes the engine produces itself.
enum eRSSyncStatus {
    RS_SYNC_RUNNING = 0,    // as a result: success
    RS_SYNC_CANCELLED = 1,
    RS_SYNC_PAUSED = 2,
    RS_SYNC_FAILED = 3,
    RS_SYNC_SKIPPED = 4,    // as a run result: finished with files skipped
    RS_SYNC_TIMED_OUT = 5,  // the schedule window ended
};

// Progress of a run. The engine reports on the run's thread; each report
// returns the current status, and a non-zero one stops the engine. The
// implementer makes setSyncStatus safe from the main thread.
class SyncProgCallback {
public:
    virtual ~SyncProgCallback();

    // Files and bytes found since the previous report.
    virtual int updateTotal(const std::string& text, int files, long long bytes) = 0;
    // What is to be transferred, absolute.
    virtual int updateChanged(const std::string& text, int files, long long bytes);
    // Files completed, bytes covered and bytes sent since the previous report.
    virtual int updateTransferred(const std::string& text, int files, long long bytes,
                                  long long sentBytes);
    // Takes back bytes of a file transfer that then failed.
    virtual int eraseTransferred(long long bytes);
    // Takes files and bytes out of what is to be transferred: a file left
    // as it stands where it was counted in (a restore's Skip).
    virtual int takeOutOfChanged(int files, long long bytes);
    virtual int updateDeleted(const std::string& text);
    virtual void setSyncStatus(eRSSyncStatus status, const std::string& text,
                               const std::string& msg, const int& rc);
    virtual eRSSyncStatus getSyncStatus();
    virtual std::string getMsg();
    virtual int getRC();
    // The analysis phase has ended: the totals are complete.
    virtual void setUpdatedTotal();
    virtual void fileEnded(const std::string& snapshot, const std::string& name,
                           const std::string& path, const tDateTime& start,
                           eRSSyncStatus status, const std::string& msg,
                           const FileSyncStatistics& stats);
};

// What the engine sees of the backup module: the lock that guards its
// closing, and whether it has closed. lockClosed/unLockClosed take and
// release a recursive lock; any thread.
class SyncHandle {
public:
    virtual ~SyncHandle();
    virtual bool isClosed() = 0;
    virtual void lockClosed() = 0;
    virtual void unLockClosed() = 0;
};

// Whether the portal connection a run uses is up; polled by a transfer that
// lost its connection. Any thread.
class ManagementStatus {
public:
    virtual ~ManagementStatus();
    virtual bool isConnected() = 0;
    // Why the link is down for good when the portal refused the device,
    // its secret or the account: it won't come back by itself; "" while it
    // may.
    virtual std::string refusal() { return ""; }
};
