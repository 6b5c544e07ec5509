#include "nas/device/LinuxSignals.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/MainThread.h"
#include "libagent/ServiceHandler.h"
#include "nas/tests/Watchdog.h"
#include "testsupport/Deadline.h"
#include "testsupport/LogCapture.h"

using daemontest::Watchdog;

namespace {

// Installs the signal handling on a loop of the test's own and puts the
// process's dispositions and mask back afterwards.
class SignalsTest : public ::testing::Test {
protected:
    SignalsTest() {
        for (int i = 0; i < 4; ++i) sigaction(kSignals[i], nullptr, &mSaved[i]);
        pthread_sigmask(SIG_SETMASK, nullptr, &mMask);
    }
    ~SignalsTest() override {
        TermLinuxSigHandlers();
        // None may meet the restored default action.
        takePendingSigterm();
        for (int i = 0; i < 4; ++i) sigaction(kSignals[i], &mSaved[i], nullptr);
        pthread_sigmask(SIG_SETMASK, &mMask, nullptr);
    }

    // A SIGTERM still waiting, taken without waiting: 0 when none.
    static int takePendingSigterm() {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        timespec none = {0, 0};
        return sigtimedwait(&term, nullptr, &none) == SIGTERM ? SIGTERM : 0;
    }

    const int kSignals[4] = {SIGCHLD, SIGTERM, SIGUSR1, SIGPIPE};
    struct sigaction mSaved[4];
    sigset_t mMask;
    ScopedMainThread mainThread;
    ServiceDispatcher loop;
};

TEST_F(SignalsTest, HeartbeatGoesToAPositiveWatchdogOnly) {
    Watchdog watchdog;
    ASSERT_GT(watchdog.pid(), 0);
    InitLinuxSigHandlers(watchdog.pid(), &loop);
    for (int tick = 0; tick < 3; ++tick) {
        LinuxSigTickForTest();
        EXPECT_TRUE(watchdog.beat(5000)) << "tick " << tick;
    }
    // A dump request is passed on too.
    raise(SIGUSR1);
    EXPECT_TRUE(watchdog.beat(5000));
    CheckLinuxSignals();
    TermLinuxSigHandlers();

    // A negative id would reach the watchdog's whole group.
    InitLinuxSigHandlers(-watchdog.pid(), &loop);
    LinuxSigTickForTest();
    raise(SIGUSR1);
    EXPECT_FALSE(watchdog.beat(300));
    CheckLinuxSignals();
}

TEST_F(SignalsTest, ChangedHandlerIsReportedAndPutBackOnTheThirdFailedCheck) {
    InitLinuxSigHandlers(0, &loop);
    EXPECT_TRUE(isHandlerInstalled(SIGTERM, LinuxSigtermHandler));
    signal(SIGTERM, SIG_DFL);
    LogCapture log;
    for (int tick = 1; tick <= 4; ++tick) {
        LinuxSigTickForTest();
        EXPECT_EQ(log.count("BUG: The SIGTERM handler was modified"), tick < 3 ? tick : 3) << "tick " << tick;
    }
    EXPECT_TRUE(isHandlerInstalled(SIGTERM, LinuxSigtermHandler));
    EXPECT_EQ(log.count("BUG: The signal mask was modified"), 0);
}

TEST_F(SignalsTest, MaskBlockingAHandledSignalIsReportedButSigusr2IsNot) {
    InitLinuxSigHandlers(0, &loop);
    LogCapture log;
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
    LinuxSigTickForTest();
    EXPECT_EQ(log.count("BUG: The signal mask was modified"), 0);

    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &chld, nullptr);
    LinuxSigTickForTest();
    EXPECT_EQ(log.count("BUG: The signal mask was modified"), 1);
    LinuxSigTickForTest();
    LinuxSigTickForTest();
    // Put back: unblocked again.
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGCHLD), 0);

    // SIGTERM, read from its descriptor, is to stay blocked.
    EXPECT_EQ(sigismember(&now, SIGTERM), 1);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    for (int tick = 0; tick < 3; ++tick) LinuxSigTickForTest();
    EXPECT_EQ(log.count("BUG: The signal mask was modified"), 6);
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGTERM), 1);
}

// A signal the daemon handles (a child that ended, a dump request) never
// fails a call another thread is blocked in: a debug line written or a file
// read at that moment goes on instead of failing with EINTR. (A stop is
// blocked: it never interrupts anything.)
TEST_F(SignalsTest, HandledSignalsLeaveABlockedCallWaiting) {
    InitLinuxSigHandlers(0, &loop);
    for (int signal : {SIGCHLD, SIGUSR1}) {
        SCOPED_TRACE(signal);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::atomic<pid_t> tid{0};
        std::atomic<bool> returned{false};
        ssize_t got = 0;
        int error = 0;
        std::thread reader([&] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            char c;
            got = read(fds[0], &c, 1);
            error = errno;
            returned = true;
        });
        // The reader's state and pending signals: no event announces them.
        auto task = [&](const char* file) {
            std::ifstream in("/proc/self/task/" + std::to_string(tid.load()) + "/" + file);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        auto asleep = [&] {
            std::string stat = task("stat");
            size_t end = stat.rfind(')');
            return end != std::string::npos && stat.compare(end + 2, 1, "S") == 0;
        };
        auto nonePending = [&] { return task("status").find("SigPnd:\t0000000000000000") != std::string::npos; };
        EXPECT_TRUE(waitUntil([&] { return tid.load() != 0 && asleep(); }, std::chrono::seconds(30)));
        pthread_kill(reader.native_handle(), signal);
        // Handled, and the read either failed or waits again, before its byte comes.
        EXPECT_TRUE(waitUntil([&] { return returned || (nonePending() && asleep()); }, std::chrono::seconds(30)));
        EXPECT_EQ(write(fds[1], "x", 1), 1);
        reader.join();
        EXPECT_EQ(got, 1) << strerror(error);
        close(fds[0]);
        close(fds[1]);
    }
    CheckLinuxSignals();
}

TEST_F(SignalsTest, SigpipeIsIgnoredAndSigtermStopsTheLoop) {
    InitLinuxSigHandlers(0, &loop);
    raise(SIGPIPE);
    raise(SIGTERM);
    // The loop returns at the end of its first turn.
    loop.Run();
    TermLinuxSigHandlers();
    // Removed: the loop's hook, heartbeat and descriptor are gone; a late
    // SIGTERM waits, blocked, and ends nothing.
    EXPECT_TRUE(isHandlerInstalled(SIGTERM, LinuxSigtermHandler));
    raise(SIGTERM);
    EXPECT_EQ(takePendingSigterm(), SIGTERM);
}

// A stop that comes while the loop sleeps, or between two of its turns,
// from another thread as kill(1) sends it to the process, wakes the loop
// and ends it: the loop does not sleep on a flag set just before it went
// to sleep, and no thread but the main one takes the signal.
TEST_F(SignalsTest, SigtermFromAnotherThreadEndsTheLoopWhereverItIs) {
    InitLinuxSigHandlers(0, &loop);
    // A thread started by the main thread after the start, as the daemon's are.
    std::atomic<bool> stop{false};
    std::thread bystander([&] {
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Round 0: while the loop sleeps its whole second; then at moments
        // that fall between turns or inside one.
        std::thread sender([round] {
            std::this_thread::sleep_for(std::chrono::microseconds(round == 0 ? 200000 : round * 97));
            kill(getpid(), SIGTERM);
        });
        loop.Run();
        sender.join();
        loop.Restart();
    }
    stop = true;
    bystander.join();
}

}  // namespace
