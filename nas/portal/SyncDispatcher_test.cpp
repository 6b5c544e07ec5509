// The multiplexer's framing and routing, read synchronously from memory.
// The threaded behaviour on a real TLS connection is tested against the
// test portal (PortalLink_test.cpp).

#include "nas/portal/SyncDispatcher.h"

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ByteWriter.h"
#include "common/Clock.h"
#include "common/Exception.h"
#include "common/tests/TestStreams.h"
#include "common/uskb.h"
#include "testsupport/Deadline.h"
#include "testsupport/LogCapture.h"
#include "nas/portal/ZYTPOutputStream.h"

using teststreams::ChunkedInputStream;
using teststreams::fromHex;
using teststreams::StringOutputStream;
using teststreams::toHex;

namespace {

std::string msg(int type, int seq, const std::string& payload) {
    ByteWriter w;
    w.u16be(type);
    w.u16be(seq);
    w.u16be(payload.size());
    w.string(payload);
    return w.take();
}

// Keeps what it is handed: type, sequence number and payload.
class Collector : public ManagementHandlerCallback {
public:
    void handleMsg(uskb* m) override {
        std::unique_ptr<uskb> owned(m);
        tZYTPHdr h;
        memcpy(&h, m->data(), sizeof(h));
        EXPECT_EQ(h.len + 6, m->len());
        got.push_back({h.type, h.seq,
                       std::string(reinterpret_cast<char*>(m->data()) + 6, m->len() - 6)});
    }
    void terminated() override { ++terminations; }

    struct Item {
        int type;
        int seq;
        std::string payload;
    };
    std::vector<Item> got;
    int terminations = 0;
};

class Failures : public DispatcherCallback {
public:
    void terminated() override { ++count; }
    int count = 0;
};

// A dispatcher that is never started: requests go to a string, messages are
// read on the test's thread.
class DispatcherReading : public ::testing::Test {
protected:
    ~DispatcherReading() override { d->destroy(); }

    int open() {
        d->increaseRefCounter();
        std::unique_ptr<Request> r(d->createRequest(&sent));
        r->close();
        return r->getSeq();
    }
    void read(const std::string& bytes, DispatcherCallback* cb = nullptr) {
        ChunkedInputStream in(bytes, 5);
        d->ThreadReadStream(&in, cb);
    }
    // The reply body, or the failure's text.
    std::string reply(int seq) {
        d->increaseRefCounter();
        try {
            std::unique_ptr<Reply> r(d->getReply(seq));
            return "body:" + teststreams::readAll(*r->getInputStream(), 3);
        } catch (const Exception& e) {
            return e.what();
        }
    }

