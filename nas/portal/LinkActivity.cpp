/*
 * Keeps the times from which a portal connection's silence is measured. Byte movements are stored
 * in atomics without the lock, while the mutex keeps the waiter count and the start of the wait
 * consistent.
 */
#include "nas/portal/LinkActivity.h"

#include "common/Clock.h"

LinkActivity::LinkActivity() : mMovedMs(0) {}

long long LinkActivity::nowMs() {
    timespec t = Clock::get().monotonic();
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void LinkActivity::moved() { mMovedMs.store(nowMs(), std::memory_order_relaxed); }

void LinkActivity::heard() {
    long long now = nowMs();
    mMovedMs.store(now, std::memory_order_relaxed);
    mHeardMs.store(now, std::memory_order_relaxed);
}

long long LinkActivity::silentMs() const {
    long long since;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mWaiters == 0) return 0;
        since = mWaitSinceMs;
    }
    long long moved = mMovedMs.load(std::memory_order_relaxed);
    // The later time counts: waiting since 5000, last moved at 7000 and now 9000 gives 2000 ms of
    // silence, not 4000.
    if (moved > since) since = moved;
    long long silent = nowMs() - since;
    return silent > 0 ? silent : 0;
}

void LinkActivity::unanswered(long long waitMs) {
    std::lock_guard<std::mutex> lock(mLock);
    mUnanswered.atMs = nowMs();
    mUnanswered.waitMs = waitMs;
}

LinkActivity::Unanswered LinkActivity::lastUnanswered() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mUnanswered;
}

LinkActivity::Waiting::Waiting(LinkActivity& activity) : mActivity(activity) {
    std::lock_guard<std::mutex> lock(mActivity.mLock);
    // Only the first of overlapping waiters sets the start; later ones leave it.
    if (mActivity.mWaiters++ == 0) mActivity.mWaitSinceMs = nowMs();
}

LinkActivity::Waiting::~Waiting() {
    std::lock_guard<std::mutex> lock(mActivity.mLock);
    --mActivity.mWaiters;
}
