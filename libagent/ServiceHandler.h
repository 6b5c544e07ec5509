#pragma once

#include <sys/select.h>
#include <sys/time.h>

#include <atomic>
#include <ctime>
#include <memory>

#include "common/MainThread.h"

// The single-threaded event loop of the daemon: descriptor handlers, idle
// handlers on the uptime clock, one-shot timers and deferred commands, all
// run on the main thread, and the uptime clock they are measured in.

// ---- Uptime clock ---------------------------------------------------------
// Whole seconds of the monotonic clock (read through the clock seam), cached
// once per loop turn. The cache is an atomic, so a signal handler or another
// thread may read rs_uptime(); the updates belong to the main thread.

// Primes the cache once at start-up, before the loop runs.
void rs_init_uptime();
// Refreshes the cache and returns its seconds; fills tv (seconds and
// microseconds) when given.
unsigned rs_update_uptime(timeval* tv);
// Refreshes the cache; ms receives the reading in milliseconds (wraps at 32 bits).
void rs_update_uptime(unsigned& ms);
// The cached seconds; never reads the clock.
unsigned rs_uptime();
// A fresh reading in milliseconds (wraps at 32 bits); leaves the cache alone.
unsigned rs_uptime_ms();
// out = a - b, with the microseconds borrowed from the seconds when negative.
void rs_timeval_sub(timeval* a, timeval* b, timeval* out);

class ServiceDispatcher;

// 0 or 1; the select() poller neither keeps nor uses it.
typedef int EventSemantics;

// Base of every descriptor handler: a descriptor and a select mask (1 wants
// reading, 2 wants writing, 3 both, 0 nothing). handleEvents() is called when
// the descriptor is ready; the handler finds out itself for what.
// Main thread only.
class EventHandler {
public:
    explicit EventHandler(EventSemantics semantics = 0);
    // A handler must be unregistered before it goes; one that is not is
    // reported and taken out, so the loop never calls a dead object.
    virtual ~EventHandler();

    virtual void handleEvents() = 0;

    int getSocket() const { return mSocket; }
    void setSocket(int fd);
    void setSelectType(int type);

    EventHandler(const EventHandler&) = delete;
    EventHandler& operator=(const EventHandler&) = delete;

private:
    friend class ServiceDispatcher;

    int mSocket;
    int mSelectMask;
    ServiceDispatcher* mRegisterdAt;  // not owned
};

// Base of periodic work: IdleHandler() runs every interval seconds of uptime
// once registered with the dispatcher. Main thread only.
class IdleServiceHandler {
public:
    explicit IdleServiceHandler(int seconds);
    // Subclasses unregister before they go; one still registered is taken
    // out here, so the loop never calls a dead object.
    virtual ~IdleServiceHandler();

    virtual void IdleHandler() {}

    bool ShouldRunIdle(unsigned now) const { return mLastRun + mInterval <= now; }
    void RunIdle(unsigned now);
    void ResetTimer(unsigned now) { mLastRun = now; }
    void SetSchedTime(unsigned seconds) { mInterval = seconds; }
    unsigned GetSchedTime() const { return mInterval; }
    // Seconds until the next run is due, never below 0.
    int timeToNextRun() const;

    IdleServiceHandler(const IdleServiceHandler&) = delete;
    IdleServiceHandler& operator=(const IdleServiceHandler&) = delete;

private:
    friend class ServiceDispatcher;

    unsigned mInterval;
    unsigned mLastRun;
    ServiceDispatcher* mIdleRegisteredAt = nullptr;  // not owned
};

// Base of deferred work queued with ServiceDispatcher::execLater; runs once
// per queuing, after the event pass of the turn. Main thread only.
class GenericCommand {
public:
    GenericCommand() = default;
    // A command destroyed while queued is taken out of the queue first.
    virtual ~GenericCommand();

    virtual void operator()() = 0;

    GenericCommand(const GenericCommand&) = delete;
    GenericCommand& operator=(const GenericCommand&) = delete;

private:
    friend class ServiceDispatcher;

    GenericCommand* mNext = nullptr;  // next in the queue it stands in
    bool mQueued = false;
    ServiceDispatcher* mQueuedAt = nullptr;  // not owned
};

// The event loop. One per process through instance(); tests may make their
// own. Main thread only, with two exceptions: Shutdown() may be called from a
// signal handler or any thread (it stores one flag), and whereWeAreAt() from
// a signal handler running on the main thread (it only fills its buffer).
// Registration, deferral and Run check the caller (RS_ASSERT_MAIN_THREAD).
//
// Whatever a handler, an idle handler, a deferred command or the loop
// function throws is caught at that callback and logged with the class and
// the operation; the loop goes on with the next one.
class ServiceDispatcher {
public:
    // Runs the turns of the loop. The select() poller rebuilds its
    // descriptor sets every turn, so its hooks have nothing to do.
    class EventPoller {
    public:
        explicit EventPoller(ServiceDispatcher* dispatcher) : mDispatcher(dispatcher) {}