    SyncDispatcher* d = new SyncDispatcher;
    StringOutputStream sent;
};

TEST(ZYTPOutputStreamTest, RequestBytes) {
    StringOutputStream out;
    std::mutex lock;
    {
        ZYTPOutputStream z(0x1234, &out, &lock);
        EXPECT_EQ(toHex(out.mData), "000412340014" "00ff" + std::string(32, '0') + "0000");
        out.mData.clear();
        z.write(const_cast<char*>("0123456789"), 10);
        z.write(const_cast<char*>("abcde"), 5);
        z.write(const_cast<char*>("x"), 0);  // nothing: an empty message would end it
        EXPECT_EQ(out.mFlushes, 0);
        z.close();
        EXPECT_EQ(out.mFlushes, 1);
    }
    EXPECT_EQ(toHex(out.mData), "00061234000a" + toHex("0123456789") +
                                    "000612340005" + toHex("abcde") + "000612340000");
}

TEST(ZYTPOutputStreamTest, LongWriteBecomesSeveralMessages) {
    StringOutputStream out;
    std::mutex lock;
    std::string big(70000, 'b');
    {
        ZYTPOutputStream z(7, &out, &lock);
        out.mData.clear();
        z.write(&big[0], big.size());
    }  // closed by its destructor
    ASSERT_EQ(out.mData.size(), 6 + 65535 + 6 + 4465 + 6u);
    EXPECT_EQ(toHex(out.mData.substr(0, 6)), "00060007ffff");
    EXPECT_EQ(toHex(out.mData.substr(6 + 65535, 6)), "000600071171");
    EXPECT_EQ(toHex(out.mData.substr(out.mData.size() - 6)), "000600070000");
}

// Small messages go down with their header in one write, large ones in
// two: the bytes on the wire are the same either way.
TEST(ZYTPOutputStreamTest, EachWriteIsOneMessageWhateverItsSize) {
    StringOutputStream out;
    std::mutex lock;
    std::string expected = msg(4, 9, std::string("\x00\xff", 2) + std::string(18, '\0'));
    {
        ZYTPOutputStream z(9, &out, &lock);
        for (int size : {1, 1023, 1024, 1025, 16387, 65535}) {
            std::string piece(size, static_cast<char>('a' + size % 26));
            z.write(&piece[0], size);
            expected += msg(6, 9, piece);
        }
        EXPECT_EQ(out.mFlushes, 0);
        z.close();
    }
    expected += msg(6, 9, "");
    EXPECT_EQ(out.mFlushes, 1);
    EXPECT_TRUE(out.mData == expected);
}

TEST(ZYTPOutputStreamTest, WriteFailureIsNamed) {
    StringOutputStream out;
    std::mutex lock;
    ZYTPOutputStream z(7, &out, &lock);
    out.close();
    try {
        z.write(const_cast<char*>("a"), 1);
        ADD_FAILURE();
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Failed to send protocol message");
    }
}

TEST_F(DispatcherReading, RequestsAreNumberedFromOneAndWrap) {
    EXPECT_EQ(open(), 1);
    EXPECT_EQ(open(), 2);
    for (int i = 3; i <= 65535; ++i) {
        int seq = open();
        d->NotifyEndReply(seq);
        d->increaseRefCounter();  // NotifyEndReply released one
    }
    EXPECT_EQ(open(), 0);
    // 1 is still open: its number is not handed out twice.
    d->increaseRefCounter();
    try {
        delete d->createRequest(&sent);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Create request failure");
        ASSERT_TRUE(e.cause());
        EXPECT_EQ(std::string(e.cause()->what()),
                  "Failed to create request - another request exists with the seq  1");
    }
}

TEST_F(DispatcherReading, RepliesAreAssembledPerRequest) {
    int a = open(), b = open(), c = open(), e = open();
    read(msg(5, a, std::string("\x00\xc8\x00\x00", 4)) + msg(5, b, std::string(4, '\0')) +
         msg(7, a, "first ") + msg(7, b, "other") + msg(7, a, "second") +
         msg(7, b, "") + msg(5, c, "rcct") + msg(7, c, "") + msg(7, a, "") +
         msg(7, e, "") /* no header came first */);
    EXPECT_EQ(reply(a), "body:first second");
    EXPECT_EQ(reply(b), "body:other");
    EXPECT_EQ(reply(c), "body:");
    EXPECT_EQ(reply(e), "Connection failure");
}

// However the stream cuts the messages (inside a header, inside a body
// longer than a TLS record, several messages in one read), every reply and
// PDU is read in step.
TEST_F(DispatcherReading, MessagesCutAnywhereAreReadAlike) {
    Collector mng;
    d->setMngHandlerCallback(&mng);
    std::string big(40000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 7);
    for (int chunk : {1, 5, 6, 7, 4000, 16384, 1 << 30}) {
        int a = open(), b = open();
        std::string bytes = msg(5, a, "rcct") + msg(7, a, big.substr(0, 20000)) + msg(5, b, "rcct") +
                            msg(0, 3, "pdu") + msg(7, b, "short") + msg(7, a, big.substr(20000)) +
                            msg(7, b, "") + msg(7, a, "");
        ChunkedInputStream in(bytes, chunk);
        d->ThreadReadStream(&in, nullptr);
        EXPECT_TRUE(reply(a) == "body:" + big) << chunk;
        EXPECT_EQ(reply(b), "body:short") << chunk;
    }
    ASSERT_EQ(mng.got.size(), 7u);
    EXPECT_EQ(mng.got[6].payload, "pdu");
}

namespace {

// Serves its first bytes, then waits until let go and serves the rest: a
// link that stops inside a reply.
class StallingStream : public InputStream {
public:
    StallingStream(std::string first, std::string rest)
        : mFirst(std::move(first)), mRest(std::move(rest)), mGone(mLetGo.get_future()) {}
    int read(char* buf, int len) override {
        std::string& from = mFirst.empty() ? mRest : mFirst;
        if (&from == &mRest) {
            if (!mStalled.exchange(true)) mStalledNow.set_value();
            mGone.wait();
        }
        int n = std::min<int>(len, static_cast<int>(from.size()));
        memcpy(buf, from.data(), n);
        from.erase(0, n);
        return n;
    }
    void close() override {}
    bool eof() override { return mFirst.empty() && mRest.empty(); }
    std::future<void> stalled() { return mStalledNow.get_future(); }
    void letGo() { mLetGo.set_value(); }

private:
    std::string mFirst, mRest;
    std::promise<void> mLetGo, mStalledNow;
    std::future<void> mGone;
    std::atomic<bool> mStalled{false};
};

}  // namespace

// While the reader waits for the rest of a reply, the requesting threads
// are not held up: a reply that came before is taken, new requests are
// made and the half-read reply is not ready.
TEST_F(DispatcherReading, NothingWaitsForAReaderThatWaitsForTheLink) {
    int whole = open(), half = open();
    StallingStream in(msg(5, whole, "rcct") + msg(7, whole, "came") + msg(7, whole, "") +
                          msg(5, half, "rcct") + msg(7, half, "part"),
                      msg(7, half, "rest") + msg(7, half, ""));
    std::future<void> stalled = in.stalled();
    std::thread reader([&] { d->ThreadReadStream(&in, nullptr); });
    ASSERT_EQ(stalled.wait_for(std::chrono::seconds(60)), std::future_status::ready);

    auto meanwhile = std::async(std::launch::async, [&] {
        std::string got = reply(whole);
        int next = open();
        return got + (d->isReplyReady(half) ? " half ready" : "") + (next > half ? "" : " renumbered");
    });
    bool done = meanwhile.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    in.letGo();
    reader.join();
    ASSERT_TRUE(done) << "a requesting thread waited for the reader";
    EXPECT_EQ(meanwhile.get(), "body:came");
    EXPECT_EQ(reply(half), "body:partrest");
}

TEST_F(DispatcherReading, ReplyLongerThanTheLimitFailsItsRequestAndReadingGoesOn) {
    d->setMaxReplyBytes(10);
    int a = open(), b = open(), c = open();
    read(msg(5, a, "rcct") + msg(5, b, "rcct") + msg(5, c, "rcct") + msg(7, a, "0123456") +
         msg(7, b, "0123456789") + msg(7, a, "789x") + msg(7, a, "more") + msg(7, a, "") +
         msg(7, b, "") + msg(7, c, "after") + msg(7, c, ""));
    EXPECT_EQ(reply(a), "Reply longer than 10 bytes");
    EXPECT_EQ(reply(b), "body:0123456789");
    EXPECT_EQ(reply(c), "body:after");
}

TEST_F(DispatcherReading, EmptyReplyIsAtItsEndAtOnce) {
    int a = open();
    read(msg(5, a, "rcct") + msg(7, a, ""));
    d->increaseRefCounter();
    std::unique_ptr<Reply> r(d->getReply(a));
    EXPECT_TRUE(r->getInputStream()->eof());
}

TEST_F(DispatcherReading, MessagesNobodyAwaitsAreDroppedAndReadingGoesOn) {
    LogCapture log(2);
    int a = open();
    read(msg(5, 99, "rcct") + msg(7, 99, "stray") + msg(7, 99, "") +  // never asked
         msg(0, 3, "no handler") + msg(8, 4, "") +                    // no handlers set
         msg(4, 1, std::string(20, 'x')) + msg(6, a, "ours") +        // the device's types
         msg(12, a, "undefined") + msg(0xffff, a, "") +
         msg(5, a, "rcct-and-more") + msg(7, a, "kept") + msg(7, a, ""));
    EXPECT_EQ(reply(a), "body:kept");
    EXPECT_TRUE(log.contains("Failed to find map entry for sequence 99"));
}

TEST_F(DispatcherReading, ReplyHeaderAfterTheReplyBeganIsDropped) {
    int a = open();
    read(msg(5, a, "rcct") + msg(7, a, "one") + msg(5, a, "rcct") + msg(7, a, "two") +
         msg(7, a, "") + msg(7, a, "late"));
    EXPECT_EQ(reply(a), "body:onetwo");
}

TEST_F(DispatcherReading, HandlersGetTheirTypesWithHostOrderHeaders) {
    Collector mng, tunnel;
    d->setMngHandlerCallback(&mng);
    d->setWebdavHandlerCallback(&tunnel);
    std::string big(65535, 'p');
    read(msg(0, 1, "req") + msg(8, 7, "") + msg(1, 2, "resp") + msg(10, 7, "GET /") +
         msg(2, 3, "") + msg(3, 0xfffe, big) + msg(10, 7, ""));
    ASSERT_EQ(mng.got.size(), 4u);
    EXPECT_EQ(mng.got[0].type, 0);
    EXPECT_EQ(mng.got[0].payload, "req");
    EXPECT_EQ(mng.got[3].seq, 0xfffe);
    EXPECT_EQ(mng.got[3].payload, big);
    ASSERT_EQ(tunnel.got.size(), 3u);
    EXPECT_EQ(tunnel.got[1].type, 10);
    EXPECT_EQ(tunnel.got[1].seq, 7);
    EXPECT_EQ(tunnel.got[1].payload, "GET /");
    EXPECT_EQ(mng.terminations, 1);  // the end of the stream
    EXPECT_EQ(tunnel.terminations, 0);
}

TEST_F(DispatcherReading, HowReadingEnds) {
    struct Case {
        const char* name;
        std::string bytes;
        bool closing;
        int failures;
    } cases[] = {
        {"clean end", msg(7, 9, ""), false, 0},
        {"cut after a header's first byte", msg(7, 9, "") + fromHex("00"), false, 0},
        {"cut inside a header", msg(7, 9, "") + fromHex("0007"), false, 1},
        {"cut inside a payload", msg(7, 9, "").substr(0, 6) + msg(0, 1, "abc").substr(0, 8), false, 1},
        {"reply header too short", msg(5, 9, "rc"), false, 1},
        {"failure while closing", fromHex("000700"), true, 0},
    };
    for (const Case& c : cases) {
        SyncDispatcher* x = new SyncDispatcher;
        Collector mng;
        Failures cb;
        x->setMngHandlerCallback(&mng);
        x->setCloseFlag(c.closing);
        ChunkedInputStream in(c.bytes);
        x->ThreadReadStream(&in, &cb);
        EXPECT_EQ(cb.count, c.failures) << c.name;
        EXPECT_EQ(mng.terminations, 1) << c.name;
        x->destroy();
    }
}

// Blocking reads of a socket it does not own.
class SocketReader : public SocketInputStream {
public:
    explicit SocketReader(int fd) : mFd(fd) {}
    int read(char* buf, int len) override {
        for (;;) {
            ssize_t n = ::read(mFd, buf, static_cast<size_t>(len));
            if (n >= 0) return static_cast<int>(n);
            if (errno != EINTR) throw IOException("read failed");
        }
    }
    void close() override {}

private:
    int mFd;
};

// A link that ends one byte into a header, after a whole message: the
// reading ends cleanly, and nothing is made of the byte (nor of the
// message before it).
TEST_F(DispatcherReading, LinkEndingOneByteIntoAHeaderIsACleanEnd) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const std::string bytes = msg(0, 1, "abc") + fromHex("00");
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::shutdown(fds[1], SHUT_WR), 0);
    Collector mng;
    Failures cb;
    d->setMngHandlerCallback(&mng);
    SocketReader in(fds[0]);
    d->ThreadReadStream(&in, &cb);
    EXPECT_EQ(cb.count, 0);
    EXPECT_EQ(mng.terminations, 1);
    ASSERT_EQ(mng.got.size(), 1u);
    EXPECT_EQ(mng.got[0].payload, "abc");
    ::close(fds[0]);
    ::close(fds[1]);
}

