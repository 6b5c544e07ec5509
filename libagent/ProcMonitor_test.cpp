#include "libagent/ProcMonitor.h"

#include "common/Clock.h"
#include "libagent/tests/LogCapture.h"
#include "libagent/tests/LoopTicker.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

// Each test has a loop and a monitor of its own; the SIGCHLD handler finds
// the monitor here.
ServiceDispatcher* gLoop = nullptr;
RSProcessMonitor* gMonitor = nullptr;

struct Ended {
    RSProcess* process;
    TerminationCause cause;
    int second;
    time_t at;  // monotonic seconds of the clock in use
};

class RecordingCallback : public RSProcessCallback {
public:
    void processTerminated(RSProcess* p, TerminationCause cause, int second) override {
        ended.push_back({p, cause, second, Clock::get().monotonic().tv_sec});
    }
    std::vector<Ended> ended;
};

// A SIGTERM stopper that notes when it was asked.
class NotingStopper : public RSSigProcessStopper {
public:
    NotingStopper() : RSSigProcessStopper(SIGTERM, 5) {}
    time_t askedAt = 0;

protected:
    bool do_stop(RSProcess* p) override {
        askedAt = Clock::get().monotonic().tv_sec;
        return RSSigProcessStopper::do_stop(p);
    }
};

// Runs the process's event loop with the monitor polled at the top of every
// turn, as the daemon's signal check does, until done() or maxTurns turns.
// With a manual clock, while walk() says so, the clock moves one second
// every other turn and select() never waits, so every second of the clock
// gets its idle pass; otherwise a turn waits for SIGCHLD or one second.
class LoopDriver {
public:
    LoopDriver() {
        struct sigaction sa = {};
        sa.sa_handler = [](int) { gMonitor->markNeedsPolling(); };
        sigemptyset(&sa.sa_mask);
        sigaction(SIGCHLD, &sa, &mSavedChld);
    }
    ~LoopDriver() {
        sigaction(SIGCHLD, &mSavedChld, nullptr);
        gLoop->setAuxLoopFunction(nullptr);
    }

    void run(std::function<bool()> done, int maxTurns, ManualClock* clock = nullptr,
             std::function<bool()> walk = nullptr) {
        LoopTicker ticker(gLoop);
        s_self = this;
        mTicker = &ticker;
        mDone = std::move(done);
        mWalk = std::move(walk);
        mClock = clock;
        mTurns = 0;
        mMaxTurns = maxTurns;
        gLoop->setAuxLoopFunction(&LoopDriver::aux);
        gLoop->Run();
        s_self = nullptr;
        mTicker = nullptr;
    }

private:
    static void aux() {
        LoopDriver* d = s_self;
        gMonitor->Poll();
        if (d->mDone() || ++d->mTurns > d->mMaxTurns) {
            gLoop->Shutdown();
            return;
        }
        bool walking = d->mClock && (!d->mWalk || d->mWalk());
        d->mTicker->setSelectType(walking ? 2 : 0);
        if (walking && d->mTurns % 2 == 1) d->mClock->advance(1);
    }

    static LoopDriver* s_self;
    struct sigaction mSavedChld;
    LoopTicker* mTicker = nullptr;
    std::function<bool()> mDone;
    std::function<bool()> mWalk;
    ManualClock* mClock = nullptr;
    int mTurns = 0;
    int mMaxTurns = 0;
};
LoopDriver* LoopDriver::s_self = nullptr;

// Waits (bounded) until fd has a line to read, and reads it.
std::string readLine(int fd, int timeoutMs) {
    std::string line;
    char c;
    while (line.empty() || line.back() != '\n') {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, timeoutMs) <= 0 || read(fd, &c, 1) != 1) break;
        line += c;
    }
    return line;
}

bool alive(int pid) { return kill(pid, 0) == 0; }

