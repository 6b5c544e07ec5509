#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "libagent/NBEvent.h"
#include "libagent/ServiceHandler.h"

// The one way for a worker thread (the portal connection's reader, the
// backup, restore and backup-size threads, ...) to hand work to the main
// thread, whose structures take no locks. post() queues a job and wakes the
// event loop through an NBEvent; the loop runs the job on the main thread in
// a later turn. Posting never waits for the main thread, so a main thread
// that is itself waiting for the worker (joining it, stopping it) cannot
// deadlock. Nothing reports back: a worker that needs an answer waits on
// state of its own that the job sets.
//
// Every later subsystem uses this, and nothing else, to get from another
// thread onto the main loop.
//
// Thread safety: post() may be called from any thread, the main thread
// included. Construction, destruction and instance()'s first call belong to
// the main thread. A poster must outlive every thread that posts to it; jobs
// still queued when it is destroyed are dropped without running.
class MainLoopPoster : private EventHandler {
public:
    typedef std::function<void()> Job;

    // Registers with the loop at once.
    explicit MainLoopPoster(ServiceDispatcher* dispatcher);
    ~MainLoopPoster() override;

    // The process's poster on ServiceDispatcher::instance(); first called on
    // the main thread at start-up, never destroyed.
    static MainLoopPoster* instance();

    // Queues job to run on the main thread; what names it in the log when it
    // throws. False (and the job dropped) only when the wake-up pipe could not
    // be made.
    bool post(const char* what, Job job);

private:
    struct Entry {
        std::string what;
        Job job;
    };

    void handleEvents() override;

    ServiceDispatcher* mDispatcher;  // not owned
    NBEvent mWakeup;
    std::mutex mMutex;  // guards mJobs
    std::deque<Entry> mJobs;
    bool mRegistered = false;
};