// Throws a time-out at the reads the test names, else serves its bytes.
class TimingOutStream : public InputStream {
public:
    explicit TimingOutStream(std::deque<std::string> script) : mScript(std::move(script)) {}
    int read(char* buf, int len) override {
        if (mScript.empty()) return 0;
        if (mScript.front() == "timeout") {
            mScript.pop_front();
            if (onTimeout) onTimeout();
            throw TimeoutIOException("Connection failure");
        }
        int n = std::min<int>(len, mScript.front().size());
        memcpy(buf, mScript.front().data(), n);
        mScript.front().erase(0, n);
        if (mScript.front().empty()) mScript.pop_front();
        return n;
    }
    void close() override {}
    bool eof() override { return false; }

    std::function<void()> onTimeout;

private:
    std::deque<std::string> mScript;
};

TEST_F(DispatcherReading, SilenceIsToleratedUntilAnHourAfterTheLastRequest) {
    ManualClock clock;
    ScopedClock scoped(&clock);
    Failures cb;
    {
        // No request completed yet: time-outs are waited out.
        TimingOutStream in({"timeout", "timeout", msg(7, 1, ""), "timeout"});
        in.onTimeout = [&] { clock.advance(7200); };
        d->ThreadReadStream(&in, &cb);
        EXPECT_EQ(cb.count, 0);
    }
    int a = open();  // completes at the current time
    {
        TimingOutStream in({"timeout", msg(5, a, "rcct")});
        in.onTimeout = [&] { clock.advance(3600); };
        d->ThreadReadStream(&in, &cb);
        EXPECT_EQ(cb.count, 0);
    }
    {
        LogCapture log(1);
        TimingOutStream in({"timeout", msg(7, a, "")});
        in.onTimeout = [&] { clock.advance(1); };
        d->ThreadReadStream(&in, &cb);
        EXPECT_EQ(cb.count, 1);
        EXPECT_TRUE(log.contains("Failed getting reply to a request"));
    }
    {
        d->aboutToStop();
        TimingOutStream in({"timeout", "never read"});
        d->ThreadReadStream(&in, &cb);
        EXPECT_EQ(cb.count, 1);  // a time-out while closing is the end
    }
}