class ProcMonitorTest : public ::testing::Test {
protected:
    ProcMonitorTest() : mon(&loop) {
        gLoop = &loop;
        gMonitor = &mon;
    }
    ~ProcMonitorTest() override {
        gMonitor = nullptr;
        gLoop = nullptr;
    }
    ServiceDispatcher loop;
    RSProcessMonitor mon;
};

TEST_F(ProcMonitorTest, ChildExitingByItselfIsReportedWithItsStatus) {
    LoopDriver loop;
    RecordingCallback cb;
    RSProcess* p = nullptr;
    ASSERT_EQ(gMonitor->RunProcess("/bin/sh", &cb, &p, "-c", "exit 3",
                                                       nullptr),
              0);
    ASSERT_NE(p, nullptr);
    EXPECT_GT(p->GetPID(), 0);
    loop.run([&] { return !cb.ended.empty(); }, 20);
    ASSERT_EQ(cb.ended.size(), 1u);
    EXPECT_EQ(cb.ended[0].process, p);
    EXPECT_EQ(cb.ended[0].cause, TC_EXITED);
    EXPECT_EQ(cb.ended[0].second, 3);
}

TEST_F(ProcMonitorTest, ChildIgnoringSigtermIsKilledAfterItsTimeouts) {
    ManualClock clock;
    ScopedClock scoped(&clock);
    LogCapture log(0xC);
    LoopDriver loop;
    RecordingCallback cb;
    NotingStopper stopper;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    RSProcess* p = nullptr;
    const char* argv[] = {"/bin/sh", "-c", "trap '' TERM; echo ready; exec sleep 30", nullptr};
    const time_t start = clock.monotonic().tv_sec;
    ASSERT_EQ(gMonitor->RunProcess("/bin/sh", argv, &cb, 0, out[1], &p, 10,
                                                       &stopper, nullptr),
              0);
    close(out[1]);
    ASSERT_EQ(readLine(out[0], 5000), "ready\n");  // SIGTERM is ignored from here on
    const int pid = p->GetPID();

    // Walk the clock until the kill is sent; then wait for the reaping.
    loop.run([&] { return !cb.ended.empty(); }, 80, &clock,
             [&] { return !log.contains("did not stop, killing it."); });
    close(out[0]);

    EXPECT_EQ(stopper.askedAt - start, 10);
    EXPECT_TRUE(log.contains("Process " + std::to_string(pid) + " did not stop, killing it."));
    EXPECT_TRUE(log.contains("Process Monitor changeState Running->Stopping"));
    EXPECT_TRUE(log.contains("Process Monitor changeState Stopping->Killing"));
    ASSERT_EQ(cb.ended.size(), 1u);
    EXPECT_EQ(cb.ended[0].cause, TC_STOPPED);
    EXPECT_EQ(cb.ended[0].second, SC_TIMEOUT_KILLED);
    EXPECT_EQ(cb.ended[0].at - start, 15);
    EXPECT_TRUE(log.contains("Notifying termination of process " + std::to_string(pid) +
                             ": cause=-2 2nd=-4"));
    EXPECT_FALSE(alive(pid));
}

TEST_F(ProcMonitorTest, StopOnRequestAndSignalDeaths) {
    LoopDriver loop;
    RecordingCallback cb;
    RSProcess* stopped = nullptr;
    RSProcess* signaled = nullptr;
    ASSERT_EQ(mon.RunProcess("/bin/sleep", &cb, &stopped, "30", nullptr), 0);
    ASSERT_EQ(mon.RunProcess("/bin/sh", &cb, 0, 0, &signaled, "-c", "kill -USR1 $$", nullptr), 0);
    mon.StopProcess(stopped);
    loop.run([&] { return cb.ended.size() == 2; }, 20);
    ASSERT_EQ(cb.ended.size(), 2u);
    for (const Ended& e : cb.ended) {
        if (e.process == stopped) {
            EXPECT_EQ(e.cause, TC_STOPPED);
            EXPECT_EQ(e.second, SC_STOPPED);
        } else {
            EXPECT_EQ(e.process, signaled);
            EXPECT_EQ(e.cause, TC_SIGNALED);
            EXPECT_EQ(e.second, SIGUSR1);
        }
    }
}

