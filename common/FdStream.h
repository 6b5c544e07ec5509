#pragma once

#include "common/Streams.h"

// One non-blocking read or write on a descriptor it does not own: destroying
// the stream leaves the descriptor open. One thread at a time.
class AsyncFDIStream : public AsyncIStream {
public:
    explicit AsyncFDIStream(int fd) : mFd(fd) {}
    // The bytes read (0 at the end), -1 with err 1 when nothing is ready,
    // -2 on any other failure.
    int read(void* buf, unsigned len, int& err) override;
    int getFD() override { return mFd; }

private:
    int mFd;
};

class AsyncFDOStream : public AsyncOStream {
public:
    explicit AsyncFDOStream(int fd) : mFd(fd) {}
    // The bytes written, -1 with err 2 when the descriptor is full, -2 on any
    // other failure (a socket whose peer is gone too: no SIGPIPE).
    int write(void* buf, unsigned len, int& err) override;
    int getFD() override { return mFd; }

private:
    int mFd;
};
