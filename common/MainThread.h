#pragma once

#include "common/Dlog.h"

// The daemon does its work on one thread, which the event loop, the
// database, the timers and the name requests assume without a lock. The
// daemon records that thread at start-up; entry points that belong to it
// check the caller with RS_ASSERT_MAIN_THREAD, which logs a soft assertion
// for a call from any other thread and goes on.
//
// Any thread may ask; recording belongs to start-up (and tests).

// The calling thread becomes the main thread.
void recordMainThread();
// No thread is the main thread any more (tests).
void forgetMainThread();
// True on the recorded main thread, and on every thread while none is
// recorded.
bool onMainThread();

#define RS_ASSERT_MAIN_THREAD() RS_ASSERT(onMainThread())

// Records the calling thread for the lifetime of a scope (tests).
class ScopedMainThread {
public:
    ScopedMainThread() { recordMainThread(); }
    ~ScopedMainThread() { forgetMainThread(); }
    ScopedMainThread(const ScopedMainThread&) = delete;
    ScopedMainThread& operator=(const ScopedMainThread&) = delete;
};
