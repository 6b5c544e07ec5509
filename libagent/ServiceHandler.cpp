/*
 * Runs a select() loop that calls descriptor handlers, idle handlers and deferred commands, and
 * keeps the cached uptime by which idle handlers are timed. A turn runs the loop function, purges
 * emptied nodes, waits up to a one-second deadline, dispatches ready descriptors or runs due idle
 * handlers, and ends with the deferred queue. Callbacks may register, unregister or queue while a
 * list is being walked, so unregistering only empties a node and the purge waits for the next
 * turn. Handlers and commands are not owned; while registered or queued they point back to the
 * dispatcher, so that their destructors can take them out.
 */
#include "libagent/ServiceHandler.h"

#include <fcntl.h>
#include <sys/select.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <typeinfo>

#include "common/CallbackGuard.h"
#include "common/Clock.h"
#include "common/Dlog.h"
#include "common/MainThread.h"

// Signal handlers read these; they must never fall back to a lock.
static_assert(ATOMIC_BOOL_LOCK_FREE == 2, "running flag must be lock-free");
static_assert(ATOMIC_INT_LOCK_FREE == 2, "uptime cache must be lock-free");
static_assert(ATOMIC_LONG_LOCK_FREE == 2, "callback start must be lock-free");
static_assert(ATOMIC_POINTER_LOCK_FREE == 2, "current callback must be lock-free");

namespace {

std::atomic<uint32_t> s_uptime{0};

void nopfunc() {}

// FD_SET and FD_ISSET are undefined for a descriptor outside the set, so both building the sets
// and reading them go through this test.
bool pollable(int fd) { return fd > 0 && fd < FD_SETSIZE; }

// Marks what runs now for whereWeAreAt, and clears the mark however the
// callback ends.
class CurrentCallback {
public:
    CurrentCallback(std::atomic<const char*>& slot, const char* name, std::atomic<long>& start)
        : mSlot(slot) {
        // The start is stored before the name: a signal handler that sees the name must not pair
        // it with the start of an earlier callback.
        start.store(static_cast<long>(Clock::get().now()));
        mSlot.store(name);
    }
    ~CurrentCallback() { mSlot.store(nullptr); }
    CurrentCallback(const CurrentCallback&) = delete;
    CurrentCallback& operator=(const CurrentCallback&) = delete;

private:
    std::atomic<const char*>& mSlot;
};

// Bounded appends into the diagnostic buffer; no allocation, no stdio, so
// they are safe inside a signal handler.
void appendText(char* buf, size_t size, size_t& len, const char* text, size_t max) {
    // Stops one short of size, so the terminator below still fits when the text is cut. len must
    // be below size on entry and stays so.
    for (size_t i = 0; text[i] && i < max && len + 1 < size; ++i) buf[len++] = text[i];
    buf[len] = '\0';
}

void appendLong(char* buf, size_t size, size_t& len, long value) {
    char digits[24];
    int n = 0;
    // Negating as unsigned keeps the most negative long defined, where -value would overflow.
    unsigned long v = value < 0 ? 0UL - static_cast<unsigned long>(value)
                                : static_cast<unsigned long>(value);
    // Digits come out lowest first and are reversed below: -42 gives '2', '4', '-' and then "-42".
    // The do loop makes 0 print one digit.
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0) digits[n++] = '-';
    char text[24];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = '\0';
    appendText(buf, size, len, text, sizeof(text));
}

}  // namespace

// ---- Uptime clock ---------------------------------------------------------

void rs_init_uptime() { rs_update_uptime(nullptr); }

unsigned rs_update_uptime(timeval* tv) {
    timespec ts = Clock::get().monotonic();
    unsigned secs = static_cast<uint32_t>(ts.tv_sec);
    s_uptime.store(secs);
    if (tv) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    }
    return secs;
}

void rs_update_uptime(unsigned& ms) {
    timespec ts = Clock::get().monotonic();
    s_uptime.store(static_cast<uint32_t>(ts.tv_sec));
    // The product is taken in 64 bits and only the result is cut to 32: 5 s and 250000000 ns give
    // 5250, while 4294968 s wraps round to 704.
    ms = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec / 1000000));
}

