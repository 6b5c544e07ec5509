/*
 * Exercises MsgQueue, a bounded queue of uskb buffers, from one thread and from several. The tests
 * pin down its return codes: 1 for a buffer moved, -1 when a non-blocking call would have to wait
 * and, once the queue is closed, 0 for readers and -2 for writers. They also check under poll()
 * that the read and write descriptors agree with the queue's state. Tests that need a stuck caller
 * run it in QueueCaller and wait for it to sleep before releasing it, and the last one drives the
 * queue through a ServiceDispatcher with QueueReader.
 */
#include "libagent/MsgQueue.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "libagent/ServiceHandler.h"
#include "testsupport/BoundedLoop.h"
#include "testsupport/Deadline.h"

namespace {

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Waits up to ms for fd to turn readable.
bool readableWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

// The caller owns the result until a write() of it returns 1; after a refused write it is still
// the caller's to delete.
uskb* numbered(int n) {
    uskb* b = alloc_uskb(sizeof n, 0);
    memcpy(b->data(), &n, sizeof n);
    b->put(sizeof n);
    return b;
}

int numberOf(uskb* b) {
    int n;
    memcpy(&n, b->data(), sizeof n);
    return n;
}

// A thread that runs one queue call; waitUntilBlocked() returns once it is
// asleep inside that call, so the tests below release a caller that really
// waits rather than one that has not got there yet.
class QueueCaller {
public:
    explicit QueueCaller(std::function<int()> call)
        : mThread([this, call] {
              // The kernel's thread id, because /proc/self/task is indexed by it and not by the
              // std::thread id.
              mTid = static_cast<pid_t>(syscall(SYS_gettid));
              mResult = call();
          }) {}
    ~QueueCaller() {
        if (mThread.joinable()) mThread.join();
    }
    bool waitUntilBlocked() {
        // A zero mTid means the lambda has not begun, and a result other than kRunning means the
        // call has already returned, so a sleep in either phase does not pass for a blocked call.
        return waitUntil([this] { return mTid != 0 && mResult == kRunning && sleeping(mTid); },
                         std::chrono::seconds(10));
    }
    // Joins, so it may be called only once, and only after the test has released the call. The
    // destructor then finds the thread no longer joinable.
    int result() {
        mThread.join();
        return mResult;
    }
    // Must differ from the codes a queue call returns, which the tests expect to lie between -2
    // and 1.
    static const int kRunning = 99;

private:
    static bool sleeping(pid_t tid) {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The thread's name stands in parentheses and may itself hold a ')', so the search runs
        // from the end. In "123 (a) b) S 1" the last ')' is followed by a blank and then the state
        // letter, two places on.
        size_t end = text.rfind(')');
        return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
    }

    std::atomic<pid_t> mTid{0};
    std::atomic<int> mResult{kRunning};
    // Has to stay the last member: the thread starts while this one is constructed, and its lambda
    // stores to mTid and mResult, which must be initialised by then.
    std::thread mThread;
};

// Reads buffers 0 to count-1 one per wake-up, as the main loop would: the
// descriptor must be readable before each read and quiet after the last.
void readOnePerWakeUp(MsgQueue& q, int fd, int count) {
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(readable(fd)) << i;
        uskb* out = nullptr;
        ASSERT_EQ(q.read(MsgQueue::NON_BLOCKING, out), 1);
        EXPECT_EQ(numberOf(out), i);
        delete out;
    }
    EXPECT_FALSE(readable(fd));
}

TEST(MsgQueueTest, NonBlockingReadOnEmptyAndClosedQueues) {
    MsgQueue q(4);
    // An address that is never dereferenced; it shows that a read which yields no buffer leaves
    // out untouched.
    uskb* sentinel = reinterpret_cast<uskb*>(0x1);
    uskb* out = sentinel;
    EXPECT_EQ(q.read(MsgQueue::NON_BLOCKING, out), -1);
    EXPECT_EQ(out, sentinel);

    ASSERT_EQ(q.write(MsgQueue::NON_BLOCKING, numbered(1)), 1);
    ASSERT_EQ(q.write(MsgQueue::NON_BLOCKING, numbered(2)), 1);
    q.close();
    // Closing outranks the two buffers still queued: the read reports 0 instead of handing out
    // buffer 1.
    EXPECT_EQ(q.read(MsgQueue::NON_BLOCKING, out), 0);
    EXPECT_EQ(q.read(MsgQueue::BLOCKING, out), 0);
    EXPECT_EQ(out, sentinel);
    // The two buffers left are deleted with the queue (ASan checks).
}

