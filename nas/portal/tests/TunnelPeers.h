#pragma once

// The tunnel tests' own peers: a local server's socket on loopback, a
// command (curl) run on a thread of its own, and the socket settings that
// make a stalled reader felt early.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "testsupport/TempDir.h"

namespace tunneltest {

// A command run on a thread of its own while the test goes on; its output.
class Command {
public:
    explicit Command(std::string cmd) : mCmd(std::move(cmd)) {
        mThread = std::thread([this] {
            FILE* p = popen(mCmd.c_str(), "r");
            if (p) {
                char buf[4096];
                size_t n;
                while ((n = fread(buf, 1, sizeof(buf), p)) > 0) mOut.append(buf, n);
                mStatus = pclose(p);
            }
            mDone = true;
        });
    }
    ~Command() { mThread.join(); }
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    bool done() const { return mDone; }
    int status() const { return mStatus; }
    // Once done.
    const std::string& out() const { return mOut; }

private:
    std::string mCmd;
    std::string mOut;
    int mStatus = -1;
    std::atomic<bool> mDone{false};
    std::thread mThread;
};

// Small TCP buffers for the namespace's sockets, so that a stalled reader
// is felt after a few megabytes instead of the tens the kernel would
// otherwise buffer; the size of a transfer that surely fills them.
inline size_t fillingSize() {
    bool small = writeFile("/proc/sys/net/ipv4/tcp_rmem", "4096 16384 262144") &&
                 writeFile("/proc/sys/net/ipv4/tcp_wmem", "4096 16384 262144");
    return small ? 8 * 1024 * 1024 : 64 * 1024 * 1024;
}

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The local server's listening socket on loopback; -1 when it can't be had.
inline int listenOn(uint16_t port) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener, 4) != 0) {
        close(listener);
        return -1;
    }
    return listener;
}

// Closes with a reset, whatever is unread.
inline void resetConnection(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
}

// Reads a request head (up to its empty line); false when the peer went first.
inline bool readHead(int fd) {
    std::string got;
    char c;
    for (int i = 0; i < 65536 && got.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1 || recv(fd, &c, 1, 0) != 1) return false;
        got += c;
    }
    return got.find("\r\n\r\n") != std::string::npos;
}

// A local server's one request on listener, answered "200 OK" with body
// and closed, on a thread of its own.
class OneAnswer {
public:
    OneAnswer(int listener, std::string body) {
        mThread = std::thread([this, listener, body] {
            pollfd p = {listener, POLLIN, 0};
            if (poll(&p, 1, 60000) != 1) return;
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            if (readHead(fd)) {
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                           "\r\nConnection: close\r\n\r\n" + body;
                mAnswered = send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) ==
                            static_cast<ssize_t>(answer.size());
            }
            close(fd);
        });
    }
    ~OneAnswer() {
        if (mThread.joinable()) mThread.join();
    }
    OneAnswer(const OneAnswer&) = delete;
    OneAnswer& operator=(const OneAnswer&) = delete;
    // Waits for the server's end.
    bool answered() {
        if (mThread.joinable()) mThread.join();
        return mAnswered;
    }

private:
    std::atomic<bool> mAnswered{false};
    std::thread mThread;
};

}  // namespace tunneltest
