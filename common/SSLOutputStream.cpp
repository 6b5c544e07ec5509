#include "common/SSLOutputStream.h"

#include <string.h>

#include "common/Clock.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/SSLCall.h"
#include "common/Socket.h"

namespace {
const uint32_t kZytpDataTrace = 0x8000;
const time_t kPublishEvery = 5;  // seconds
}  // namespace

SSLOutputStream::SSLOutputStream(SSL* connection)
    : mSSL(connection),
      mFill(0),
      mPublished(0),
      mPending(0),
      mLastPublication(0),
      mTimeout(kDefaultTimeout) {
    int fd = connection ? SSL_get_fd(connection) : -1;
    if (fd >= 0) SetSocketBlockingMode(fd, 0);
}

void SSLOutputStream::write(char* data, int length) {
    while (length > 0) {
        if (mFill == 0 && length >= kBufferSize) {
            // A full buffer's worth goes out from where it lies: the same
            // TLS write, without the copy.
            sendFrom(data, kBufferSize);
            data += kBufferSize;
            length -= kBufferSize;
            continue;
        }
        int chunk = length < kBufferSize - mFill ? length : kBufferSize - mFill;
        memcpy(mBuffer + mFill, data, chunk);
        mFill += chunk;
        data += chunk;
        length -= chunk;
        if (mFill == kBufferSize) send();
    }
}

void SSLOutputStream::flush() { send(); }

void SSLOutputStream::close() { mSSL = nullptr; }

unsigned long long SSLOutputStream::getCounter() {
    std::lock_guard<std::mutex> lock(mCounterLock);
    return mPublished;
}

void SSLOutputStream::send() {
    if (mFill == 0) return;
    // Bytes that can't be sent are not kept for a retry.
    int fill = mFill;
    mFill = 0;
    sendFrom(mBuffer, fill);
}

void SSLOutputStream::sendFrom(const char* data, int length) {
    SSL* ssl = mSSL;
    if (!ssl) {
        DlogFunc(1, "Failed writing to ssl socket: the stream was closed on this side");
        throw IOException("Connection failure");
    }
    for (;;) {
        SSLCallResult r = sslCallLocked(ssl, [&](SSL* s) { return SSL_write(s, data, length); });
        if (r.n > 0) {
            if (gDLevel & kZytpDataTrace) DlogFunc(4, "ZYTP DATA SENT - length=%d", r.n);
            mPending += r.n;
            time_t now = Clock::get().now();
            if (now - mLastPublication > kPublishEvery) {
                mLastPublication = now;
                std::lock_guard<std::mutex> lock(mCounterLock);
                mPublished += mPending;
                mPending = 0;
            }
            return;
        }
        if ((r.err == SSL_ERROR_WANT_WRITE || r.err == SSL_ERROR_WANT_READ) && r.fd >= 0 &&
            rs_wait_ready(r.fd, r.err == SSL_ERROR_WANT_WRITE, mTimeout) == 1)
            continue;
        if (r.err == SSL_ERROR_SYSCALL)
            DlogFunc(1, "Failed writing ssl socket. SSL_ERROR_SYSCALL . error = %d", r.sysErrno);
        else
            // A peer's close (SSL_ERROR_ZERO_RETURN) lands here too: the data is lost.
            DlogFunc(1, "Failed writing to ssl socket. error = %d (%s)", r.err, sslReasonText(r.reason).c_str());
        // The library may still hold part of this record and would send it
        // in the place of the next bytes: no further sends on this stream.
        mSSL = nullptr;
        throw IOException("Connection failure");
    }
}