unsigned rs_uptime() { return s_uptime.load(); }

unsigned rs_uptime_ms() {
    timespec ts = Clock::get().monotonic();
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec / 1000000));
}

// Both inputs need microseconds in 0 to 999999, so one borrow is enough: 10.2 s minus 9.5 s gives
// 1 s and -300000 us, which becomes 0 s and 700000 us. A negative result keeps positive
// microseconds: -0.3 s comes out as -1 s and 700000 us, so a caller must test the seconds first.
void rs_timeval_sub(timeval* a, timeval* b, timeval* out) {
    time_t sec = a->tv_sec - b->tv_sec;
    suseconds_t usec = a->tv_usec - b->tv_usec;
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    out->tv_sec = sec;
    out->tv_usec = usec;
}

// ---- Handler bases --------------------------------------------------------

EventHandler::EventHandler(EventSemantics) : mSocket(-1), mSelectMask(0), mRegisterdAt(nullptr) {}

EventHandler::~EventHandler() {
    if (!RS_ASSERT_TEXT(!mRegisterdAt, "!mRegisterdAt")) mRegisterdAt->unregisterSocketHandler(this);
}

void EventHandler::setSocket(int fd) {
    if (fd == mSocket) return;
    int old = mSocket;
    // The new descriptor is stored even when unregistered. While registered, it takes effect when
    // the loop next builds its sets, and a pass under way reads it as well, so a handler set to -1
    // by an earlier callback is skipped.
    mSocket = fd;
    if (!mRegisterdAt) return;
    if (old >= 0) mRegisterdAt->mPoller->removeHandler(this);
    if (fd >= 0) mRegisterdAt->mPoller->rebuildEvents();
    mRegisterdAt->noteUnpollable(this);
}

void EventHandler::setSelectType(int type) {
    int mask = ServiceDispatcher::EventPoller::getEventMask(type);
    if (mask == mSelectMask) return;
    mSelectMask = mask;
    if (mRegisterdAt && mSocket >= 0) {
        mRegisterdAt->mPoller->changeEeventMask(this, mask);
        mRegisterdAt->noteUnpollable(this);
    }
}

IdleServiceHandler::IdleServiceHandler(int seconds)
    : mInterval(static_cast<unsigned>(seconds)), mLastRun(0) {}

IdleServiceHandler::~IdleServiceHandler() {
    if (mIdleRegisteredAt) mIdleRegisteredAt->unregisterIdleHandler(this);
}

void IdleServiceHandler::RunIdle(unsigned now) {
    // Stamped before the call, so the next interval counts from the start of this run and a
    // ResetTimer() inside IdleHandler() is not overwritten. Nothing touches the object after the
    // call, since the callback may have destroyed it.
    mLastRun = now;
    IdleHandler();
}

