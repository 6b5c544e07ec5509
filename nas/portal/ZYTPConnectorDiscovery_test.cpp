// The connector's discovery and connection on the portal's own ports: each
// test runs in a private network namespace with the test portal on port
// 995 and dnsmasq on port 53.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nas/portal/ZYTPConnector.h"
#include "nas/portal/tests/ConnectorFixture.h"
#include "nas/portal/tests/PortalDns.h"
#include "testsupport/LogCapture.h"
#include "testsupport/NetNamespace.h"

using portaltest::ConnectorFixture;
using portaltest::PortalDns;

namespace {

// A socket on 127.0.0.1 and port of the given type; -1 when it can't be had.
int boundSocket(int type, uint16_t port, const char* ip = "127.0.0.1") {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class DiscoveryTest : public ConnectorFixture {
protected:
    // The name servers of the device: 127.0.0.1, port 53.
    void useNameServer() {
        NAMESVC_update_dns_status(inet_addr("127.0.0.1"), 0, 0);
        advance(2);
    }
    std::vector<std::string> triedServers() const {
        std::vector<std::string> out;
        for (const auto& r : recorder.reports)
            if (r.status == eZytpConnecting) out.push_back(r.server);
        return out;
    }
};

TEST_F(DiscoveryTest, AddressAsServerNameConnectsWithoutAnyQuery) {
    ZYLOR_IN_NET_NAMESPACE();
    int watch = boundSocket(SOCK_DGRAM, 53);
    ASSERT_GE(watch, 0);
    useNameServer();
    testportal::TestPortal onPort995(pki.leaf("127.0.0.1"), 995);
    makeConnector("127.0.0.1");
    connector->connect();
    ASSERT_TRUE(runUntil([&] { return connector->isConnected(); }));
    EXPECT_EQ(recorder.statuses(), (std::vector<int>{0, 1, 3, 4}));
    EXPECT_EQ(triedServers(), std::vector<std::string>{"127.0.0.1"});
    char b[512];
    EXPECT_LT(recv(watch, b, sizeof(b), MSG_DONTWAIT), 0) << "a DNS query went out";
    close(watch);
}

TEST_F(DiscoveryTest, SrvServersAreTriedByPriorityThenWeight) {
    ZYLOR_IN_NET_NAMESPACE();
    if (!PortalDns::available()) GTEST_SKIP() << "dnsmasq is not installed";
    const std::string owner = "_zylor._tcp.portal.zylor.test";
    PortalDns dns("zylor.test", {"--srv-host=" + owner + ",a.zylor.test,995,10,0",
                                 "--srv-host=" + owner + ",b.zylor.test,995,10,5",
                                 "--srv-host=" + owner + ",c.zylor.test,995,20,0",
                                 "--host-record=a.zylor.test,127.0.0.2",
                                 "--host-record=b.zylor.test,127.0.0.3",
                                 "--host-record=c.zylor.test,127.0.0.4"});
    ASSERT_TRUE(dns.ready());
    useNameServer();
    makeConnector(portalName(), 600, 30);
    LogCapture log(4);
    connector->connect();
    // Nothing listens on any of them: refused, the next at the next tick.
    ASSERT_TRUE(runUntil([&] { return connector->getFailedRetries() == 3; }, 10000, 2));
    EXPECT_EQ(triedServers(), (std::vector<std::string>{"127.0.0.3", "127.0.0.2", "127.0.0.4"}));
    EXPECT_EQ(recorder.last().message, "Connection refused");
    EXPECT_EQ(recorder.last().candidates, 3u);
    // The third failure of three candidates waits the transient interval.
    EXPECT_EQ(connector->getNextRetry(), static_cast<long>(rs_uptime()) + 30);
    EXPECT_TRUE(log.contains("._zylor._tcp.portal.zylor.test: host=b.zylor.test port=995, prio=10 weight=5 ip=127.0.0.3"));

    // Later the lowest priority serves: a new resolution finds it.
    testportal::TestPortal c(pki.leaf(portalName()), 995, "127.0.0.4");
    recorder.reports.clear();
    ASSERT_TRUE(runUntil([&] {
        return connector->getStatus() == eZytpConnecting && triedServers().back() == "127.0.0.4";
    }, 20000, 2));
    ASSERT_TRUE(runUntil([&] { return connector->isConnected(); }, 10000));
    EXPECT_EQ(recorder.statuses().front(), eZytpResolvingSrv);
}

TEST_F(DiscoveryTest, AddressRecordsServeWhenThereIsNoSrvRecord) {
    ZYLOR_IN_NET_NAMESPACE();
    if (!PortalDns::available()) GTEST_SKIP() << "dnsmasq is not installed";
    PortalDns dns("localhost", {});
    ASSERT_TRUE(dns.ready());
    useNameServer();
    testportal::TestPortal onPort995(pki.leaf("localhost"), 995);
    makeConnector("localhost");
    connector->connect();
    // The clock moves only while names are looked up (answers come in the
    // idle pass), so the handshake's time-out never meets a moving clock.
    ASSERT_TRUE(runUntil([&] { return connector->getStatus() >= eZytpConnecting; }, 10000, 2));
    ASSERT_TRUE(runUntil([&] { return connector->isConnected(); }, 10000));
    EXPECT_EQ(recorder.statuses(), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(triedServers(), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(DiscoveryTest, NoRecordAtAllFailsAndBacksOff) {
    ZYLOR_IN_NET_NAMESPACE();
    if (!PortalDns::available()) GTEST_SKIP() << "dnsmasq is not installed";
    PortalDns dns("zylor.test", {});
    ASSERT_TRUE(dns.ready());
    useNameServer();
    makeConnector("nothing.zylor.test", 600, 60);
    connector->connect();
    ASSERT_TRUE(runUntil([&] { return connector->getStatus() == eZytpFailed; }, 10000, 2));
    EXPECT_EQ(recorder.statuses(), (std::vector<int>{0, 1, 2, 5}));
    EXPECT_EQ(recorder.last().message, "Failed resolving server name nothing.zylor.test");
    long first = connector->getNextRetry();
    EXPECT_EQ(first, static_cast<long>(rs_uptime()) + 60);
    // The retry resolves again after a minute and waits four times as long.
    ASSERT_TRUE(runUntil([&] { return connector->getFailedRetries() == 2; }, 20000, 2));
    EXPECT_GT(static_cast<long>(rs_uptime()), first);
    EXPECT_EQ(connector->getNextRetry(), static_cast<long>(rs_uptime()) + 240);
}

// A resolution that failed for want of working name servers is made again
// as soon as they are usable, not only at the next retry.
TEST_F(DiscoveryTest, NameServersUsableAgainAfterAFailedResolutionResolveAtOnce) {
    ZYLOR_IN_NET_NAMESPACE();
    if (!PortalDns::available()) GTEST_SKIP() << "dnsmasq is not installed";
    {
        PortalDns knowsNothing("zylor.test", {});
        ASSERT_TRUE(knowsNothing.ready());
        useNameServer();
        makeConnector(portalName(), 600, 60);
        connector->connect();
        ASSERT_TRUE(runUntil([&] { return connector->getStatus() == eZytpFailed; }, 10000, 2));
    }
    ASSERT_EQ(recorder.last().candidates, 0u);
    const long retry = connector->getNextRetry();
    ASSERT_GT(retry, static_cast<long>(rs_uptime()) + 30);

    NAMESVC_update_dns_status(0, 0, 0);
    PortalDns dns("zylor.test", {"--srv-host=_zylor._tcp.portal.zylor.test,a.zylor.test,995,10,0",
                                 "--host-record=a.zylor.test,127.0.0.1"});
    ASSERT_TRUE(dns.ready());
    testportal::TestPortal onPort995(pki.leaf(portalName()), 995);
    recorder.reports.clear();
    NAMESVC_update_dns_status(inet_addr("127.0.0.1"), 0, 0);
    EXPECT_EQ(recorder.statuses(), std::vector<int>{eZytpResolvingSrv});
    ASSERT_TRUE(runUntil([&] { return connector->getStatus() >= eZytpConnecting; }, 10000, 2));
    ASSERT_TRUE(runUntil([&] { return connector->isConnected(); }, 10000));
    // Straight through, with no failure and back-off before the retry. (The
    // test clock runs while the answers travel, so a slow machine may pass
    // the retry time: the statuses say what happened, not the clock.)
    std::vector<int> statuses = recorder.statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), static_cast<int>(eZytpFailed)), 0)
        << "the connection waited for the retry at " << retry;
    EXPECT_EQ(statuses.back(), eZytpConnected);
}

TEST_F(DiscoveryTest, RefusedAndSilentServersOnThePortalPort) {
    ZYLOR_IN_NET_NAMESPACE();
    makeConnector("127.0.0.1");
    connector->connect();
    ASSERT_TRUE(runUntil([&] { return connector->getStatus() == eZytpFailed; }));
    EXPECT_EQ(recorder.last().message, "Connection refused");

    // A server that takes the connection and never answers the handshake.
    int silent = boundSocket(SOCK_STREAM, 995);
    ASSERT_GE(silent, 0);
    ASSERT_EQ(listen(silent, 4), 0);
    connector->connect();
    ASSERT_TRUE(runUntil([&] { return connector->getStatus() == eZytpConnecting; }));
    runUntil([] { return false; }, 200);
    EXPECT_EQ(connector->getStatus(), eZytpConnecting);
    ASSERT_TRUE(runUntil([&] { return connector->getStatus() == eZytpFailed; }, 10000, 2));
    EXPECT_EQ(recorder.last().message, "Connection has timed out");
    close(silent);
}

}  // namespace
