/*
 * Drives a select() based dispatcher through small scenarios and checks which callbacks ran, in
 * what order, at what uptime and with what log lines. Descriptor handlers, idle handlers, timers
 * and deferred commands are built from lambdas, attached to the fixture's dispatcher and observed
 * through call counts, recorded uptimes and captured log text. Time comes from a manual clock, so
 * uptimes in the fixture's tests move only when a test moves them. A test attaches its objects
 * first, then calls Run, which returns once a callback, a signal or the turn limit has called
 * Shutdown. The first few tests exercise the uptime functions and the idle handler's arithmetic
 * without a dispatcher.
 */
#include "libagent/ServiceHandler.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "common/Clock.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/MainThread.h"
#include "testsupport/LogCapture.h"

namespace {

// ---- Helpers --------------------------------------------------------------

struct Pipe {
    int fd[2] = {-1, -1};
    // A constructor cannot use ASSERT, which returns from the enclosing function, so a failed
    // pipe2 is recorded and the descriptors stay -1.
    Pipe() { EXPECT_EQ(pipe2(fd, O_NONBLOCK | O_CLOEXEC), 0); }
    ~Pipe() {
        // A test that closes an end itself sets it to -1, which keeps this loop from closing a
        // number that may since belong to something else.
        for (int f : fd)
            if (f >= 0) close(f);
    }
    int readEnd() const { return fd[0]; }
    void put(const char* bytes = "x") { ASSERT_EQ(write(fd[1], bytes, strlen(bytes)), ssize_t(strlen(bytes))); }
    // Reads what is there; the read end is non-blocking.
    int drain() {
        // The loop ends when read returns -1 on an empty pipe or 0 at end of file. The sum is
        // therefore what was written since the last drain: one put() of the default text gives 1.
        char buf[64];
        int total = 0;
        ssize_t n;
        while ((n = read(fd[0], buf, sizeof(buf))) > 0) total += static_cast<int>(n);
        return total;
    }
};

// A descriptor handler running a function; unregisters itself when it goes.
class FnHandler : public EventHandler {
public:
    // In the select mask 1 asks for readability, 2 for writability, 3 for both and 0 for neither.
    // Without a function the handler only counts its calls.
    FnHandler(ServiceDispatcher& d, int fd, int mask, std::function<void(FnHandler&)> fn = nullptr)
        : mD(d), mFn(std::move(fn)) {
        setSocket(fd);
        setSelectType(mask);
    }
    // Runs for handlers whose registration was refused or that were already unregistered too, so
    // unregistering must tolerate an unknown handler. The dispatcher has to outlive the handler.
    ~FnHandler() override { mD.unregisterSocketHandler(this); }
    void handleEvents() override {
        // Counted before the function runs, so a callback sees 1 in self.calls on its first call;
        // the stop conditions in the tests depend on that.
        ++calls;
        // Nothing may follow this call, because the function is allowed to delete the handler it
        // runs in.
        if (mFn) mFn(*this);
    }
    int calls = 0;

private:
    ServiceDispatcher& mD;
    std::function<void(FnHandler&)> mFn;
};

class FnIdle : public IdleServiceHandler {
public:
    FnIdle(ServiceDispatcher& d, int seconds, std::function<void()> fn = nullptr)
        : IdleServiceHandler(seconds), mD(d), mFn(std::move(fn)) {}
    ~FnIdle() override { mD.unregisterIdleHandler(this); }
    void IdleHandler() override {
        // Takes the cached uptime, and takes it before the function runs, so a callback that moves
        // the clock does not alter its own recorded time.
        runs.push_back(rs_uptime());
        if (mFn) mFn();
    }
    std::vector<unsigned> runs;

private:
    ServiceDispatcher& mD;
    std::function<void()> mFn;
};

// Has no destructor that cancels it, unlike the two classes above; the test that destroys a queued
// command depends on the base class for that.
class FnCommand : public GenericCommand {
public:
    explicit FnCommand(std::function<void()> fn) : mFn(std::move(fn)) {}
    void operator()() override { mFn(); }

private:
    std::function<void()> mFn;
};

class LoopTest;
// The dispatcher takes a plain function for its per-turn hook, so the static thunk finds the
// running fixture through this pointer. It is valid only between SetUp and TearDown.
LoopTest* gLoopTest = nullptr;

// Each test gets its own dispatcher on a manual clock. The loop always ends
// itself: tests shut it down from a handler or command, and a turn limit in
// the auxiliary function backs that up.
class LoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        gLoopTest = this;
        d.setAuxLoopFunction(onTurnThunk);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, tickPair), 0);
    }
    void TearDown() override {
        // The ticker unregisters itself when destroyed, which has to happen before its socket is
        // closed, or the dispatcher would still hold a closed descriptor.
        ticker.reset();
        close(tickPair[0]);
        close(tickPair[1]);
        gLoopTest = nullptr;
    }

    static void onTurnThunk() { gLoopTest->onTurn(); }
    // The turn is counted first, so everyTurn sees 1 in the first turn. With the default limit of
    // 200 the backstop calls Shutdown in turn 201. If everyTurn throws, the limit check is skipped
    // for that turn.
    void onTurn() {
        ++turns;
        if (everyTurn) everyTurn();
        if (turns > turnLimit) d.Shutdown();
    }

    // An always-ready descriptor (a writable socket), so turns never wait in
    // select(). Each call moves the clock by advance seconds; the loop ends
    // at the stopAt-th call or, with a clock that moves, at uptime stopUptime.
    void startTicker(int advance, int stopAt, unsigned stopUptime = 0) {
        // Nothing is ever written to this socket, so its send buffer stays empty and select()
        // reports it writable every time. The numbers are captured by value because the lambda
        // outlives this call.
        ticker.reset(new FnHandler(d, tickPair[0], 2, [=](FnHandler& self) {
            clock.advance(advance);
            if (self.calls >= stopAt) d.Shutdown();
            // Reads the clock itself and not the cached uptime. A stopUptime of 0 switches this
            // condition off. With advance 1 and stopUptime 1035, the ticker's 35th call ends the
            // loop if nothing else moves the clock from 1000.
            if (stopUptime && clock.monotonic().tv_sec >= stopUptime) d.Shutdown();
        }));
        ASSERT_EQ(d.registerSocketHandler(ticker.get()), 0);
    }

    // Member order matters here: members are built from the top and destroyed from the bottom, so
    // the manual clock is installed before the dispatcher exists, and clock and log both outlive
    // it. The second value is the starting uptime, which is why expected times count from 1000.
    ManualClock clock{1700000000, 1000};
    ScopedClock scopedClock{&clock};
    LogCapture log;
    ServiceDispatcher d;
    int tickPair[2] = {-1, -1};
    std::unique_ptr<FnHandler> ticker;
    int turns = 0;
    int turnLimit = 200;
    std::function<void()> everyTurn;
};

