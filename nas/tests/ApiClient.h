#pragma once

// A small client of the local management API, written from the wire format
// (libaapi/tests/WireBytes.h) and the socket's address alone, without the
// daemon's classes.

#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>

#include "libaapi/tests/WireBytes.h"

namespace apitest {

// Brings up the loopback interface of the calling process's network
// namespace: a new namespace starts with it down.
inline bool loopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return up;
}

// Gives the calling process a network namespace of its own, so that its
// daemon's abstract socket name meets no other test's; its loopback is up,
// for the daemon's TCP listeners. False when the system does not allow it.
inline bool privateNetwork() {
    static const bool done = unshare(CLONE_NEWNET) == 0 && loopbackUp();
    return done;
}

// The abstract name "ZYLORD_API": a NUL, the name, NULs to the end of the
// address, whose length is the whole structure.
inline int connectApi(const char* name = "ZYLORD_API") {
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, name, strlen(name));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class ApiClient {
public:
    ApiClient() : mFd(connectApi()) {}
    ~ApiClient() {
        if (mFd >= 0) close(mFd);
    }
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    bool connected() const { return mFd >= 0; }
    int fd() const { return mFd; }

    bool sendRaw(const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = send(mFd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }

    // The response to seq, waiting at most limit; code -1 when none came.
    wirebytes::Response await(unsigned seq, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!mResponses[seq].ended) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p = {mFd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            ssize_t n = recv(mFd, buf, sizeof(buf), 0);
            if (n <= 0) {
                closedByPeer = true;
                break;
            }
            mPending.append(buf, static_cast<size_t>(n));
            for (const wirebytes::Pdu& pdu : wirebytes::takePdus(mPending))
                if (!wirebytes::addToResponse(mResponses[pdu.seq], pdu)) outOfPlace = true;
        }
        wirebytes::Response r = mResponses[seq];
        mResponses.erase(seq);
        return r;
    }

    // One whole request and its response.
    wirebytes::Response call(unsigned method, const std::string& uri, const std::string& body = "",
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        unsigned seq = ++mSeq & 0xFFFF;
        if (!sendRaw(wirebytes::request(seq, method, uri, body))) return wirebytes::Response();
        return await(seq, limit);
    }

    bool closedByPeer = false;
    bool outOfPlace = false;

private:
    int mFd;
    unsigned mSeq = 0;
    std::string mPending;
    std::map<unsigned, wirebytes::Response> mResponses;
};

}  // namespace apitest
