/*
 * Runs client connections against a test TLS server to pin down which certificates, host names and
 * socket states SSLSocket accepts. The fixture holds a test PKI and a client context that trusts
 * its CA file; a test starts a server on a certificate, connects, drives the handshake and then
 * asks VerifyCert about the host. The chain is judged during the handshake and the host name only
 * in VerifyCert, so a client needs both steps. Later tests cover closing, deleting and the
 * blocking SSLConnect, which connects and shakes hands in one call.
 */
#include "common/SSLSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/Exception.h"
#include "common/SSLConf.h"
#include "common/SSLCtx.h"
#include "common/SSLOutputStream.h"
#include "common/Socket.h"
#include "common/tests/TLSTestPeer.h"
#include "testsupport/LogCapture.h"

using tlstest::TestPKI;
using tlstest::TestTLSServer;

namespace {

// The name alone earns no trust: a root that carries it but is not in the CA file is still
// refused.
const char kAllowedRoot[] = "/C=XX/O=Zylor Maker";

// Call this after Connect, since getSocket() is -1 until then.
bool handshake(SSLSocket& s) { return tlstest::clientHandshake(s.getSSL(), s.getSocket()); }

// gtest builds a new fixture for each test, so no test sees another's CA or context.
class SSLSocketTest : public ::testing::Test {
protected:
    SSLSocketTest() : ctx(TLSv1_CLIENT) {
        ctx.enableClientCertVerifyPolicy(kAllowedRoot);
        ctx.loadTrustedCAs(pki.caFile().c_str());
    }

    // Connects a new socket on ctx to server; true when the handshake passed.
    bool connectTo(SSLSocket& s, TestTLSServer& server) {
        sockaddr_storage a = server.address();
        int rc = s.Connect(&a, server.port());
        // Both results let the handshake go on. Another value is recorded as a failure, but the
        // handshake is still tried.
        EXPECT_TRUE(rc == 0 || rc == -2) << rc;
        return handshake(s);
    }

