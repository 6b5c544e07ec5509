/*
 * Keeps one buffer whose unread bytes lie between mPos and mEnd; read and take drain it first and
 * go below only when the two meet, at most once per call.
 */
#include "nas/portal/ReadAheadInputStream.h"

#include <string.h>

#include <algorithm>

ReadAheadInputStream::ReadAheadInputStream(InputStream* in)
    : mIn(in), mBuffer(new char[kBufferSize]) {}

int ReadAheadInputStream::refill() {
    // Emptied before the read, so a throw or a result of 0 or less leaves nothing stale and the
    // next call reads below again.
    mPos = 0;
    mEnd = 0;
    if (mBeforeRead) mBeforeRead();
    int n = mIn->read(mBuffer.get(), kBufferSize);
    if (n > 0) mEnd = n;
    return n;
}

int ReadAheadInputStream::read(char* buf, int len) {
    if (len <= 0) return 0;
    if (mPos == mEnd) {
        if (len >= kBufferSize) {
            if (mBeforeRead) mBeforeRead();
            return mIn->read(buf, len);
        }
        int n = refill();
        if (n <= 0) return n;
    }
    int n = std::min(len, mEnd - mPos);
    memcpy(buf, mBuffer.get() + mPos, static_cast<size_t>(n));
    mPos += n;
    return n;
}

const char* ReadAheadInputStream::take(int len, int* got) {
    *got = 0;
    if (len <= 0) return mBuffer.get();
    if (mPos == mEnd) {
        int n = refill();
        if (n <= 0) {
            *got = n;
            return mBuffer.get();
        }
    }
    *got = std::min(len, mEnd - mPos);
    const char* at = mBuffer.get() + mPos;
    mPos += *got;
    return at;
}
