#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "common/Streams.h"

// An established TLS connection as an OutputStream. Writes gather in a
// 16384-byte buffer that goes out in one TLS write when full or flushed; a
// buffer's worth of a large write with nothing buffered goes out from where
// it lies, in the same TLS writes, without the copy.
// Used by one writing thread at a time (writers serialise among
// themselves); a reader may use the same connection meanwhile.
// getCounter() is safe from any thread.
class SSLOutputStream : public OutputStream {
public:
    static const int kBufferSize = 16384;
    static const int kDefaultTimeout = 3600;  // seconds the peer may block a send

    explicit SSLOutputStream(SSL* connection);
    // Buffered bytes are discarded, never sent.
    ~SSLOutputStream() override = default;
    SSLOutputStream(const SSLOutputStream&) = delete;
    SSLOutputStream& operator=(const SSLOutputStream&) = delete;

    void write(char* data, int length) override;
    // Forgets the connection; the stream must not be written afterwards.
    void close() override;
    // Sends what is buffered; nothing buffered sends nothing. After a failed
    // send the stream refuses every later one.
    void flush() override;
    // Bytes sent, published at most every five seconds.
    unsigned long long getCounter() override;

    void setTimeout(int seconds) { mTimeout = seconds; }

private:
    void send();
    // One TLS write of length bytes (at most a buffer's worth).
    void sendFrom(const char* data, int length);

    std::atomic<SSL*> mSSL;  // not owned
    char mBuffer[kBufferSize];
    int mFill;
    std::mutex mCounterLock;
    unsigned long long mPublished;  // guarded by mCounterLock
    unsigned long long mPending;
    time_t mLastPublication;
    int mTimeout;
};
