#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "libagent/ServiceHandler.h"
#include "nas/backup/TrafficSamplesList.h"

class MainLoopPoster;
class OutputStream;

// Measures the send rate of the backup connection: while started, its idle
// handler samples the byte counter of the connection's output stream at most
// every seven seconds (wall time, through the clock seam) into a ring of ten
// samples.
//
// start() and the idle handler run on the main thread; stop(), initialize()
// and getAverage() may be called from any thread. A stop on another thread
// posts the idle-handler removal to the main loop.
class SpeedHandler : public IdleServiceHandler {
public:
    // loop and poster: the process's when null (a loop of a test's own
    // comes with its poster).
    explicit SpeedHandler(ServiceDispatcher* loop = nullptr, MainLoopPoster* poster = nullptr);
    ~SpeedHandler() override;

    // Main thread: samples stream (not owned) from the next idle call on.
    void start(OutputStream* stream);
    void stop();
    void initialize() { mSamples.initialize(); }
    int getAverage() { return mSamples.getAverage(); }
    bool isSampling() const { return mStream.load() != nullptr; }

    void IdleHandler() override;

private:
    ServiceDispatcher* loop();
    void unregister();

    TrafficSamplesList mSamples;
    std::atomic<int32_t> mLastSampleTime{0};
    std::atomic<int64_t> mLastCounter{0};
    std::atomic<OutputStream*> mStream{nullptr};
    ServiceDispatcher* mLoop;  // not owned; null: the process's
    MainLoopPoster* mPoster;   // not owned
    bool mRegistered = false;  // main thread only
    // Lets a posted removal find out that the handler is gone.
    std::shared_ptr<SpeedHandler*> mSelf;
};
