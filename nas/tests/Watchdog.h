#pragma once

// A watchdog stand-in for the tests of the daemon's heartbeat.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace daemontest {

// A watchdog stand-in: a child in a process group of its own that writes
// one byte to a pipe for every SIGUSR1 it gets.
class Watchdog {
public:
    // It ends by itself after about seconds.
    explicit Watchdog(int seconds = 60) {
        int fds[2];
        if (pipe(fds) != 0) return;
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigset_t old;
        sigprocmask(SIG_BLOCK, &usr1, &old);
        mPid = fork();
        if (mPid == 0) {
            setpgid(0, 0);
            close(fds[0]);
            // Ends when the test goes, or after the given time.
            for (int i = 0; i < seconds * 10; ++i) {
                timespec wait = {0, 100 * 1000 * 1000};
                if (sigtimedwait(&usr1, nullptr, &wait) == SIGUSR1 && write(fds[1], "b", 1) != 1) _exit(0);
                if (getppid() == 1) _exit(0);
            }
            _exit(0);
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        close(fds[1]);
        mBeats = fds[0];
        // Its own group before anything can signal it.
        setpgid(mPid, mPid);
    }
    ~Watchdog() {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        if (mBeats >= 0) close(mBeats);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    int pid() const { return mPid; }
    // True when a heartbeat arrives within ms.
    bool beat(int ms) {
        pollfd p = {mBeats, POLLIN, 0};
        char b;
        return poll(&p, 1, ms) == 1 && read(mBeats, &b, 1) == 1;
    }

private:
    int mPid = -1;
    int mBeats = -1;
};

}  // namespace daemontest
