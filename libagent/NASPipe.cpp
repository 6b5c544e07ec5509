/*
 * Reads newline-terminated text messages from a FIFO inside the event loop and sends them from the
 * other side. handleEvents() collects bytes in a fixed buffer, cuts out each complete line and
 * passes it to Handler(), keeping an unfinished tail for the next wake-up. MessagePipe overrides
 * Handler() to choose a registered receiver by the message's first word.
 */
#include "libagent/NASPipe.h"

#include "common/CallbackGuard.h"
#include "common/Dlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <typeinfo>

int open_pipe(const char* path) {
    // With O_NONBLOCK a read-only open of a FIFO succeeds at once even when no writer exists.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        DlogFunc(1, "Failed to open NAS pipe: %s", path);
        return fd;
    }
    return fd;
}

int close_pipe(int fd) { return close(fd); }

int read_pipe(int fd, void* buf, unsigned int len) { return static_cast<int>(read(fd, buf, len)); }

// ---- NASPipe ------------------------------------------------------------------

NASPipe::NASPipe(const char* path, ServiceDispatcher* d)
    : mPath(path), mLoop(d ? d : ServiceDispatcher::instance()), mFill(0) {
    mBuf[0] = 0;
    setSelectType(1);
    mFd.reset(open_pipe(mPath));
    if (mFd.valid()) {
        setSocket(mFd.get());
        mLoop->registerSocketHandler(this);
    }
}

NASPipe::~NASPipe() { mLoop->unregisterSocketHandler(this); }

void NASPipe::Handler(const char*) {}

void NASPipe::handleEvents() {
    // One byte is kept back for the terminator. The room never falls to 0, because a full buffer
    // is either dropped below or loses at least one line, so a result of 0 really means end of
    // file.
    int n = read_pipe(getSocket(), mBuf + mFill, BUF_SIZE - 1 - mFill);
    if (n < 0) return;
    if (n == 0) {
        // Every writer has gone: a fresh descriptor waits for the next one
        // instead of reporting end of file for ever.
        mFd.reset(open_pipe(mPath));
        setSocket(mFd.valid() ? mFd.get() : -1);
        mFill = 0;
        mBuf[0] = 0;
        return;
    }
    if (mFill + n >= BUF_SIZE - 1 && !memchr(mBuf, '\n', mFill + n)) {
        mFill = 0;  // longer than the buffer: dropped whole
        mBuf[0] = 0;
        return;
    }
    mFill += n;
    mBuf[mFill] = 0;
    while (char* nl = static_cast<char*>(memchr(mBuf, '\n', mFill))) {
        *nl = 0;
        // One bad message must not strand the ones behind it.
        guardCallback(typeid(*this).name(), "Handler", [this] { Handler(mBuf); });
        // For "one\ntwo\nthr" mFill is 11 and the newline is at 3, so used is 4 and the remaining
        // 7 bytes move to the front. After "two" the 3 bytes of "thr" stay for the next read.
        int used = static_cast<int>(nl - mBuf) + 1;
        memmove(mBuf, nl + 1, mFill - used);
        mFill -= used;
        mBuf[mFill] = 0;
    }
}

// ---- MessagePipe --------------------------------------------------------------

void PipeMsgHandler::MsgHandler(const char*) {}

MessagePipe* MessagePipe::mInstance = nullptr;

MessagePipe* MessagePipe::instance() {
    if (!mInstance) mInstance = new MessagePipe("/dev/naspipe");  // lives for the process
    return mInstance;
}

MessagePipe::MessagePipe(const char* path, ServiceDispatcher* d) : NASPipe(path, d) {}

MessagePipe::~MessagePipe() {
    while (!mHandlers.empty()) {
        // Frees the registration only; the handler it points to belongs to whoever registered it.
        delete mHandlers.front();
        mHandlers.pop_front();
    }
}

void MessagePipe::registerHandler(const std::string& name, PipeMsgHandler* h) {
    mHandlers.push_back(new RegPipeMsgHandler{h, name});
}

void MessagePipe::unregisterHandler(PipeMsgHandler* h) {
    for (auto it = mHandlers.begin(); it != mHandlers.end();) {
        if ((*it)->handler == h) {
            delete *it;
            it = mHandlers.erase(it);
        } else {
            ++it;
        }
    }
}

void MessagePipe::Handler(const char* message) {
    const char* blank = strchr(message, ' ');
    size_t wordLen = blank ? static_cast<size_t>(blank - message) : strlen(message);
    const char* rest = blank ? blank + 1 : nullptr;
    for (auto it = mHandlers.begin(); it != mHandlers.end(); ++it) {
        // Only the message's word length is compared, so "stat x" matches a registration named
        // "status" if that comes first.
        if (strncmp((*it)->name.c_str(), message, wordLen) == 0) {
            (*it)->handler->MsgHandler(rest);
            return;
        }
    }
}

bool SendMsgToNASPipe(const std::string& message, const char* path) {
    // Non-blocking open fails at once when nobody reads the FIFO.
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // Then blocking, so the one write waits for room rather than writing part.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const std::string line = message + "\n";
    // POSIX keeps a pipe write of up to PIPE_BUF bytes in one piece, so short lines from several
    // senders do not mix.
    ssize_t n = write(fd, line.data(), line.size());
    close(fd);
    return n == static_cast<ssize_t>(line.size());
}
