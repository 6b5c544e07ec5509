#include "nas/portal/ZYTPHttpHandler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "db/DB.h"
#include "db/DataSet.h"
#include "db/NASSession.h"
#include "db/NonPersistentDBEngine.h"
#include "libaapi/AAPISDbResponders.h"
#include "nas/ManagementSession.h"
#include "nas/portal/TunnelProtocol.h"
#include "nas/portal/tests/ConnectorFixture.h"
#include "nas/portal/tests/LocalWebServers.h"
#include "nas/portal/tests/TunnelPeers.h"
#include "testportal/RelayFront.h"
#include "testportal/Wire.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/LogCapture.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/SchemaFixture.h"
#include "testsupport/TempDir.h"

using portaltest::ConnectorFixture;
using portaltest::LocalWebServers;
using tunneltest::Command;
using tunneltest::fillingSize;
using tunneltest::listenOn;
using tunneltest::resetConnection;

namespace {

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 4) {
        uint32_t v = gen();
        memcpy(&s[i], &v, std::min<size_t>(4, n - i));
    }
    return s;
}

int connectTo(uint16_t port, int rcvbuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in a = tunneltest::loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A local server's end of an upload: reads up to size bytes, answers 201
// and closes; what it read.
std::string takeUpload(int fd, size_t size) {
    std::string got;
    char buf[65536];
    while (got.size() < size) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1) break;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    const std::string answer = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(fd);
    return got;
}

// A WebDAV upload of size random bytes on relay, sent by the portal from a
// thread of its own.
struct UploadSender {
    UploadSender(testportal::PortalConnection& c, uint16_t relayId, size_t size, unsigned seed)
        : relay(relayId),
          bytes("PUT /files/x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
                "\r\n\r\n" + randomBytes(size, seed)) {
        c.openRelay(relay);
        thread = std::thread([this, &c] {
            c.relayData(relay, bytes);
            sent = true;
        });
    }
    ~UploadSender() {
        if (thread.joinable()) thread.join();
    }
    UploadSender(const UploadSender&) = delete;
    UploadSender& operator=(const UploadSender&) = delete;

    const uint16_t relay;
    const std::string bytes;
    std::atomic<bool> sent{false};
    std::thread thread;
};

class TunnelTest : public ConnectorFixture {
protected:
    TunnelTest() {
        db->registerEngine("config",
                           std::unique_ptr<DBEngine>(new NonPersistentDBEngine(db.get(), "config")),
                           false);
        connectorDB = db.get();
    }
    ~TunnelTest() override { connector.reset(); }

    // The account's access rule.
    void allow(bool subscribed, const char* state, bool files, bool admin) {
        std::string xml = "<list>";
        if (subscribed)
            xml += std::string("<obj class=\"SubscribedService\"><att id=\"name\"><val>Remote Access"
                               "</val></att><att id=\"serviceState\"><val>") + state +
                   "</val></att></obj>";
        DataSet list = DataSet::fromXML(xml + "</list>");
        db->setWithTransaction("/status/services/sla/subscribedServices", list);
        if (db->get("/config/services", nullptr, false) == DataSet::NullDataSet)
            db->setWithTransaction("/config/services", db->get("/defaults/ServicesSettings", nullptr, false));
        db->setWithTransaction("/config/services/remoteAccess/fileRemoteAccess", DataSet(files));
        db->setWithTransaction("/config/services/remoteAccess/adminRemoteAccess", DataSet(admin));
    }

    // The portal's management requests are served from the database.
    void connectDevice() {
        registerAAPISDbFactories();
        session.reset(newManagementSession(db.get()));
        connectorSession = session.get();
        makeConnector(portalName());
        pointAt(portalName(), "127.0.0.1", portal.port());
        connector->connect();
        ASSERT_TRUE(runUntil([&] { return connector->isConnected(); }));
        conn = portal.awaitConnection();
        ASSERT_TRUE(conn);
    }

    // A WebDAV server of the test's own on port 3000, everything allowed and
    // the device connected; the server's listening socket, or -1.
    int localServerAndDevice() {
        int listener = listenOn(3000);
        if (listener < 0) return -1;
        allow(true, "Active", true, true);
        connectDevice();
        if (!conn) close(listener);
        return conn ? listener : -1;
    }

