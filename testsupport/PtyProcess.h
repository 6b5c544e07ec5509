#pragma once

// A child program on a pseudo-terminal, as a person at a terminal runs it:
// what it writes is read back, what is typed goes to its input. Every wait
// is bounded.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/Deadline.h"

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
    }
    ~PtyProcess() {
        if (mPid > 0 && !mReaped) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        if (mMaster >= 0) close(mMaster);
    }
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    bool started() const { return mMaster >= 0 && mPid > 0; }
    pid_t pid() const { return mPid; }
    const std::string& output() const { return mOutput; }
    // Output after the last thing expect() found.
    std::string unread() const { return mOutput.substr(mMark); }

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
        Deadline deadline(limit);
        size_t at;
        while ((at = mOutput.find(text, mMark)) == std::string::npos) {
            if (!readSome(deadline)) return false;
        }
        mMark = at + text.size();
        return true;
    }

    // Reads what the child has written so far, waiting for nothing more. A
    // terminal nobody reads fills up (some tens of kilobytes) and then holds
    // the child at its next write: a test that drives the child for long
    // without expecting anything calls this now and then.
    void drain() {
        // Bounded: a child that writes without pause is read 4 MB at most.
        for (int i = 0; i < 1024 && readOnce(0); ++i) {
        }
    }

    // Reads until the child closes the terminal, at most limit.
    bool readToEnd(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        Deadline deadline(limit);
        while (readSome(deadline)) {
        }
        return mEnded;
    }

    int reap() {
        int status = 0;
        waitpid(mPid, &status, 0);
        mReaped = true;
        return status;
    }

private:
    bool readSome(const Deadline& deadline) {
        if (deadline.passed()) return false;
        return readOnce(deadline.leftMs());
    }

    // One read of what comes within timeoutMs; false when nothing came or
    // the child closed its side.
    bool readOnce(int timeoutMs) {
        if (mEnded) return false;
        pollfd p = {mMaster, POLLIN, 0};
        int rc = poll(&p, 1, timeoutMs);
        if (rc < 0 && errno == EINTR) return true;
        if (rc <= 0) return false;
        char buf[4096];
        ssize_t n = read(mMaster, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) {
            mEnded = true;  // EIO: the child closed its side
            return false;
        }
        mOutput.append(buf, static_cast<size_t>(n));
        return true;
    }

    int mMaster = -1;
    pid_t mPid = -1;
    bool mReaped = false;
    bool mEnded = false;
    std::string mOutput;
    size_t mMark = 0;
};
