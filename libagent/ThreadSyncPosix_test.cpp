/*
 * Checks the thread layer against real threads, signal masks and clocks. Tests that need a peer
 * start one, meet it through a flag, a sync point or a condition variable, and on the passing path
 * join it before the locals it uses go out of scope. Time limits come from the monotonic clock or
 * a timed wait and are meant to leave room for a slow machine. Some state is process-wide: the
 * signal actions, which are put back, the error ring and the name table.
 */
#include "libagent/ThreadSyncPosix.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

long long monoMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void* captureMask(void* arg) {
    // A null new set makes this a pure query, so the mask is read as BeginThread left it. The
    // caller may look at the result only after the join.
    pthread_sigmask(SIG_SETMASK, nullptr, static_cast<sigset_t*>(arg));
    return nullptr;
}

TEST(ThreadSyncPosixTest, BeginThreadBlocksAsynchronousSignalsOnlyInTheNewThread) {
    sigset_t before, after, inThread;
    sigemptyset(&inThread);
    pthread_sigmask(SIG_SETMASK, nullptr, &before);

    pthread_t t = BeginThread(captureMask, &inThread);
    ASSERT_NE(t, static_cast<pthread_t>(0));
    EXPECT_EQ(CloseThread(t), 0);
    pthread_sigmask(SIG_SETMASK, nullptr, &after);

    for (int sig : {SIGTERM, SIGUSR1, SIGCHLD, SIGINT, SIGPIPE, SIGALRM})
        EXPECT_EQ(sigismember(&inThread, sig), 1) << sig;
    for (int sig : {SIGILL, SIGBUS, SIGFPE, SIGSEGV})
        EXPECT_EQ(sigismember(&inThread, sig), 0) << sig;
    for (int sig = 1; sig < NSIG; ++sig)
        EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << sig;
}

TEST(ThreadSyncPosixTest, BlockAndRestoreSignalsBracket) {
    sigset_t old, inside, after;
    block_all_signals(&old);
    pthread_sigmask(SIG_SETMASK, nullptr, &inside);
    restore_signals(&old);
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&inside, SIGTERM), 1);
    EXPECT_EQ(sigismember(&inside, SIGSEGV), 0);
    EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&old, SIGTERM));
}

TEST(ThreadSyncPosixTest, CloseThreadOfUnknownThreadFails) {
    pthread_t t = BeginThread([](void*) -> void* { return nullptr; }, nullptr);
    ASSERT_EQ(CloseThread(t), 0);
    EXPECT_NE(CloseThread(pthread_self()), 0);  // joining oneself is refused
    // The id of a thread that could not be started.
    EXPECT_EQ(CloseThread(0), ESRCH);
    EXPECT_EQ(KillThread(0, 0), ESRCH);
}

TEST(ThreadSyncPosixTest, EndCurThreadEndsTheThread) {
    // Static because the lambda must capture nothing to convert to the plain function pointer
    // BeginThread takes.
    static std::atomic<int> reached{0};
    pthread_t t = BeginThread(
        [](void*) -> void* {
            reached = 1;
            EndCurThread();
        },
        nullptr);
    ASSERT_EQ(CloseThread(t), 0);
    EXPECT_EQ(reached.load(), 1);
}

struct SectionPeer {
    CriticalSection* cs;
    std::atomic<bool> inside{false};
};

void* enterAndLeave(void* arg) {
    SectionPeer* p = static_cast<SectionPeer*>(arg);
    EnterCritical(p->cs);
    // Set while still holding the section, so a true flag proves that the peer got in, and it
    // stays true after the leave.
    p->inside = true;
    LeaveCritical(p->cs);
    return nullptr;
}

bool waitFor(const std::atomic<bool>& flag, int ms) {
    long long end = monoMs() + ms;
    while (!flag && monoMs() < end)
        std::this_thread::yield();
    return flag;
}

TEST(ThreadSyncPosixTest, RecursiveSectionMustBeLeftAsOftenAsEntered) {
    CriticalSectionPtr cs(InitSemaphore("test"));
    ASSERT_NE(cs, nullptr);
    EXPECT_STREQ(cs->name, "test");
    // The depth is now 3. The peer starts only afterwards, so it must block on the semaphore until
    // the third leave.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(EnterCritical(cs.get()), 0);

    SectionPeer peer;
    peer.cs = cs.get();
    pthread_t t = BeginThread(enterAndLeave, &peer);
    ASSERT_NE(t, static_cast<pthread_t>(0));

    LeaveCritical(cs.get());
    LeaveCritical(cs.get());
    // The peer must still be shut out: give it time to get in wrongly.
    EXPECT_FALSE(waitFor(peer.inside, 50));
    LeaveCritical(cs.get());
    EXPECT_TRUE(waitFor(peer.inside, 10000));
    EXPECT_EQ(CloseThread(t), 0);
    EXPECT_EQ(cs->count, 0);
    EXPECT_EQ(cs->owner, static_cast<pthread_t>(0));
}