// ---- Uptime clock ---------------------------------------------------------

TEST(UptimeTest, CacheMovesOnlyWhenUpdated) {
    ManualClock clock(1700000000, 1000);
    ScopedClock scoped(&clock);
    rs_init_uptime();
    EXPECT_EQ(rs_uptime(), 1000u);

    // The clock now stands at 1002.5 seconds. The seconds reading keeps the cached 1000, while the
    // millisecond reading goes to the clock and gives 1002500.
    clock.advanceMs(2500);
    EXPECT_EQ(rs_uptime(), 1000u);
    EXPECT_EQ(rs_uptime_ms(), 1002500u);
    EXPECT_EQ(rs_uptime(), 1000u) << "a fresh ms reading leaves the cache alone";

    timeval tv = {0, 0};
    // The return value and the new cache drop the fraction, 1002.5 becoming 1002, while the
    // timeval keeps it as 500000 microseconds.
    EXPECT_EQ(rs_update_uptime(&tv), 1002u);
    EXPECT_EQ(tv.tv_sec, 1002);
    EXPECT_EQ(tv.tv_usec, 500000);
    EXPECT_EQ(rs_uptime(), 1002u);
    // The timeval is optional; with null the cache is refreshed just the same.
    EXPECT_EQ(rs_update_uptime(nullptr), 1002u);

    // 1002.5 plus 0.6 is 1003.1 seconds. The overload that takes an unsigned reference delivers
    // milliseconds and refreshes the cached seconds as well.
    clock.advanceMs(600);
    unsigned ms = 0;
    rs_update_uptime(ms);
    EXPECT_EQ(ms, 1003100u);
    EXPECT_EQ(rs_uptime(), 1003u);
}

TEST(UptimeTest, MillisecondsWrapAt32Bits) {
    ManualClock clock(1700000000, 4294968);  // 4294968000 ms
    ScopedClock scoped(&clock);
    // 4294968000 minus 2 to the power of 32 (4294967296) leaves 704. The cached seconds are not
    // derived from the wrapped value, so they stay right at 4294968.
    EXPECT_EQ(rs_uptime_ms(), 704u);
    unsigned ms = 0;
    rs_update_uptime(ms);
    EXPECT_EQ(ms, 704u);
    EXPECT_EQ(rs_uptime(), 4294968u);
}

TEST(UptimeTest, TimevalSubtractionBorrows) {
    // Microseconds of the result stay within 0 to 999999, and a borrow goes to the seconds. For
    // 5.1 minus 3.2 the microseconds come to -100000, so one second is borrowed and the result is
    // 1 and 900000. A negative difference follows the same rule: 3.0 minus 3.000001 is -1 second
    // plus 999999 microseconds.
    struct Row {
        timeval a, b, out;
    } rows[] = {
        {{5, 200000}, {3, 100000}, {2, 100000}},
        {{5, 100000}, {3, 200000}, {1, 900000}},
        {{3, 0}, {3, 1}, {-1, 999999}},
        {{2, 0}, {2, 0}, {0, 0}},
        {{1, 999999}, {0, 999999}, {1, 0}},
    };
    for (Row& r : rows) {
        timeval out;
        rs_timeval_sub(&r.a, &r.b, &out);
        EXPECT_EQ(out.tv_sec, r.out.tv_sec) << r.a.tv_sec << "." << r.a.tv_usec;
        EXPECT_EQ(out.tv_usec, r.out.tv_usec) << r.a.tv_sec << "." << r.a.tv_usec;
        // Checks that the output may alias the first operand. It has to come last, because it
        // overwrites r.a, which the messages above still print.
        rs_timeval_sub(&r.a, &r.b, &r.a);  // in place
        EXPECT_EQ(r.a.tv_sec, r.out.tv_sec);
        EXPECT_EQ(r.a.tv_usec, r.out.tv_usec);
    }
}

// ---- Idle handler base ----------------------------------------------------

TEST(IdleServiceHandlerTest, ScheduleArithmetic) {
    ManualClock clock(1700000000, 1000);
    ScopedClock scoped(&clock);
    rs_init_uptime();

    struct Counting : IdleServiceHandler {
        Counting() : IdleServiceHandler(10) {}
        void IdleHandler() override { ++calls; }
        int calls = 0;
    } h;
    // Before any timer reset the interval counts from 0, so a new handler with interval 10 is due
    // at 10.
    EXPECT_EQ(h.GetSchedTime(), 10u);
    EXPECT_FALSE(h.ShouldRunIdle(9));
    EXPECT_TRUE(h.ShouldRunIdle(10));

    // The interval now starts at 1000, and the deadline itself counts as due: 1009 is too early,
    // 1010 is not.
    h.ResetTimer(1000);
    EXPECT_FALSE(h.ShouldRunIdle(1009));
    EXPECT_TRUE(h.ShouldRunIdle(1010));
    EXPECT_EQ(h.timeToNextRun(), 10);
    clock.advance(4);
    // timeToNextRun works from the cached uptime, so the cache must be refreshed after each clock
    // change. At 1004 six seconds remain; at 1024 the deadline is 14 seconds past and the result
    // is held at 0.
    rs_update_uptime(nullptr);
    EXPECT_EQ(h.timeToNextRun(), 6);
    clock.advance(20);
    rs_update_uptime(nullptr);
    EXPECT_EQ(h.timeToNextRun(), 0) << "never below 0";

    // Running the handler starts a new interval at the time passed in, so the next run is due at
    // 1024 + 10 = 1034.
    h.RunIdle(1024);
    EXPECT_EQ(h.calls, 1);
    EXPECT_FALSE(h.ShouldRunIdle(1033));
    EXPECT_TRUE(h.ShouldRunIdle(1034));
    // A changed interval applies to the one already running: 1024 + 3 = 1027.
    h.SetSchedTime(3);
    EXPECT_TRUE(h.ShouldRunIdle(1027));
}