    // Runs the loop until the local server listening on listener has taken
    // a relay connection and the tunnel holds its receive queue for it; the
    // server's end, or -1.
    int acceptWhileHeld(int listener) {
        int served = -1;
        bool held = runUntil([&] {
            pollfd p = {listener, POLLIN, 0};
            if (served < 0 && poll(&p, 1, 0) == 1) served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            ZYTPHttpHandler* h = connector->getHttpHandler();
            return served >= 0 && h && !h->isReading();
        }, 60000);
        if (!held && served >= 0) close(served);
        return held ? served : -1;
    }

    // The local server's end served takes the whole upload and answers,
    // while the loop runs until the portal has the answer and its sending
    // has ended; what the server read.
    std::string finishUpload(int served, UploadSender& upload, testportal::RelayResponse& r) {
        std::string got;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            got = takeUpload(served, upload.bytes.size());
            done = true;
        });
        bool ended = runUntil([&] {
            return done.load() && upload.sent.load() && conn->awaitRelayEnd(upload.relay, r, 1);
        }, 120000);
        reader.join();
        upload.thread.join();
        EXPECT_TRUE(ended);
        return got;
    }

    // Runs the loop until the command has ended.
    void await(Command& c, int ms = 120000) { ASSERT_TRUE(runUntil([&] { return c.done(); }, ms)); }

    std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(front->port()) + path;
    }

    TempSchemaDir schemaDir{readFile(buildpaths::data("/etc/schema.xml"))};
    std::unique_ptr<DB> db{new DB()};
    std::unique_ptr<NASSession> session;  // goes after the connector
    std::shared_ptr<testportal::PortalConnection> conn;
    std::unique_ptr<testportal::RelayFront> front;
    TempDir files{"zylor-curl"};
};

TEST_F(TunnelTest, CurlReachesThePagesAndWebdavByteForByte) {
    ZYLOR_IN_NET_NAMESPACE();
    if (!LocalWebServers::available()) GTEST_SKIP() << "nginx is not installed";
    LocalWebServers web;
    ASSERT_TRUE(web.ready()) << web.errors();
    allow(true, "Active", true, true);
    connectDevice();
    front.reset(new testportal::RelayFront(conn));

    const std::string page = "<html><body>admin</body></html>\n";
    const std::string big = randomBytes(10 * 1024 * 1024, 7);
    web.page("admingui/index.html", page);
    web.page("admingui/big.bin", big);

    Command get("curl -sS --max-time 100 -o " + files.file("page") + " -w %{http_code} " +
                url("/admingui/index.html"));
    await(get);
    EXPECT_EQ(get.out(), "200");
    EXPECT_EQ(readFile(files.file("page")), page);

    Command large("curl -sS --max-time 100 -o " + files.file("big") + " -w %{http_code} " +
                  url("/admingui/big.bin"));
    await(large);
    EXPECT_EQ(large.out(), "200");
    EXPECT_TRUE(readFile(files.file("big")) == big) << "10 MB page differs";

    const std::string upload = randomBytes(3 * 1024 * 1024 + 17, 9);
    writeFile(files.file("up"), upload);
    Command put("curl -sS --max-time 100 -o /dev/null -w %{http_code} -T " + files.file("up") +
                " " + url("/files/up.bin"));
    await(put);
    EXPECT_EQ(put.out(), "201");
    EXPECT_TRUE(web.davFile("files/up.bin") == upload);
    Command back("curl -sS --max-time 100 -o " + files.file("back") + " -w %{http_code} " +
                 url("/files/up.bin"));
    await(back);
    EXPECT_EQ(back.out(), "200");
    EXPECT_TRUE(readFile(files.file("back")) == upload) << "WebDAV file differs";
    EXPECT_TRUE(portal.violations().empty()) << portal.violations()[0];
    // Each relay ends once curl has gone and the server has closed.
    EXPECT_TRUE(runUntil([&] { return connector->getHttpHandler()->relayCount() == 0; }));
}