// A read time-out anywhere inside a header: the header is read whole
// afterwards, and every message after it is read in step.
TEST_F(DispatcherReading, TimeOutInsideAHeaderKeepsTheStreamInStep) {
    Failures cb;
    Collector mng;
    d->setMngHandlerCallback(&mng);
    for (int cut = 1; cut < 6; ++cut) {
        SCOPED_TRACE(cut);
        mng.got.clear();
        const std::string second = msg(2, 1, "second");
        TimingOutStream in({msg(0, 1, "first"), second.substr(0, cut), "timeout", "timeout",
                            second.substr(cut), "timeout", msg(0, 2, "third")});
        d->ThreadReadStream(&in, &cb);
        EXPECT_EQ(cb.count, 0);
        ASSERT_EQ(mng.got.size(), 3u);
        EXPECT_EQ(mng.got[1].type, 2);
        EXPECT_EQ(mng.got[1].payload, "second");
        EXPECT_EQ(mng.got[2].payload, "third");
    }
    // A time-out inside a header while closing is the end, not a failure.
    d->aboutToStop();
    TimingOutStream in({std::string("\0\0\0", 3), "timeout", "never read"});
    d->ThreadReadStream(&in, &cb);
    EXPECT_EQ(cb.count, 0);
}

TEST_F(DispatcherReading, DestroyWaitsForTheLastReference) {
    LogCapture log(4);
    d->increaseRefCounter();
    std::unique_ptr<Request> r(d->createRequest(&sent));
    d->destroy();
    EXPECT_TRUE(log.contains("Wait b4 delete SyncDispatcher"));
    EXPECT_FALSE(log.contains("Delete SyncDispatcher"));
    r->close();
    EXPECT_TRUE(log.contains("Delete SyncDispatcher"));
    d = new SyncDispatcher;
}

