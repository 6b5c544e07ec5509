/*
 * Passes data on in pieces and paces them by a credit of bytes. For each piece under a limit,
 * write() refills the credit for the time gone by, sleeps off a debt, hands the piece on and
 * debits it. A newly requested rate is taken over between pieces, and the credit carries over from
 * one call to the next.
 */
#include "cloud/ThrottledOutputStream.h"

#include <algorithm>

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/ZYSleep.h"
#include "libagent/ServiceHandler.h"

void ThrottledOutputStream::setRate(uint32_t rate) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCredit = 0.0;
    mLastRefill = 0;
    mCurrentRate = rate;
    if (rate == 0) return;
    uint32_t bytesPerSecond = rate * 1000u;
    mBytesPerSecond.store(bytesPerSecond);
    DlogFunc(4, "ThrottledOutputStream : setRate %d ", static_cast<int>(rate));
    // In 64 bits: a fast link's rate times 50 overflows 32.
    uint64_t cap = static_cast<uint64_t>(bytesPerSecond) * kBurstMs / 1000u;
    mCap = static_cast<double>(cap);
    mPieceSize = static_cast<uint32_t>(std::max<uint64_t>(cap, kMinPiece));
    // A last refill at 0 makes the first refill a full cap: the first piece
    // after a change leaves at once.
    mCredit = 0.0;
    mLastRefill = 0;
}

void ThrottledOutputStream::write(char* data, int n) {
    if (n <= 0) return;
    if (!mNext) throw IOException("ThrottledOutputStream: no output stream");
    int done = 0;
    while (done < n) {
        uint32_t requested = mRequestedRate.load();
        if (requested != mCurrentRate) setRate(requested);
        // Without a limit the piece is all that is left, so a rate enabled while it is written
        // waits for the next call.
        int piece = n - done;
        if (mCurrentRate != 0) {
            std::lock_guard<std::mutex> lock(mMutex);
            uint32_t now = rs_uptime_ms();
            // Unsigned subtraction keeps the difference right when the millisecond count wraps.
            uint32_t elapsed = now - mLastRefill;
            uint32_t bytesPerSecond = mBytesPerSecond.load();
            mCredit += static_cast<double>(elapsed) * bytesPerSecond / 1000.0;
            // Taken before the sleep below, so the time slept counts as credit at the next refill.
            mLastRefill = now;
            if (mCredit > mCap) mCredit = mCap;
            piece = static_cast<int>(std::min<uint32_t>(static_cast<uint32_t>(piece), mPieceSize));
            // Repay the debt of the previous piece before this one goes.
            if (mCredit < 0.0)
                ZYSleep(static_cast<int>((-mCredit / bytesPerSecond) * 1000.0) + 1);
        }
        mNext->write(data + done, piece);
        if (mCurrentRate != 0) {
            std::lock_guard<std::mutex> lock(mMutex);
            // May go below zero: at rate 100 a full credit of 5000 less a piece of 10240 leaves
            // -5240, which the next piece waits out in 53 ms if no time has passed.
            mCredit -= piece;
        }
        done += piece;
    }
}

void ThrottledOutputStream::flush() {
    if (mNext) mNext->flush();
}
