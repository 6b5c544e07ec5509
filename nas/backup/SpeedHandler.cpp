#include "nas/backup/SpeedHandler.h"

#include "common/Clock.h"
#include "common/Streams.h"
#include "libagent/MainLoopPoster.h"
#include "common/MainThread.h"

SpeedHandler::SpeedHandler(ServiceDispatcher* loop, MainLoopPoster* poster)
    : IdleServiceHandler(1),
      mLoop(loop),
      // Taken here, on the main thread: a run's thread posts through it.
      mPoster(poster ? poster : MainLoopPoster::instance()),
      mSelf(new SpeedHandler*(this)) {}

SpeedHandler::~SpeedHandler() {
    *mSelf = nullptr;
    unregister();
}

ServiceDispatcher* SpeedHandler::loop() { return mLoop ? mLoop : ServiceDispatcher::instance(); }

void SpeedHandler::unregister() {
    if (!mRegistered) return;
    loop()->unregisterIdleHandler(this);
    mRegistered = false;
}

void SpeedHandler::start(OutputStream* stream) {
    mSamples.initialize();
    mLastCounter = 0;
    mLastSampleTime = 0;
    mStream = stream;
    if (!mRegistered) mRegistered = loop()->registerIdleHandler(this) == 0;
}

void SpeedHandler::stop() {
    mStream = nullptr;
    mSamples.initialize();
    if (onMainThread()) {
        unregister();
        return;
    }
    // The loop's handler list is the main thread's.
    std::shared_ptr<SpeedHandler*> self = mSelf;
    mPoster->post("SpeedHandler stop", [self] {
        // A start in between keeps the handler.
        if (*self && !(*self)->isSampling()) (*self)->unregister();
    });
}

void SpeedHandler::IdleHandler() {
    OutputStream* stream = mStream.load();
    if (!stream) return;
    int32_t now = static_cast<int32_t>(Clock::get().now());
    if (now - mLastSampleTime.load() <= 6) return;
    int64_t counter = static_cast<int64_t>(stream->getCounter());
    TrafficSample sample;
    sample.bytes = static_cast<int32_t>(static_cast<uint32_t>(counter) -
                                        static_cast<uint32_t>(mLastCounter.load()));
    sample.time = now;
    mSamples.enqueue(sample);
    mLastCounter = counter;
    mLastSampleTime = now;
    // A stop on another thread meanwhile forgets this sample too.
    if (!mStream.load()) mSamples.initialize();
}
