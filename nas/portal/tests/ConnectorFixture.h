#pragma once

// A portal connector on a loop of the test's own, against the test portal:
// a manual clock (idle handlers run only when the test moves it), a name
// service on the same loop, and a recorder of every status report.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/Clock.h"
#include "common/MainThread.h"
#include "common/SSLCtx.h"
#include "common/tests/TLSTestPeer.h"
#include "libagent/NameResolver.h"
#include "libagent/ServiceHandler.h"
#include "nas/portal/ZYTPConnector.h"
#include "testportal/TestPortal.h"
#include "testsupport/LoopTicker.h"

namespace portaltest {

struct StatusReport {
    eZytpConnectStatus status;
    std::string message;  // "" when none
    bool hasMessage;
    int failures;
    long nextRetry;
    size_t candidates;
    std::string server;  // the chosen server's address and port
};

class StatusRecorder : public ZYTPConnectorCallBack {
public:
    void updateState(sockaddr_storage server, eZytpConnectStatus status, const char* message,
                     int failures, long nextRetry, std::vector<DNSServiceInfo>& candidates) override {
        char text[64] = "";
        if (server.ss_family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&server);
            inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
        }
        reports.push_back({status, message ? message : "", message != nullptr, failures, nextRetry,
                           candidates.size(), text});
        if (onReport) onReport(reports.back());
    }
    std::vector<int> statuses() const {
        std::vector<int> out;
        for (const StatusReport& r : reports) out.push_back(r.status);
        return out;
    }
    bool seen(eZytpConnectStatus s) const {
        for (const StatusReport& r : reports)
            if (r.status == s) return true;
        return false;
    }
    const StatusReport& last() const { return reports.back(); }

    std::vector<StatusReport> reports;
    std::function<void(const StatusReport&)> onReport;
};

inline sockaddr_storage ipv4(const char* text) {
    sockaddr_storage s{};
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, text, &a->sin_addr);
    return s;
}

class ConnectorFixture : public ::testing::Test {
protected:
    static const char* portalName() { return "portal.zylor.test"; }

    ConnectorFixture() : ctx(TLSv1_CLIENT) {
        ctx.enableClientCertVerifyPolicy("/C=AU/ST=Some-State/O=Internet Widgits Pty Ltd/CN=ZYLOR");
        ctx.loadTrustedCAs(pki.caFile().c_str());
        NAMESVC_init(&loop);
    }
    ~ConnectorFixture() override {
        connector.reset();
        loop.setAuxLoopFunction(nullptr);
        NAMESVC_term();
    }

    // A connector with the given intervals, pointed at host:port without DNS.
    void makeConnector(const std::string& name, int permanent = 0, int transient = 0,
                       bool follow = true) {
        connector.reset(new ZYTPConnector(connectorDB, name, &ctx, connectorSession, permanent, transient,
                                          &recorder, true, follow, nullptr, &loop));
    }
    void pointAt(const std::string& certName, const char* ip, uint16_t port) {
        DNSServiceInfo info;
        info.port = port;
        info.address = ipv4(ip);
        connector->setConfiguration(certName, &ctx, connectorSession, &info);
    }

    // Runs the loop until done() or maxMs of real time; advanceEvery > 0
    // moves the manual clock one second every that many turns. True when
    // done() said so.
    bool runUntil(std::function<bool()> done, int maxMs = 10000, int advanceEvery = 0) {
        sState = {std::move(done), &clock, &loop, advanceEvery, 0,
                  std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs), false};
        LoopTicker ticker(&loop);
        loop.Restart();
        loop.setAuxLoopFunction(&ConnectorFixture::aux);
        loop.Run();
        loop.setAuxLoopFunction(nullptr);
        return sState.met;
    }
    // Moves the clock by seconds, one idle pass per second.
    void advance(int seconds) {
        int target = seconds;
        int turns = 0;
        runUntil([&] { return turns++ >= target * 2; }, 10000, 2);
    }

    ManualClock clock;
    ScopedClock scopedClock{&clock};
    ScopedMainThread mainThread;
    ServiceDispatcher loop;
    tlstest::TestPKI pki;
    testportal::TestPortal portal{pki.leaf(portalName())};
    SSLCtx ctx;
    StatusRecorder recorder;
    DB* connectorDB = nullptr;  // handed to the tunnel
    NASSession* connectorSession = nullptr;  // the portal's management requests run in it
    std::unique_ptr<ZYTPConnector> connector;

private:
    struct State {
        std::function<bool()> done;
        ManualClock* clock;
        ServiceDispatcher* loop;
        int advanceEvery;
        int turns;
        std::chrono::steady_clock::time_point deadline;
        bool met;
    };
    static void aux() {
        if (sState.done()) {
            sState.met = true;
            sState.loop->Shutdown();
            return;
        }
        if (std::chrono::steady_clock::now() > sState.deadline) {
            sState.loop->Shutdown();
            return;
        }
        ++sState.turns;
        if (sState.advanceEvery > 0 && sState.turns % sState.advanceEvery == 0)
            sState.clock->advance(1);
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    static inline State sState{};
};

}  // namespace portaltest
