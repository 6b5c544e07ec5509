#include <openssl/err.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/Clock.h"
#include "common/Exception.h"
#include "common/SSLCtx.h"
#include "common/SSLInputStream.h"
#include "common/SSLOutputStream.h"
#include "common/SSLSocket.h"
#include "common/Socket.h"
#include "common/tests/TLSTestPeer.h"
#include "testsupport/LogCapture.h"

using tlstest::TestPKI;
using tlstest::TestTLSServer;

namespace {

std::string pattern(size_t n, unsigned seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xff);
    return s;
}

// A verified connection to a test server in the given mode.
class SSLStreamsTest : public ::testing::Test {
protected:
    SSLStreamsTest() : ctx(TLSv1_CLIENT) {
        ctx.enableClientCertVerifyPolicy("/C=XX/O=Zylor Maker");
        ctx.loadTrustedCAs(pki.caFile().c_str());
    }

    void open(TestTLSServer::Mode mode) {
        server = std::make_unique<TestTLSServer>(pki.leaf("portal.zylor.test"), mode);
        socket = std::make_unique<SSLSocket>(&ctx);
        sockaddr_storage a = server->address();
        socket->Connect(&a, server->port());
        ASSERT_TRUE(tlstest::clientHandshake(socket->getSSL(), socket->getSocket()));
        socket->VerifyCert("portal.zylor.test");
        in = std::make_unique<SSLInputStream>(socket->getSSL());
        out = std::make_unique<SSLOutputStream>(socket->getSSL());
    }

    void write(const std::string& data) { out->write(const_cast<char*>(data.data()), data.size()); }

    TestPKI pki;
    SSLCtx ctx;
    ManualClock clock;
    ScopedClock scoped{&clock};
    std::unique_ptr<TestTLSServer> server;
    std::unique_ptr<SSLSocket> socket;
    std::unique_ptr<SSLInputStream> in;
    std::unique_ptr<SSLOutputStream> out;
};

TEST_F(SSLStreamsTest, WritesGatherUntilTheBufferIsFull) {
    open(TestTLSServer::SINK);
    std::string data = pattern(40000);
    write(data.substr(0, 16383));
    EXPECT_FALSE(server->waitReceived(1, 200));
    write(data.substr(16383, 1));
    ASSERT_TRUE(server->waitReceived(16384));
    EXPECT_EQ(server->received(), data.substr(0, 16384));

    write(data.substr(16384));  // 23616 more: one more full buffer, 7232 kept
    ASSERT_TRUE(server->waitReceived(32768));
    EXPECT_FALSE(server->waitReceived(32769, 200));
    out->flush();
    ASSERT_TRUE(server->waitReceived(40000));
    EXPECT_EQ(server->received(), data);
    out->flush();  // nothing buffered: nothing sent, no error
}

// A large write after a few buffered bytes: the buffer is filled and sent,
// whole buffers of the rest go out from where they lie, the tail waits.
TEST_F(SSLStreamsTest, LargeWritesGoOutInFullBuffers) {
    open(TestTLSServer::SINK);
    std::string data = pattern(100 + 3 * 16384 + 500, 3);
    write(data.substr(0, 100));
    write(data.substr(100));
    ASSERT_TRUE(server->waitReceived(3 * 16384));
    EXPECT_FALSE(server->waitReceived(3 * 16384 + 1, 200));
    out->flush();
    ASSERT_TRUE(server->waitReceived(data.size()));
    EXPECT_EQ(server->received(), data);
    EXPECT_EQ(out->getCounter(), 16384u);
}

