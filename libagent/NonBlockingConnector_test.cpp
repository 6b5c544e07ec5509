/*
 * Runs the plain and the SSL connector against local sockets and checks that each gives one
 * report, or none once cancelled. Recorder collects the reports and can stop the dispatcher, which
 * the fixtures own together with the log capture. Success and failure tests run the loop under
 * BoundedLoop, while time-out tests let a Ticker drive a manual clock, so that no test has to wait
 * out a real time-out.
 */
#include "libagent/NonBlockingConnector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Clock.h"
#include "common/SSLCtx.h"
#include "common/SSLSocket.h"
#include "common/Socket.h"
#include "common/tests/TLSTestPeer.h"
#include "libagent/NonBlockingSSLConnector.h"
#include "testsupport/BoundedLoop.h"
#include "testsupport/LogCapture.h"

using tlstest::TestPKI;
using tlstest::TestTLSServer;

namespace {

struct Report {
    int fd;
    int rc;
    int err;
};

// Records the reports; ends the loop at the first one unless told otherwise.
class Recorder : public NBConnectNotifier {
public:
    explicit Recorder(ServiceDispatcher& d) : mD(d) {}
    // The report is stored before then runs, so a callback that starts another connector finds it
    // already in the list. The shutdown applies even when then is set, which is why a test that
    // chains connectors clears stopAtReport.
    void notify(int fd, NBConnectRC rc, int err) override {
        reports.push_back({fd, rc, err});
        if (then) then(fd, rc);
        if (stopAtReport) mD.Shutdown();
    }
    std::vector<Report> reports;
    std::function<void(int, NBConnectRC)> then;
    bool stopAtReport = true;

private:
    ServiceDispatcher& mD;
};

// A socket handler on an always-writable descriptor running fn every turn.
class Ticker : public EventHandler {
public:
    Ticker(ServiceDispatcher& d, std::function<void(int)> fn) : mD(d), mFn(std::move(fn)) {
        // Nothing is ever written to the pair, so its send buffer stays empty and polling for
        // writability succeeds at once on every turn.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, mPair), 0);
        setSocket(mPair[0]);
        setSelectType(2);
        mD.registerSocketHandler(this);
    }
    ~Ticker() override {
        // Unregistered before the descriptors close, so the dispatcher is not left polling a
        // closed or reused number.
        mD.unregisterSocketHandler(this);
        close(mPair[0]);
        close(mPair[1]);
    }
    // Turns count from 1, as the counter is raised before the call.
    void handleEvents() override { mFn(++mCalls); }

private:
    ServiceDispatcher& mD;
    std::function<void(int)> mFn;
    int mPair[2] = {-1, -1};
    int mCalls = 0;
};

// A TCP socket on 127.0.0.1 with a kernel-chosen port (host byte order).
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    // backlog < 0: bound but not listening, so connects are refused.
    explicit Listener(int backlog) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        // Without listen the port stays taken but a connect to it is answered with a reset, which
        // gives a dependable refusal.
        if (backlog >= 0) {
            EXPECT_EQ(listen(fd, backlog), 0);
        }
        // The address was bound with port 0, so the number the kernel chose has to be read back.
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    sockaddr_storage address() const {
        sockaddr_storage s;
        zero_addr(&s);
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        return s;
    }
};

// A non-blocking connect to 127.0.0.1:port, left in progress.
int startConnect(uint16_t port) {
    sockaddr_storage a;
    zero_addr(&a);
    reinterpret_cast<sockaddr_in*>(&a)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = rs_create(SOCK_STREAM, 0, htons(port), &a);
    // Must come before rs_connect, which could otherwise block until the peer answers.
    SetSocketBlockingMode(fd, 0);
    // The value -2 is what a connect still in progress is expected to return; any other result
    // fails the test here.
    EXPECT_EQ(rs_connect(fd, &a), -2);
    return fd;
}

// A listener whose accept queue is full, so a further connect stays pending.
struct FullListener {
    // Linux lets an accept queue hold one connection more than its backlog, so with 0 a single
    // queued connect fills it.
    Listener listener{0};
    int queued = -1;
    FullListener() {
        queued = startConnect(listener.port);
        // Writability means the TCP handshake is complete on this side. Without the wait, a later
        // connect could take the one free place first.
        pollfd p = {queued, POLLOUT, 0};
        EXPECT_EQ(poll(&p, 1, 5000), 1);  // it sits in the accept queue now
    }
    ~FullListener() { close(queued); }
};

