#pragma once

// A watchdog stand-in for the tests of the daemon's heartbeat.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace daemontest {

// A watchdog stand-in: a child in a process group of its own that writes
// one byte to a pipe for every SIGUSR1 it gets.
class Watchdog {
public:
    // It lives as long as the test that made it, and at most about seconds
    // (a bound on the test's own clock, never on how many beats came).
    explicit Watchdog(int seconds = 3600) {
        int fds[2];
        if (pipe(fds) != 0) return;
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigset_t old;
        sigprocmask(SIG_BLOCK, &usr1, &old);
        const pid_t parent = getpid();
        mPid = fork();
        if (mPid == 0) {
            setpgid(0, 0);
            close(fds[0]);
            // Goes with the test, even one that is killed.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(0);
            timespec start;
            clock_gettime(CLOCK_MONOTONIC, &start);
            for (timespec now = start; now.tv_sec - start.tv_sec < seconds; clock_gettime(CLOCK_MONOTONIC, &now)) {
                timespec wait = {0, 100 * 1000 * 1000};
                if (sigtimedwait(&usr1, nullptr, &wait) == SIGUSR1 && write(fds[1], "b", 1) != 1) _exit(0);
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