void handlerA(int) {}
void handlerB(int) {}
void handlerC(int) {}

TEST(ThreadSyncPosixTest, NestedIgnoreBracketsRestoreOnlyAtTheOutermostExit) {
    const int sigs[3] = {SIGINT, SIGQUIT, SIGPIPE};
    // Three different handlers, so a restore that mixed up the saved actions would show.
    void (*handlers[3])(int) = {handlerA, handlerB, handlerC};
    struct sigaction saved[3];
    for (int i = 0; i < 3; ++i) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = handlers[i];
        sigemptyset(&sa.sa_mask);
        sigaction(sigs[i], &sa, &saved[i]);
    }

    rs_threads_ignore_signals();
    rs_threads_ignore_signals();
    struct sigaction cur;
    for (int sig : sigs) {
        sigaction(sig, nullptr, &cur);
        EXPECT_EQ(cur.sa_handler, SIG_IGN) << sig;
    }
    rs_threads_restore_signals();
    for (int sig : sigs) {
        sigaction(sig, nullptr, &cur);
        EXPECT_EQ(cur.sa_handler, SIG_IGN) << sig;
    }
    rs_threads_restore_signals();
    for (int i = 0; i < 3; ++i) {
        sigaction(sigs[i], nullptr, &cur);
        EXPECT_EQ(cur.sa_handler, handlers[i]) << sigs[i];
    }

    // Puts back what the process had before, so that later tests don't inherit handlers that
    // swallow SIGINT.
    for (int i = 0; i < 3; ++i)
        sigaction(sigs[i], &saved[i], nullptr);
}

TEST(ThreadSyncPosixTest, TimedWaitEndsAtTheDeadlineAndClearsIt) {
    ThreadSyncPoint sp;
    sp.lock();
    // Taken before the deadline is set, so the deadline is at least 50 ms on.
    long long start = monoMs();
    sp.setWaitTimeout(50);
    bool woken = true;
    // Spurious wake-ups return true; the deadline still ends the loop.
    for (int i = 0; i < 1000 && woken; ++i)
        woken = sp.unlockWaitLock();
    long long elapsed = monoMs() - start;
    // Ended by the deadline (false), not woken: how late is the machine's.
    EXPECT_FALSE(woken);
    EXPECT_GE(elapsed, 49);

    // The next wait has no deadline: it returns true only when notified.
    bool flag = false;
    // The notifier cannot get past lock() until the wait below releases the mutex, so its signal
    // comes during the wait and is not missed.
    std::thread notifier([&] {
        sp.lock();
        flag = true;
        sp.unlockAndNotify();
    });
    bool result = true;
    while (!flag && result)
        result = sp.unlockWaitLock();
    EXPECT_TRUE(result);
    EXPECT_TRUE(flag);
    sp.unlock();
    notifier.join();
}

TEST(ThreadSyncPosixTest, DeadlineHoldsAcrossWaitsUntilCleared) {
    // A wait woken before the deadline leaves it in place: the next wait,
    // begun after it passed, ends at once rather than a whole timeout later.
    // A machine too slow to let the notifier in before the deadline tries
    // again with a longer one; only the ending checks a time, and it allows
    // the whole timeout for what should take none.
    for (long timeout = 500; timeout <= 16000; timeout *= 2) {
        // Each try uses a fresh object, so a spent deadline cannot carry over. The timeouts are
        // 500, 1000, 2000, 4000, 8000 and at last 16000 ms.
        ThreadSyncPoint sp;
        int stage = 0;
        sp.lock();
        const long long start = monoMs();
        sp.setWaitTimeout(timeout);
        std::thread notifier([&] {
            sp.lock();
            stage = 1;
            sp.unlockAndNotifyAll();
        });
        bool woken = true;
        while (stage == 0 && woken)
            woken = sp.unlockWaitLock();
        if (stage == 0) {
            // Timed out first: the deadline is spent, try a longer one.
            sp.unlock();
            notifier.join();
            continue;
        }
        ASSERT_TRUE(woken);
        // Sleeps with the lock held, which the notifier has finished with by now. With a timeout
        // of 500, the second wait starts at least 501 ms after start.
        while (monoMs() <= start + timeout)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const long long second = monoMs();
        woken = true;
        for (int i = 0; i < 1000 && woken; ++i)
            woken = sp.unlockWaitLock();
        const long long took = monoMs() - second;
        sp.unlock();
        notifier.join();
        EXPECT_FALSE(woken);
        // A wait that restarted its timeout would take the full length, 500 ms on the first try;
        // one held to the old deadline takes next to nothing.
        EXPECT_LT(took, timeout) << "the second wait was given a timeout of its own";
        return;
    }
    FAIL() << "the notifier never got in before a deadline of 16 s";
}

