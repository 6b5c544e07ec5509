#pragma once

#include <openssl/ssl.h>

#include <atomic>

#include "common/Streams.h"

// An established TLS connection as an InputStream. Used by one reading
// thread; another thread may write the same connection through an
// SSLOutputStream meanwhile (each OpenSSL call is made under the
// connection's lock, and the waiting for data outside it). The connection's
// descriptor is made non-blocking for that reason. TLS reads ahead: one
// socket read takes every record that has come.
class SSLInputStream : public InputStream {
public:
    static const int kDefaultTimeout = 3600;  // seconds without data

    explicit SSLInputStream(SSL* connection);

    // One TLS read: the bytes read, 0 when the peer closed the TLS session.
    // Throws TimeoutIOException after the time-out without data, and
    // IOException for any other failure.
    int read(char* buffer, int length) override;
    // Forgets the connection; TLS and the socket are left to their owner.
    void close() override;
    bool eof() override { return false; }
    using InputStream::seekg;
    void seekg(int) {}

    void setTimeout(int seconds) { mTimeout = seconds; }

private:
    std::atomic<SSL*> mSSL;  // not owned
    int mTimeout;
    bool mWaited = false;   // the last read waited for data
    bool mPending = false;  // TLS held bytes of the socket's after the last read
};
