/*
 * Carries wake-ups as bytes in a pipe: signal() writes one and wait() drains up to eight. Only the
 * read end's blocking mode can be changed.
 */
#include "libagent/NBEvent.h"

#include <errno.h>
#include <unistd.h>

#include "common/Socket.h"
#include "common/UniqueFd.h"

struct NBEvent::impl {
    UniqueFd readFd;
    UniqueFd writeFd;
};

NBEvent::NBEvent(bool blocking) : mImpl(new impl) {
    if (!makeCloexecPipe(mImpl->readFd, mImpl->writeFd))
        return;
    // Stays non-blocking whatever mode the caller picks, so signal() returns at once even on a
    // full pipe.
    SetSocketBlockingMode(mImpl->writeFd.get(), 0);
    setBlockingMode(blocking);
}

// The write end goes first, then the read end.
NBEvent::~NBEvent() {
    mImpl->writeFd.reset();
    mImpl->readFd.reset();
}

void NBEvent::setBlockingMode(bool blocking) {
    if (mImpl->readFd.valid())
        SetSocketBlockingMode(mImpl->readFd.get(), blocking ? 1 : 0);
}

void NBEvent::signal() {
    if (!mImpl->writeFd.valid())
        return;
    const char one = 1;
    ssize_t rc = ::write(mImpl->writeFd.get(), &one, 1);
    (void)rc;  // a full pipe already holds pending signals
}

int NBEvent::wait() {
    if (!mImpl->readFd.valid())
        return -2;
    char buf[8];
    ssize_t n;
    do {
        n = ::read(mImpl->readFd.get(), buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        return 1;
    // Empty but still open, which only a non-blocking read end reports; end of file and other
    // errors give -2.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return -1;
    return -2;
}

int NBEvent::getFD() const {
    return mImpl->readFd.get();
}