// Records that came together are read one after another without waiting
// on the socket, which has nothing more to give.
TEST_F(SSLStreamsTest, RecordsThatCameTogetherAreReadWithoutWaiting) {
    open(TestTLSServer::ECHO);
    in->setTimeout(5);
    for (int round = 0; round < 20; ++round) {
        std::string sent;
        for (int i = 0; i < 3; ++i) {
            std::string piece = pattern(50 + i, round * 3 + i);
            write(piece);
            out->flush();  // a record each
            sent += piece;
        }
        std::string got;
        char buf[16];
        for (int i = 0; i < 1000 && got.size() < sent.size(); ++i) {
            int n = in->read(buf, sizeof(buf));  // each read below a record's size
            ASSERT_GT(n, 0);
            got.append(buf, n);
        }
        ASSERT_EQ(got, sent) << round;
    }
}

TEST_F(SSLStreamsTest, ByteTotalIsPublishedEveryFiveSeconds) {
    open(TestTLSServer::SINK);
    std::string data = pattern(40000);
    write(data);  // two full buffers go out
    EXPECT_EQ(out->getCounter(), 16384u);  // the first send publishes at once
    out->flush();
    EXPECT_EQ(out->getCounter(), 16384u);
    clock.advance(6);
    write("!");
    out->flush();
    EXPECT_EQ(out->getCounter(), 40001u);
    ASSERT_TRUE(server->waitReceived(40001));
    EXPECT_EQ(server->received(), data + "!");
}

TEST_F(SSLStreamsTest, EchoRoundTrip) {
    open(TestTLSServer::ECHO);
    write("hello portal");
    out->flush();
    std::string got;
    char buf[64];
    for (int i = 0; i < 20 && got.size() < 12; ++i) {
        int n = in->read(buf, sizeof(buf));
        ASSERT_GT(n, 0);
        got.append(buf, n);
    }
    EXPECT_EQ(got, "hello portal");
    EXPECT_FALSE(in->eof());
}

TEST_F(SSLStreamsTest, PeerClosingTheSessionEndsTheStream) {
    open(TestTLSServer::CLOSE_TLS);
    char buf[16];
    EXPECT_EQ(in->read(buf, sizeof(buf)), 0);
}

TEST_F(SSLStreamsTest, SilentPeerTimesOut) {
    open(TestTLSServer::SILENT);
    LogCapture log(1);
    in->setTimeout(1);
    char buf[16];
    try {
        in->read(buf, sizeof(buf));
        ADD_FAILURE() << "no exception";
    } catch (const IOException&) {
        ADD_FAILURE() << "a time-out is no IOException";
    } catch (const TimeoutIOException& e) {
        EXPECT_STREQ(e.what(), "Connection failure");
    }
    EXPECT_TRUE(log.contains("SSL timeout - SSL_ERROR_WANT_READ"));
}

TEST_F(SSLStreamsTest, ClosedConnectionFailsReadsAndWrites) {
    open(TestTLSServer::ECHO);
    LogCapture log(1);
    socket->closeSocket();
    char buf[16];
    EXPECT_THROW(in->read(buf, sizeof(buf)), IOException);
    write("lost");
    EXPECT_THROW(out->flush(), IOException);
    EXPECT_TRUE(log.contains("Failed writing"));
    out->flush();  // the failed bytes were dropped, nothing is sent again
}

// The reader ends without reading a descriptor that is no longer the
// connection's, and says nothing: the close was ours.
TEST_F(SSLStreamsTest, CloseSocketWakesAWaitingReader) {
    open(TestTLSServer::SILENT);
    LogCapture log(1);
    in->setTimeout(10);  // a reader left waiting would end in the time-out instead
    std::atomic<int> outcome{0};  // 1 IOException, 2 anything else
    std::thread reader([&] {
        char buf[16];
        try {
            in->read(buf, sizeof(buf));
            outcome = 2;
        } catch (const IOException&) {
            outcome = 1;
        } catch (...) {
            outcome = 2;
        }
    });
    // Let the reader reach its wait; it fails the same way if it gets there later.
    server->waitReceived(1, 100);
    socket->closeSocket();
    reader.join();
    EXPECT_EQ(outcome, 1);
    EXPECT_FALSE(log.contains("Failed reading")) << log.all().front();
}

