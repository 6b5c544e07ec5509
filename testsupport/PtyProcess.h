#pragma once

// A child program on a pseudo-terminal, as a person at a terminal runs it:
// what it writes is read back, what is typed goes to its input. Every wait
// is bounded. A thread of its own reads the terminal all the time, so a
// child that writes much (a daemon's log) never blocks on a full terminal
// while the test does something else.
//
// Threads: the test's thread uses the object; the drain thread only
// appends to the output under the lock.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

class PtyProcess {
public:
    // Runs argv[0] (a path) with the current environment plus (or overridden
    // by) env. inChild, when given, runs in the child before the program
    // (async-signal-safe calls only); when it fails the child ends with 125.
    PtyProcess(const std::vector<std::string>& argv,
               const std::vector<std::pair<std::string, std::string>>& env,
               bool (*inChild)() = nullptr) {
        // Everything the child needs is built here: after fork only exec runs.
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string var = *e;
            bool replaced = false;
            for (const auto& v : env)
                replaced |= var.compare(0, v.first.size() + 1, v.first + "=") == 0;
            if (!replaced) vars.push_back(var);
        }
        for (const auto& v : env)
            vars.push_back(v.first + "=" + v.second);
        std::vector<char*> envp;
        for (std::string& v : vars)
            envp.push_back(&v[0]);
        envp.push_back(nullptr);
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (std::string& a : args)
            argp.push_back(&a[0]);
        argp.push_back(nullptr);

        mMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (mMaster < 0 || grantpt(mMaster) != 0 || unlockpt(mMaster) != 0) return;
        const char* slaveName = ptsname(mMaster);
        if (!slaveName) return;
        std::string slave = slaveName;
        // Held open across the fork, so the terminal never looks closed to
        // the drain thread before the child has opened it.
        int held = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (held < 0) return;
        mPid = fork();
        if (mPid == 0) {
            setsid();
            int fd = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
            if (fd < 0) _exit(126);
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            if (fd > 2) close(fd);
            if (inChild && !inChild()) _exit(125);
            execve(argp[0], argp.data(), envp.data());
            _exit(127);
        }
        close(held);
        if (mPid > 0 && pipe2(mWake, O_CLOEXEC) == 0) mDrain = std::thread([this] { drain(); });
    }
    ~PtyProcess() {
        if (mPid > 0 && !mReaped) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        if (mDrain.joinable()) {
            // A grandchild may still hold the terminal open: told, not awaited.
            char stop = 's';
            while (write(mWake[1], &stop, 1) < 0 && errno == EINTR) {
            }
            mDrain.join();
        }
        for (int fd : mWake)
            if (fd >= 0) close(fd);
        if (mMaster >= 0) close(mMaster);
    }
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    bool started() const { return mMaster >= 0 && mPid > 0 && mDrain.joinable(); }
    pid_t pid() const { return mPid; }
    // Everything the child wrote so far.
    std::string output() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mOutput;
    }
    // Output after the last thing expect() found.
    std::string unread() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mOutput.substr(mMark);
    }

    bool type(const std::string& keys) {
        size_t done = 0;
        while (done < keys.size()) {
            ssize_t n = write(mMaster, keys.data() + done, keys.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Waits until text appears after the last match and moves past it.
    bool expect(const std::string& text,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return expectOneOf({text}, limit) == 0;
    }

    // Waits until one of texts appears after the last match (the first to
    // appear) and moves past it; its index, -1 when none came before the
    // limit or the child's end.
    int expectOneOf(const std::vector<std::string>& texts,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mLock);
        size_t at = std::string::npos;
        int which = -1;
        mChanged.wait_for(lock, limit, [&] {
            at = std::string::npos;
            for (size_t i = 0; i < texts.size(); ++i) {
                const size_t found = mOutput.find(texts[i], mMark);
                if (found < at) {
                    at = found;
                    which = static_cast<int>(i);
                }
            }
            return at != std::string::npos || mEnded;
        });
        if (at == std::string::npos) return -1;
        mMark = at + texts[static_cast<size_t>(which)].size();
        return which;
    }

    // Waits until the child closes the terminal, at most limit.
    bool readToEnd(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, limit, [&] { return mEnded; });
    }

    int reap() {
        int status = 0;
        waitpid(mPid, &status, 0);
        mReaped = true;
        return status;
    }
    // Reaps the child if it has ended, without waiting.
    bool tryReap(int& status) {
        if (!mReaped && waitpid(mPid, &status, WNOHANG) == mPid) mReaped = true;
        return mReaped;
    }

private:
    // The drain thread: reads until the child closes its side or the
    // destructor says stop.
    void drain() {
        char buf[4096];
        for (;;) {
            pollfd p[2] = {{mMaster, POLLIN, 0}, {mWake[0], POLLIN, 0}};
            int rc = poll(p, 2, -1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0 || p[1].revents != 0) break;
            ssize_t n = read(mMaster, buf, sizeof(buf));
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            std::lock_guard<std::mutex> lock(mLock);
            if (n <= 0) break;  // EIO: the child closed its side
            mOutput.append(buf, static_cast<size_t>(n));
            mChanged.notify_all();
        }
        std::lock_guard<std::mutex> lock(mLock);
        mEnded = true;
        mChanged.notify_all();
    }

    int mMaster = -1;
    pid_t mPid = -1;
    bool mReaped = false;
    int mWake[2] = {-1, -1};  // the destructor's word to the drain thread
    mutable std::mutex mLock;  // the output, the mark and the end
    std::condition_variable mChanged;
    bool mEnded = false;
    std::string mOutput;
    size_t mMark = 0;
    std::thread mDrain;  // last: started once the rest is in place
};