class NBConnectTest : public ::testing::Test {
protected:
    // Writing to a closed peer then returns an error instead of killing the test process.
    NBConnectTest() { signal(SIGPIPE, SIG_IGN); }  // as the daemon does

    // The bound keeps a lost report from hanging the test: the loop gives up after the given
    // seconds and the timedOut check fails.
    void run(int seconds = 10) {
        BoundedLoop loop(d, seconds);
        loop.run();
        EXPECT_FALSE(loop.timedOut());
    }

    LogCapture log;
    ServiceDispatcher d;
    // Keeps a reference to d, so d must be declared before it.
    Recorder rec{d};
};

// Tests whose time-outs pass on a manual clock: every turn moves it a second.
class NBConnectTimeoutTest : public NBConnectTest {
protected:
    // Runs turns until stopTurn; fn may act at a given turn.
    void runTurns(int stopTurn, std::function<void(int)> fn = nullptr) {
        // The loop has to run on past the first report, or a second one would go unseen.
        rec.stopAtReport = false;
        Ticker ticker(d, [&](int turn) {
            // The clock moves before fn runs, so at turn 2 fn sees two seconds gone.
            clock.advance(1);
            if (fn) fn(turn);
            if (turn >= stopTurn) d.Shutdown();
        });
        d.Run();
    }

    ManualClock clock{1700000000, 1000};
    // Is given a pointer to clock, so it is declared after it and destroyed before it.
    ScopedClock scoped{&clock};
};

TEST_F(NBConnectTest, TcpConnectReportsConnectedOnce) {
    Listener server(4);
    int fd = startConnect(server.port);
    void* handle = NonBlockingConnector::notifyOnConnect(fd, &rec, 10, &d);
    EXPECT_NE(handle, nullptr);
    run();
    ASSERT_EQ(rec.reports.size(), 1u);
    EXPECT_EQ(rec.reports[0].fd, fd);
    EXPECT_EQ(rec.reports[0].rc, NB_CONNECTED);
    EXPECT_EQ(rec.reports[0].err, 0);
    EXPECT_TRUE(log.contains("Non-blocking socket " + std::to_string(fd) + " is connected"));
    NonBlockingConnector::cancelNotify(handle);  // dead handle: ignored
    close(fd);
}

TEST_F(NBConnectTest, TcpConnectRefused) {
    Listener closedPort(-1);
    int fd = startConnect(closedPort.port);
    NonBlockingConnector::notifyOnConnect(fd, &rec, 10, &d);
    run();
    ASSERT_EQ(rec.reports.size(), 1u);
    EXPECT_EQ(rec.reports[0].rc, NB_FAILED);
    // The socket's error number goes to the log only; a plain TCP report carries err 0 even on
    // failure.
    EXPECT_EQ(rec.reports[0].err, 0);
    // On Linux 111 is ECONNREFUSED, and rc=0 shows that getsockopt itself worked.
    EXPECT_TRUE(log.contains("Non-blocking socket " + std::to_string(fd) +
                             " reported an error (rc=0 err=111)"));
    close(fd);
}

TEST_F(NBConnectTest, NotifierMayStartANewConnector) {
    Listener closedPort(-1);
    Listener server(4);
    int first = startConnect(closedPort.port);
    int second = -1;
    rec.stopAtReport = false;
    // The failure of first starts second from inside notify, when the first connector is already
    // deleted. The second report takes the else branch and ends the loop, so the list holds the
    // failure and then the success.
    rec.then = [&](int, NBConnectRC rc) {
        if (rc == NB_FAILED) {
            second = startConnect(server.port);
            NonBlockingConnector::notifyOnConnect(second, &rec, 10, &d);
        } else {
            d.Shutdown();
        }
    };
    NonBlockingConnector::notifyOnConnect(first, &rec, 10, &d);
    run();
    ASSERT_EQ(rec.reports.size(), 2u);
    EXPECT_EQ(rec.reports[0].rc, NB_FAILED);
    EXPECT_EQ(rec.reports[1].fd, second);
    EXPECT_EQ(rec.reports[1].rc, NB_CONNECTED);
    close(first);
    close(second);
}

