#pragma once

#include <cstdint>
#include <mutex>

// Bytes sent since the previous sample, and when (seconds since the epoch).
struct TrafficSample {
    int32_t bytes = 0;
    int32_t time = 0;
};

// A ring of the last ten traffic samples and their average rate. Safe for
// concurrent use by multiple threads.
class TrafficSamplesList {
public:
    static const int kSize = 10;

    TrafficSamplesList() { initialize(); }
    TrafficSamplesList(const TrafficSamplesList&) = delete;
    TrafficSamplesList& operator=(const TrafficSamplesList&) = delete;

    void initialize();
    // Drops the oldest sample when the ring is full.
    void enqueue(const TrafficSample& sample);
    // Bytes per second over the span from the oldest sample to the newest;
    // the oldest sample's bytes were sent before its time and do not count.
    // One sample alone: its bytes over six seconds.
    int getAverage();
    int count();

private:
    void dequeue();  // under mLock

    std::mutex mLock;
    TrafficSample mSamples[kSize];
    int mHead = 0;
    int mTail = 0;
    int mCount = 0;
};
