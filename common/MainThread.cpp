/*
 * Remembers a thread id behind a flag; the id is stored first, so a reader that sees the flag set
 * sees the id too.
 */
#include "common/MainThread.h"

#include <atomic>
#include <thread>

namespace {
std::atomic<bool> sRecorded{false};
std::atomic<std::thread::id> sMainThread{};
}  // namespace

void recordMainThread() {
    sMainThread.store(std::this_thread::get_id());
    sRecorded.store(true);
}

void forgetMainThread() { sRecorded.store(false); }

bool onMainThread() {
    return !sRecorded.load() || sMainThread.load() == std::this_thread::get_id();
}
