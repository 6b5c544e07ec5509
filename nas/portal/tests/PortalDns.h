#pragma once

// The portal's name server for connector tests: dnsmasq on 127.0.0.1:53,
// answering only from the records given (other names of its domain are
// unknown). Port 53 needs the test's own network namespace. Every wait is
// bounded.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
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
        // Up once port 53 is taken.
        Deadline deadline(std::chrono::seconds(10));
        while (!deadline.passed() && !mReady) {
            if (!mServer->running()) break;
            mReady = portTaken();
            if (!mReady) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    PortalDns(const PortalDns&) = delete;
    PortalDns& operator=(const PortalDns&) = delete;

    bool ready() const { return mReady; }

private:
    static bool portTaken() {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0;
        close(fd);
        return taken;
    }

    std::unique_ptr<ServerProcess> mServer;
    bool mReady = false;
};

}  // namespace portaltest
