/*
 * Each check compares how far the wall and monotonic clocks moved since the previous one and hands
 * the scheduler the difference, rounded to whole seconds.
 */
#include "libmodules/TimeObserver.h"

#include "common/Clock.h"
#include "common/Dlog.h"
#include "libmodules/TaskScheduler.h"

namespace {
const int kTick = 30;
// A forward step up to this is taken for drift and left alone.
const long long kNormalGapMs = 60000;

long long ms(const timespec& t) { return t.tv_sec * 1000LL + t.tv_nsec / 1000000; }
}  // namespace

TimeObserver::TimeObserver(ServiceDispatcher* loop, TaskScheduler* scheduler)
    : IdleServiceHandler(kTick),
      mLoop(loop),
      mScheduler(scheduler ? scheduler : TaskScheduler::instance()),
      mLastWallMs(ms(Clock::get().realtime())),
      mLastMonoMs(ms(Clock::get().monotonic())) {
    mLoop->registerIdleHandler(this);
    mScheduler->setClockWatch(this);
}

TimeObserver::~TimeObserver() {
    mLoop->unregisterIdleHandler(this);
    // Null after forgetScheduler(), so a scheduler that went first is not called.
    if (mScheduler) mScheduler->dropClockWatch(this);
}

void TimeObserver::forgetScheduler(TaskScheduler* scheduler) {
    if (mScheduler == scheduler) mScheduler = nullptr;
}

void TimeObserver::IdleHandler() { check(); }

void TimeObserver::check() {
    long long wall = ms(Clock::get().realtime());
    long long mono = ms(Clock::get().monotonic());
    long long stepMs = (wall - mLastWallMs) - (mono - mLastMonoMs);
    // Both baselines move even when the step is then ignored, so small drifts don't add up over
    // several checks.
    mLastWallMs = wall;
    mLastMonoMs = mono;
    if (stepMs <= kNormalGapMs && stepMs > -1000) return;
    // Half a second away from zero makes the truncating division round to nearest: -1500 ms gives
    // -2, 60600 ms gives 61.
    int step = static_cast<int>((stepMs + (stepMs < 0 ? -500 : 500)) / 1000);
    DlogFunc(DLOG_DEBUG, "Assuming time change (%d seconds). Alerting scheduler", step);
    if (mScheduler) mScheduler->updateTaskRunTimes(step);
}
