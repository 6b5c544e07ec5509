/*
 * The constructor blocks SIGTERM, opens a signalfd for it and registers that with the loop, which
 * calls handleEvents to drain the descriptor and shut the loop down.
 */
#include "nas/device/StopSignal.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "common/Dlog.h"
#include "common/SystemError.h"

StopSignal::StopSignal(ServiceDispatcher* loop) : mLoop(loop) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // Unblocked, SIGTERM would take its default action and end the process instead of waiting in
    // the descriptor.
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    int fd = signalfd(-1, &term, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        DlogFunc(DLOG_ERROR, "Cannot open a descriptor for SIGTERM: %s", systemErrorText(errno).c_str());
        return;
    }
    setSocket(fd);
    setSelectType(1);
    if (mLoop->registerSocketHandler(this) != 0) {
        DlogFunc(DLOG_ERROR, "Cannot register the descriptor for SIGTERM");
        close(fd);
        setSocket(-1);
        return;
    }
    mRegistered = true;
}

StopSignal::~StopSignal() {
    if (mRegistered) mLoop->unregisterSocketHandler(this);
    if (getSocket() >= 0) close(getSocket());
}

void StopSignal::handleEvents() {
    signalfd_siginfo info;
    bool stop = false;
    ssize_t n;
    // The descriptor is non-blocking, so once it is drained read fails and ends the loop.
    while ((n = read(getSocket(), &info, sizeof info)) == static_cast<ssize_t>(sizeof info)) {
        DlogFunc(4, "SIGTERM from process %u: stopping", info.ssi_pid);
        stop = true;
    }
    if (stop) mLoop->Shutdown();
}