TEST_F(NBConnectTimeoutTest, PendingTcpConnectTimesOutOnce) {
    FullListener server;
    int fd = startConnect(server.listener.port);
    NonBlockingConnector::notifyOnConnect(fd, &rec, 5, &d);
    // Twenty turns of one second against a limit of 5 leave about fifteen in which a second report
    // would show.
    runTurns(20);
    ASSERT_EQ(rec.reports.size(), 1u);
    EXPECT_EQ(rec.reports[0].rc, NB_TIMED_OUT);
    EXPECT_TRUE(log.contains("Non-blocking socket " + std::to_string(fd) +
                             " timed out after 5 seconds"));
    close(fd);
}

TEST_F(NBConnectTimeoutTest, CancelledTcpConnectReportsNothing) {
    FullListener server;
    int fd = startConnect(server.listener.port);
    void* handle = NonBlockingConnector::notifyOnConnect(fd, &rec, 5, &d);
    NonBlockingConnector::cancelNotify(nullptr);
    runTurns(20, [&](int turn) {
        // Two seconds have passed, so the limit of 5 is not yet reached. The remaining turns carry
        // the clock well past it, which shows that the timer is gone too.
        if (turn == 2) NonBlockingConnector::cancelNotify(handle);  // from inside a handler
    });
    EXPECT_TRUE(rec.reports.empty());
    close(fd);
}

class NBSSLConnectTest : public NBConnectTest {
protected:
    NBSSLConnectTest() : ctx(TLSv1_CLIENT) {
        ctx.enableClientCertVerifyPolicy("/C=XX/O=Zylor Maker");
        // The leaf certificates are expected to verify against this CA; the self-signed one does
        // not chain to it and is refused.
        ctx.loadTrustedCAs(pki.caFile().c_str());
    }
    // One handshake with a server of the given certificate, to its report.
    void handshakeWith(const std::string& pem, NBConnectRC want, const char* logLine,
                       int alert = 0) {
        // Server and socket are members rather than locals, so a caller can still use the
        // connected socket after this returns, as HandshakeDone does.
        server = std::make_unique<TestTLSServer>(pem, TestTLSServer::ECHO, alert);
        socket = std::make_unique<SSLSocket>(&ctx);
        sockaddr_storage a = server->address();
        socket->Connect(&a, server->port());
        void* handle = NonBlockingSSLConnector::notifyOnConnect(socket.get(), &rec, 10, &d);
        run();
        NonBlockingSSLConnector::cancelNotify(handle);  // dead by now, unless the test failed
        ASSERT_EQ(rec.reports.size(), 1u);
        EXPECT_EQ(rec.reports[0].fd, socket->getSocket());
        EXPECT_EQ(rec.reports[0].rc, want);
        EXPECT_TRUE(log.contains(logLine));
    }

    TestPKI pki;
    SSLCtx ctx;
    std::unique_ptr<TestTLSServer> server;
    std::unique_ptr<SSLSocket> socket;
};

TEST_F(NBSSLConnectTest, HandshakeDone) {
    handshakeWith(pki.leaf("portal.zylor.test"), NB_CONNECTED, " connected successfully");
    EXPECT_NO_THROW(socket->VerifyCert("portal.zylor.test"));
}

TEST_F(NBSSLConnectTest, UntrustedPeerFails) {
    handshakeWith(pki.selfSigned("rogue.zylor.test"), NB_FAILED, "certificate verify failed");
}

// A server that aborts the handshake with an alert: the failure carries the
// alert's reason, so that its owner can tell a refused certificate from a
// passing fault.
TEST_F(NBSSLConnectTest, HandshakeAbortedByAnAlertReportsItsReason) {
    const struct {
        int alert;
        int reason;
    } cases[] = {
        {SSL_AD_CERTIFICATE_REVOKED, SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED},
        {SSL_AD_CERTIFICATE_EXPIRED, SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED},
        {SSL_AD_CERTIFICATE_UNKNOWN, SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN},
        {SSL_AD_UNKNOWN_CA, SSL_R_TLSV1_ALERT_UNKNOWN_CA},
        {SSL_AD_HANDSHAKE_FAILURE, SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alert);
        // The helper expects exactly one report, so the one from the previous case must go first.
        rec.reports.clear();
        // The previous case's report shut the dispatcher down, so it is restarted before the next
        // run.
        d.Restart();
        handshakeWith(pki.leaf("portal.zylor.test"), NB_FAILED, "FAILED to connect", c.alert);
        // A failed ASSERT inside handshakeWith returns from the helper only, so the count is
        // checked again before the element is read.
        ASSERT_EQ(rec.reports.size(), 1u);
        EXPECT_EQ(rec.reports[0].err, c.reason);
    }
    // OpenSSL forms these reasons as 1000 plus the alert number: alert 44 becomes 1044 and alert
    // 46 becomes 1046.
    EXPECT_EQ(SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED, 1044);
    EXPECT_EQ(SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN, 1046);
}

