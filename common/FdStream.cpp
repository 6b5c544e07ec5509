#include "common/FdStream.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

namespace {

// The result must fit the int it is returned in.
size_t clampLength(unsigned len) {
    return len > static_cast<unsigned>(INT_MAX) ? static_cast<size_t>(INT_MAX) : len;
}

}  // namespace

int AsyncFDIStream::read(void* buf, unsigned len, int& err) {
    err = 0;
    ssize_t n = ::read(mFd, buf, clampLength(len));
    if (n >= 0)
        return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        err = 1;
        return -1;
    }
    return -2;
}

int AsyncFDOStream::write(void* buf, unsigned len, int& err) {
    err = 0;
    // A peer that closed its socket must fail the write, not end the process
    // with SIGPIPE; a descriptor that is no socket takes a plain write.
    ssize_t n = ::send(mFd, buf, clampLength(len), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(mFd, buf, clampLength(len));
    if (n >= 0)
        return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        err = 2;
        return -1;
    }
    return -2;
}