TEST_F(ProcMonitorTest, UnknownUserStartsNothing) {
    LogCapture log;
    RecordingCallback cb;
    RSProcess* p = nullptr;
    RSProcessMonitor::Command cmd("/bin/true", "x", nullptr);
    cmd.setRunAs("no-such-user-zy");
    ASSERT_EQ(gMonitor->RunProcess(cmd, &cb, &p), 0);
    EXPECT_EQ(p->GetPID(), INT_MAX);
    EXPECT_TRUE(cb.ended.empty());  // only at the next Poll
    gMonitor->Poll();
    ASSERT_EQ(cb.ended.size(), 1u);
    EXPECT_EQ(cb.ended[0].cause, TC_START_FAILED);
    EXPECT_EQ(cb.ended[0].second, SC_UNKNOWN_USER);
    EXPECT_TRUE(log.contains("cannot resolve user no-such-user-zy"));
}

TEST_F(ProcMonitorTest, RunsAsAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "switching user needs root";
    LoopDriver loop;
    RecordingCallback cb;
    RSProcess* p = nullptr;
    // Exits 0 only when it runs as nobody.
    ASSERT_EQ(gMonitor->RunProcess(
                  "/bin/sh", {"-c", "test \"$(id -un)\" = nobody"}, &cb, &p, 0, nullptr, "nobody"),
              0);
    loop.run([&] { return !cb.ended.empty(); }, 20);
    ASSERT_EQ(cb.ended.size(), 1u);
    EXPECT_EQ(cb.ended[0].cause, TC_EXITED);
    EXPECT_EQ(cb.ended[0].second, 0);
}

TEST_F(ProcMonitorTest, StoppingAVanishedChildReportsItGone) {
    LogCapture log;
    RecordingCallback cb;
    RSProcess* p = nullptr;
    ASSERT_EQ(mon.RunProcess("/bin/sleep", &cb, &p, "30", nullptr), 0);
    const int pid = p->GetPID();
    // Reaped behind the monitor's back: no process of that id is left.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    mon.StopProcess(p);
    EXPECT_TRUE(log.contains("sending signal 15 to process " + std::to_string(pid) + " failed"));
    EXPECT_TRUE(log.contains("RSMonitoredProcess::stop() The process (pid=" +
                             std::to_string(pid) + ") does not exist"));
    EXPECT_TRUE(cb.ended.empty());  // only at the next Poll
    mon.Poll();
    ASSERT_EQ(cb.ended.size(), 1u);
    EXPECT_EQ(cb.ended[0].cause, TC_STOPPED);
    EXPECT_EQ(cb.ended[0].second, SC_VANISHED);
}

TEST_F(ProcMonitorTest, StopNowEndsTheChildWithoutCallback) {
    RecordingCallback cb;
    RSProcess* p = nullptr;
    ASSERT_EQ(mon.RunProcess("/bin/sleep", &cb, &p, "30", nullptr), 0);
    int pid = p->GetPID();
    mon.StopProcessNow(p);
    EXPECT_FALSE(alive(pid));  // reaped, not even a zombie
    mon.markNeedsPolling();
    mon.Poll();
    EXPECT_TRUE(cb.ended.empty());
}

