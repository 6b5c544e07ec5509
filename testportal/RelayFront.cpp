#include "testportal/RelayFront.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace testportal {

struct RelayFront::User {
    uint16_t relay = 0;
    std::mutex lock;  // fd
    int fd = -1;
};

RelayFront::RelayFront(std::shared_ptr<PortalConnection> connection, uint16_t firstRelay)
    : mConnection(std::move(connection)), mNextRelay(firstRelay) {
    mListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (mListen < 0 || bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        listen(mListen, 16) != 0)
        throw std::runtime_error("relay front: can't listen");
    socklen_t len = sizeof(a);
    getsockname(mListen, reinterpret_cast<sockaddr*>(&a), &len);
    mPort = ntohs(a.sin_port);
    mAcceptor = std::thread([this] { acceptLoop(); });
}

RelayFront::~RelayFront() {
    mStop = true;
    {
        std::lock_guard<std::mutex> lock(mLock);
        for (auto& u : mUsers) {
            std::lock_guard<std::mutex> ul(u->lock);
            if (u->fd >= 0) shutdown(u->fd, SHUT_RDWR);
        }
    }
    mAcceptor.join();
    for (auto& u : mUsers) {
        std::lock_guard<std::mutex> ul(u->lock);
        if (u->fd >= 0) close(u->fd);
        u->fd = -1;
    }
    close(mListen);
}

void RelayFront::acceptLoop() {
    while (!mStop) {
        pollfd p = {mListen, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto user = std::make_shared<User>();
        user->fd = fd;
        user->relay = mNextRelay++;
        {
            std::lock_guard<std::mutex> lock(mLock);
            mUsers.push_back(user);
        }
        std::atomic<int>* finished = &mFinished;
        mConnection->setRelaySink(user->relay, [user, finished](const std::string& bytes, bool end) {
            std::lock_guard<std::mutex> ul(user->lock);
            if (user->fd < 0) return;
            size_t off = 0;
            while (off < bytes.size()) {
                ssize_t n = send(user->fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
                if (n <= 0) {
                    if (n < 0 && errno == EINTR) continue;
                    return;
                }
                off += static_cast<size_t>(n);
            }
            if (end) {
                shutdown(user->fd, SHUT_WR);
                ++*finished;
            }
        });
        mConnection->openRelay(user->relay);
        mPumps.emplace_back([this, user] { pump(user); });
    }
    for (std::thread& t : mPumps) t.join();
}

void RelayFront::pump(std::shared_ptr<User> user) {
    int fd;
    {
        std::lock_guard<std::mutex> ul(user->lock);
        fd = user->fd;
    }
    char buf[16384];
    while (!mStop) {
        pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, 50);
        if (ready == 0) continue;
        if (ready < 0 && errno == EINTR) continue;
        ssize_t n = ready < 0 ? -1 : recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            mConnection->relayData(user->relay, "");  // the end of the request
            return;
        }
        mConnection->relayData(user->relay, std::string(buf, static_cast<size_t>(n)));
    }
}

}  // namespace testportal
