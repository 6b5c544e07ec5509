/*
 * Drives the connector through its life on loopback: connecting, carrying a request, failing,
 * retrying and being taken down, and then checks its two pure calculations, the weighted draw and
 * the retry delay. The fixture tests build a connector, point a server name at a test server's
 * port and turn the loop with runUntil, while the recorder gathers the status reports they
 * compare. The numbers in the expected lists are the status values: 0 idle, 1 resolving, 3
 * connecting, 4 connected, 5 failed. Time is a test clock that moves only when a test asks, so
 * retry times can be compared exactly.
 */
#include "nas/portal/ZYTPConnector.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libaapi/AAPIRequest.h"
#include "nas/portal/SyncDispatcher.h"
#include "nas/portal/tests/ConnectorFixture.h"
#include "testsupport/LogCapture.h"

using portaltest::ConnectorFixture;
using portaltest::StatusReport;

namespace {

// A loopback port on which nothing listens.
uint16_t closedPort() {
    // The port is left zero, so bind picks a free one and getsockname reads it back. The socket
    // never listens and is closed again, so a connection to that port is refused at once.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Keeps the outcome of one request for the test to read. An abort sets done as well as an answer
// does, so a wait on done ends either way and the code and body then tell which it was.
class Channel : public AAPIBufferedResponseChannel {
public:
    void rcvResponse(const AAPIRequest*, const AAPIResponse& r, const std::string& b) override {
        code = r.getRc();
        body = b;
        done = true;
    }
    void abortResponse(const AAPIRequest*) override {
        aborted = true;
        done = true;
    }
    int code = 0;
    std::string body;
    bool done = false;
    bool aborted = false;
};

class ZYTPConnectorTest : public ConnectorFixture {};

TEST_F(ZYTPConnectorTest, KnownServerConnectsCarriesRequestsAndDisconnects) {
    makeConnector(portalName());
    pointAt(portalName(), "127.0.0.1", portal.port());
    connector->connect();
    ASSERT_TRUE(runUntil([&] { return connector->isConnected(); }));
    // Status 2 is absent because the server is already given; the address lookup that reports it
    // does not take place.
    EXPECT_EQ(recorder.statuses(), (std::vector<int>{0, 1, 3, 4}));
    EXPECT_EQ(recorder.last().server, "127.0.0.1");
    EXPECT_FALSE(recorder.last().hasMessage);
    EXPECT_EQ(recorder.last().candidates, 1u);
    auto conn = portal.awaitConnection();
    ASSERT_TRUE(conn);

    // The device's own request, answered by the portal.
    Channel channel;
    ASSERT_NE(connector->sendZytpRequest(AAPI_POST, "/devices/nas", "<x/>", &channel), nullptr);
    testportal::AapiRequest request;
    // The portal side waits only briefly in each poll, because the same loop has to keep turning
    // for the request to leave the connector at all.
    ASSERT_TRUE(runUntil([&] { return conn->awaitAapiRequest(request, 1); }));
    EXPECT_EQ(request.uri, "/devices/nas");
    EXPECT_EQ(request.body, "<x/>");
    // The answer repeats the sequence number of the request, which ties it to the channel that is
    // waiting.
    conn->aapiRespond(request.seq, 200, "<ok/>");
    ASSERT_TRUE(runUntil([&] { return channel.done; }));
    EXPECT_EQ(channel.code, 200);
    EXPECT_EQ(channel.body, "<ok/>");

    connector->disconnect(nullptr, false);
    // Both ends are awaited: the connector's own status alone would not show that the portal saw
    // the link close.
    ASSERT_TRUE(runUntil([&] { return connector->getStatus() == eZytpIdle && conn->awaitClosed(1); }));
    EXPECT_EQ(recorder.last().status, eZytpIdle);
    EXPECT_TRUE(portal.violations().empty());
}

TEST_F(ZYTPConnectorTest, FailuresReportTheirTexts) {
    // In the second case the connector asks for other.example.net while the fixture's portal shows
    // a certificate for portal.zylor.test, so the message names the wanted name first and the
    // presented one second.
    struct Case {
        const char* name;
        std::string certName;
        uint16_t port;
        std::string message;
    } cases[] = {
        {"refused", portalName(), closedPort(), "Connection refused"},
        {"wrong name", "other.example.net", portal.port(),
         "Peer's CN other.example.net doesn't match the certificate CN portal.zylor.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that last() can only be a report of this case; the new connector likewise
        // starts its failure count afresh, hence the 1 below.
        recorder.reports.clear();
        makeConnector(c.certName);
        pointAt(c.certName, "127.0.0.1", c.port);
        connector->connect();
        ASSERT_TRUE(runUntil([&] { return connector->getStatus() == eZytpFailed; }));
        EXPECT_EQ(recorder.last().message, c.message);
        EXPECT_EQ(recorder.last().failures, 1);
        EXPECT_EQ(recorder.last().nextRetry, 0);  // no reconnection without intervals
        // With no intervals configured, passing time must not start another attempt.
        advance(5);
        EXPECT_EQ(connector->getStatus(), eZytpFailed);
    }
}

TEST_F(ZYTPConnectorTest, PortalCertificatesAreCheckedBeforeAnythingRuns) {
    const std::string name = portalName();
    // A chain or validity failure reads like a refused connection; only a wrong name gets its own
    // text. The second case copies the allowed issuer's name onto a different root, so a check by
    // name alone would let it through. The validity bounds are seconds from now: -2 * 86400 to
    // -86400 is a certificate that ended a day ago.
    const struct {
        const char* what;
        std::string pem;
        std::string message;
    } cases[] = {
        {"self-signed leaf", pki.selfSigned(name), "Connection refused"},
        {"root naming the allowed issuer",
         pki.leafUnderOwnRoot(name, {{"C", "AU"}, {"ST", "Some-State"}, {"O", "Internet Widgits Pty Ltd"},
                                     {"CN", "ZYLOR"}}),
         "Connection refused"},
        {"expired", pki.leaf(name, -2 * 86400, -86400), "Connection refused"},
        {"not yet valid", pki.leaf(name, 86400, 2 * 86400), "Connection refused"},
        {"another host's", pki.leaf("portal.elsewhere.test"),
         "Peer's CN portal.zylor.test doesn't match the certificate CN portal.elsewhere.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testportal::TestPortal other(c.pem);
        recorder.reports.clear();
        makeConnector(name);
        pointAt(name, "127.0.0.1", other.port());
        connector->connect();
        ASSERT_TRUE(runUntil([&] { return connector->getStatus() == eZytpFailed; }));
        EXPECT_EQ(recorder.last().message, c.message);
        // No request handler may exist after a rejected certificate, so nothing could have been
        // sent to or accepted from that portal.
        EXPECT_EQ(connector->getAAPIConnHandler(), nullptr);
    }
}

// A portal that refuses the device's certificate by an alert: revoked,
// expired or unknown waits the long interval, another failure the short one.
TEST_F(ZYTPConnectorTest, CertificateAlertsArePermanentFailures) {
    const struct {
        int alert;
        long wait;
    } cases[] = {
        {SSL_AD_CERTIFICATE_REVOKED, 600},
        {SSL_AD_CERTIFICATE_EXPIRED, 600},
        {SSL_AD_CERTIFICATE_UNKNOWN, 600},
        {SSL_AD_HANDSHAKE_FAILURE, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alert);
        tlstest::TestTLSServer server(pki.leaf(portalName()), tlstest::TestTLSServer::ECHO, c.alert);
        recorder.reports.clear();
        makeConnector(portalName(), 600, 30);
        pointAt(portalName(), "127.0.0.1", server.port());
        connector->connect();
        ASSERT_TRUE(runUntil([&] { return connector->getStatus() == eZytpFailed; }));
        EXPECT_EQ(recorder.last().message, "Connection refused");
        // The clock has stood still since the failure, so the sum is exact. For the handshake
        // failure it is the transient interval itself, 30, as this is the first failure of a
        // single candidate.
        EXPECT_EQ(recorder.last().nextRetry, static_cast<long>(rs_uptime()) + c.wait);
    }
}

TEST_F(ZYTPConnectorTest, LostLinkIsRetriedAfterTenSecondsWithANewResolution) {
    makeConnector(portalName(), 600, 30);
    pointAt(portalName(), "127.0.0.1", portal.port());
    connector->connect();
    ASSERT_TRUE(runUntil([&] { return connector->isConnected(); }));
    connector->fullyConnected();
    auto conn = portal.awaitConnection();
    ASSERT_TRUE(conn);
    // Taken before the drop; the clock does not move until the failure is seen, so the retry is
    // due at exactly this time plus 10, and not after the transient 30.
    long lostAt = rs_uptime();
    conn->drop();
    ASSERT_TRUE(runUntil([&] { return connector->getStatus() == eZytpFailed; }));
    EXPECT_FALSE(recorder.last().hasMessage);
    EXPECT_EQ(recorder.last().nextRetry, lostAt + 10);
    recorder.reports.clear();
    // The clock moves until the new attempt, then stands still for the
    // handshake, whose time-out it would otherwise reach under load.
    ASSERT_TRUE(runUntil([&] { return connector->getStatus() == eZytpConnecting; }, 20000, 2));
    ASSERT_TRUE(runUntil([&] { return connector->isConnected(); }));
    // There is no leading 0: a retry goes straight to resolving, whereas a call of connect()
    // reports idle first.
    EXPECT_EQ(recorder.statuses(), (std::vector<int>{1, 3, 4}));
    EXPECT_GT(static_cast<long>(rs_uptime()), lostAt + 10);
    EXPECT_TRUE(portal.awaitConnection());
}

TEST_F(ZYTPConnectorTest, DisconnectFromAnotherThreadRunsOnTheLoop) {
    makeConnector(portalName(), 600, 30);
    pointAt(portalName(), "127.0.0.1", portal.port());
    connector->connect();
    ASSERT_TRUE(runUntil([&] { return connector->isConnected(); }));
    auto conn = portal.awaitConnection();
    ASSERT_TRUE(conn);
    size_t before = recorder.reports.size();
    // Joined before anything is checked, so the call has returned, yet the loop has not turned
    // since and the connector must look untouched.
    std::thread([&] { connector->disconnect("Login refused", false); }).join();
    // Nothing happened on the other thread.
    EXPECT_EQ(recorder.reports.size(), before);
    EXPECT_TRUE(connector->isConnected());
    // The failed status is reported before the link is fully gone, so the wait also covers the
    // handler's removal and the close seen by the portal.
    ASSERT_TRUE(runUntil([&] {
        return connector->getStatus() == eZytpFailed && !connector->getAAPIConnHandler() &&
               conn->awaitClosed(1);
    }));
    // Indexed by the earlier count, this is the first report the disconnect caused, whatever
    // followed it.
    EXPECT_EQ(recorder.reports[before].message, "Login refused");
}

TEST_F(ZYTPConnectorTest, ConnectWhileTakingDownWaitsForTheEnd) {
    makeConnector(portalName());
    pointAt(portalName(), "127.0.0.1", portal.port());
    connector->connect();
    ASSERT_TRUE(runUntil([&] { return connector->isConnected(); }));
    ASSERT_TRUE(portal.awaitConnection());
    // From inside a report, as an owner does: the take-down of the followed
    // connection is still under way, so the new attempt waits for its end.
    recorder.onReport = [&](const StatusReport& r) {
        if (r.status == eZytpFailed) {
            recorder.onReport = nullptr;
            connector->connect();
            EXPECT_EQ(connector->getStatus(), eZytpIdle);
        }
    };
    connector->disconnect("Attach refused", false);
    ASSERT_TRUE(runUntil([&] { return connector->isConnected(); }));
    EXPECT_TRUE(portal.awaitConnection());
    std::vector<int> all = recorder.statuses();
    // Guards the subtraction below, which would run before the start of a shorter list.
    ASSERT_GE(all.size(), 6u);
    // Idle from the connect inside the report, again when the waiting
    // connect runs, then the new attempt.
    std::vector<int> tail(all.end() - 6, all.end());
    EXPECT_EQ(tail, (std::vector<int>{5, 0, 0, 1, 3, 4}));
}

TEST(ZYTPConnectorChoice, WeightedDrawTakesEachByItsShare) {
    std::vector<DNSServiceInfo> group(2);
    group[0].weight = 1;
    group[1].weight = 3;
    // The weights 1 and 3 add up to 4, so the first entry owns the draws below 1/4 = 0.25 and the
    // second the rest; 0.25 itself already belongs to the second.
    const struct {
        double r;
        size_t taken;
    } draws[] = {{0.0, 0}, {0.24, 0}, {0.25, 1}, {0.99, 1}};
    for (const auto& d : draws) EXPECT_EQ(ZYTPConnector::pickWeighted(group, d.r), d.taken) << d.r;
    // A zero weight next to a positive one is not drawn, even at 0.0, the lowest draw.
    group[0].weight = 0;
    group[1].weight = 5;
    for (double r : {0.0, 0.5, 0.999}) EXPECT_EQ(ZYTPConnector::pickWeighted(group, r), 1u);
    // When the weights are all zero the entries share equally: 0.2 falls in the first half, 0.7 in
    // the second.
    group[1].weight = 0;
    EXPECT_EQ(ZYTPConnector::pickWeighted(group, 0.2), 0u);
    EXPECT_EQ(ZYTPConnector::pickWeighted(group, 0.7), 1u);
}

TEST(ZYTPConnectorBackoff, DelaysFollowTheFailureCount) {
    // No candidate, transient 60: q is the failure count itself.
    long expected[] = {60, 240, 960, 3840, 15360, 3600, 3600};
    // The delay grows fourfold with each failure, 60, 60 * 4 = 240, 60 * 16 = 960, up to the fifth
    // at 60 * 256 = 15360. From the sixth on it is a flat 3600, which is shorter than the fifth.
    for (int f = 1; f <= 7; ++f)
        EXPECT_EQ(ZYTPConnector::retryDelay(false, false, f, 0, 600, 60), expected[f - 1]) << f;
    // One candidate, transient 30.
    long single[] = {30, 120, 480, 1920, 7680, 3600};
    for (int f = 1; f <= 6; ++f)
        EXPECT_EQ(ZYTPConnector::retryDelay(false, false, f, 1, 0, 30), single[f - 1]) << f;
    // Three candidates: the third failure waits the interval itself; one
    // failure after a good login waits nothing.
    EXPECT_EQ(ZYTPConnector::retryDelay(false, false, 3, 3, 0, 30), 30);
    // The first of three candidates has failed and two are still untried, so the next one follows
    // without a wait.
    EXPECT_EQ(ZYTPConnector::retryDelay(false, false, 1, 3, 0, 30), 0);
    // The first flag wins over the second: no wait at all. With the second flag alone the long
    // interval, 600, applies, whatever the failure count.
    EXPECT_EQ(ZYTPConnector::retryDelay(true, true, 4, 3, 600, 30), 0);
    EXPECT_EQ(ZYTPConnector::retryDelay(false, true, 4, 3, 600, 30), 600);
    // A huge interval is bounded instead of overflowing.
    EXPECT_EQ(ZYTPConnector::retryDelay(false, false, 5, 1, 0, 2000000000), 2147483647L);
}

}  // namespace
