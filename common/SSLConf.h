#pragma once

#include <openssl/ssl.h>

#include <mutex>

// The process-wide set-up of the TLS library: error strings, and the
// ex-data slots every SSL connection carries (its SSLCtx, and its own lock).
// Made on first use and never deleted; the first call happens on the main
// thread before other threads use TLS. getError() and connectionLock() are
// safe from any thread.
class SSLConf {
public:
    static SSLConf* instance();

    int getSSLCtxIdx() const { return mSSLCtxIdx; }

    // The oldest queued OpenSSL error of this thread as text (removed from
    // the queue), or "Unknown error".
    static const char* getError();

    // Takes the lock under which every call on one connection is made:
    // OpenSSL does not allow one SSL to be read and written at once. Each SSL
    // gets its own when it is made; an SSL made before the set-up has none
    // and the returned lock holds nothing.
    static std::unique_lock<std::mutex> lockConnection(SSL* ssl);

    SSLConf(const SSLConf&) = delete;
    SSLConf& operator=(const SSLConf&) = delete;

private:
    SSLConf();
    ~SSLConf() = default;

    int mSSLCtxIdx;
    int mLockIdx;
};
