#pragma once

class DB;
class SyncModule;

// The backup service manager: keeps the scheduled backup task. Here only
// what the backup module asks of it; the task and the commands come with
// the backup runs. Main thread only.
class SyncManager {
public:
    SyncManager(DB* db, SyncModule* module) : mDB(db), mModule(module) {}
    virtual ~SyncManager() = default;
    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

    // (Re)schedules the backup task, its last start lastStart (0: none).
    virtual void setTask(long lastStart) {
        mLastStart = lastStart;
        ++mSetTaskCalls;
    }
    // Runs the backup task now.
    virtual void triggerTask() { ++mTriggerCalls; }
    // Removes the scheduled backup task.
    virtual void unsetTask() { ++mUnsetCalls; }

    long lastStart() const { return mLastStart; }
    int setTaskCalls() const { return mSetTaskCalls; }
    int triggerCalls() const { return mTriggerCalls; }
    int unsetCalls() const { return mUnsetCalls; }

protected:
    DB* mDB;              // not owned
    SyncModule* mModule;  // owns this

private:
    long mLastStart = 0;
    int mSetTaskCalls = 0;
    int mTriggerCalls = 0;
    int mUnsetCalls = 0;
};
