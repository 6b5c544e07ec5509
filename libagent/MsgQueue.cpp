#include "libagent/MsgQueue.h"

#include "common/Dlog.h"

namespace {

int sanitizeLimit(int n) {
    return RS_ASSERT(n >= 1) ? n : 1;
}

}  // namespace

MsgQueue::MsgQueue(int limit) : mLimit(sanitizeLimit(limit)) {}

MsgQueue::~MsgQueue() = default;

// An event made after the worker has already written, or after the queue
// was closed, starts signalled: otherwise the main loop would never be woken
// for buffers or a close that came before it asked.
NBEvent* MsgQueue::readEventLocked() {
    if (!mReadEvent) {
        mReadEvent.reset(new NBEvent(false));
        if (!mOpen || !mBuffers.getList().empty())
            mReadEvent->signal();
    }
    return mReadEvent.get();
}

NBEvent* MsgQueue::writeEventLocked() {
    if (!mWriteEvent) {
        mWriteEvent.reset(new NBEvent(false));
        if (!mOpen)
            mWriteEvent->signal();
    }
    return mWriteEvent.get();
}

void MsgQueue::signalBothLocked() {
    if (mReadEvent)
        mReadEvent->signal();
    if (mWriteEvent)
        mWriteEvent->signal();
}

int MsgQueue::read(ThreadPolicy p, uskb*& out) {
    mSync.lock();
    TPList<uskb>& list = mBuffers.getList();
    if (p == NON_BLOCKING) {
        // Take every pending wake-up; one is put back below while buffers
        // remain, so a consumer reading once per wake-up strands none.
        // Signals are only added under the lock, so this ends.
        NBEvent* ev = readEventLocked();
        while (ev->wait() == 1) {
        }
    } else {
        while (mOpen && list.empty())
            mSync.unlockWaitLock();
    }
    int rc;
    if (!mOpen) {
        rc = 0;
    } else if (!list.empty()) {
        out = list.front();
        list.pop_front();
        rc = 1;
    } else {
        rc = -1;
    }
    if (mOpen && !list.empty() && mReadEvent)
        mReadEvent->signal();
    if (mWriteEvent)
        mWriteEvent->signal();
    mSync.unlockAndNotifyAll();
    return rc;
}

int MsgQueue::write(ThreadPolicy p, uskb* b) {
    mSync.lock();
    TPList<uskb>& list = mBuffers.getList();
    if (p == NON_BLOCKING)
        writeEventLocked()->wait();
    for (;;) {
        if (!mOpen) {
            if (mReadEvent)
                mReadEvent->signal();
            mSync.unlockAndNotifyAll();
            return -2;
        }
        if (p == NON_BLOCKING || list.size() < mLimit)
            break;
        mSync.unlockWaitLock();
    }
    int rc = -1;
    if (list.size() < mLimit) {
        list.push_back(b);
        rc = 1;
    }
    if (mReadEvent)
        mReadEvent->signal();
    mSync.unlockAndNotifyAll();
    return rc;
}

void MsgQueue::close() {
    mSync.lock();
    mOpen = false;
    signalBothLocked();
    mSync.unlockAndNotifyAll();
}

void MsgQueue::setLimit(int n) {
    mSync.lock();
    mLimit = sanitizeLimit(n);
    signalBothLocked();
    mSync.unlockAndNotifyAll();
}

int MsgQueue::getReadFD() {
    mSync.lock();
    int fd = readEventLocked()->getFD();
    mSync.unlock();
    return fd;
}

int MsgQueue::getWriteFD() {
    mSync.lock();
    int fd = writeEventLocked()->getFD();
    mSync.unlock();
    return fd;
}

void MsgQueue::lock() {
    mSync.lock();
}

void MsgQueue::unlock() {
    mSync.unlock();
}

bool MsgQueue::wait() {
    return mSync.unlockWaitLock();
}