// ---- Descriptor handlers --------------------------------------------------

TEST_F(LoopTest, HandlerIsCalledOncePerReadiness) {
    Pipe p, quiet;
    std::vector<int> bytesPerCall;
    // Writes one byte to its own pipe to be ready again in the next turn. A second call for the
    // same readiness would drain nothing and show up as a 0 in bytesPerCall.
    FnHandler reader(d, p.readEnd(), 1, [&](FnHandler& self) {
        bytesPerCall.push_back(p.drain());
        if (self.calls < 3)
            p.put();  // ready again for the next turn
        else
            d.Shutdown();
    });
    FnHandler never(d, quiet.readEnd(), 1);
    // The limit of 10 is only a backstop; the reader ends the loop on its third call, so the
    // ticker's count of 3 also gives the number of turns.
    startTicker(0, 10);
    ASSERT_EQ(d.registerSocketHandler(&reader), 0);
    ASSERT_EQ(d.registerSocketHandler(&reader), 0) << "a second registration is harmless";
    ASSERT_EQ(d.registerSocketHandler(&never), 0);
    p.put();

    d.Run();

    EXPECT_EQ(reader.calls, 3);
    EXPECT_EQ(bytesPerCall, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(ticker->calls, 3) << "one call per turn";
    EXPECT_EQ(turns, 3);
    EXPECT_EQ(never.calls, 0);
}

TEST_F(LoopTest, TwoHandlersOnOneDescriptorAreBothCalled) {
    Pipe p, trigger;
    // Starting at -1 tells "the trigger never ran" apart from "no calls yet", which is the 0
    // expected below.
    int readerCallsAtTrigger = -1, writerCallsAtTrigger = -1;
    FnHandler reader(d, p.readEnd(), 1, [&](FnHandler&) {
        p.drain();
        d.Shutdown();
    });
    // A pipe's read end never becomes writable: this one is called only
    // because its descriptor became readable for the other handler.
    FnHandler writer(d, p.readEnd(), 2);
    // Splits the test into two turns. In the first only the trigger pipe is readable, so the
    // snapshots must show 0 calls; the byte written here makes the shared descriptor readable for
    // the second.
    FnHandler kick(d, trigger.readEnd(), 1, [&](FnHandler&) {
        trigger.drain();
        readerCallsAtTrigger = reader.calls;
        writerCallsAtTrigger = writer.calls;
        p.put();
    });
    startTicker(0, 10);
    ASSERT_EQ(d.registerSocketHandler(&reader), 0);
    ASSERT_EQ(d.registerSocketHandler(&writer), 0);
    ASSERT_EQ(d.registerSocketHandler(&kick), 0);
    trigger.put();

    d.Run();

    EXPECT_EQ(readerCallsAtTrigger, 0);
    EXPECT_EQ(writerCallsAtTrigger, 0);
    EXPECT_EQ(kick.calls, 1);
    EXPECT_EQ(reader.calls, 1);
    EXPECT_EQ(writer.calls, 1);
    EXPECT_EQ(turns, 2);
}

TEST_F(LoopTest, HandlersMayRemoveAndDeleteThemselvesAndOthers) {
    // Every pipe keeps one byte: its handler is ready on every turn.
    Pipe p1, p2, p3, pn;
    for (Pipe* p : {&p1, &p2, &p3, &pn}) p->put();
    startTicker(0, 3);

    std::unique_ptr<FnHandler> h1, h2, fresh;
    std::unique_ptr<FnHandler> h3;
    // The lambda lives inside the handler it deletes, so the reset has to be its last action.
    h1.reset(new FnHandler(d, p1.readEnd(), 1, [&](FnHandler& self) {
        d.unregisterSocketHandler(&self);
        h1.reset();  // deletes the running handler
    }));
    h2.reset(new FnHandler(d, p2.readEnd(), 1));
    h3.reset(new FnHandler(d, p3.readEnd(), 1, [&](FnHandler& self) {
        // Only the first call changes the registrations; the two later calls just count.
        if (self.calls > 1) return;
        // h2 comes next in this pass: take it out and delete it.
        d.unregisterSocketHandler(h2.get());
        h2.reset();
        fresh.reset(new FnHandler(d, pn.readEnd(), 1));
        EXPECT_EQ(d.registerSocketHandler(fresh.get()), 0);
    }));
    // A pass visits the newest registration first, so h3 runs before h2, and h2 is the next entry
    // when h3 deletes it. The ticker, registered earliest, ends the loop in the third turn. Fresh
    // joins during the first pass and is seen by the second and third, hence its 2 calls.
    for (FnHandler* h : {h1.get(), h2.get(), h3.get()}) ASSERT_EQ(d.registerSocketHandler(h), 0);

    d.Run();

    EXPECT_EQ(h1, nullptr);
    EXPECT_EQ(h2, nullptr);
    EXPECT_EQ(h3->calls, 3);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->calls, 2) << "not visited by the pass that registered it";
    EXPECT_FALSE(log.contains("Assertion"));
}

TEST_F(LoopTest, DescriptorZeroAndNegativeAreNeverPolled) {
    Pipe ready;
    ready.put();
    // The test replaces the process's standard input, so the original is kept here and put back
    // after the loop.
    int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    ASSERT_EQ(dup2(ready.readEnd(), 0), 0);  // descriptor 0 is readable now

    FnHandler zero(d, 0, 1);
    FnHandler negative(d, -1, 0);
    startTicker(0, 3);
    EXPECT_EQ(d.registerSocketHandler(&zero), 0);
    EXPECT_EQ(d.registerSocketHandler(&negative), 0) << "no interest: any descriptor goes";
    // Changes descriptor and interest after registration, so the range check at registration
    // cannot catch it; the loop itself must leave the descriptor out of its sets.
    negative.setSocket(-7);
    negative.setSelectType(3);

    FnHandler refused(d, -3, 1);
    EXPECT_EQ(d.registerSocketHandler(&refused), -1);

    d.Run();

    dup2(savedStdin, 0);
    close(savedStdin);
    EXPECT_EQ(zero.calls, 0);
    EXPECT_EQ(negative.calls, 0);
    EXPECT_EQ(refused.calls, 0);
    EXPECT_EQ(log.countExact(std::string("ServiceDispatcher: Error trying to register out-of-range "
                                            "file descriptor -3 by ") +
                                typeid(FnHandler).name()),
              1);
}