TEST(MsgQueueTest, FullQueueRefusesANonBlockingWriterAndClosedOneEveryWriter) {
    MsgQueue q(2);
    // Stays owned by the test throughout, since each write of it is refused.
    std::unique_ptr<uskb> third(numbered(3));
    ASSERT_EQ(q.write(MsgQueue::NON_BLOCKING, numbered(1)), 1);
    ASSERT_EQ(q.write(MsgQueue::BLOCKING, numbered(2)), 1);
    EXPECT_EQ(q.write(MsgQueue::NON_BLOCKING, third.get()), -1);
    q.close();
    EXPECT_EQ(q.write(MsgQueue::NON_BLOCKING, third.get()), -2);
    EXPECT_EQ(q.write(MsgQueue::BLOCKING, third.get()), -2);
}

TEST(MsgQueueTest, ReadDescriptorStaysReadableWhileBuffersRemain) {
    MsgQueue q(20);
    int fd = q.getReadFD();
    EXPECT_EQ(fd, q.getReadFD());
    EXPECT_FALSE(readable(fd));
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(q.write(MsgQueue::BLOCKING, numbered(i)), 1);
    readOnePerWakeUp(q, fd, 10);
    uskb* out = nullptr;
    EXPECT_EQ(q.read(MsgQueue::NON_BLOCKING, out), -1);
}

// The worker may write, or the queue be closed, before the main loop asks
// for its descriptor: the descriptor must still wake it.
TEST(MsgQueueTest, DescriptorsAskedForLateStillReportWhatCameBefore) {
    MsgQueue filled(3);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(filled.write(MsgQueue::BLOCKING, numbered(i)), 1);
    // Three writes came before the descriptor was asked for, so it has to account for all three
    // and not just for one wake-up.
    readOnePerWakeUp(filled, filled.getReadFD(), 3);

    MsgQueue closed(3);
    closed.close();
    EXPECT_TRUE(readable(closed.getReadFD()));
    EXPECT_TRUE(readable(closed.getWriteFD()));

    MsgQueue idle(3);
    EXPECT_FALSE(readable(idle.getReadFD()));
    EXPECT_FALSE(readable(idle.getWriteFD()));
}

TEST(MsgQueueTest, WriteDescriptorTurnsReadableWhenRoomIsMade) {
    MsgQueue q(1);
    int fd = q.getWriteFD();
    ASSERT_EQ(q.write(MsgQueue::NON_BLOCKING, numbered(1)), 1);
    // With a limit of 1 the queue is now full, so the descriptor must stay quiet until the reader
    // thread takes the buffer.
    EXPECT_FALSE(readable(fd));
    std::thread reader([&] {
        uskb* out = nullptr;
        EXPECT_EQ(q.read(MsgQueue::BLOCKING, out), 1);
        delete out;
    });
    EXPECT_TRUE(readableWithin(fd, 10000));
    reader.join();
    EXPECT_EQ(q.write(MsgQueue::NON_BLOCKING, numbered(2)), 1);
    EXPECT_FALSE(readable(fd));
}

TEST(MsgQueueTest, BlockedWriterProceedsWhenAReaderTakesABuffer) {
    MsgQueue q(1);
    ASSERT_EQ(q.write(MsgQueue::BLOCKING, numbered(1)), 1);
    QueueCaller writer([&] { return q.write(MsgQueue::BLOCKING, numbered(2)); });
    ASSERT_TRUE(writer.waitUntilBlocked());
    uskb* out = nullptr;
    ASSERT_EQ(q.read(MsgQueue::NON_BLOCKING, out), 1);
    EXPECT_EQ(numberOf(out), 1);
    delete out;
    EXPECT_EQ(writer.result(), 1);
    ASSERT_EQ(q.read(MsgQueue::NON_BLOCKING, out), 1);
    EXPECT_EQ(numberOf(out), 2);
    delete out;
}