TEST(ThreadSyncPosixTest, SetWaitTimeoutMinusOneClearsTheDeadline) {
    ThreadSyncPoint sp;
    bool ready = false;
    sp.lock();
    // A timeout of 0 gives a deadline of now, so if -1 failed to clear it the wait below would end
    // false.
    sp.setWaitTimeout(0);
    sp.setWaitTimeout(-1);
    std::thread producer([&] {
        ThreadSyncPoint::ProducerLock lock(sp);
        // The lock's destructor wakes the waiter after ready is set, so no explicit notify is
        // needed.
        ready = true;
    });
    bool result = true;
    while (!ready && result)
        result = sp.unlockWaitLock();
    EXPECT_TRUE(result);
    sp.unlock();
    producer.join();
}

TEST(ThreadSyncPosixTest, ProducerLockHandsManyValuesToAWaitingConsumer) {
    ThreadSyncPoint sp;
    std::vector<int> queue;
    const int kCount = 200;
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i) {
            ThreadSyncPoint::ProducerLock lock(sp);
            queue.push_back(i);
            lock.unlock();  // early release, then the destructor does nothing
            lock.unlock();
        }
    });
    std::vector<int> got;
    sp.lock();
    // Bounds the whole exchange, not each wait, as the deadline stays put across wake-ups. If a
    // wake-up were lost, the loop would break out and the size check would fail instead of the
    // test hanging here.
    sp.setWaitTimeout(20000);
    while (got.size() < static_cast<size_t>(kCount)) {
        // Tests the queue before waiting: the producer may have filled it while nobody waited, and
        // that signal is gone. One wake-up may also bring several values, so the whole queue is
        // drained.
        if (queue.empty()) {
            if (!sp.unlockWaitLock())
                break;
            continue;
        }
        got.insert(got.end(), queue.begin(), queue.end());
        queue.clear();
    }
    sp.setWaitTimeout(-1);
    sp.unlock();
    producer.join();
    ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(got[i], i);
}

TEST(ThreadSyncPosixTest, SysLastErrorRingHoldsSixTexts) {
    std::vector<const char*> texts;
    for (int i = 0; i < 7; ++i) {
        // Six EACCES texts fill the ring, and the seventh call, with ENOENT, lands in the buffer
        // of the first. Earlier calls may have moved the ring's start, so only relative positions
        // are checked.
        errno = (i == 6) ? ENOENT : EACCES;
        texts.push_back(getSysLastError());
    }
    std::set<const char*> distinct(texts.begin(), texts.begin() + 6);
    EXPECT_EQ(distinct.size(), 6u);
    EXPECT_EQ(texts[6], texts[0]);
    EXPECT_STREQ(texts[6], strerror(ENOENT));
    EXPECT_STREQ(texts[1], strerror(EACCES));
}

// The only test that touches the name table, so it starts empty.
TEST(ThreadSyncPosixTest, NameSlotsGoFromTheHighestAndRunOutAtTen) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int named = 0;
    // -2 is a value get_stack_num does not give, so an entry that was never filled stands out from
    // the -1 of a full table.
    std::vector<int> slots(11, -2);
    std::vector<std::string> names(11);
    std::vector<std::thread> threads;
    for (int i = 0; i < 11; ++i) {
        threads.emplace_back([&, i] {
            std::string name = "worker-number-" + std::to_string(i) + "-long";
            SetThreadName(name.c_str());
            std::unique_lock<std::mutex> lock(m);
            slots[i] = get_stack_num(pthread_self());
            names[i] = GetThreadName();
            ++named;
            cv.notify_all();
            // Stay alive so that no later thread reuses this id.
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
        });
        std::unique_lock<std::mutex> lock(m);
        // Starting the next thread only once this one is counted fixes the slot order: worker 0
        // gets 9, worker 9 gets 0 and worker 10 none.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return named == i + 1; }));
    }
    {
        // release changes under m, the mutex the waiters test it with, so none can miss the
        // wake-up.
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    for (auto& t : threads)
        t.join();

    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(slots[i], 9 - i);
        std::string full = "worker-number-" + std::to_string(i) + "-long";
        // A name keeps 15 characters and the closing zero: "worker-number-0-long" becomes
        // "worker-number-0".
        EXPECT_EQ(names[i], full.substr(0, 15));
    }
    EXPECT_EQ(slots[10], -1);
    EXPECT_EQ(names[10], "");
}

}  // namespace
