#pragma once

#include <memory>

#include "common/SkbList.h"
#include "common/uskb.h"
#include "libagent/NBEvent.h"
#include "libagent/ThreadSyncPosix.h"

// A bounded first-in-first-out queue of packet buffers between a worker
// thread, which reads or writes it blocking, and the event loop, which reads
// or writes it without ever blocking, woken through two descriptors: the read
// descriptor is readable while buffers are waiting, the write descriptor
// becomes readable whenever a buffer was taken (room was made).
//
// Thread safety: every entry point may be called from any thread. The main
// loop should ask for its descriptor when it sets up its handler, before the
// worker starts.
class MsgQueue {
public:
    enum ThreadPolicy {
        BLOCKING = 0,      // a worker thread: waits on the condition
        NON_BLOCKING = 1,  // the main loop: never waits
    };

    // limit: the most buffers the queue holds (at least 1).
    explicit MsgQueue(int limit);
    // Deletes the buffers still queued.
    ~MsgQueue();
    MsgQueue(const MsgQueue&) = delete;
    MsgQueue& operator=(const MsgQueue&) = delete;

    // 1 with the oldest buffer moved to out (now the caller's), -1 when empty
    // (non-blocking), 0 when closed (even with buffers left). out is only
    // touched on 1.
    int read(ThreadPolicy p, uskb*& out);
    // 1 when b was appended (now the queue's), -1 when full (non-blocking),
    // -2 when closed; on -1 and -2 the caller keeps b.
    int write(ThreadPolicy p, uskb* b);
    // Closes for good and wakes everybody.
    void close();
    void setLimit(int n);
    int getReadFD();
    int getWriteFD();

    // The queue's lock and condition, for callers that wait on it directly.
    void lock();
    void unlock();
    bool wait();

private:
    NBEvent* readEventLocked();
    NBEvent* writeEventLocked();
    void signalBothLocked();

    int mLimit;
    SkbList mBuffers;  // oldest first, owned
    ThreadSyncPoint mSync;
    std::unique_ptr<NBEvent> mReadEvent;
    std::unique_ptr<NBEvent> mWriteEvent;
    bool mOpen = true;
};