TEST_F(DispatcherReading, FailedRequestsAndRepliesReleaseTheirReference) {
    LogCapture log(4);
    d->increaseRefCounter();
    EXPECT_THROW(d->createRequest(nullptr), IOException);  // not connected
    d->increaseRefCounter();
    EXPECT_THROW(d->getReply(42), Exception);  // never asked
    d->destroy();
    EXPECT_TRUE(log.contains("Delete SyncDispatcher"));
    EXPECT_FALSE(log.contains("Wait b4"));
    d = new SyncDispatcher;
}

TEST_F(DispatcherReading, PDUsAreRefusedWhileStopping) {
    d->aboutToStop();
    std::string pdu = msg(1, 1, "rcct");
    try {
        d->sendZYTPData(&pdu[0], pdu.size());
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "About to stop");
    }
}

}  // namespace

TEST_F(DispatcherReading, BoundedWaitGivesUpAndTheLateReplyIsDroppedQuietly) {
    int late = open();
    int next = open();
    d->increaseRefCounter();
    long long before = RealTime::monotonicMs();
    try {
        d->getReply(late, 50);
        ADD_FAILURE() << "a reply came from nowhere";
    } catch (const TimeoutIOException& e) {
        EXPECT_STREQ(e.what(), "No reply from the portal within 1 seconds");
    }
    EXPECT_GE(RealTime::monotonicMs() - before, 50);

    // The late reply meets no entry: dropped, and the connection reads on.
    LogCapture log(2);
    Failures failures;
    read(msg(5, late, "rcct") + msg(7, late, "stale") + msg(7, late, "") + msg(5, next, "rcct") +
             msg(7, next, "fresh") + msg(7, next, ""),
         &failures);
    EXPECT_EQ(failures.count, 0);
    EXPECT_TRUE(log.contains("Reply header dropped"));
    // A reply that is there is taken even when no time is left.
    d->increaseRefCounter();
    std::unique_ptr<Reply> r(d->getReply(next, 0));
    EXPECT_EQ(teststreams::readAll(*r->getInputStream(), 3), "fresh");
}

