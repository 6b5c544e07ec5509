#pragma once

#include <atomic>
#include <mutex>

#include "common/Streams.h"
#include "nas/portal/LinkActivity.h"

// The portal connection's TLS streams as the dispatcher hands them out: the
// stream behind can be taken away when the connection ends, and every call
// is made under the connection lock, so no two writers ever meet inside the
// TLS stream and the stream is never replaced under a writer. Any thread.
class SSLInputStreamWrapper : public InputStream {
public:
    // The lock is the dispatcher's; it must outlive the wrapper.
    explicit SSLInputStreamWrapper(std::mutex* connectionLock);
    ~SSLInputStreamWrapper() override = default;
    SSLInputStreamWrapper(const SSLInputStreamWrapper&) = delete;
    SSLInputStreamWrapper& operator=(const SSLInputStreamWrapper&) = delete;

    // The caller holds the connection lock. Not owned; null: none.
    void setInputStream(InputStream* in) { mCurrent = in; }

    int read(char* buf, int len) override;
    void close() override;
    bool eof() override { return false; }

private:
    InputStream* mCurrent = nullptr;  // guarded by *mLock
    std::mutex* mLock;
};

class SSLOutputStreamWrapper : public OutputStream {
public:
    // activity, when given, hears of every send: a send waits on the peer
    // until it is through.
    explicit SSLOutputStreamWrapper(std::mutex* connectionLock, LinkActivity* activity = nullptr);
    ~SSLOutputStreamWrapper() override = default;
    SSLOutputStreamWrapper(const SSLOutputStreamWrapper&) = delete;
    SSLOutputStreamWrapper& operator=(const SSLOutputStreamWrapper&) = delete;

    // The caller holds the connection lock. Not owned; null: none.
    void setOutputStream(OutputStream* out) { mCurrent = out; }

    void write(char* data, int len) override;
    void close() override;
    void flush() override;
    // Takes no lock, so a status reader never waits behind a blocked send;
    // 0 without a stream.
    unsigned long long getCounter() override;

private:
    std::atomic<OutputStream*> mCurrent{nullptr};  // changed under *mLock
    std::mutex* mLock;
    LinkActivity* mActivity;  // not owned, may be null
};