    TestPKI pki;
    SSLCtx ctx;
};

TEST_F(SSLSocketTest, HandshakeAndVerificationSucceed) {
    TestTLSServer server(pki.leaf("portal.zylor.test"), TestTLSServer::ECHO);
    SSLSocket s(&ctx);
    EXPECT_EQ(s.getSocket(), -1);
    ASSERT_TRUE(connectTo(s, server));
    EXPECT_EQ(SSL_get_verify_result(s.getSSL()), X509_V_OK);
    EXPECT_NO_THROW(s.VerifyCert("portal.zylor.test"));
    EXPECT_GE(s.getSocket(), 0);
    EXPECT_EQ(s.getClientName(), nullptr);  // we present no certificate
}

TEST_F(SSLSocketTest, RefusedCertificatesFailTheHandshake) {
    // The log line names the certificate at which verification stopped: the leaf in the first
    // three cases, the root in the last two. Validity is given in seconds from now, so -2 * 86400
    // to -86400 ended a day ago.
    const struct {
        const char* name;
        std::string pem;
        const char* logLine;
    } cases[] = {
        {"self-signed leaf", pki.selfSigned("rogue.zylor.test"),
         "Failed to verify certificate (name = /O=Zylor Test/CN=rogue.zylor.test)"},
        {"expired leaf", pki.leaf("old.zylor.test", -2 * 86400, -86400),
         "Failed to verify certificate (name = /O=Zylor Test/CN=old.zylor.test)"},
        {"not yet valid leaf", pki.leaf("early.zylor.test", 86400, 2 * 86400),
         "Failed to verify certificate (name = /O=Zylor Test/CN=early.zylor.test)"},
        // Anyone can name the allowed issuer in a root of their own.
        {"root naming the allowed issuer",
         pki.leafUnderOwnRoot("r.zylor.test", {{"C", "XX"}, {"O", "Zylor Maker"}, {"CN", "Root"}}),
         "Failed to verify certificate (name = /C=XX/O=Zylor Maker/CN=Root)"},
        {"root of another issuer", pki.leafUnderOwnRoot("x.zylor.test", {{"C", "YX"}, {"O", "Zylor Maker"}}),
         "Failed to verify certificate (name = /C=YX/O=Zylor Maker)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so that a line logged by an earlier one cannot satisfy the
        // check.
        LogCapture log(1);
        TestTLSServer server(c.pem, TestTLSServer::ECHO);
        SSLSocket s(&ctx);
        EXPECT_FALSE(connectTo(s, server));
        EXPECT_TRUE(log.contains(c.logLine));
    }
}

TEST_F(SSLSocketTest, ChainSentWithTheTrustedRootIsAccepted) {
    // Built by hand instead of with pki.leaf(), because the file below needs the leaf and its
    // issuer together.
    tlstest::Identity leaf = tlstest::makeIdentity({{"O", "Zylor Test"}, {"CN", "c.zylor.test"}},
                                                   &pki.ca(), -3600, 86400, false);
    // The server sends the root as well. A root coming from the peer is no reason to refuse the
    // chain when the CA file holds the same one.
    TestTLSServer server(pki.dir().writePEM("withroot.pem", {&leaf, &pki.ca()}, &leaf),
                         TestTLSServer::ECHO);
    SSLSocket s(&ctx);
    EXPECT_TRUE(connectTo(s, server));
}

TEST_F(SSLSocketTest, NoAllowedIssuerStillTrustsTheCAFile) {
    SSLCtx open(TLSv1_CLIENT);
    // With no issuer name set, trust rests on the CA file alone: a leaf under its CA passes, and a
    // leaf under a root of its own fails.
    open.enableClientCertVerifyPolicy(static_cast<const char*>(nullptr));
    open.loadTrustedCAs(pki.caFile().c_str());
    EXPECT_EQ(open.getAllowedSSName(), "");
    TestTLSServer good(pki.leaf("g.zylor.test"), TestTLSServer::ECHO);
    SSLSocket s(&open);
    sockaddr_storage a = good.address();
    s.Connect(&a, good.port());
    EXPECT_TRUE(handshake(s));
    TestTLSServer rogue(pki.leafUnderOwnRoot("r.zylor.test", {{"C", "XX"}, {"O", "Zylor Maker"}}),
                        TestTLSServer::ECHO);
    SSLSocket t(&open);
    a = rogue.address();
    t.Connect(&a, rogue.port());
    EXPECT_FALSE(handshake(t));
}

TEST_F(SSLSocketTest, HostNameCheck) {
    // Equal names match. Otherwise both names must have a first label and share all that follows
    // it, which must be two labels or more: *.b.c and a.b.c share b.c, while evil.com and
    // portal.com share only com. Letter case counts.
    const struct {
        const char* cn;
        const char* host;
        bool match;
    } cases[] = {
        {"*.b.c", "a.b.c", true},
        {"*.b.c", "xb.c", false},  // the wildcard is one whole label
        {"*.b.c", "b.c", false},
        {"*.b.c", "x.y.b.c", false},
        {"*.b.c", "a.b.d", false},
        {"p.b.c", "p.b.c", true},
        {"p.b.c", "q.b.c", true},  // sibling servers of one domain
        {"p.b.c", "q.x.b.c", false},
        {"p.b.c", ".b.c", false},
        {"evil.com", "portal.com", false},  // a domain of one label is no domain
        {"a.b", "c.b", false},
        {"p.b.c", "b.c", false},
        {"p.b.c", "P.B.C", false},
        {"x", "x", true},
        {"x", "y.x", false},
        {"x", "z.y.x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cn) + " vs " + c.host);
        TestTLSServer server(pki.leaf(c.cn), TestTLSServer::ECHO);
        SSLSocket s(&ctx);
        // The handshake passes in the refused rows too, as the chain is good and the host is not
        // looked at yet.
        ASSERT_TRUE(connectTo(s, server));
        if (c.match) {
            EXPECT_NO_THROW(s.VerifyCert(c.host));
        } else {
            // Caught by hand instead of with EXPECT_THROW, to compare the message: the host asked
            // for comes first, the certificate's name last.
            try {
                s.VerifyCert(c.host);
                ADD_FAILURE() << "no exception";
            } catch (const Exception& e) {
                EXPECT_EQ(std::string(e.what()), std::string("Peer's CN ") + c.host +
                                                     " doesn't match the certificate CN " + c.cn);
            }
        }
    }
}

TEST_F(SSLSocketTest, CommonNameWithANulInsideMatchesNoHost) {
    // The length is explicit because a constructor without it would stop at the NUL: 17 characters
    // before it, the NUL itself and 10 after make 28. Code that compares C strings would see just
    // portal.zylor.test and accept it.
    const std::string cn("portal.zylor.test\0.evil.test", 28);
    // The second name swaps the 6 letters of "portal" for a star, so the wildcard path meets the
    // NUL too.
    for (const std::string& name : {cn, "*" + cn.substr(6)}) {
        SCOPED_TRACE(name.substr(0, 1));
        TestTLSServer server(pki.leaf(name), TestTLSServer::ECHO);
        SSLSocket s(&ctx);
        ASSERT_TRUE(connectTo(s, server));
        EXPECT_THROW(s.VerifyCert("portal.zylor.test"), Exception);
    }
}

TEST(X509ServerCertTest, RemoveFirstName) {
    // Runs of dots count as one separator and empty labels are skipped, so "..a..b." gives "b". A
    // name with a single label comes back unchanged, its dots included.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"a.b.c", "b.c"}, {"b.c", "c"}, {"x", "x"}, {"", ""}, {"..a..b.", "b"}, {".x.", ".x."}};
    for (const auto& c : cases) EXPECT_EQ(X509ServerCert::removeFirstName(c.in), c.out) << c.in;
}

TEST(X509ServerCertTest, ConnectionWithoutPeerCertificate) {
    SSLCtx ctx(TLSv1_CLIENT);
    SSLSocket s(&ctx);
    try {
        // Never connected, so there is no certificate to compare and the check must throw instead
        // of passing.
        s.VerifyCert("a.b.c");
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Failed to get peer's certificate");
    }
}

TEST(SSLConfTest, EmptyErrorQueueIsUnknownError) {
    SSLConf::instance();
    // OpenSSL keeps an error queue for each thread, and earlier tests may have left entries in
    // this one.
    ERR_clear_error();
    EXPECT_STREQ(SSLConf::getError(), "Unknown error");
    ERR_put_error(ERR_LIB_SSL, 0, SSL_R_BAD_LENGTH, __FILE__, __LINE__);
    EXPECT_STRNE(SSLConf::getError(), "Unknown error");
    EXPECT_STREQ(SSLConf::getError(), "Unknown error");  // taken from the queue
}

TEST_F(SSLSocketTest, TrustedDerCertificate) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, and the caller must release it
    // with OPENSSL_free.
    int len = i2d_X509(pki.ca().cert.get(), &der);
    ASSERT_GT(len, 0);
    SSLCtx embedded(TLSv1_CLIENT);
    embedded.enableClientCertVerifyPolicy(der, len);
    // Freed before the handshake, so the context must not depend on the caller's bytes after the
    // call.
    OPENSSL_free(der);
    TestTLSServer server(pki.leaf("portal.zylor.test"), TestTLSServer::ECHO);
    SSLSocket s(&embedded);
    sockaddr_storage a = server.address();
    s.Connect(&a, server.port());
    EXPECT_TRUE(handshake(s));

    const unsigned char junk[] = {1, 2, 3};
    try {
        embedded.enableClientCertVerifyPolicy(junk, sizeof(junk));
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Unable to decode embedded CA");
    }
}

TEST_F(SSLSocketTest, MissingTrustedCAFileIsLoggedAndChainsFail) {
    // Must exist before loadTrustedCAs runs, since the missing file is reported in the log and not
    // by an exception.
    LogCapture log(1);
    SSLCtx noCAs(TLSv1_CLIENT);
    noCAs.enableClientCertVerifyPolicy(kAllowedRoot);
    noCAs.loadTrustedCAs((pki.dir().path() + "/missing.pem").c_str());
    EXPECT_TRUE(log.contains("Failed to load trusted cas file"));
    TestTLSServer server(pki.leaf("portal.zylor.test"), TestTLSServer::ECHO);
    SSLSocket s(&noCAs);
    sockaddr_storage a = server.address();
    s.Connect(&a, server.port());
    // The same kind of leaf passes with the fixture's context, so the missing CA is what fails it
    // here.
    EXPECT_FALSE(handshake(s));
}

TEST_F(SSLSocketTest, ServerCertificateLoading) {
    SSLCtx server(TLSv1_SERVER);
    const std::string missing = pki.dir().path() + "/missing.pem";
    const std::string certOnly = pki.dir().writePEM("certonly.pem", {&pki.ca()}, nullptr);
    // The first file fails at the certificate. The second holds one but no key, so loading gets a
    // step further before it throws.
    const struct {
        std::string file;
        const char* prefix;
    } cases[] = {{missing, "Failed decoding certificate: "}, {certOnly, "Failed loading private key: "}};
    for (const auto& c : cases) {
        try {
            server.loadServerPEMCertificate(c.file.c_str());
            ADD_FAILURE() << "no exception for " << c.file;
        } catch (const Exception& e) {
            // rfind with position 0 looks only at the start, which makes this a prefix test; the
            // rest of the message is left open.
            EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
        }
    }
    // The same context still takes a good file after both failures.
    server.loadServerPEMCertificate(pki.leaf("own.zylor.test").c_str());
    SSLSocket s(&server);
    // The name comes from our own certificate, which is why it is null on a client that has none.
    ASSERT_NE(s.getClientName(), nullptr);
    EXPECT_STREQ(s.getClientName(), "own.zylor.test");
}

TEST_F(SSLSocketTest, ConnectFailureNamesAddressAndPort) {
    sockaddr_storage a;
    zero_addr(&a);
    a.ss_family = AF_APPLETALK;  // no such socket here
    // Ports are unsigned 16 bits wherever they are printed.
    for (uint16_t port : {995, 40000, 65535}) {
        SSLSocket s(&ctx);
        try {
            s.Connect(&a, port);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Connection to ip <N/A> port " + std::to_string(port) + " failed");
        }
    }
}

TEST_F(SSLSocketTest, CloseSocketTwiceAndLaterCallsFail) {
    TestTLSServer server(pki.leaf("portal.zylor.test"), TestTLSServer::ECHO);
    SSLSocket s(&ctx);
    ASSERT_TRUE(connectTo(s, server));
    s.closeSocket();
    EXPECT_EQ(s.getSocket(), -1);
    // A second close must be harmless and leave the descriptor at -1.
    s.closeSocket();
    EXPECT_EQ(s.getSocket(), -1);
    char c = 'x';
    EXPECT_LE(SSL_write(s.getSSL(), &c, 1), 0);  // no descriptor behind it any more
    // The failed write may leave entries in this thread's error queue, where later tests would
    // find them.
    ERR_clear_error();
}

TEST_F(SSLSocketTest, DeletingAnOpenSocketEndsTheTLSSession) {
    TestTLSServer server(pki.leaf("portal.zylor.test"), TestTLSServer::SINK);
    // Held by pointer so that the test can delete the socket while the server is still there to
    // see the session end.
    auto s = std::make_unique<SSLSocket>(&ctx);
    ASSERT_TRUE(connectTo(*s, server));
    s.reset();
    EXPECT_TRUE(server.waitCloseNotify());
}

// The server's session tickets sit unread in our receive queue when we hang
// up right after the last write. Closing must not reset the connection then:
// a reset throws away what the kernel still holds for the peer.
TEST_F(SSLSocketTest, DeletingRightAfterTheLastWriteLosesNothing) {
    TestTLSServer server(pki.leaf("portal.zylor.test"), TestTLSServer::SILENT);
    auto s = std::make_unique<SSLSocket>(&ctx);
    ASSERT_TRUE(connectTo(*s, server));
    int fd = s->getSocket();
    // Asks for 1 MiB, so that the 256 KiB below can wait in the kernel while the server is not
    // reading.
    int room = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    // Without this wait the receive queue could be empty at the close, and the test would miss the
    // case it is for.
    ASSERT_EQ(rs_wait_ready(fd, 0, 5), 1);  // the tickets have arrived
    std::string data(256 * 1024, '\0');
    // i * 7 alone repeats every 256 bytes. Adding i / 251 makes the blocks differ, byte 0 being 0
    // and byte 256 being 1, so a lost or swapped block shows.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    {
        SSLOutputStream out(s->getSSL());
        out.write(&data[0], static_cast<int>(data.size()));
        out.flush();
    }
    s.reset();
    // The server reads on only now, after the socket object is gone.
    server.resume();
    EXPECT_TRUE(server.waitReceived(data.size()));
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 256 KiB of data.
    EXPECT_TRUE(server.received() == data) << server.received().size() << " bytes arrived";
    EXPECT_TRUE(server.waitCloseNotify());
}

TEST_F(SSLSocketTest, DestructorNeverWritesIntoAReusedDescriptor) {
    TestTLSServer server(pki.leaf("portal.zylor.test"), TestTLSServer::ECHO);
    auto s = std::make_unique<SSLSocket>(&ctx);
    ASSERT_TRUE(connectTo(*s, server));
    int old = s->getSocket();
    s->closeSocket();
    int pair[2];
    // New descriptors take the lowest free numbers, so the pair would pick up the old one if it
    // had been released.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    s.reset();
    char buf[64];
    // Bytes written to one end arrive at the other, so both ends are checked. MSG_DONTWAIT makes
    // an empty queue return -1 instead of blocking.
    EXPECT_EQ(recv(pair[1], buf, sizeof(buf), MSG_DONTWAIT), -1);  // nothing arrived
    EXPECT_EQ(recv(pair[0], buf, sizeof(buf), MSG_DONTWAIT), -1);
    EXPECT_GE(fcntl(pair[0], F_GETFD), 0);  // and it is still open
    if (pair[0] != old) GTEST_LOG_(INFO) << "descriptor not reused this time";
    close(pair[0]);
    close(pair[1]);
}

// A reader or writer may be about to wait on the descriptor outside the
// connection's lock when another thread closes the socket: the number it
// waits on must stay this dead socket, never be handed to someone else.
TEST_F(SSLSocketTest, ClosedDescriptorNumberStaysReservedUntilDeleted) {
    TestTLSServer server(pki.leaf("portal.zylor.test"), TestTLSServer::SILENT);
    auto s = std::make_unique<SSLSocket>(&ctx);
    ASSERT_TRUE(connectTo(*s, server));
    int old = s->getSocket();
    s->closeSocket();
    EXPECT_EQ(rs_wait_ready(old, 0, 5), 1);  // a late waiter wakes at once
    // This would be likely to get the old number if closeSocket had given it back.
    int fresh = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fresh, 0);
    EXPECT_NE(fresh, old);
    close(fresh);
    s.reset();
    EXPECT_EQ(fcntl(old, F_GETFD), -1);  // released with the object
}