TEST(MsgQueueTest, CloseReleasesBlockedWritersAndReaders) {
    MsgQueue full(1);
    ASSERT_EQ(full.write(MsgQueue::BLOCKING, numbered(1)), 1);
    std::unique_ptr<uskb> kept(numbered(2));
    // Passes a pointer the test keeps owning, because this write is meant to end in -2; a
    // successful one would lead to a double delete.
    QueueCaller writer([&] { return full.write(MsgQueue::BLOCKING, kept.get()); });

    MsgQueue empty(1);
    QueueCaller reader([&] {
        uskb* out = nullptr;
        return empty.read(MsgQueue::BLOCKING, out);
    });

    ASSERT_TRUE(writer.waitUntilBlocked());
    ASSERT_TRUE(reader.waitUntilBlocked());
    full.close();
    empty.close();
    EXPECT_EQ(writer.result(), -2);  // and kept is still ours
    EXPECT_EQ(reader.result(), 0);
}

TEST(MsgQueueTest, RaisingTheLimitLetsABlockedWriterIn) {
    MsgQueue q(1);
    int fd = q.getReadFD();
    ASSERT_EQ(q.write(MsgQueue::BLOCKING, numbered(1)), 1);
    uskb* out = nullptr;
    ASSERT_EQ(q.read(MsgQueue::NON_BLOCKING, out), 1);  // empties the events
    delete out;
    ASSERT_EQ(q.write(MsgQueue::BLOCKING, numbered(2)), 1);
    QueueCaller writer([&] { return q.write(MsgQueue::BLOCKING, numbered(3)); });
    ASSERT_TRUE(writer.waitUntilBlocked());
    // Going from 1 to 2 makes room without a read, while buffer 2 is still queued, so setLimit()
    // itself has to wake the writer.
    q.setLimit(2);
    EXPECT_EQ(writer.result(), 1);
    EXPECT_TRUE(readable(fd));
    for (int expected : {2, 3}) {
        ASSERT_EQ(q.read(MsgQueue::NON_BLOCKING, out), 1);
        EXPECT_EQ(numberOf(out), expected);
        delete out;
    }
}

TEST(MsgQueueTest, DirectLockAndWaitOnTheQueue) {
    MsgQueue q(1);
    // Taken before the writer thread starts, so its write cannot finish, and its wake-up cannot be
    // missed, before wait() is reached.
    q.lock();
    // The writer can only get in while we wait, and its write wakes us.
    std::thread writer([&] { EXPECT_EQ(q.write(MsgQueue::BLOCKING, numbered(7)), 1); });
    q.wait();
    q.unlock();
    uskb* out = nullptr;
    ASSERT_EQ(q.read(MsgQueue::BLOCKING, out), 1);
    EXPECT_EQ(numberOf(out), 7);
    delete out;
    writer.join();
}

// The event loop reads one buffer per wake-up while a worker writes 1000
// numbered buffers through a queue of 3.
class QueueReader : public EventHandler {
public:
    QueueReader(ServiceDispatcher& d, MsgQueue& q, int expected) : mD(d), mQ(q), mExpected(expected) {
        setSocket(q.getReadFD());
        setSelectType(1);
    }
    void handleEvents() override {
        uskb* out = nullptr;
        int rc = mQ.read(MsgQueue::NON_BLOCKING, out);
        if (rc == 1) {
            mGot.push_back(numberOf(out));
            delete out;
        } else if (rc == -1) {
            ++mEmpty;
        }
        // Two things stop the loop: the expected number has arrived, or the queue was closed. An
        // empty read is only counted and the loop goes on.
        if (static_cast<int>(mGot.size()) == mExpected || rc == 0)
            mD.Shutdown();
    }
    std::vector<int> mGot;
    int mEmpty = 0;

private:
    ServiceDispatcher& mD;
    MsgQueue& mQ;
    int mExpected;
};

TEST(MsgQueueTest, EventLoopReadsAThousandBuffersOnePerWakeUp) {
    const int kCount = 1000;
    ServiceDispatcher d;
    // The small limit lets the producer get no more than three buffers ahead, so both sides depend
    // on each other's wake-ups.
    MsgQueue q(3);
    QueueReader reader(d, q, kCount);
    ASSERT_EQ(d.registerSocketHandler(&reader), 0);
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i)
            if (q.write(MsgQueue::BLOCKING, numbered(i)) != 1)
                return;
    });
    BoundedLoop loop(d, 30);
    loop.run();
    q.close();  // releases the producer should the loop have stalled
    producer.join();
    d.unregisterSocketHandler(&reader);
    EXPECT_FALSE(loop.timedOut());
    // Asserted first because the loop below indexes mGot up to kCount - 1.
    ASSERT_EQ(reader.mGot.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(reader.mGot[i], i);
}

}  // namespace
