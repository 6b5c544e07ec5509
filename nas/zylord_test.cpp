#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

// Runs the built daemon as a child process, its output on a pseudo-terminal
// so that the debug log arrives line by line as it would on a console.
namespace {

class Daemon {
public:
    Daemon() {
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
            execl(ZYLORD_PATH, "zylord", static_cast<char*>(nullptr));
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

TEST(ZylordTest, StartsRunsTheLoopAndExitsCleanlyOnSigterm) {
    Daemon daemon;
    ASSERT_TRUE(daemon.started());

    ASSERT_TRUE(daemon.readUntil("Debug:\tStarting Up Version " ZYLOR_VERSION "\r\n",
                                 std::chrono::seconds(30)))
        << daemon.output();

    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    ASSERT_TRUE(daemon.readUntil(nullptr, std::chrono::seconds(30))) << "no end after SIGTERM";
    int status = daemon.reap();

    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(daemon.output().find("Debug:\tExiting\r\n"), std::string::npos) << daemon.output();
}

}  // namespace