        void mainLoop();
        void rebuildEvents() {}
        void removeHandler(EventHandler*) {}
        void changeEeventMask(EventHandler*, int) {}
        static int getEventMask(int selectType) { return selectType; }

    private:
        ServiceDispatcher* mDispatcher;  // owns this poller
    };

    // The process's loop, created on first use and never destroyed.
    static ServiceDispatcher* instance();

    ServiceDispatcher();
    // Detaches whatever is still registered or queued.
    ~ServiceDispatcher();

    // Runs until the running flag is found cleared at the end of a turn.
    void Run();
    // Ends the loop after the turn in progress. Async-signal-safe.
    void Shutdown() { mRunning.store(false); }
    // Lets Run() go on again after a Shutdown, for tests that run the loop
    // in steps.
    void Restart() { mRunning.store(true); }

    // Called at the top of every turn; null restores a function doing nothing.
    void setAuxLoopFunction(void (*fn)());

    // 0 on success or when already registered; -1 when the descriptor is out
    // of the select range while the handler has an interest.
    int registerSocketHandler(EventHandler* h);
    void unregisterSocketHandler(EventHandler* h);
    // 0 on success or when already registered (its interval is left alone).
    int registerIdleHandler(IdleServiceHandler* h);
    void unregisterIdleHandler(IdleServiceHandler* h);

    void execLater(GenericCommand* c);
    void cancelDeferred(GenericCommand* c);

    // What the loop runs at this moment, for diagnostic dumps. The text lives
    // in this object and is overwritten by the next call.
    char* whereWeAreAt();
    // Logs every registered descriptor that is not open.
    void checkFileDescriptors();

    ServiceDispatcher(const ServiceDispatcher&) = delete;
    ServiceDispatcher& operator=(const ServiceDispatcher&) = delete;

private:
    friend class EventHandler;

    struct SocketNode {
        EventHandler* handler;  // null: emptied, freed by the next purge
        std::unique_ptr<SocketNode> next;
    };
    struct IdleNode {
        IdleServiceHandler* handler;  // null: emptied, freed by the next purge
        std::unique_ptr<IdleNode> next;
    };

    void cleanupHandlers();
    void runIdles();
    void execDeferred();
    void updateNow();
    void dispatchReady(const fd_set& readSet, const fd_set& writeSet);
    // Logs a registered handler whose descriptor the loop cannot poll.
    void noteUnpollable(EventHandler* h);

    SocketNode* findSocketNode(EventHandler* h);
    IdleNode* findIdleNode(IdleServiceHandler* h);

    void (*mAuxLoopFunction)();
    std::unique_ptr<SocketNode> mSocketHandlers;
    std::unique_ptr<IdleNode> mIdleHandlers;
    std::unique_ptr<EventPoller> mPoller;
    std::atomic<bool> mRunning;
    unsigned mNow;
    bool mDirty;

    GenericCommand* mPendingHead;
    GenericCommand** mPendingTail;  // the last pending command's mNext, or the head
    GenericCommand* mBatchCursor;

    // What runs now, kept as type names so that a diagnostic dump never
    // touches an object that deleted itself inside its callback.
    std::atomic<const char*> mCurrentSocketHandler;
    std::atomic<const char*> mCurrentIdleHandler;
    std::atomic<const char*> mCurrentCommand;
    std::atomic<long> mCallbackStart;  // wall-clock seconds

    char mWhereBuf[1004];
};

// A one-shot timer calling target->*fn some seconds of uptime after set(),
// at the granularity of the idle pass. Main thread only.
template <class T>
class Timer : private IdleServiceHandler {
public:
    typedef void (T::*Callback)();

    // d may be null: the process's loop is then taken at first use.
    Timer(T* target, Callback fn, ServiceDispatcher* d)
        : IdleServiceHandler(1), mDispatcher(d), mTarget(target), mFn(fn), mArmed(false) {}
    ~Timer() override { kill(); }

    // Disarms, then calls at once for 0 (or a time already past), else arms.
    void set(int seconds) {
        RS_ASSERT_MAIN_THREAD();
        kill();
        if (seconds <= 0) {
            (mTarget->*mFn)();
            return;
        }
        SetSchedTime(static_cast<unsigned>(seconds));
        mArmed = dispatcher()->registerIdleHandler(this) == 0;
    }

    void kill() {
        if (!mArmed) return;
        mArmed = false;
        dispatcher()->unregisterIdleHandler(this);
    }

private:
    void IdleHandler() override {
        kill();
        (mTarget->*mFn)();
    }

    ServiceDispatcher* dispatcher() {
        if (!mDispatcher) mDispatcher = ServiceDispatcher::instance();
        return mDispatcher;
    }

    ServiceDispatcher* mDispatcher;  // not owned
    T* mTarget;                      // not owned
    Callback mFn;
    bool mArmed;
};
