#include "common/DlogBatching.h"

#include <chrono>
#include <cstdio>

namespace {
std::atomic<DlogBatching*> sActive{nullptr};
// Room for a window's worth of lines of a busy run; a full buffer is
// written at once by the thread that fills it.
char sBuffer[65536];
}  // namespace

DlogBatching::DlogBatching(unsigned windowMs) : mWindowMs(windowMs) {
    fflush(stdout);
    setvbuf(stdout, sBuffer, _IOFBF, sizeof sBuffer);
    mThread = std::thread([this] { run(); });
    sActive = this;
}

DlogBatching::~DlogBatching() {
    sActive = nullptr;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStop = true;
    }
    mWake.notify_one();
    mThread.join();
    // What threads still running write from now on goes out at exit.
    fflush(stdout);
}

void DlogBatching::lineWritten() {
    DlogBatching* active = sActive.load();
    if (active != nullptr) active->noteLine();
}

void DlogBatching::noteLine() {
    // Only the first line of a window wakes the thread.
    if (mPending.exchange(true)) return;
    // Taken so that the wake can't fall between the thread's look at
    // mPending and its wait.
    { std::lock_guard<std::mutex> lock(mLock); }
    mWake.notify_one();
}

void DlogBatching::run() {
    std::unique_lock<std::mutex> lock(mLock);
    while (!mStop) {
        mWake.wait(lock, [this] { return mStop || mPending.load(); });
        // The lines of the window gather before one write takes them all.
        mWake.wait_for(lock, std::chrono::milliseconds(mWindowMs), [this] { return mStop; });
        // Cleared before the flush: a line written during it is flushed by
        // the next round.
        mPending = false;
        lock.unlock();
        fflush(stdout);
        lock.lock();
    }
}