TEST_F(NBSSLConnectTest, FailureFoundAtOnceIsReportedFromTheLoop) {
    TestTLSServer server(pki.leaf("portal.zylor.test"), TestTLSServer::CLOSE_TCP_AT_ONCE);
    SSLSocket s(&ctx);
    sockaddr_storage a = server.address();
    s.Connect(&a, server.port());
    // Waiting until the close is readable makes the first SSL_connect meet it, rather than end in
    // a wait for data.
    pollfd p = {s.getSocket(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);  // the peer's close has arrived
    NonBlockingSSLConnector::notifyOnConnect(&s, &rec, 10, &d);
    // The attempt inside notifyOnConnect logs at once but only queues its result with execLater,
    // so the log has the line while the list stays empty until the loop runs.
    EXPECT_TRUE(log.contains("FAILED to connect")) << "the first attempt found it";
    EXPECT_TRUE(rec.reports.empty()) << "never reported from inside notifyOnConnect";
    run();
    ASSERT_EQ(rec.reports.size(), 1u);
    EXPECT_EQ(rec.reports[0].rc, NB_FAILED);
    EXPECT_TRUE(log.contains("Non-blocking SSL socket " + std::to_string(s.getSocket()) +
                             " FAILED to connect"));
}

class NBSSLTimeoutTest : public NBConnectTimeoutTest {
protected:
    NBSSLTimeoutTest() : ctx(TLSv1_CLIENT), s(&ctx) {
        sockaddr_storage a = mute.address();
        s.Connect(&a, mute.port);
    }
    SSLCtx ctx;
    // The kernel completes the TCP connect from the backlog without an accept call, so just the
    // TLS answer is missing.
    Listener mute{4};  // takes the connection, never answers the handshake
    SSLSocket s;
};

TEST_F(NBSSLTimeoutTest, SilentPeerTimesOutOnce) {
    NonBlockingSSLConnector::notifyOnConnect(&s, &rec, 3, &d);
    runTurns(15);
    ASSERT_EQ(rec.reports.size(), 1u);
    EXPECT_EQ(rec.reports[0].rc, NB_TIMED_OUT);
    EXPECT_TRUE(log.contains("Non-blocking SSL socket " + std::to_string(s.getSocket()) +
                             " timed out after 3 seconds"));
}

TEST_F(NBSSLTimeoutTest, CancelledHandshakeReportsNothing) {
    void* handle = NonBlockingSSLConnector::notifyOnConnect(&s, &rec, 3, &d);
    NonBlockingSSLConnector::cancelNotify(nullptr);
    runTurns(15, [&](int turn) {
        // One second of the three has passed, and the handshake is still waiting for the server's
        // answer.
        if (turn == 1) NonBlockingSSLConnector::cancelNotify(handle);
    });
    EXPECT_TRUE(rec.reports.empty());
}

TEST_F(NBSSLTimeoutTest, CancelledWhileItsReportWaitsReportsNothing) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    close(pair[1]);  // the handshake meets a closed peer at once
    SSLSocket closed(&ctx, pair[0]);
    void* handle = NonBlockingSSLConnector::notifyOnConnect(&closed, &rec, 3, &d);
    // The connector's destructor calls cancelDeferred, without which the loop would call into a
    // deleted object.
    NonBlockingSSLConnector::cancelNotify(handle);  // its deferred report goes with it
    // Five turns give a surviving report the chance to appear and also pass the time-out of 3.
    runTurns(5);
    EXPECT_TRUE(rec.reports.empty());
}

}  // namespace