int IdleServiceHandler::timeToNextRun() const {
    // Worked in signed 64 bits so that an overdue handler goes negative instead of wrapping: last
    // run 100, interval 30 and uptime 110 leave 20, uptime 135 gives -5 and so 0. It is measured
    // against the cached uptime, not a fresh reading.
    long long left = static_cast<long long>(mLastRun) + mInterval - rs_uptime();
    if (left < 0) return 0;
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

GenericCommand::~GenericCommand() {
    if (mQueued && mQueuedAt) mQueuedAt->cancelDeferred(this);
}

// ---- ServiceDispatcher ----------------------------------------------------

ServiceDispatcher* ServiceDispatcher::instance() {
    // Deliberately never destroyed: handlers of other singletons may still
    // unregister while the process exits.
    static ServiceDispatcher* const sInstance = new ServiceDispatcher();
    return sInstance;
}

// A tail pointing at the head is what an empty queue looks like. The running flag is set here and
// not in Run(), so a Shutdown() that comes before Run() makes it return without a turn.
ServiceDispatcher::ServiceDispatcher()
    : mAuxLoopFunction(nopfunc),
      mPoller(new EventPoller(this)),
      mRunning(true),
      mNow(0),
      mDirty(false),
      mPendingHead(nullptr),
      mPendingTail(&mPendingHead),
      mBatchCursor(nullptr),
      mCurrentSocketHandler(nullptr),
      mCurrentIdleHandler(nullptr),
      mCurrentCommand(nullptr),
      mCallbackStart(0) {
    mWhereBuf[0] = '\0';
}

ServiceDispatcher::~ServiceDispatcher() {
    // Clearing the back pointers keeps a handler that outlives the dispatcher from calling into it
    // on destruction. Freeing node by node avoids the recursion that a long chain of unique_ptr
    // would cause.
    while (mSocketHandlers) {
        if (mSocketHandlers->handler) mSocketHandlers->handler->mRegisterdAt = nullptr;
        mSocketHandlers = std::move(mSocketHandlers->next);
    }
    while (mIdleHandlers) {
        if (mIdleHandlers->handler) mIdleHandlers->handler->mIdleRegisteredAt = nullptr;
        mIdleHandlers = std::move(mIdleHandlers->next);
    }
    // If destruction comes in the middle of a batch, commands stand in two lists: those queued
    // since, and those of the batch not yet run. They are detached, not deleted.
    for (GenericCommand* list : {mPendingHead, mBatchCursor}) {
        while (list) {
            GenericCommand* c = list;
            list = c->mNext;
            c->mNext = nullptr;
            c->mQueued = false;
            c->mQueuedAt = nullptr;
        }
    }
}

void ServiceDispatcher::Run() {
    RS_ASSERT_MAIN_THREAD();
    mPoller->mainLoop();
}

void ServiceDispatcher::setAuxLoopFunction(void (*fn)()) { mAuxLoopFunction = fn ? fn : nopfunc; }

// Emptied nodes hold null and do not match, so a handler that unregisters and registers again
// within one turn gets a new node while the old one awaits the purge.
ServiceDispatcher::SocketNode* ServiceDispatcher::findSocketNode(EventHandler* h) {
    for (SocketNode* n = mSocketHandlers.get(); n; n = n->next.get())
        if (n->handler == h) return n;
    return nullptr;
}

ServiceDispatcher::IdleNode* ServiceDispatcher::findIdleNode(IdleServiceHandler* h) {
    for (IdleNode* n = mIdleHandlers.get(); n; n = n->next.get())
        if (n->handler == h) return n;
    return nullptr;
}

int ServiceDispatcher::registerSocketHandler(EventHandler* h) {
    RS_ASSERT_MAIN_THREAD();
    if (!h) return -1;
    // A handler with no interest may register before it has a descriptor and set both later; one
    // with an interest must already have a descriptor within the select range.
    if (h->mSelectMask != 0 && (h->mSocket < 0 || h->mSocket >= FD_SETSIZE)) {
        DlogFunc(4, "ServiceDispatcher: Error trying to register out-of-range file descriptor %d by %s",
                 h->mSocket, typeid(*h).name());
        return -1;
    }
    if (findSocketNode(h)) {
        RS_ASSERT_TEXT(h->mRegisterdAt == this, "handler->mRegisterdAt==this");
        return 0;
    }
    RS_ASSERT_TEXT(!h->mRegisterdAt, "!handler->mRegisterdAt");
    // New nodes go in at the head, behind any walk in progress, so a handler registered from a
    // callback is first considered in a later pass.
    std::unique_ptr<SocketNode> node(new SocketNode{h, std::move(mSocketHandlers)});
    mSocketHandlers = std::move(node);
    h->mRegisterdAt = this;
    mPoller->rebuildEvents();
    return 0;
}

void ServiceDispatcher::unregisterSocketHandler(EventHandler* h) {
    RS_ASSERT_MAIN_THREAD();
    if (!h) return;
    SocketNode* node = findSocketNode(h);
    if (!node) {
        RS_ASSERT_TEXT(!h->mRegisterdAt, "!handler->mRegisterdAt");
        return;
    }
    RS_ASSERT_TEXT(h->mRegisterdAt == this, "handler->mRegisterdAt==this");
    // The node is not freed here, because dispatchReady() may be standing on it or holding it as
    // its next pointer. Null makes the walks skip it, and mDirty has the loop purge it before it
    // builds the next sets.
    node->handler = nullptr;
    mDirty = true;
    h->mRegisterdAt = nullptr;
    mPoller->removeHandler(h);
}

void ServiceDispatcher::noteUnpollable(EventHandler* h) {
    // A negative descriptor is the normal state of a handler without a socket, so only the upper
    // bound is reported.
    if (h->mSelectMask != 0 && h->mSocket >= FD_SETSIZE)
        DlogFunc(2, "ServiceDispatcher: file descriptor %d of %s is out of range and not polled",
                 h->mSocket, typeid(*h).name());
}

int ServiceDispatcher::registerIdleHandler(IdleServiceHandler* h) {
    RS_ASSERT_MAIN_THREAD();
    if (!h) return -1;
    if (findIdleNode(h)) return 0;
    std::unique_ptr<IdleNode> node(new IdleNode{h, std::move(mIdleHandlers)});
    // The clock is read afresh so that the first interval counts from now and not from the cached
    // second: interval 10 registered at 57 is due at 67. Called from inside an idle handler, this
    // also moves mNow for the handlers still to be tested in that pass.
    updateNow();
    h->ResetTimer(mNow);
    mIdleHandlers = std::move(node);
    h->mIdleRegisteredAt = this;
    return 0;
}

void ServiceDispatcher::unregisterIdleHandler(IdleServiceHandler* h) {
    RS_ASSERT_MAIN_THREAD();
    if (!h) return;
    IdleNode* node = findIdleNode(h);
    if (!node) return;
    node->handler = nullptr;
    mDirty = true;
    h->mIdleRegisteredAt = nullptr;
}

void ServiceDispatcher::updateNow() { mNow = rs_update_uptime(nullptr); }

// Frees nodes, so it must not run while a pass walks the lists. The link stays where it is after a
// removal, because the node that moved up may be emptied too.
void ServiceDispatcher::cleanupHandlers() {
    for (std::unique_ptr<SocketNode>* link = &mSocketHandlers; *link;) {
        if (!(*link)->handler)
            *link = std::move((*link)->next);
        else
            link = &(*link)->next;
    }
    for (std::unique_ptr<IdleNode>* link = &mIdleHandlers; *link;) {
        if (!(*link)->handler)
            *link = std::move((*link)->next);
        else
            link = &(*link)->next;
    }
    mDirty = false;
}

void ServiceDispatcher::dispatchReady(const fd_set& readSet, const fd_set& writeSet) {
    for (SocketNode* n = mSocketHandlers.get(); n;) {
        // Taken before the callback; it stays valid because unregistering leaves nodes in place.
        SocketNode* next = n->next.get();
        EventHandler* h = n->handler;
        // The sets hold what select() returned. A descriptor ready for both reading and writing
        // leads to one call, not two.
        if (h && pollable(h->mSocket) &&
            (FD_ISSET(h->mSocket, &readSet) || FD_ISSET(h->mSocket, &writeSet))) {
            // The type name is taken while the object surely exists; it outlives a handler that
            // deletes itself in the callback.
            const char* name = typeid(*h).name();
            CurrentCallback current(mCurrentSocketHandler, name, mCallbackStart);
            guardCallback(name, "handleEvents", [h] { h->handleEvents(); });
        }
        n = next;
    }
}

void ServiceDispatcher::runIdles() {
    // This is the second cached before select() waited, so it can lag the real clock by about the
    // length of the wait.
    mNow = rs_uptime();
    for (IdleNode* n = mIdleHandlers.get(); n;) {
        IdleNode* next = n->next.get();
        IdleServiceHandler* h = n->handler;
        if (h && h->ShouldRunIdle(mNow)) {
            const char* name = typeid(*h).name();
            CurrentCallback current(mCurrentIdleHandler, name, mCallbackStart);
            guardCallback(name, "IdleHandler", [this, h] { h->RunIdle(mNow); });
        }
        n = next;
    }
}

void ServiceDispatcher::execLater(GenericCommand* c) {
    RS_ASSERT_MAIN_THREAD();
    // A command already queued keeps its place and runs once, however often it is queued before
    // that run.
    if (!c || c->mQueued) return;
    if (!RS_ASSERT_TEXT(!c->mNext, "!cmd->mNext")) c->mNext = nullptr;
    *mPendingTail = c;
    // The tail holds the address of the last link, so appending needs no special case for an empty
    // queue, and commands run in the order they were queued.
    mPendingTail = &c->mNext;
    c->mQueued = true;
    c->mQueuedAt = this;
}

void ServiceDispatcher::cancelDeferred(GenericCommand* c) {
    RS_ASSERT_MAIN_THREAD();
    if (!c || !c->mQueued) return;
    bool found = false;
    for (GenericCommand** link = &mPendingHead; *link; link = &(*link)->mNext) {
        if (*link == c) {
            *link = c->mNext;
            // Removing the last command must pull the tail back: with A then B pending, cancelling
            // B moves it to A's link, and cancelling the sole command moves it to the head.
            // Otherwise the next execLater() would write into the removed command.
            if (mPendingTail == &c->mNext) mPendingTail = link;
            found = true;
            break;
        }
    }
    // The command may instead be in the batch being run, when an earlier command of that batch
    // cancels or destroys it. Nothing is appended to a batch, so it has no tail to mend.
    for (GenericCommand** link = &mBatchCursor; !found && *link; link = &(*link)->mNext) {
        if (*link == c) {
            *link = c->mNext;
            found = true;
            break;
        }
    }
    if (!found) return;
    c->mNext = nullptr;
    c->mQueued = false;
    c->mQueuedAt = nullptr;
}

void ServiceDispatcher::execDeferred() {
    int run_count = 0;
    // Commands queued by a running batch collect in the emptied pending list and form the next
    // round. After five rounds the rest waits for the next turn, so commands that keep requeueing
    // themselves cannot hold the loop here.
    while (mPendingHead && run_count < 5) {
        mBatchCursor = mPendingHead;
        mPendingHead = nullptr;
        mPendingTail = &mPendingHead;
        while (mBatchCursor) {
            GenericCommand* c = mBatchCursor;
            // The command is fully unlinked and the cursor moved on before the call, so it may
            // queue itself again, cancel others or delete itself; it is not touched afterwards.
            c->mQueued = false;
            c->mQueuedAt = nullptr;
            mBatchCursor = c->mNext;
            c->mNext = nullptr;
            const char* name = typeid(*c).name();
            CurrentCallback current(mCurrentCommand, name, mCallbackStart);
            guardCallback(name, "deferred command", [c] { (*c)(); });
        }
        ++run_count;
    }
    if (run_count == 5) RS_ASSERT_TEXT(run_count < 5, "run_count < 5");
}

char* ServiceDispatcher::whereWeAreAt() {
    const size_t size = sizeof(mWhereBuf);
    const size_t nameMax = 999;
    size_t len = 0;
    mWhereBuf[0] = '\0';
    appendText(mWhereBuf, size, len, "Service dispatcher is ", size);

    const char* prefix = nullptr;
    const char* name = nullptr;
    if ((name = mCurrentSocketHandler.load()))
        prefix = "at socket Handler ";
    else if ((name = mCurrentIdleHandler.load()))
        prefix = "at idle handler ";
    else if ((name = mCurrentCommand.load()))
        prefix = "executing a deferred command ";

    if (prefix) {
        // The seconds and the line end always fit: a long name gives way.
        char tail[40];
        // The tail is built first because its length decides how much of the name fits.
        size_t tailLen = 0;
        appendText(tail, sizeof(tail), tailLen, " for ", sizeof(tail));
        appendLong(tail, sizeof(tail), tailLen,
                   static_cast<long>(Clock::get().now()) - mCallbackStart.load());
        appendText(tail, sizeof(tail), tailLen, " secs", sizeof(tail));
        appendText(mWhereBuf, size, len, prefix, size);
        // Leaves room for the tail, the newline and the terminator. With 40 characters written and
        // the 12 of " for 12 secs", room is 1004 - 1 - 40 - 12 - 1 = 950, and the full text ends
        // at 1003 characters plus the terminator.
        size_t room = size - 1 - len - tailLen - 1;
        size_t nameLimit = len < nameMax ? nameMax - len : 0;
        appendText(mWhereBuf, size, len, name, nameLimit < room ? nameLimit : room);
        appendText(mWhereBuf, size, len, tail, size);
    } else {
        appendText(mWhereBuf, size, len, "idle, waiting for events", size);
    }
    appendText(mWhereBuf, size, len, "\n", size);
    return mWhereBuf;
}

void ServiceDispatcher::checkFileDescriptors() {
    for (SocketNode* n = mSocketHandlers.get(); n; n = n->next.get()) {
        EventHandler* h = n->handler;
        // A handler without an interest may rightly have no descriptor, so it is not checked.
        if (!h || h->mSelectMask == 0) continue;
        if (fcntl(h->mSocket, F_GETFD) == -1) {
            // Saved before the logging call, which could change errno.
            int err = errno;
            DlogFunc(4, "Bug: Socket %d of handler %s select mask %d is invalid. fcntl sets errno to %d",
                     h->mSocket, typeid(*h).name(), h->mSelectMask, err);
        }
    }
}

// ---- The loop -------------------------------------------------------------

void ServiceDispatcher::EventPoller::mainLoop() {
    ServiceDispatcher& d = *mDispatcher;
    timeval deadline = {0, 0};
    bool armDeadline = true;

    while (d.mRunning.load()) {
        // Runs before the purge and the building of the sets, so handlers it adds or removes count
        // in this same turn.
        guardCallback("ServiceDispatcher", "loop function", d.mAuxLoopFunction);

        fd_set readSet, writeSet, exceptSet;
        FD_ZERO(&readSet);
        FD_ZERO(&writeSet);
        FD_ZERO(&exceptSet);

        if (d.mDirty) d.cleanupHandlers();

        // Descriptor 0 is never polled; one past the sets was logged where
        // it came in and is skipped here, never set.
        int highest = -1;
        for (SocketNode* n = d.mSocketHandlers.get(); n; n = n->next.get()) {
            EventHandler* h = n->handler;
            if (!h || !pollable(h->mSocket)) continue;
            if (h->mSelectMask & 1) FD_SET(h->mSocket, &readSet);
            if (h->mSelectMask & 2) FD_SET(h->mSocket, &writeSet);
            // Only descriptors with a read or write interest raise the limit. With none, highest
            // stays -1 and select() gets 0 descriptors, which makes it a plain sleep until the
            // timeout.
            if ((h->mSelectMask & 3) && h->mSocket > highest) highest = h->mSocket;
        }

        timeval now;
        rs_update_uptime(&now);
        // The deadline is renewed only after an idle pass, not each turn. With steady traffic the
        // remaining time shrinks, say from 1 s to 0.4 s, until it runs out, so busy descriptors
        // cannot starve the idle handlers.
        if (armDeadline) {
            deadline = now;
            deadline.tv_sec += 1;
            armDeadline = false;
        }
        timeval timeout;
        rs_timeval_sub(&deadline, &now, &timeout);

        int rc = 0;
        // Once the deadline is reached or passed, select() is skipped and rc stays 0, which leads
        // to the idle pass. A negative timeout would make select() fail.
        if (timeout.tv_sec > 0 || (timeout.tv_sec == 0 && timeout.tv_usec > 0))
            rc = select(highest + 1, &readSet, &writeSet, &exceptSet, &timeout);

        // After an error the sets are not usable, so nothing is dispatched and the deadline
        // stands. EINTR is not logged: a signal merely ends the wait, and the loop condition then
        // sees a Shutdown() made by its handler.
        if (rc < 0) {
            int err = errno;
            if (err == EBADF)
                DlogFunc(4, "select() with a bad file descriptot - find it and shoot it!");
            else if (err != EINTR)
                DlogFunc(4, "select() return error %d", err);
        } else if (rc > 0) {
            d.dispatchReady(readSet, writeSet);
        } else {
            d.runIdles();
            armDeadline = true;
        }

        // Reached on each of the branches above, so deferred commands run even in a turn where
        // select() failed.
        d.execDeferred();
    }
}
