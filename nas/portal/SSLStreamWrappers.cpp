/*
 * Forwards stream calls to whichever TLS stream is currently set, holding the connection lock for
 * the whole call and throwing IOException when none is set; only getCounter goes without the lock
 * and answers 0 instead. With a LinkActivity given, write and flush also count as waiting for as
 * long as they last.
 */
#include "nas/portal/SSLStreamWrappers.h"

#include <optional>

#include "common/Exception.h"

SSLInputStreamWrapper::SSLInputStreamWrapper(std::mutex* connectionLock) : mLock(connectionLock) {}

int SSLInputStreamWrapper::read(char* buf, int len) {
    std::lock_guard<std::mutex> lock(*mLock);
    if (!mCurrent) throw IOException("No in ssl socket");
    return mCurrent->read(buf, len);
}

void SSLInputStreamWrapper::close() {
    std::lock_guard<std::mutex> lock(*mLock);
    if (!mCurrent) throw IOException("No in ssl socket");
    mCurrent->close();
}

SSLOutputStreamWrapper::SSLOutputStreamWrapper(std::mutex* connectionLock, LinkActivity* activity)
    : mLock(connectionLock), mActivity(activity) {}

void SSLOutputStreamWrapper::write(char* data, int len) {
    // The wait for the lock counts too: it is held by a send that waits.
    std::optional<LinkActivity::Waiting> waiting;
    // Declared before the lock, so it ends after the lock is released, and also when the write
    // throws.
    if (mActivity) waiting.emplace(*mActivity);
    std::lock_guard<std::mutex> lock(*mLock);
    OutputStream* out = mCurrent;
    if (!out) throw IOException("Not connected");
    out->write(data, len);
    // Reached only when the write returned; one that threw does not count as movement.
    if (mActivity) mActivity->moved();
}

void SSLOutputStreamWrapper::close() {
    std::lock_guard<std::mutex> lock(*mLock);
    OutputStream* out = mCurrent;
    if (!out) throw IOException("Not connected");
    out->close();
}

void SSLOutputStreamWrapper::flush() {
    std::optional<LinkActivity::Waiting> waiting;
    if (mActivity) waiting.emplace(*mActivity);
    std::lock_guard<std::mutex> lock(*mLock);
    OutputStream* out = mCurrent;
    if (!out) throw IOException("Not connected");
    out->flush();
}

unsigned long long SSLOutputStreamWrapper::getCounter() {
    OutputStream* out = mCurrent;
    return out ? out->getCounter() : 0;
}
