#pragma once

// The built daemon as a child process, its output on a pseudo-terminal so
// that the debug log arrives line by line as it would on a console; and the
// directories of its environment. For the daemon's tests.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/tests/Unprivileged.h"

extern char** environ;

namespace daemontest {

// Directories in the roles of the daemon's environment, removed with what
// they hold. The schema comes from the source tree's data/etc, as the run
// script arranges.
class DaemonDirs {
public:
    DaemonDirs() {
        char pattern[] = "/tmp/zylordXXXXXX";
        const char* made = mkdtemp(pattern);
        if (made) mRoot = made;
        for (const char* sub : {"/etc", "/db", "/pid", "/bin", "/storage"})
            mkdir((mRoot + sub).c_str(), 0700);
        etcDir = ZYLOR_SOURCE_DIR "/data/etc";
    }
    ~DaemonDirs() {
        std::string cmd = "rm -rf '" + mRoot + "'";
        if (!mRoot.empty() && system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << mRoot;
    }
    DaemonDirs(const DaemonDirs&) = delete;
    DaemonDirs& operator=(const DaemonDirs&) = delete;

    // Makes the daemon read text as its schema file.
    void useSchema(const std::string& text) {
        etcDir = mRoot + "/etc";
        if (!text.empty()) std::ofstream(etcDir + "/schema.xml") << text;
    }

    std::vector<std::pair<std::string, std::string>> env() const {
        return {{"ZYLOR_ETCDIR", etcDir},          {"ZYLOR_DBDIR", dbDir()},
                {"ZYLOR_PIDDIR", pidDir()},        {"ZYLOR_BINDIR", mRoot + "/bin"},
                {"ZYLOR_STORAGEDIR", mRoot + "/storage"}};
    }
    std::string root() const { return mRoot; }
    std::string dbDir() const { return mRoot + "/db"; }
    std::string pidDir() const { return mRoot + "/pid"; }

    std::string etcDir;

private:
    std::string mRoot;
};

class Daemon {
public:
    // Unprivileged: as the user "nobody" when the test runs as root.
    explicit Daemon(const std::vector<std::pair<std::string, std::string>>& env, bool unprivileged = false) {
        // The child's environment is built here: after fork only exec runs.
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string var = *e;
            bool replaced = false;
            for (const auto& v : env) replaced |= var.compare(0, v.first.size() + 1, v.first + "=") == 0;
            if (!replaced) vars.push_back(var);
        }
        for (const auto& v : env) vars.push_back(v.first + "=" + v.second);
        std::vector<char*> envp;
        for (std::string& v : vars) envp.push_back(&v[0]);
        envp.push_back(nullptr);
        char arg0[] = "zylord";
        char* argv[] = {arg0, nullptr};

        mMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (mMaster < 0 || grantpt(mMaster) != 0 || unlockpt(mMaster) != 0) return;
        const char* slaveName = ptsname(mMaster);
        if (!slaveName) return;
        std::string slave = slaveName;
        mPid = fork();
        if (mPid == 0) {
            setsid();
            int fd = open(slave.c_str(), O_RDWR);
            if (fd < 0) _exit(126);
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
            if (unprivileged && !dbtest::dropPrivileges()) _exit(125);
            execve(ZYLORD_PATH, argv, envp.data());
            _exit(127);
        }
    }
    ~Daemon() {
        if (mPid > 0 && !mReaped) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        if (mMaster >= 0) close(mMaster);
    }

    bool started() const { return mMaster >= 0 && mPid > 0; }
    pid_t pid() const { return mPid; }
    const std::string& output() const { return mOutput; }

    // Reads the output until it holds text (or, with null, until the child
    // closed it), for at most the given time.
    bool readUntil(const char* text, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!text || mOutput.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p = {mMaster, POLLIN, 0};
            int rc = poll(&p, 1, static_cast<int>(left.count()));
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) return false;
            char buf[512];
            ssize_t n = read(mMaster, buf, sizeof(buf));
            if (n > 0) {
                mOutput.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return !text;  // end of output: the child closed the terminal
        }
        return true;
    }

    // Waits for the end of the process; its wait status.
    int reap() {
        int status = 0;
        waitpid(mPid, &status, 0);
        mReaped = true;
        return status;
    }

private:
    int mMaster = -1;
    pid_t mPid = -1;
    bool mReaped = false;
    std::string mOutput;
};

}  // namespace daemontest