TEST_F(SSLSocketTest, BlockingConnect) {
    TestTLSServer server(pki.leaf("portal.zylor.test"), TestTLSServer::ECHO);
    SSLSocket s(&ctx);
    // The address goes in network byte order and the port in host order.
    s.SSLConnect(htonl(INADDR_LOOPBACK), server.port());
    EXPECT_NO_THROW(s.VerifyCert("portal.zylor.test"));

    sockaddr_storage a = server.address();
    // This overload takes no port argument, so the port must be in the address, in network order.
    rs_set_port(htons(server.port()), &a);
    SSLSocket t(&ctx);
    t.SSLConnect(&a);
    EXPECT_EQ(SSL_get_verify_result(t.getSSL()), X509_V_OK);
}

TEST_F(SSLSocketTest, BlockingConnectFailures) {
    TestTLSServer noTLS(pki.leaf("portal.zylor.test"), TestTLSServer::CLOSE_TCP_AT_ONCE);
    SSLSocket s(&ctx);
    try {
        // TCP connects here and the handshake fails, which has a different message from the
        // refused connect below.
        s.SSLConnect(htonl(INADDR_LOOPBACK), noTLS.port());
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "connection refused");
    }

    // A bound port nobody listens on refuses the TCP connect.
    int bound = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&in), sizeof(in)), 0);
    // Port 0 in the bind lets the kernel choose a free port, and getsockname reads back which one.
    // Keeping the socket open until the end stops others from taking it.
    socklen_t len = sizeof(in);
    getsockname(bound, reinterpret_cast<sockaddr*>(&in), &len);
    SSLSocket t(&ctx);
    try {
        t.SSLConnect(htonl(INADDR_LOOPBACK), ntohs(in.sin_port));
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Connect to socket failed");
    }
    close(bound);
}

}  // namespace