TEST_F(SSLStreamsTest, PeerGoneDuringAWriteIsAnError) {
    open(TestTLSServer::CLOSE_TLS);
    char buf[16];
    ASSERT_EQ(in->read(buf, sizeof(buf)), 0);  // the peer's close_notify
    server.reset();                             // and its socket is gone
    std::string data = pattern(16384);
    bool failed = false;
    // The first write may still reach the kernel; a later one meets the reset.
    for (int i = 0; i < 20 && !failed; ++i) {
        try {
            write(data);
        } catch (const IOException& e) {
            EXPECT_STREQ(e.what(), "Connection failure");
            failed = true;
        }
    }
    EXPECT_TRUE(failed);
}

// A send that timed out leaves a part of its record inside the TLS library;
// sending on would put those old bytes in the place of new ones.
TEST_F(SSLStreamsTest, StreamRefusesWorkAfterAFailedSend) {
    open(TestTLSServer::SILENT);
    out->setTimeout(1);
    LogCapture log(1);
    std::string old = pattern(SSLOutputStream::kBufferSize, 1);
    bool failed = false;
    // The socket buffers fill within some megabytes.
    for (int i = 0; i < 4000 && !failed; ++i) {
        try {
            write(old);
        } catch (const IOException&) {
            failed = true;
        }
    }
    ASSERT_TRUE(failed);
    server->resume();
    std::string fresh = pattern(SSLOutputStream::kBufferSize, 2);
    EXPECT_THROW(write(fresh), IOException);
    EXPECT_TRUE(log.contains("Failed writing to ssl socket"));
}

TEST_F(SSLStreamsTest, ClosedStreamsRefuseWork) {
    open(TestTLSServer::SINK);
    in->close();
    out->close();
    char buf[4];
    EXPECT_THROW(in->read(buf, sizeof(buf)), IOException);
    write("x");
    EXPECT_THROW(out->flush(), IOException);
}

TEST_F(SSLStreamsTest, DeletingWithBufferedBytesSendsNothing) {
    open(TestTLSServer::SINK);
    write("never sent");
    out.reset();
    EXPECT_FALSE(server->waitReceived(1, 200));
}

// The host check may come while the reader takes in the peer's session
// tickets, which replace the connection's session.
TEST_F(SSLStreamsTest, HostCheckWhileReading) {
    open(TestTLSServer::ECHO);
    in->setTimeout(10);
    std::atomic<bool> readerFailed{false};
    std::thread reader([&] {
        char buf[16];
        try {
            if (in->read(buf, sizeof(buf)) <= 0) readerFailed = true;
        } catch (const Exception&) {
            readerFailed = true;
        }
    });
    for (int i = 0; i < 200; ++i) EXPECT_NO_THROW(socket->VerifyCert("portal.zylor.test"));
    write("x");
    out->flush();
    reader.join();
    EXPECT_FALSE(readerFailed);
}

// One thread reads while another writes on the same connection.
TEST_F(SSLStreamsTest, ConcurrentReaderAndWriter) {
    open(TestTLSServer::ECHO);
    in->setTimeout(10);  // a lost echo fails the test instead of hanging it
    out->setTimeout(10);
    const int kMessages = 200;
    const std::string message = pattern(1000, 7);
    std::string echoed;
    std::atomic<bool> readerFailed{false};
    std::thread reader([&] {
        char buf[4096];
        try {
            while (echoed.size() < kMessages * message.size()) {
                int n = in->read(buf, sizeof(buf));
                if (n <= 0) break;
                echoed.append(buf, n);
            }
        } catch (const Exception&) {
            readerFailed = true;
        }
    });
    for (int i = 0; i < kMessages && !readerFailed; ++i) {
        write(message);
        out->flush();
        out->getCounter();
    }
    reader.join();
    EXPECT_FALSE(readerFailed);
    ASSERT_EQ(echoed.size(), kMessages * message.size());
    for (int i = 0; i < kMessages; ++i)
        ASSERT_EQ(echoed.compare(i * message.size(), message.size(), message), 0) << i;
}

}  // namespace
