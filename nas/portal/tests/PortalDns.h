#pragma once

// The portal's name server for connector tests: dnsmasq on 127.0.0.1:53,
// answering only from the records given (other names of its domain are
// unknown). Port 53 needs the test's own network namespace. Every wait is
// bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/Deadline.h"
#include "testsupport/ServerProcess.h"

namespace portaltest {

class PortalDns {
public:
    static constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";
    static bool available() { return access(kDnsmasq, X_OK) == 0; }

    // records: dnsmasq options such as "--srv-host=..." and "--host-record=...".
    PortalDns(const std::string& domain, const std::vector<std::string>& records) {
        std::vector<std::string> args = {kDnsmasq, "--no-resolv", "--no-hosts",
                                         "--keep-in-foreground", "--bind-interfaces",
                                         "--listen-address=127.0.0.1", "--port=53", "--pid-file=",
                                         "--local=/" + domain + "/"};
        args.insert(args.end(), records.begin(), records.end());
        if (geteuid() == 0) args.push_back("--user=root");
        mServer.reset(new ServerProcess(args));
        // Up once port 53 is taken; a server that ended won't take it.
        waitUntil([this] { return !mServer->running() || portTaken(); }, std::chrono::seconds(10));
        mReady = mServer->running() && portTaken();
    }
    PortalDns(const PortalDns&) = delete;
    PortalDns& operator=(const PortalDns&) = delete;

    bool ready() const { return mReady; }

private:
    // Read from the namespace's socket table: a probe that bound the port
    // itself would hold it for a moment, and dnsmasq binding just then fails.
    static bool portTaken() {
        std::ifstream udp("/proc/net/udp");
        std::string line;
        std::getline(udp, line);
        const uint32_t loopback = htonl(INADDR_LOOPBACK);
        while (std::getline(udp, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            fields >> slot >> local;
            size_t colon = local.find(':');
            if (colon == std::string::npos) continue;
            // The address as the kernel holds it (network order, printed as
            // a native word); the port in host order.
            if (static_cast<uint32_t>(std::stoul(local.substr(0, colon), nullptr, 16)) == loopback &&
                std::stoul(local.substr(colon + 1), nullptr, 16) == 53)
                return true;
        }
        return false;
    }

    std::unique_ptr<ServerProcess> mServer;
    bool mReady = false;
};

}  // namespace portaltest