// A wait for a reply to be ready takes nothing: its bound leaves the entry
// for the reply, which is then read as any other; a thread waiting for it
// goes on once the link has brought it.
TEST_F(DispatcherReading, AwaitReadyTakesNoReplyAndItsBoundKeepsTheEntry) {
    int first = open();
    int second = open();
    long long before = RealTime::monotonicMs();
    d->awaitReady(first, 30);
    EXPECT_GE(RealTime::monotonicMs() - before, 30);
    std::thread waiter([&] { d->awaitReady(second, 600000); });
    read(msg(5, first, "rcct") + msg(7, first, "one") + msg(7, first, "") + msg(5, second, "rcct") +
         msg(7, second, "two") + msg(7, second, ""));
    waiter.join();
    EXPECT_EQ(reply(first), "body:one");
    EXPECT_EQ(reply(second), "body:two");
    // Gone (taken) or never opened: nothing to wait for.
    d->awaitReady(second, 600000);
    d->awaitReady(first + 100, 600000);
}

TEST_F(DispatcherReading, AStopEndsAnUnboundedWaitAndTheLateReplyIsDroppedQuietly) {
    int held = open();
    int next = open();
    // Stopped at the third look: the wait ends though no time bound was set.
    int looks = 0;
    d->increaseRefCounter();
    try {
        d->getReply(held, -1, [&] { return ++looks >= 3; });
        ADD_FAILURE() << "a reply came from nowhere";
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Stopped while waiting for the portal");
    }
    EXPECT_EQ(looks, 3);

    LogCapture log(2);
    Failures failures;
    read(msg(5, held, "rcct") + msg(7, held, "stale") + msg(7, held, "") + msg(5, next, "rcct") +
             msg(7, next, "fresh") + msg(7, next, ""),
         &failures);
    EXPECT_EQ(failures.count, 0);
    EXPECT_TRUE(log.contains("Reply header dropped"));
    // A reply that is there is taken while nothing asks to stop.
    d->increaseRefCounter();
    std::unique_ptr<Reply> r(d->getReply(next, -1, [] { return false; }));
    EXPECT_EQ(teststreams::readAll(*r->getInputStream(), 3), "fresh");
}