TEST_F(TunnelTest, AccessRuleRefusesWithTheExactAnswer) {
    ZYLOR_IN_NET_NAMESPACE();
    if (!LocalWebServers::available()) GTEST_SKIP() << "nginx is not installed";
    LocalWebServers web;
    ASSERT_TRUE(web.ready()) << web.errors();
    web.page("admingui/a.html", "A");
    const std::string refusal = "HTTP/1.1 600 Method Not Allowed\r\n\r\n";
    const struct {
        const char* what;
        bool subscribed;
        const char* state;
        bool files, admin;
        const char* request;
        bool refused;
    } cases[] = {
        {"no remote access service", false, "Active", true, true, "GET /admingui/a.html HTTP/1.1\r\n", true},
        {"service suspended", true, "Suspended", true, true, "GET /admingui/a.html HTTP/1.1\r\n", true},
        {"files refused", true, "Active", false, true, "PROPFIND /files/a HTTP/1.1\r\n", true},
        {"pages pass", true, "Active", false, true, "GET /admingui/a.html HTTP/1.1\r\n", false},
        {"pages refused", true, "Active", true, false, "GET /actionsX HTTP/1.1\r\n", true},
        {"no CR LF goes to WebDAV", true, "Active", false, true, "GET /admingui/a.html", true},
    };
    connectDevice();
    uint16_t relay = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        allow(c.subscribed, c.state, c.files, c.admin);
        ++relay;
        conn->openRelay(relay);
        std::string request = c.request;
        if (request.find("\r\n") != std::string::npos) request += "Host: x\r\nConnection: close\r\n\r\n";
        conn->relayData(relay, request);
        testportal::RelayResponse r;
        ASSERT_TRUE(runUntil([&] { return conn->awaitRelayEnd(relay, r, 1); }));
        if (c.refused) {
            EXPECT_EQ(r.data, refusal);
            // Later segments of the ended relay are dropped.
            conn->relayData(relay, "more");
        } else {
            EXPECT_EQ(r.data.substr(0, 15), "HTTP/1.1 200 OK");
            EXPECT_EQ(r.data.back(), 'A');
        }
    }
    // The refusal as it travels: start, the answer, the end.
    bool start = conn->awaitFromDevice([&](const testportal::Frame& f) {
        return f.type == 9 && f.seq == 11 && f.payload == std::string("\x00\xC8\x00\x00", 4);
    }, 1);
    EXPECT_TRUE(start);
    EXPECT_TRUE(runUntil([&] { return connector->getHttpHandler()->relayCount() == 0; }, 2000));
    EXPECT_TRUE(portal.violations().empty()) << portal.violations()[0];
    EXPECT_TRUE(connector->isConnected());
}

TEST_F(TunnelTest, SlowRemoteUserHoldsTheLocalServerBack) {
    ZYLOR_IN_NET_NAMESPACE();
    if (!LocalWebServers::available()) GTEST_SKIP() << "nginx is not installed";
    LocalWebServers web;
    ASSERT_TRUE(web.ready()) << web.errors();
    const std::string big = randomBytes(fillingSize(), 3);
    web.page("admingui/huge.bin", big);
    allow(true, "Active", true, true);
    connectDevice();
    front.reset(new testportal::RelayFront(conn));

    int user = connectTo(front->port(), 16384);
    ASSERT_GE(user, 0);
    std::string request = "GET /admingui/huge.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(user, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // Nobody reads: the link fills up, the tunnel stops taking bytes in and
    // stays so, holding no more than the transmit queue refused.
    int stillBlocked = 0;
    ASSERT_TRUE(runUntil([&] {
        ZYTPHttpHandler* h = connector->getHttpHandler();
        stillBlocked = h && h->isBlocked() ? stillBlocked + 1 : 0;
        return stillBlocked > 2000;
    }, 60000));
    EXPECT_LE(connector->getHttpHandler()->queuedMessages(), 2u);
    EXPECT_EQ(front->finished(), 0);
    // Then the user reads it all, byte for byte.
    std::string got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char buf[65536];
        for (;;) {
            pollfd p = {user, POLLIN, 0};
            if (poll(&p, 1, 60000) != 1) break;
            ssize_t n = recv(user, buf, sizeof(buf), 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        done = true;
    });
    ASSERT_TRUE(runUntil([&] { return done.load(); }, 120000));
    reader.join();
    close(user);
    size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_TRUE(got.substr(body + 4) == big) << "the response differs";
}

