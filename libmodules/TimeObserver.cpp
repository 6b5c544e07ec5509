#include "libmodules/TimeObserver.h"

#include <cstdint>

#include "common/Clock.h"
#include "common/Dlog.h"
#include "libmodules/TaskScheduler.h"

namespace {
const int kTick = 30;
const uint32_t kNormalGap = 60;
}  // namespace

TimeObserver::TimeObserver(ServiceDispatcher* loop, TaskScheduler* scheduler)
    : IdleServiceHandler(kTick), mLoop(loop), mScheduler(scheduler) {
    mLoop->registerIdleHandler(this);
}

TimeObserver::~TimeObserver() { mLoop->unregisterIdleHandler(this); }

void TimeObserver::IdleHandler() {
    int now = static_cast<int>(Clock::get().now());
    int d = now - last_time;
    // Compared unsigned, so that every step back counts as a change.
    if (last_time != 0 && static_cast<uint32_t>(d) > kNormalGap) {
        DlogFunc(DLOG_DEBUG, "Assuming time change (%d seconds). Alerting scheduler", d - kTick);
        (mScheduler ? mScheduler : TaskScheduler::instance())->updateTaskRunTimes(d - kTick);
    }
    last_time = now;
}