TEST_F(ProcMonitorTest, WaitForProcessAndDetach) {
    // The SIGCHLD handler must be in place before any child can end.
    LoopDriver loop;
    RecordingCallback cb;
    RSProcess* p = nullptr;
    ASSERT_EQ(mon.RunProcess("/bin/sh", &cb, &p, "-c", "exit 5", nullptr), 0);
    EXPECT_TRUE(mon.WaitForProcess(p, 5));
    mon.Poll();  // the end seen by the wait is still reported
    ASSERT_EQ(cb.ended.size(), 1u);
    EXPECT_EQ(cb.ended[0].second, 5);

    // A detached process tells nobody; the sleeper does not end in 1 s.
    cb.ended.clear();
    ASSERT_EQ(mon.RunProcess("/bin/sleep", &cb, &p, "30", nullptr), 0);
    int pid = p->GetPID();
    EXPECT_FALSE(mon.WaitForProcess(p, 1));
    mon.DetachProcess(p);
    mon.StopProcess(p);
    loop.run([&] { return !alive(pid); }, 20);
    EXPECT_FALSE(alive(pid));  // reaped by the monitor, not left a zombie
    EXPECT_TRUE(cb.ended.empty());
    EXPECT_TRUE(mon.WaitForProcess(nullptr, 1));  // unknown: true at once
}

// Waiting for a child is a wait on the kernel: a manual clock neither ends it
// early nor moves while it lasts.
TEST_F(ProcMonitorTest, WaitForProcessTakesRealTimeUnderAManualClock) {
    ManualClock clock;
    ScopedClock scoped(&clock);
    LoopDriver loop;
    RecordingCallback cb;
    RSProcess* p = nullptr;
    ASSERT_EQ(mon.RunProcess("/bin/sh", &cb, &p, "-c", "sleep 0.3; exit 4", nullptr), 0);
    const timespec before = clock.monotonic();
    EXPECT_TRUE(mon.WaitForProcess(p, 5));
    EXPECT_EQ(clock.monotonic().tv_sec, before.tv_sec);
    mon.Poll();
    ASSERT_EQ(cb.ended.size(), 1u);
    EXPECT_EQ(cb.ended[0].second, 4);
}

class ThrowingCallback : public RSProcessCallback {
public:
    void processTerminated(RSProcess*, TerminationCause, int) override {
        throw std::runtime_error("callback broke");
    }
};

// A callback that throws is logged; the other ended processes are still
// reported and freed.
TEST_F(ProcMonitorTest, AThrowingCallbackDoesNotLoseTheOtherEnds) {
    LogCapture log;
    LoopDriver loop;
    ThrowingCallback thrower;
    RecordingCallback cb;
    RSProcess* first = nullptr;
    RSProcess* second = nullptr;
    ASSERT_EQ(mon.RunProcess("/bin/sh", &thrower, &first, "-c", "exit 1", nullptr), 0);
    ASSERT_EQ(mon.RunProcess("/bin/sh", &cb, &second, "-c", "exit 2", nullptr), 0);
    ASSERT_TRUE(mon.WaitForProcess(first, 5));
    ASSERT_TRUE(mon.WaitForProcess(second, 5));
    EXPECT_NO_THROW(mon.Poll());
    ASSERT_EQ(cb.ended.size(), 1u);
    EXPECT_EQ(cb.ended[0].second, 2);
    EXPECT_TRUE(log.contains(std::string(typeid(ThrowingCallback).name()) +
                             " - processTerminated exception callback broke"));
}

TEST(ProcMonitorCommandTest, CommandText) {
    RSProcessMonitor::Command none("/bin/ls", nullptr);
    EXPECT_TRUE(none.isNull());
    EXPECT_EQ(none.toString(), "<nop>");
    EXPECT_EQ(RSProcessMonitor::Command::nullCmd().toString(), "<nop>");
    RSProcessMonitor::Command one("/bin/ls", "-l", nullptr);
    EXPECT_EQ(one.toString(), "/bin/ls -l");
    EXPECT_EQ(one.getRunAs(), nullptr);
    RSProcessMonitor::Command two("/bin/ls", {"-l", "/tmp"});
    two.setTimeout(9, &s_default_stopper);
    EXPECT_EQ(two.toString(), "/bin/ls -l /tmp");
    EXPECT_EQ(two.getTimeout(), 9u);
    EXPECT_EQ(two.getStopper(), &s_default_stopper);
}

}  // namespace
