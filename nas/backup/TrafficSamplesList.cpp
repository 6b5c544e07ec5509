/*
 * Keeps the samples in a fixed array used as a ring: mHead is the oldest, mTail the next slot to
 * write. Both wrap at kSize and are equal when the ring is full or empty, so mCount tells the two
 * apart.
 */
#include "nas/backup/TrafficSamplesList.h"

void TrafficSamplesList::initialize() {
    std::lock_guard<std::mutex> lock(mLock);
    mHead = mTail = mCount = 0;
    for (TrafficSample& s : mSamples) s = TrafficSample();
}

void TrafficSamplesList::dequeue() {
    if (mCount == 0) return;
    --mCount;
    mHead = (mHead + 1) % kSize;
}

void TrafficSamplesList::enqueue(const TrafficSample& sample) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mCount == kSize) dequeue();
    mSamples[mTail] = sample;
    ++mCount;
    mTail = (mTail + 1) % kSize;
}

int TrafficSamplesList::count() {
    std::lock_guard<std::mutex> lock(mLock);
    return mCount;
}

int TrafficSamplesList::getAverage() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mCount == 0) return 0;
    if (mCount == 1) return mSamples[mHead].bytes / 6;
    int64_t sum = 0;
    // Starts at 1 to leave out the oldest sample's bytes. Samples of 600, 300 and 500 bytes at
    // seconds 100, 110 and 120 give 800 / 20 = 40.
    for (int i = 1; i < mCount; ++i) sum += mSamples[(mHead + i) % kSize].bytes;
    int newest = mTail == 0 ? kSize - 1 : mTail - 1;
    int64_t span = static_cast<int64_t>(mSamples[newest].time) - mSamples[mHead].time;
    // A clock set back between samples gives no span to divide by.
    if (span <= 0) return 0;
    return static_cast<int>(static_cast<uint64_t>(static_cast<uint32_t>(sum)) /
                            static_cast<uint64_t>(span));
}
