#include "libagent/NBEvent.h"

#include <errno.h>
#include <unistd.h>

#include "common/Socket.h"

struct NBEvent::impl {
    int readFd = -1;
    int writeFd = -1;
};

NBEvent::NBEvent(bool blocking) : mImpl(new impl) {
    int fds[2];
    if (pipe(fds) != 0)
        return;
    mImpl->readFd = fds[0];
    mImpl->writeFd = fds[1];
    SetFDInheritable(mImpl->readFd, 0);
    SetFDInheritable(mImpl->writeFd, 0);
    SetSocketBlockingMode(mImpl->writeFd, 0);
    setBlockingMode(blocking);
}

NBEvent::~NBEvent() {
    if (mImpl->writeFd >= 0)
        ::close(mImpl->writeFd);
    if (mImpl->readFd >= 0)
        ::close(mImpl->readFd);
}

void NBEvent::setBlockingMode(bool blocking) {
    if (mImpl->readFd >= 0)
        SetSocketBlockingMode(mImpl->readFd, blocking ? 1 : 0);
}

void NBEvent::signal() {
    if (mImpl->writeFd < 0)
        return;
    const char one = 1;
    ssize_t rc = ::write(mImpl->writeFd, &one, 1);
    (void)rc;  // a full pipe already holds pending signals
}

int NBEvent::wait() {
    if (mImpl->readFd < 0)
        return -2;
    char buf[8];
    ssize_t n;
    do {
        n = ::read(mImpl->readFd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        return 1;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return -1;
    return -2;
}

int NBEvent::getFD() const {
    return mImpl->readFd;
}
