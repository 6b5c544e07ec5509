/*
 * Closes descriptors and makes pipes; any negative fd is stored as -1, so one value means nothing
 * held.
 */
#include "common/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

int UniqueFd::reset(int fd) {
    int rc = 0;
    if (mFd >= 0) rc = ::close(mFd);
    mFd = fd < 0 ? -1 : fd;
    return rc;
}

bool makeCloexecPipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}
