/*
 * Joins prefix and detail byte by byte, keeping at most 999 bytes before the terminating zero.
 */
#include "common/SignalSafeText.h"

void SignalSafeText::set(const char* prefix, const std::string& detail) {
    char* buf = mText.load(std::memory_order_relaxed) == mBuf[0] ? mBuf[1] : mBuf[0];
    size_t len = 0;
    // A null prefix counts as empty.
    for (const char* p = prefix ? prefix : ""; *p && len + 1 < kCapacity; ++p) buf[len++] = *p;
    for (size_t i = 0; i < detail.size() && len + 1 < kCapacity; ++i) buf[len++] = detail[i];
    buf[len] = '\0';
    mText.store(buf, std::memory_order_release);
}