TEST_F(TunnelTest, SlowLocalServerHoldsThePortalBack) {
    ZYLOR_IN_NET_NAMESPACE();
    const size_t size = fillingSize();
    int listener = localServerAndDevice();
    ASSERT_GE(listener, 0);

    UploadSender upload(*conn, 5, size, 5);
    // The local server takes the connection but reads nothing yet: the
    // tunnel stops reading its queue, and the portal's sending stalls.
    int served = acceptWhileHeld(listener);
    ASSERT_GE(served, 0);
    int stalled = 0;
    ASSERT_TRUE(runUntil([&] {
        stalled = connector->getHttpHandler()->isReading() ? 0 : stalled + 1;
        return stalled > 2000;
    }, 60000));
    EXPECT_FALSE(upload.sent.load());

    // The server reads it all and answers.
    testportal::RelayResponse r;
    std::string got = finishUpload(served, upload, r);
    close(listener);
    EXPECT_TRUE(got == upload.bytes) << "the upload differs";
    EXPECT_EQ(r.data, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(TunnelTest, TakeDownWhileTheReaderWaitsForRoom) {
    ZYLOR_IN_NET_NAMESPACE();
    const size_t size = fillingSize();
    int listener = localServerAndDevice();
    ASSERT_GE(listener, 0);
    conn->openRelay(6);
    std::thread sender([&] {
        conn->relayData(6, "PUT /files/y HTTP/1.1\r\n\r\n" + std::string(size, 'y'));
    });
    // A local server that never reads: the tunnel's queue fills and the
    // connection's reader waits for room in it.
    int stalled = 0;
    ASSERT_TRUE(runUntil([&] {
        ZYTPHttpHandler* h = connector->getHttpHandler();
        stalled = h && !h->isReading() ? stalled + 1 : 0;
        return stalled > 2000;
    }, 60000));
    connector->disconnect(nullptr, false);
    EXPECT_TRUE(runUntil([&] { return !connector->getHttpHandler() && !connector->getAAPIConnHandler(); }));
    EXPECT_EQ(connector->getStatus(), eZytpIdle);
    conn->drop();
    sender.join();
    close(listener);
}

// A WebDAV server refuses a large upload early and resets the connection
// while the tunnel waits for it to take a segment: the upload's rest is
// dropped, and the tunnel and the management traffic of the same portal
// connection go on.
TEST_F(TunnelTest, LocalServerResettingAnUploadLeavesTheLinkWorking) {
    ZYLOR_IN_NET_NAMESPACE();
    const size_t size = fillingSize();
    int listener = localServerAndDevice();
    ASSERT_GE(listener, 0);
    front.reset(new testportal::RelayFront(conn));
    writeFile(files.file("up"), randomBytes(size, 13));
    Command put("curl -sS --max-time 100 -H 'Expect:' -o /dev/null -w %{http_code} -T " +
                files.file("up") + " " + url("/files/up.bin"));
    // The server takes the connection and reads nothing: the tunnel holds
    // its receive queue for the segment the server has not taken.
    int served = acceptWhileHeld(listener);
    ASSERT_GE(served, 0);
    const std::string refusal = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(served, refusal.data(), refusal.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(refusal.size()));
    resetConnection(served);
    await(put);
    EXPECT_EQ(put.out(), "401");

    // A second request through the tunnel.
    tunneltest::OneAnswer server(listener, "second");
    Command get("curl -sS --max-time 100 -w %{http_code} " + url("/files/other"));
    await(get);
    EXPECT_TRUE(server.answered());
    EXPECT_EQ(get.out(), "second200");

    // And a management request on the same portal connection.
    uint16_t seq = conn->aapiRequest(0, "/status/services/sla", "");
    testportal::AapiResponse response;
    EXPECT_TRUE(runUntil([&] { return conn->awaitAapiResponse(seq, response, 1); }, 60000));
    EXPECT_EQ(response.code, 200) << response.body;
    EXPECT_NE(response.body.find("Remote Access"), std::string::npos) << response.body;
    EXPECT_TRUE(connector->isConnected());
    EXPECT_TRUE(portal.violations().empty()) << portal.violations()[0];
    close(listener);
}

// An upload waits for its local server while a download waits for the
// portal; when the portal takes the download again, the upload still holds
// the receive queue until its server takes the segment, and arrives whole.
TEST_F(TunnelTest, UploadStaysHeldWhenThePortalLinkComesFree) {
    ZYLOR_IN_NET_NAMESPACE();
    const size_t size = fillingSize();
    int listener = localServerAndDevice();
    ASSERT_GE(listener, 0);

    // The download's sink holds the portal's reader until released.
    std::mutex lock;
    std::condition_variable cond;
    bool released = false;
    std::atomic<bool> downloaded{false};
    conn->setRelaySink(2, [&](const std::string&, bool end) {
        std::unique_lock<std::mutex> l(lock);
        cond.wait_for(l, std::chrono::seconds(120), [&] { return released; });
        if (end) downloaded = true;
    });
    conn->openRelay(2);
    conn->relayData(2, "GET /files/big HTTP/1.1\r\nHost: x\r\n\r\n");
    int down = -1;
    ASSERT_TRUE(runUntil([&] {
        pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) down = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return down >= 0;
    }, 60000));

    // The upload's server reads nothing yet.
    UploadSender upload(*conn, 1, size, 17);
    int up = acceptWhileHeld(listener);
    ASSERT_GE(up, 0);

    // The download fills the portal link.
    std::thread serving([&] {
        const std::string chunk(65536, 'd');
        for (size_t off = 0; off < size;) {
            pollfd p = {down, POLLOUT, 0};
            if (poll(&p, 1, 60000) != 1) break;
            ssize_t n = send(down, chunk.data(), std::min(chunk.size(), size - off), MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        close(down);
    });
    ASSERT_TRUE(runUntil([&] { return connector->getHttpHandler()->isBlocked(); }, 60000));
    {
        std::lock_guard<std::mutex> l(lock);
        released = true;
    }
    cond.notify_all();
    bool heldThroughout = true;
    ASSERT_TRUE(runUntil([&] {
        heldThroughout = heldThroughout && !connector->getHttpHandler()->isReading();
        return downloaded.load();
    }, 120000));
    serving.join();
    EXPECT_TRUE(heldThroughout) << "the receive queue was read while a segment waited";

    // Then the upload's server takes it all.
    testportal::RelayResponse r;
    std::string got = finishUpload(up, upload, r);
    close(listener);
    EXPECT_TRUE(got == upload.bytes) << "the upload differs: " << got.size() << " of "
                                     << upload.bytes.size();
}

// A local server that resets the connection instead of answering: the
// remote user's request ends, with the response's start and its end.
TEST_F(TunnelTest, LocalReadErrorEndsTheRemoteRequest) {
    ZYLOR_IN_NET_NAMESPACE();
    int listener = localServerAndDevice();
    ASSERT_GE(listener, 0);
    LogCapture log(1);
    conn->openRelay(7);
    conn->relayData(7, "PROPFIND /files/a HTTP/1.1\r\nHost: x\r\n\r\n");
    int served = -1;
    std::string request;
    ASSERT_TRUE(runUntil([&] {
        pollfd p = {listener, POLLIN, 0};
        if (served < 0 && poll(&p, 1, 0) == 1) served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        char buf[256];
        ssize_t n = served < 0 ? 0 : recv(served, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) request.append(buf, static_cast<size_t>(n));
        return request.find("\r\n\r\n") != std::string::npos;
    }, 60000));
    resetConnection(served);
    testportal::RelayResponse r;
    ASSERT_TRUE(runUntil([&] { return conn->awaitRelayEnd(7, r, 1); }, 60000));
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.data, "");
    EXPECT_TRUE(log.contains("Failed to read data from webdav server"));
    EXPECT_TRUE(runUntil([&] { return connector->getHttpHandler()->relayCount() == 0; }));
    EXPECT_TRUE(portal.violations().empty()) << portal.violations()[0];
    close(listener);
}

TEST(TunnelProtocolTest, FirstSegmentChoosesTheServer) {
    const struct {
        std::string segment;
        int port;
    } cases[] = {
        {"GET /admingui/index.html HTTP/1.1\r\nHost: x\r\n", 80},
        {"PROPFIND /files/a HTTP/1.1\r\n", 3000},
        {"GET /actionsX HTTP/1.1\r\n", 80},
        {"GET    /actions   HTTP/1.1\r\n", 80},
        {"GET /admingui/index.html HTTP/1.1", 3000},
        {"\r\n", 3000},
        {"GET\r\n /admingui", 80},
        {"", 3000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tunnel::choosePort(c.segment.data(), c.segment.size()), c.port) << c.segment;
}

TEST(TunnelProtocolTest, HeaderMustMatchItsMessage) {
    const unsigned char good[] = {0, 10, 0, 7, 0, 2, 'h', 'i'};
    tunnel::Header h;
    ASSERT_TRUE(tunnel::parseHeader(good, sizeof(good), h));
    EXPECT_EQ(h.type, 10);
    EXPECT_EQ(h.relay, 7);
    EXPECT_EQ(h.length, 2);
    EXPECT_FALSE(tunnel::parseHeader(good, 5, h));
    EXPECT_FALSE(tunnel::parseHeader(good, 7, h));
    EXPECT_FALSE(tunnel::parseHeader(nullptr, 0, h));
}

}  // namespace
