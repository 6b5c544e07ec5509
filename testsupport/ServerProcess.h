#pragma once

// A server program (a name server, a web server) run as a child of the test
// for as long as the object lives: ended with SIGTERM and reaped by the
// destructor, and killed with the test process should the test crash, so
// that no server outlives its test.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

class ServerProcess {
public:
    // argv[0] is the program's path.
    explicit ServerProcess(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        mPid = fork();
        if (mPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() == parent) execv(argv[0], argv.data());
            _exit(127);
        }
        if (mPid < 0) mPid = 0;
    }
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // True while the program runs (one that ended is reaped here).
    bool running() {
        if (mPid > 0 && waitpid(mPid, nullptr, WNOHANG) == mPid) mPid = 0;
        return mPid > 0;
    }
    void stop() {
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            waitpid(mPid, nullptr, 0);
        }
        mPid = 0;
    }

private:
    pid_t mPid = 0;
};
