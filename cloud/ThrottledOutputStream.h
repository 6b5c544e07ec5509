#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/Streams.h"

// Limits the rate at which bytes reach the next stream (not owned) with a
// credit bucket refilled from the monotonic uptime, in pieces of at least
// 10 KiB so that a slow rate still makes few writes. Throttling waits go
// through the clock seam.
//
// One thread writes. enable, disable, isEnabled and getRate may be called
// from any thread: they only store or read the rate, and the writer switches
// at its next piece.
class ThrottledOutputStream : public OutputStream {
public:
    static const uint32_t kMinPiece = 10240;
    // The credit is capped at this much time's worth of bytes.
    static const uint32_t kBurstMs = 50;

    ThrottledOutputStream() = default;
    ThrottledOutputStream(const ThrottledOutputStream&) = delete;
    ThrottledOutputStream& operator=(const ThrottledOutputStream&) = delete;

    void setOutputStream(OutputStream* next) { mNext = next; }
    // A limit of rate * 1000 bytes per second; 0 is no limit.
    void enable(unsigned int rate) { mRequestedRate.store(rate); }
    void disable() { mRequestedRate.store(0); }
    bool isEnabled() const { return mRequestedRate.load() != 0; }
    // The rate last put in force, in units of 1000 bytes per second.
    unsigned int getRate() const { return mBytesPerSecond.load() / 1000; }

    void write(char* data, int n) override;
    void flush() override;
    // The stream below belongs to its owner, who closes it.
    void close() override {}

private:
    void setRate(uint32_t rate);

    std::mutex mMutex;
    std::atomic<uint32_t> mRequestedRate{0};
    std::atomic<uint32_t> mBytesPerSecond{0};
    // The writer's state; the refill and the debit are taken under mMutex.
    uint32_t mCurrentRate = 0;
    uint32_t mLastRefill = 0;
    uint32_t mPieceSize = kMinPiece;
    double mCredit = 0.0;
    double mCap = 0.0;
    OutputStream* mNext = nullptr;  // not owned
};
