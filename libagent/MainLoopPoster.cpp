/*
 * Passes jobs between threads through a locked queue and a wake-up descriptor: post() appends and
 * signals, and the event loop then calls handleEvents() to run what has gathered.
 */
#include "libagent/MainLoopPoster.h"

#include "common/CallbackGuard.h"
#include "common/Dlog.h"

MainLoopPoster::MainLoopPoster(ServiceDispatcher* dispatcher)
    : mDispatcher(dispatcher), mWakeup(false) {
    setSocket(mWakeup.getFD());
    setSelectType(1);
    if (mWakeup.getFD() < 0 || mDispatcher->registerSocketHandler(this) != 0)
        DlogFunc(DLOG_ERROR, "MainLoopPoster - cannot register its wake-up descriptor");
    else
        mRegistered = true;
}

MainLoopPoster::~MainLoopPoster() {
    if (mRegistered)
        mDispatcher->unregisterSocketHandler(this);
}

MainLoopPoster* MainLoopPoster::instance() {
    static MainLoopPoster* poster = new MainLoopPoster(ServiceDispatcher::instance());
    return poster;
}

bool MainLoopPoster::post(const char* what, Job job) {
    if (!mRegistered)
        return false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mJobs.push_back(Entry{what ? what : "", std::move(job)});
    }
    mWakeup.signal();
    return true;
}

void MainLoopPoster::handleEvents() {
    // Wake-ups are cleared before the jobs are taken. The other way round, the signal of a job
    // posted in between would be lost and the job left waiting.
    while (mWakeup.wait() == 1) {
    }
    std::deque<Entry> jobs;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        jobs.swap(mJobs);
    }
    // Runs without the lock, so a job may itself post; that one waits for a later turn.
    for (Entry& e : jobs)
        guardCallback("MainLoopPoster", e.what.c_str(), e.job);
}
