/*
 * Accepts loopback TCP connections and carries each one as a relay on a portal connection. The
 * acceptor thread registers a sink for the device's bytes, opens the relay and starts a pump
 * thread for the user's bytes. The two directions end separately, and the socket closes when both
 * have. mLock guards the list of users and is taken before a user's own lock, never after it.
 */
#include "testportal/RelayFront.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace testportal {

// relay and connection are set before any other thread sees the user, so they need no lock. pumped
// tells the acceptor that the pump thread can be joined.
struct RelayFront::User {
    uint16_t relay = 0;
    std::shared_ptr<PortalConnection> connection;
    std::atomic<bool> pumped{false};
    std::mutex lock;  // everything below
    int fd = -1;
    bool requestEnded = false;
    bool responseEnded = false;

    // Under lock: the user's socket goes once both directions have ended.
    void closeWhenDone() {
        if (fd >= 0 && requestEnded && responseEnded) {
            close(fd);
            // The sink and reapUsers() take -1 as closed; the kernel may give the old number to
            // another socket.
            fd = -1;
        }
    }
};

RelayFront::RelayFront(std::shared_ptr<PortalConnection> connection, uint16_t firstRelay)
    : RelayFront([connection] { return connection; }, 0, firstRelay) {}

RelayFront::RelayFront(ConnectionSource source, uint16_t port, uint16_t firstRelay)
    : mSource(std::move(source)), mNextRelay(firstRelay) {
    mListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    if (mListen >= 0) setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (mListen < 0 || bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        listen(mListen, 16) != 0) {
        if (mListen >= 0) close(mListen);
        throw std::runtime_error("relay front: can't listen on port " + std::to_string(port));
    }
    socklen_t len = sizeof(a);
    // With port 0 the kernel picks one, so the real number is read back.
    getsockname(mListen, reinterpret_cast<sockaddr*>(&a), &len);
    mPort = ntohs(a.sin_port);
    mAcceptor = std::thread([this] { acceptLoop(); });
}

// Sockets are shut down first but not closed, because pumps still use their numbers. Joining the
// acceptor also joins the pumps, and only then are the descriptors closed.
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
        reapUsers();
        pollfd p = {mListen, POLLIN, 0};
        // The timeout lets the loop notice mStop and reap users even when nobody connects.
        if (poll(&p, 1, 50) != 1) continue;
        int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::shared_ptr<PortalConnection> connection = mSource();
        if (!connection) {
            close(fd);  // no device to relay to
            continue;
        }
        auto user = std::make_shared<User>();
        user->fd = fd;
        user->relay = mNextRelay++;
        user->connection = connection;
        {
            std::lock_guard<std::mutex> lock(mLock);
            mUsers.push_back(user);
        }
        std::atomic<int>* finished = &mFinished;
        // The user holds the connection: the sink, which the connection
        // holds, must not hold the user.
        std::weak_ptr<User> weakUser = user;
        connection->setRelaySink(user->relay, [weakUser, finished](const std::string& bytes, bool end) {
            std::shared_ptr<User> user = weakUser.lock();
            if (!user) return;
            std::lock_guard<std::mutex> ul(user->lock);
            if (user->fd < 0) return;
            size_t off = 0;
            while (off < bytes.size()) {
                // MSG_NOSIGNAL turns a write to a user who has gone into an error instead of a
                // SIGPIPE, which would end the program by default.
                ssize_t n = send(user->fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
                if (n <= 0) {
                    if (n < 0 && errno == EINTR) continue;
                    return;
                }
                off += static_cast<size_t>(n);
            }
            if (end) {
                // Only the sending side is shut: the user sees the end of the response but may
                // still be sending the request.
                shutdown(user->fd, SHUT_WR);
                user->responseEnded = true;
                user->closeWhenDone();
                // Counted under the user's lock, which the destructor also takes, so mFinished
                // still exists here.
                ++*finished;
            }
        });
        // The sink is set before the relay opens, so that the first answer already has somewhere
        // to go.
        connection->openRelay(user->relay);
        mPumps.push_back(Pump{user, std::thread([this, user] { pump(user); })});
    }
    for (Pump& p : mPumps) p.thread.join();
}

void RelayFront::reapUsers() {
    for (auto it = mPumps.begin(); it != mPumps.end();) {
        if (!it->user->pumped) {
            ++it;
            continue;
        }
        it->thread.join();
        it = mPumps.erase(it);
    }
    // A user whose pump has ended may still await its response, so it stays listed until its
    // socket is closed; the sink's weak pointer needs that.
    std::lock_guard<std::mutex> lock(mLock);
    mUsers.erase(std::remove_if(mUsers.begin(), mUsers.end(),
                                [](const std::shared_ptr<User>& u) {
                                    std::lock_guard<std::mutex> ul(u->lock);
                                    return u->fd < 0;
                                }),
                 mUsers.end());
}

void RelayFront::pump(std::shared_ptr<User> user) {
    int fd;
    {
        std::lock_guard<std::mutex> ul(user->lock);
        // One copy is enough: the socket isn't closed before requestEnded, which only this pump
        // sets, or before the destructor has joined it.
        fd = user->fd;
    }
    char buf[16384];
    while (!mStop) {
        pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, 50);
        if (ready == 0) continue;
        if (ready < 0 && errno == EINTR) continue;
        // A failed poll is handled like a closed socket, so it too ends the request.
        ssize_t n = ready < 0 ? -1 : recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            user->connection->relayData(user->relay, "");  // the end of the request
            break;
        }
        user->connection->relayData(user->relay, std::string(buf, static_cast<size_t>(n)));
    }
    {
        std::lock_guard<std::mutex> ul(user->lock);
        user->requestEnded = true;
        user->closeWhenDone();
    }
    // Set last, so that the join in reapUsers() hardly waits.
    user->pumped = true;
}

}  // namespace testportal