namespace {

// A reply of many body messages, each piece different.
std::string longBody(size_t bytes) {
    std::string body(bytes, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
    return body;
}

std::string replyOf(int seq, const std::string& body) {
    std::string out = msg(5, seq, "rcct");
    for (size_t at = 0; at < body.size(); at += 16384) out += msg(7, seq, body.substr(at, 16384));
    return out + msg(7, seq, "");
}

// The reader on a thread of its own over bytes in memory, begun from
// inside the test's first wait for a reply (so a streamed reply is marked
// before any of it comes).
class StreamedReplies : public DispatcherReading {
protected:
    ~StreamedReplies() override {
        if (reader.joinable()) reader.join();
    }
    std::function<bool()> beginReading(const std::string& bytes) {
        in.reset(new ChunkedInputStream(bytes, 5000));
        return [this] {
            if (!reader.joinable()) reader = std::thread([this] { d->ThreadReadStream(in.get(), nullptr); });
            return false;
        };
    }
    Reply* streamed(int seq, const std::function<bool()>& stopped) {
        d->increaseRefCounter();
        return d->getReply(seq, -1, stopped, true);
    }

    std::unique_ptr<ChunkedInputStream> in;
    std::thread reader;
};

}  // namespace

// A streamed reply far longer than what the dispatcher may hold at once is
// read whole: the reader waits for its user, a window at a time.
TEST_F(StreamedReplies, AReplyLongerThanTheLimitIsReadWholeAWindowAtATime) {
    d->setMaxReplyBytes(64 << 10);
    d->setStreamWindow(4 << 10);
    int a = open(), b = open();
    std::string body = longBody(1 << 20);
    std::function<bool()> go = beginReading(replyOf(a, body) + replyOf(b, "after"));
    std::unique_ptr<Reply> r(streamed(a, go));
    EXPECT_TRUE(teststreams::readAll(*r->getInputStream(), 1000) == body);
    EXPECT_TRUE(r->getInputStream()->eof());
    r->close();
    EXPECT_EQ(reply(b), "body:after");
}

// A thread that waits for another reply first is never stuck behind a
// streamed one that nobody reads meanwhile; and one given up midway lets
// the reader go on.
TEST_F(StreamedReplies, AWaitForAnotherReplyOrAnEndedOneLetsTheReaderGoOn) {
    d->setStreamWindow(4 << 10);
    int a = open(), b = open(), c = open(), e = open();
    std::string body = longBody(256 << 10);
    std::function<bool()> go =
        beginReading(replyOf(a, body) + replyOf(b, "second") + replyOf(c, body) + replyOf(e, "last"));
    std::unique_ptr<Reply> first(streamed(a, go));
    d->increaseRefCounter();
    std::unique_ptr<Reply> second(d->getReply(b, 60000));
    EXPECT_EQ(teststreams::readAll(*second->getInputStream(), 100), "second");
    EXPECT_TRUE(teststreams::readAll(*first->getInputStream(), 1000) == body);
    // Read in part and closed: the rest is dropped as it comes.
    std::unique_ptr<Reply> third(streamed(c, nullptr));
    char piece[100];
    EXPECT_EQ(third->getInputStream()->read(piece, sizeof piece), 100);
    third->close();
    EXPECT_EQ(reply(e), "body:last");
}

// Bytes that came before the link ended are read; then the read fails as
// a lost link, never as the end of the reply.
TEST_F(DispatcherReading, AStreamedReplyCutByTheLinkFailsAsALostLink) {
    int a = open();
    read(msg(5, a, "rcct") + msg(7, a, "begun"));
    d->increaseRefCounter();
    std::unique_ptr<Reply> r(d->getReply(a, -1, nullptr, true));
    char piece[16];
    EXPECT_EQ(r->getInputStream()->read(piece, sizeof piece), 5);
    EXPECT_THROW(r->getInputStream()->read(piece, sizeof piece), ReplyCutIOException);
}

// stop lets go of a reader held back by a streamed reply nobody reads.
TEST(StreamedReplyStop, AStopLetsGoOfAHeldReader) {
    SyncDispatcher* d = new SyncDispatcher;
    d->setStreamWindow(4 << 10);
    StringOutputStream sent;
    d->increaseRefCounter();
    std::unique_ptr<Request> q(d->createRequest(&sent));
    q->close();
    int a = q->getSeq();
    ChunkedInputStream in(replyOf(a, longBody(256 << 10)), 5000);
    bool started = false;
    d->increaseRefCounter();
    std::unique_ptr<Reply> r(d->getReply(a, -1,
                                         [&] {
                                             if (!started) d->start(&in, &sent, nullptr);
                                             started = true;
                                             return false;
                                         },
                                         true));
    d->stop();
    EXPECT_THROW(teststreams::readAll(*r->getInputStream(), 1000), ReplyCutIOException);
    r->close();
    d->destroy();
}

// A thread waiting for a reply counts the time in which nothing moves on the
// link: bytes of any reply end the silence; a link nobody waits on is never
// silent.
TEST_F(DispatcherReading, AWaitCountsOnlyTheTimeInWhichNothingMoves) {
    ManualClock clock;
    ScopedClock scoped(&clock);
    int held = open(), other = open();
    clock.advance(600);
    EXPECT_EQ(d->silentMs(), 0);

    // The stop check is asked once the wait has begun.
    std::atomic<bool> waiting{false};
    auto waiter = std::async(std::launch::async, [&] {
        d->increaseRefCounter();
        try {
            std::unique_ptr<Reply> r(d->getReply(held, -1, [&] {
                waiting = true;
                return false;
            }));
            return "body:" + teststreams::readAll(*r->getInputStream(), 3);
        } catch (const Exception& e) {
            return std::string(e.what());
        }
    });
    ASSERT_TRUE(waitUntil([&] { return waiting.load(); }, std::chrono::seconds(60)));
    clock.advance(200);
    EXPECT_EQ(d->silentMs(), 200000);

    // Another reply comes whole, and the link stands still before held's.
    StallingStream in(replyOf(other, "came"), replyOf(held, "late"));
    std::future<void> stalled = in.stalled();
    std::thread reader([&] { d->ThreadReadStream(&in, nullptr); });
    ASSERT_EQ(stalled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(d->silentMs(), 0);
    clock.advance(3);
    EXPECT_EQ(d->silentMs(), 3000);

    in.letGo();
    reader.join();
    EXPECT_EQ(waiter.get(), "body:late");
    EXPECT_EQ(d->silentMs(), 0);
}