TEST_F(LoopTest, DescriptorsPastTheSelectSetsAreSkippedAndLogged) {
    // A real, readable descriptor above 1023 when the limits allow one.
    Pipe p;
    p.put();
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    rlimit saved = lim;
    // Raises the soft limit only, and only where the hard limit permits, so that descriptor
    // numbers up to 2000 can really be opened.
    if (lim.rlim_cur < 2100 && lim.rlim_max >= 2100) {
        lim.rlim_cur = 2100;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    // F_DUPFD_CLOEXEC returns the lowest free number at or above its argument, so success gives a
    // readable descriptor beyond the 1024 that an fd_set holds on Linux.
    int big = fcntl(p.readEnd(), F_DUPFD_CLOEXEC, 1500);
    int big2 = fcntl(p.readEnd(), F_DUPFD_CLOEXEC, 2000);
    // When the duplicate cannot be made, the bare number still is out of range, so the checks
    // below hold without an open descriptor.
    if (big < 0) big = 1500;
    if (big2 < 0) big2 = 2000;
    const std::string name = typeid(FnHandler).name();
    const std::string skipped = "is out of range and not polled";

    // Registration with an interest refuses it.
    FnHandler atRegistration(d, big, 1);
    EXPECT_EQ(d.registerSocketHandler(&atRegistration), -1);
    EXPECT_EQ(log.countExact("ServiceDispatcher: Error trying to register out-of-range file descriptor " +
                                std::to_string(big) + " by " + name),
              1);

    // Registered without interest, then given one.
    FnHandler byMask(d, big, 0);
    EXPECT_EQ(d.registerSocketHandler(&byMask), 0);
    EXPECT_FALSE(log.contains(skipped));
    // On a registered handler, setting the interest repeats the range check at once, and the log
    // line appears before the loop has run.
    byMask.setSelectType(1);
    EXPECT_EQ(log.countExact("ServiceDispatcher: file descriptor " + std::to_string(big) + " of " +
                                name + " " + skipped),
              1);

    // Registered on a good descriptor, then moved to a big one.
    FnHandler bySocket(d, p.readEnd(), 3);
    EXPECT_EQ(d.registerSocketHandler(&bySocket), 0);
    // Uses the second number so that its log line differs from the one for byMask and can be
    // counted on its own.
    bySocket.setSocket(big2);
    EXPECT_EQ(log.countExact("ServiceDispatcher: file descriptor " + std::to_string(big2) + " of " +
                                name + " " + skipped),
              1);

    startTicker(0, 3);
    d.Run();

    EXPECT_EQ(atRegistration.calls, 0);
    EXPECT_EQ(byMask.calls, 0);
    EXPECT_EQ(bySocket.calls, 0);
    EXPECT_EQ(ticker->calls, 3);
    // The numbers may be the fallback values from above, so they are closed only if they name an
    // open descriptor.
    if (big >= 1024 && fcntl(big, F_GETFD) != -1) close(big);
    if (big2 >= 1024 && fcntl(big2, F_GETFD) != -1) close(big2);
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(LoopTest, HandlerDestroyedWhileRegisteredIsReportedAndTakenOut) {
    Pipe p;
    p.put();
    // Derives from the base class directly and does not unregister itself, so the base destructor
    // has to notice that it is still registered.
    struct Careless : EventHandler {
        void handleEvents() override { ADD_FAILURE() << "called after its end"; }
    };
    auto careless = std::make_unique<Careless>();
    careless->setSocket(p.readEnd());
    careless->setSelectType(1);
    ASSERT_EQ(d.registerSocketHandler(careless.get()), 0);
    careless.reset();
    EXPECT_TRUE(log.contains("Assertion: \"!mRegisterdAt\" failed"));

    // The pipe still holds its byte, so an entry left behind would be polled as readable and
    // called after its object is gone.
    startTicker(0, 2);
    d.Run();
    EXPECT_EQ(ticker->calls, 2);
}

TEST_F(LoopTest, BadDescriptorFailsSelectButIdleAndDeferredWorkGoOn) {
    Pipe p;
    int closedFd = p.fd[1];
    close(p.fd[1]);
    p.fd[1] = -1;  // nothing is opened after this, so the number stays free
    FnHandler bad(d, closedFd, 1);
    // Registration checks the number's range and not whether it is open, so it succeeds and the
    // problem first shows in select().
    ASSERT_EQ(d.registerSocketHandler(&bad), 0);

    int deferredRuns = 0;
    FnCommand perTurn([&] { ++deferredRuns; });
    FnIdle idle(d, 1, [&] {
        if (rs_uptime() >= 1004) d.Shutdown();
    });
    ASSERT_EQ(d.registerIdleHandler(&idle), 0);
    // There is no ticker here, so the clock moves only in this hook, one second per turn. The
    // command is queued afresh in each turn, so deferredRuns equals turns only if turns with a
    // failed select() drain the queue too.
    everyTurn = [&] {
        clock.advance(1);
        d.execLater(&perTurn);
    };
    turnLimit = 20;

    d.Run();

    // Each failing select() is followed by a turn that reaches the deadline.
    EXPECT_EQ(idle.runs, (std::vector<unsigned>{1002, 1004}));
    EXPECT_EQ(deferredRuns, turns);
    EXPECT_EQ(bad.calls, 0);
    EXPECT_GE(log.countExact("select() with a bad file descriptot - find it and shoot it!"), 1);
}

TEST_F(LoopTest, CheckFileDescriptorsLogsOnlyClosedOnes) {
    Pipe open, gone;
    int closedFd = gone.fd[0];
    close(gone.fd[0]);
    gone.fd[0] = -1;
    FnHandler good(d, open.readEnd(), 1);
    // Without an interest the descriptor is not examined, so 999 does not have to be open.
    FnHandler noInterest(d, 999, 0);
    FnHandler broken(d, closedFd, 1);
    for (FnHandler* h : {&good, &noInterest, &broken}) ASSERT_EQ(d.registerSocketHandler(h), 0);

    d.checkFileDescriptors();

    // Compares the whole log, so a line about either of the other two handlers would fail the test
    // as well.
    EXPECT_EQ(log.all(), (std::vector<std::string>{"Bug: Socket " + std::to_string(closedFd) +
                                                    " of handler " + typeid(FnHandler).name() +
                                                    " select mask 1 is invalid. fcntl sets errno to 9"}));
}

// ---- Idle handlers and timers ---------------------------------------------

TEST_F(LoopTest, IdleHandlersRunOnTheUptimeClock) {
    FnIdle every10(d, 10);
    FnIdle reRegistered(d, 10);
    FnIdle removedByOther(d, 7);
    std::unique_ptr<FnIdle> selfRemoving;
    // Runs at 1005, before removedByOther is due at 1007. If registering again restarted the
    // interval, reRegistered would next run at 1015 instead of 1010.
    selfRemoving.reset(new FnIdle(d, 5, [&] {
        // Registering again must not postpone its next run.
        EXPECT_EQ(d.registerIdleHandler(&reRegistered), 0);
        d.unregisterIdleHandler(&removedByOther);
        d.unregisterIdleHandler(selfRemoving.get());
        EXPECT_EQ(selfRemoving->runs, (std::vector<unsigned>{1005}));
        // Destroys the handler and the lambda that is running, so nothing may come after it.
        selfRemoving.reset();
    }));
    for (IdleServiceHandler* h :
         std::initializer_list<IdleServiceHandler*>{&every10, &reRegistered, &removedByOther, selfRemoving.get()})
        ASSERT_EQ(d.registerIdleHandler(h), 0);
    // Stopping at 1035 leaves room for the runs at 1010, 1020 and 1030 but not for the one at
    // 1040.
    startTicker(1, 1000, 1035);

    d.Run();

    EXPECT_EQ(every10.runs, (std::vector<unsigned>{1010, 1020, 1030}));
    EXPECT_EQ(reRegistered.runs, (std::vector<unsigned>{1010, 1020, 1030}));
    EXPECT_TRUE(removedByOther.runs.empty());
    EXPECT_EQ(selfRemoving, nullptr);
}

TEST_F(LoopTest, IntervalCountsFromThePassThatRanIt) {
    // The callback moves the clock from 1010 to 1013, yet the next run is due at 1020: the
    // interval starts from the time the pass began with, not from the end of the callback.
    FnIdle slow(d, 10, [&] { clock.advance(3); });  // takes three seconds
    ASSERT_EQ(d.registerIdleHandler(&slow), 0);
    startTicker(1, 1000, 1035);

    d.Run();

    EXPECT_EQ(slow.runs, (std::vector<unsigned>{1010, 1020, 1030}));
}

TEST_F(LoopTest, IdleHandlerDestroyedWhileRegisteredIsTakenOut) {
    struct Careless : IdleServiceHandler {
        Careless() : IdleServiceHandler(1) {}
        void IdleHandler() override { ADD_FAILURE() << "called after its end"; }
    };
    auto careless = std::make_unique<Careless>();
    ASSERT_EQ(d.registerIdleHandler(careless.get()), 0);
    careless.reset();
    // The handler would be due at 1001, so running until 1004 gives a leftover entry the chance to
    // be called.
    startTicker(1, 1000, 1004);
    d.Run();
}

struct TimerTarget {
    std::vector<unsigned> fired;
    Timer<TimerTarget>* again = nullptr;
    void fire() {
        fired.push_back(rs_uptime());
        // Sets the timer again from inside its own callback; the size check stops it after the
        // second firing.
        if (again && fired.size() < 2) again->set(4);
    }
};

TEST_F(LoopTest, OneShotTimers) {
    // Loads the cached uptime from the manual clock, because the first timer fires inside set,
    // before Run, and records the cached value.
    rs_init_uptime();
    TimerTarget atOnce, killed, inThree, rearmed, destroyed, past;

    Timer<TimerTarget> t0(&atOnce, &TimerTarget::fire, &d);
    t0.set(0);
    EXPECT_EQ(atOnce.fired, (std::vector<unsigned>{1000})) << "inside set";

    Timer<TimerTarget> tPast(&past, &TimerTarget::fire, &d);
    // A negative delay is treated like 0 and fires before set returns.
    tPast.set(-3);
    EXPECT_EQ(past.fired.size(), 1u);

    Timer<TimerTarget> tKill(&killed, &TimerTarget::fire, &d);
    tKill.set(5);
    tKill.kill();

    Timer<TimerTarget> t3(&inThree, &TimerTarget::fire, &d);
    t3.set(3);

    Timer<TimerTarget> tRe(&rearmed, &TimerTarget::fire, &d);
    // Target and timer point at each other, so the link is made once both exist. The firings fall
    // at 1000 + 4 = 1004 and 1004 + 4 = 1008.
    rearmed.again = &tRe;
    tRe.set(4);

    auto tGone = std::make_unique<Timer<TimerTarget>>(&destroyed, &TimerTarget::fire, &d);
    tGone->set(2);
    tGone.reset();

    // Runs to 1012, past the deadlines of the killed timer (1005) and the destroyed one (1002), so
    // a late firing would be recorded.
    startTicker(1, 1000, 1012);
    d.Run();

    EXPECT_EQ(atOnce.fired.size(), 1u);
    EXPECT_TRUE(killed.fired.empty());
    EXPECT_EQ(inThree.fired, (std::vector<unsigned>{1003}));
    EXPECT_EQ(rearmed.fired, (std::vector<unsigned>{1004, 1008}));
    EXPECT_TRUE(destroyed.fired.empty());
}

// ---- Deferred commands ----------------------------------------------------

// A script of deferred commands named by letters. Before the loop runs,
// `setup` queues (+X) and cancels (-X); when a command runs, it performs its
// own actions the same way.
struct DeferredCase {
    const char* title;
    const char* setup;
    // Pairs a command's letter with the script it performs when it runs; a letter without an entry
    // does nothing.
    std::vector<std::pair<char, const char*>> actions;
    const char* expected;
};

void PrintTo(const DeferredCase& c, std::ostream* os) { *os << c.title; }

class DeferredScriptTest : public LoopTest, public ::testing::WithParamInterface<DeferredCase> {};

TEST_P(DeferredScriptTest, RunsInOrder) {
    const DeferredCase& c = GetParam();
    std::string ran;
    std::vector<std::unique_ptr<FnCommand>> cmds;
    // Turns a letter into an index, 'A' being 0. Only 'A' to 'H' exist, so a script may name no
    // others.
    auto cmd = [&](char name) { return cmds[name - 'A'].get(); };
    auto perform = [&](const char* script) {
        // Reads two characters at a time, the sign and the letter, and stops at the end or at an
        // incomplete pair.
        for (const char* s = script; s[0] && s[1]; s += 2) {
            if (s[0] == '+')
                d.execLater(cmd(s[1]));
            else
                d.cancelDeferred(cmd(s[1]));
        }
    };
    for (char name = 'A'; name <= 'H'; ++name) {
        const char* script = "";
        for (const auto& a : c.actions)
            if (a.first == name) script = a.second;
        // The letter and its script change with each pass of the loop and are copied; ran and
        // perform are shared by reference and live until the loop has ended.
        cmds.emplace_back(new FnCommand([&ran, &perform, name, script] {
            ran += name;
            perform(script);
        }));
    }
    perform(c.setup);
    // With a single turn, each expected string covers what one turn drains, including commands
    // queued while others run.
    startTicker(0, 1);  // one turn

    d.Run();

    EXPECT_EQ(ran, c.expected);
    EXPECT_FALSE(log.contains("Assertion")) << log.all().size();
}

// Commands queued by a running command wait for the next round. In "cancel in next round", A
// queues D and E, B cancels E and C queues F; the first round runs ABC and the second DF, giving
// ABCDF. Queueing a waiting command again keeps its first place, so "+A+B+A" runs AB.
INSTANTIATE_TEST_SUITE_P(
    Fifo, DeferredScriptTest,
    ::testing::Values(
        DeferredCase{"order", "+A+B+C", {}, "ABC"},
        DeferredCase{"queued twice runs once", "+A+B+A", {}, "AB"},
        DeferredCase{"cancel first, tail right", "+A+B+C-A+D", {}, "BCD"},
        DeferredCase{"cancel middle, tail right", "+A+B+C-B+D", {}, "ACD"},
        DeferredCase{"cancel last, tail right", "+A+B+C-C+D", {}, "ABD"},
        DeferredCase{"cancel only", "+A-A+B", {}, "B"},
        DeferredCase{"cancel not queued", "-A+B-C", {}, "B"},
        DeferredCase{"cancel later in batch", "+A+B+C", {{'A', "-C"}}, "AB"},
        DeferredCase{"cancel at cursor", "+A+B+C", {{'A', "-B"}}, "AC"},
        DeferredCase{"cancel running self", "+A+B", {{'A', "-A"}}, "AB"},
        DeferredCase{"cancel already run", "+A+B", {{'B', "-A"}}, "AB"},
        DeferredCase{"next round after batch", "+A+B", {{'A', "+D"}}, "ABD"},
        DeferredCase{"cancel in next round", "+A+B+C", {{'A', "+D+E"}, {'B', "-E"}, {'C', "+F"}}, "ABCDF"},
        DeferredCase{"cancel last pending, tail right", "+A+B", {{'A', "+D+E"}, {'B', "-E+F"}}, "ABDF"},
        DeferredCase{"self re-queue runs next round", "+A+B", {{'A', "+A"}, {'B', "-A"}}, "AB"},
        DeferredCase{"rounds chain", "+A", {{'A', "+B"}, {'B', "+C"}, {'C', "+D"}}, "ABCD"}),
    [](const ::testing::TestParamInfo<DeferredCase>& info) {
        // Test names may hold only letters, digits and underscores, so each other character
        // becomes '_': "cancel only" turns into cancel_only. Titles must remain distinct after
        // this. The cast is needed because isalnum is undefined for negative char values.
        std::string n = info.param.title;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(LoopTest, DeferredCommandsRunFiveRoundsPerTurn) {
    int runs = 0;
    std::unique_ptr<FnCommand> forever;
    // Assigned after its declaration so that the lambda can name the command it belongs to.
    forever.reset(new FnCommand([&] {
        ++runs;
        d.execLater(forever.get());
    }));
    d.execLater(forever.get());
    startTicker(0, 2);  // two turns

    d.Run();

    // Each turn stops after five rounds and leaves the command queued for the next one, so two
    // turns give 10 runs and one limit report each.
    EXPECT_EQ(runs, 10);
    EXPECT_EQ(turns, 2);
    int limitLines = 0;
    for (const std::string& l : log.all())
        if (l.find("Assertion: \"run_count < 5\" failed") == 0) ++limitLines;
    EXPECT_EQ(limitLines, 2);
}

TEST_F(LoopTest, FifthRoundIsReportedEvenWhenItEmptiedTheQueue) {
    int runs = 0;
    std::unique_ptr<FnCommand> fourTimes;
    fourTimes.reset(new FnCommand([&] {
        // Queues itself again after runs 1 to 4 and not after the fifth, so the queue is empty
        // when the limit is reached; the report depends on the round count alone.
        if (++runs < 5) d.execLater(fourTimes.get());
    }));
    d.execLater(fourTimes.get());
    startTicker(0, 1);

    d.Run();

    EXPECT_EQ(runs, 5);
    EXPECT_TRUE(log.contains("Assertion: \"run_count < 5\" failed"));
}

TEST_F(LoopTest, DestroyedQueuedCommandIsTakenOut) {
    std::string ran;
    FnCommand a([&] { ran += 'A'; });
    FnCommand c([&] { ran += 'C'; });
    auto b = std::make_unique<FnCommand>([&] { ran += 'B'; });
    d.execLater(&a);
    d.execLater(b.get());
    d.execLater(&c);
    // Takes the middle entry out; queueing another command afterwards checks that the links on
    // both sides and the end of the queue still hold.
    b.reset();
    FnCommand e([&] { ran += 'E'; });
    d.execLater(&e);
    startTicker(0, 1);

    d.Run();

    EXPECT_EQ(ran, "ACE");
}

// Whatever a callback throws stays at that callback: it is logged with the
// class and the operation, the other callbacks of the same pass still run,
// and Run goes on until it is shut down.
TEST_F(LoopTest, AThrowingCallbackIsLoggedAndTheLoopGoesOn) {
    LogCapture log;
    std::string ran;
    Pipe p;
    p.put();  // never drained: both handlers are called every turn
    FnHandler survivor(d, p.readEnd(), 1, [&](FnHandler&) { ran += 'S'; });
    // Throws ahead of the survivor in the same pass, so "HS" in the record proves that the pass
    // carried on after the exception.
    FnHandler thrower(d, p.readEnd(), 1, [&](FnHandler&) {
        ran += 'H';
        throw std::runtime_error("handler boom");
    });
    ASSERT_EQ(d.registerSocketHandler(&survivor), 0);
    ASSERT_EQ(d.registerSocketHandler(&thrower), 0);  // newest: called first
    FnIdle idle(d, 1, [&] {
        ran += 'I';
        // Carries a second exception as its cause; the log shows both messages, joined by a line
        // break.
        throw IOException("idle boom", Exception("disk gone"));
    });
    ASSERT_EQ(d.registerIdleHandler(&idle), 0);
    FnCommand t([&] {
        ran += 'T';
        // Not derived from any exception class, so there is no message to log and the "unknown
        // type" text is expected.
        throw 42;
    });
    FnCommand b([&] { ran += 'B'; });
    d.execLater(&t);
    d.execLater(&b);
    everyTurn = [&] {
        // Throws in the first turn only, so the later turns show that Run survived it.
        if (turns == 1) throw std::runtime_error("turn boom");
    };
    startTicker(1, 4);

    EXPECT_NO_THROW(d.Run());
    EXPECT_NE(ran.find("HS"), std::string::npos) << ran;
    EXPECT_NE(ran.find("TB"), std::string::npos) << ran;
    EXPECT_NE(ran.find('I'), std::string::npos) << ran;
    EXPECT_GE(std::count(ran.begin(), ran.end(), 'H'), 2) << ran;  // still polled

    const std::string handler = typeid(FnHandler).name();
    EXPECT_TRUE(log.contains(handler + " - handleEvents exception handler boom"));
    EXPECT_TRUE(log.contains(std::string(typeid(FnIdle).name()) +
                             " - IdleHandler exception idle boom\ndisk gone"));
    EXPECT_TRUE(log.contains(std::string(typeid(FnCommand).name()) +
                             " - deferred command exception of unknown type"));
    EXPECT_TRUE(log.contains("ServiceDispatcher - loop function exception turn boom"));
    // The exceptions must not leave a callback recorded as running, so the state reads idle again.
    EXPECT_EQ(std::string(d.whereWeAreAt()), "Service dispatcher is idle, waiting for events\n");
    d.unregisterSocketHandler(&survivor);
    d.unregisterSocketHandler(&thrower);
}

// ---- Shutdown from signal handlers ----------------------------------------

ServiceDispatcher* gSignalTarget = nullptr;
// A signal handler receives only the signal number, so the dispatcher comes from a global that
// each test sets before installing the handler.
void shutdownOnSignal(int) { gSignalTarget->Shutdown(); }

class ScopedSignal {
public:
    ScopedSignal(int sig, void (*fn)(int)) : mSig(sig) {
        struct sigaction sa;
        // Clearing the structure also leaves the flags at 0, so the handler is installed without
        // SA_RESTART.
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = fn;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, &mOld);
    }
    // Puts back the action that was in force before, so a later test does not reach a dispatcher
    // that is gone.
    ~ScopedSignal() { sigaction(mSig, &mOld, nullptr); }

private:
    int mSig;
    struct sigaction mOld;
};

TEST_F(LoopTest, SigtermInsideCallbackEndsRunAfterTheTurn) {
    gSignalTarget = &d;
    ScopedSignal term(SIGTERM, shutdownOnSignal);
    Pipe p;
    p.put();
    bool drained = false;
    FnCommand deferred([&] { drained = true; });
    FnHandler raiser(d, p.readEnd(), 1, [&](FnHandler&) {
        d.execLater(&deferred);
        // raise returns only after the signal handler has run, so Shutdown is called in the middle
        // of this callback. The pipe is never drained: a second turn would call the handler again
        // and break the count of 1.
        raise(SIGTERM);
    });
    startTicker(0, 100);
    ASSERT_EQ(d.registerSocketHandler(&raiser), 0);

    d.Run();

    EXPECT_EQ(turns, 1);
    EXPECT_EQ(raiser.calls, 1);
    EXPECT_TRUE(drained) << "the turn drains its deferred commands";
}

// A signal handler may portably read and write objects of this type, so the turn number is
// mirrored here instead of being read from the fixture.
volatile sig_atomic_t gTurnNow = 0;
volatile sig_atomic_t gTurnAtSignal = -1;
void shutdownAndNoteTurn(int) {
    gTurnAtSignal = gTurnNow;
    gSignalTarget->Shutdown();
}

TEST_F(LoopTest, SignalDuringSelectEndsRun) {
    gSignalTarget = &d;
    gTurnNow = 0;
    gTurnAtSignal = -1;
    ScopedSignal alarm(SIGALRM, shutdownAndNoteTurn);
    bool drained = false;
    FnCommand deferred([&] { drained = true; });
    // Nothing is ready and the clock stands: the loop sleeps in select()
    // until the signal comes (a slow machine may see an idle pass first).
    everyTurn = [&] {
        gTurnNow = turns;
        if (turns == 1) {
            // Fires once after 20 milliseconds, because the repeat interval is zero. It is armed
            // in the first turn, so the signal cannot arrive before turn 1 is noted.
            itimerval t = {{0, 0}, {0, 20000}};
            setitimer(ITIMER_REAL, &t, nullptr);
            d.execLater(&deferred);
        }
    };
    turnLimit = 30;

    d.Run();

    // Cancels an alarm that has not fired yet if the turn limit ended the loop, because the test's
    // signal handler is removed when the test ends.
    itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, nullptr);
    EXPECT_GE(gTurnAtSignal, 1);
    EXPECT_EQ(turns, gTurnAtSignal) << "the loop ends with the turn the signal came in";
    EXPECT_TRUE(drained);
    // An interrupted select() is an expected way to wake up and must not be logged as an error.
    EXPECT_FALSE(log.contains("select() return error"));
}

TEST_F(LoopTest, ShutdownBeforeRunReturnsAtOnce) {
    // The request is remembered, so the later Run returns without a single turn.
    d.Shutdown();
    d.Run();
    EXPECT_EQ(turns, 0);
}

// ---- whereWeAreAt ---------------------------------------------------------

char gDumped[1100];
ServiceDispatcher* gDumpTarget = nullptr;
// Copies by hand into a static buffer, because allocating memory is not allowed inside a signal
// handler. The loop bound keeps one byte for the terminator.
void dumpOnSignal(int) {
    const char* text = gDumpTarget->whereWeAreAt();
    size_t i = 0;
    for (; text[i] && i + 1 < sizeof(gDumped); ++i) gDumped[i] = text[i];
    gDumped[i] = '\0';
}

// Gives each callback in the next test its own type, so the printed class name shows which one the
// dispatcher took to be running.
struct SlowHandler : FnHandler {
    using FnHandler::FnHandler;
};
struct SlowIdle : FnIdle {
    using FnIdle::FnIdle;
};
struct SlowCommand : FnCommand {
    using FnCommand::FnCommand;
};

TEST_F(LoopTest, WhereWeAreAtNamesWhatRuns) {
    const std::string head = "Service dispatcher is ";
    EXPECT_EQ(std::string(d.whereWeAreAt()), head + "idle, waiting for events\n");

    gDumpTarget = &d;
    ScopedSignal usr1(SIGUSR1, dumpOnSignal);
    std::string inHandler, inIdle, inCommand;
    // The three callbacks take 7, 2 and 4 seconds, so a start time carried over from another
    // callback would give a wrong number. The seconds follow the clock as it moves inside the
    // callback.
    SlowCommand command([&] {
        clock.advance(2);
        inCommand = d.whereWeAreAt();
    });
    Pipe p;
    p.put();
    SlowHandler handler(d, p.readEnd(), 1, [&](FnHandler&) {
        p.drain();
        clock.advance(7);
        raise(SIGUSR1);  // the dump runs inside a real signal handler
        inHandler = gDumped;
        d.execLater(&command);
    });
    SlowIdle idle(d, 1, [&] {
        clock.advance(4);
        inIdle = d.whereWeAreAt();
        d.Shutdown();
    });
    ASSERT_EQ(d.registerSocketHandler(&handler), 0);
    ASSERT_EQ(d.registerIdleHandler(&idle), 0);
    turnLimit = 5;

    d.Run();

    EXPECT_EQ(inHandler, head + "at socket Handler " + typeid(SlowHandler).name() + " for 7 secs\n");
    EXPECT_EQ(inCommand, head + "executing a deferred command " + typeid(SlowCommand).name() +
                             " for 2 secs\n");
    EXPECT_EQ(inIdle, head + "at idle handler " + typeid(SlowIdle).name() + " for 4 secs\n");
    EXPECT_EQ(std::string(d.whereWeAreAt()), head + "idle, waiting for events\n");
}

#define CAT_(a, b) a##b
// The extra step expands the arguments before ## joins them; pasting directly would join the text
// of nested TWICE calls instead of their results.
#define CAT(a, b) CAT_(a, b)
// Each use doubles the name. Seven nested uses turn the 16 letters of LongNamedCommand into 16 *
// 128 = 2048.
#define TWICE(a) CAT(a, a)
// A command type whose name alone is longer than the buffer.
struct TWICE(TWICE(TWICE(TWICE(TWICE(TWICE(TWICE(LongNamedCommand))))))) : FnCommand {
    using FnCommand::FnCommand;
};

TEST_F(LoopTest, WhereWeAreAtCutsALongTypeName) {
    typedef TWICE(TWICE(TWICE(TWICE(TWICE(TWICE(TWICE(LongNamedCommand))))))) LongCommand;
    ASSERT_GT(strlen(typeid(LongCommand).name()), 2000u);
    std::string text;
    LongCommand command([&] { text = d.whereWeAreAt(); });
    d.execLater(&command);
    startTicker(0, 1);

    d.Run();

    const std::string start = "Service dispatcher is executing a deferred command ";
    ASSERT_EQ(text.compare(0, start.size(), start), 0);
    // The name is cut so that the seconds and the line end still fit.
    const std::string tail = " for 0 secs\n";
    EXPECT_EQ(text.size(), 1003u);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // The text before the name takes 51 characters and the ending 12, so 1003 - 51 - 12 = 940
    // characters of the name remain, and they must be its beginning.
    size_t nameLen = text.size() - start.size() - tail.size();
    EXPECT_EQ(text.substr(start.size(), nameLen),
              std::string(typeid(LongCommand).name()).substr(0, nameLen));
}

// ---- The main-thread rule ----------------------------------------------

// Registration, deferral and timers belong to the recorded main thread: a
// call from another thread is reported with a soft assertion (and still
// served); the same calls on the main thread are not.
TEST_F(LoopTest, EntryPointsReportCallsFromAnotherThread) {
    ScopedMainThread mainThread;
    const std::string report = "Assertion: \"onMainThread()\" failed";
    Pipe p;
    FnHandler h(d, p.readEnd(), 1);
    FnIdle idle(d, 5);
    FnCommand cmd([] {});
    TimerTarget target;
    Timer<TimerTarget> timer(&target, &TimerTarget::fire, &d);
    // Each registering call is followed by the one that undoes it, so the table leaves nothing
    // attached and can be walked twice, first on the main thread and then on others.
    struct Row {
        const char* what;
        std::function<void()> call;
    } rows[] = {
        {"registerSocketHandler", [&] { d.registerSocketHandler(&h); }},
        {"unregisterSocketHandler", [&] { d.unregisterSocketHandler(&h); }},
        {"registerIdleHandler", [&] { d.registerIdleHandler(&idle); }},
        {"unregisterIdleHandler", [&] { d.unregisterIdleHandler(&idle); }},
        {"execLater", [&] { d.execLater(&cmd); }},
        {"cancelDeferred", [&] { d.cancelDeferred(&cmd); }},
        {"Timer::set", [&] { timer.set(5); }},
        {"Timer::kill", [&] { timer.kill(); }},
    };
    for (const Row& r : rows) {
        // Cleared before each call, so a report can only come from the row being checked.
        log.clear();
        r.call();
        EXPECT_FALSE(log.contains(report)) << r.what << " on the main thread";
    }
    for (const Row& r : rows) {
        log.clear();
        std::thread other(r.call);
        // Joining before the next step keeps the calls strictly one after another; only the
        // calling thread differs.
        other.join();
        EXPECT_TRUE(log.contains(report)) << r.what << " from another thread";
    }
    // With no thread recorded there is nothing to compare with, so the same call from another
    // thread goes unreported.
    forgetMainThread();
    log.clear();
    std::thread unrecorded([&] { d.execLater(&cmd); });
    unrecorded.join();
    EXPECT_FALSE(log.contains(report)) << "no main thread recorded";
    d.cancelDeferred(&cmd);
}

}  // namespace
