#pragma once

// The portal's front for remote users of the remote-access tunnel: a TCP
// listener on loopback, each of whose connections becomes one relay
// connection on a portal connection. What the user sends goes to the device
// as request data (the user's end of sending ends the request); what the
// device answers goes back to the user, whose end comes with the response's.
//
// Threads: an acceptor and, per user, a pump of the user's bytes; the
// device's bytes are written by the portal connection's reader, which waits
// while a user reads slowly, as the portal's own TCP would hold the link
// back. Public operations may be called from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "testportal/TestPortal.h"

namespace testportal {

class RelayFront {
public:
    // The portal connection a new user's relay goes on; null: none, and the
    // user's connection is closed at once. Called on the acceptor thread.
    using ConnectionSource = std::function<std::shared_ptr<PortalConnection>()>;

    // Relay ids are given from firstRelay on.
    explicit RelayFront(std::shared_ptr<PortalConnection> connection, uint16_t firstRelay = 100);
    // Listens on port (0: any); each user's relay goes on the connection
    // source gives at the time.
    RelayFront(ConnectionSource source, uint16_t port, uint16_t firstRelay = 100);
    ~RelayFront();
    RelayFront(const RelayFront&) = delete;
    RelayFront& operator=(const RelayFront&) = delete;

    uint16_t port() const { return mPort; }
    // Users whose response has ended.
    int finished() const { return mFinished; }

private:
    struct User;
    void acceptLoop();
    void pump(std::shared_ptr<User> user);
    // Joins the pumps that ended and forgets their users once closed.
    void reapUsers();

    ConnectionSource mSource;
    int mListen = -1;
    uint16_t mPort = 0;
    uint16_t mNextRelay;
    std::atomic<bool> mStop{false};
    std::atomic<int> mFinished{0};
    std::mutex mLock;  // mUsers
    std::vector<std::shared_ptr<User>> mUsers;
    struct Pump {
        std::shared_ptr<User> user;
        std::thread thread;
    };
    std::vector<Pump> mPumps;  // acceptor thread only
    std::thread mAcceptor;
};

}  // namespace testportal
