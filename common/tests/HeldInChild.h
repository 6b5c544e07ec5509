#pragma once

// Something a child process takes and holds until the object goes: the
// other process that a test of a lock needs.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

class HeldInChild {
public:
    // take runs in the child, which keeps what it returns until released;
    // it throws (anything) when it can't take it.
    explicit HeldInChild(const std::function<std::shared_ptr<void>()>& take) {
        int ready[2];
        if (pipe(ready) != 0) return;
        if (pipe(mRelease) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        mPid = fork();
        if (mPid == 0) {
            close(ready[0]);
            close(mRelease[1]);
            std::shared_ptr<void> held;
            try {
                held = take();
            } catch (...) {
                _exit(1);
            }
            if (write(ready[1], "y", 1) != 1) _exit(2);
            // Holds until the parent closes its end (or dies).
            char c;
            for (ssize_t n; (n = read(mRelease[0], &c, 1)) != 0;)
                if (n < 0 && errno != EINTR) break;
            _exit(0);
        }
        close(ready[1]);
        close(mRelease[0]);
        char c = 0;
        ssize_t n;
        while ((n = read(ready[0], &c, 1)) < 0 && errno == EINTR) {
        }
        mHolding = n == 1;
        close(ready[0]);
    }
    ~HeldInChild() { release(); }
    HeldInChild(const HeldInChild&) = delete;
    HeldInChild& operator=(const HeldInChild&) = delete;

    // Ends the child, which lets go of what it held.
    void release() {
        if (mPid <= 0) return;
        close(mRelease[1]);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }
    bool holding() const { return mHolding; }
    pid_t pid() const { return mPid; }

private:
    pid_t mPid = -1;
    int mRelease[2] = {-1, -1};
    bool mHolding = false;
};
