/*
 * Drives the listener and its clients from one thread: requests travel over real sockets, tl turns
 * the dispatcher's loop, and answers are collected between turns. The fixture's session maker
 * counts its calls, which shows whether the session is shared. The tests cover a name already
 * taken, the connection limit, and several connections ending together.
 */
#include "nas/AAPISListener.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/tests/SessionFixture.h"
#include "libaapi/tests/ConnTestSupport.h"
#include "libaapi/tests/WireBytes.h"
#include "libagent/tests/LogCapture.h"
#include "nas/tests/ApiClient.h"

using namespace wirebytes;

namespace {

// A raw client the test reads without blocking, between turns of the loop.
class Client {
public:
    Client() : fd(apitest::connectApi()) {}
    ~Client() { closeNow(); }
    void closeNow() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    bool ask(unsigned seq, const std::string& uri) {
        std::string bytes = request(seq, 0, uri);
        // MSG_NOSIGNAL makes a send to a closed peer fail here instead of killing the test with
        // SIGPIPE.
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // True once the response to seq is complete.
    bool answered(unsigned seq) {
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
        }
        // PDUs are filed by their own seq, so asking about one request keeps the answers to
        // others.
        for (const Pdu& p : takePdus(pending)) addToResponse(responses[p.seq], p);
        return responses[seq].ended;
    }
    int fd;
    std::string pending;
    std::map<unsigned, Response> responses;
};

class AAPISListenerTest : public sessiontest::SessionFixture {
protected:
    void SetUp() override {
        // Abstract socket names belong to a network namespace; in a private one no running daemon
        // can hold the name.
        if (!apitest::privateNetwork()) GTEST_SKIP() << "no network namespace of our own";
        listener.reset(new AAPISListener(&tl.loop, [this] {
            ++sessionsMade;
            return NASSession::generateSession(db.get(), "", 0, "Local", "");
        }));
        ASSERT_TRUE(listener->listening());
    }
    void TearDown() override { listener.reset(); }

    conntest::TestLoop tl;
    int sessionsMade = 0;
    std::unique_ptr<AAPISListener> listener;
};

TEST_F(AAPISListenerTest, SecondListenerCannotTakeTheName) {
    LogCapture log;
    AAPISListener second(&tl.loop, nullptr);
    EXPECT_FALSE(second.listening());
    EXPECT_TRUE(log.contains("API Listener: Can't bind socket: Address already in use."));
}

TEST_F(AAPISListenerTest, TwentyAtATimeAndTheNextOnceOneEnds) {
    std::vector<std::unique_ptr<Client>> clients;
    // The 21st connect and send succeed as well: the kernel queues the connection and buffers its
    // request before any accept.
    for (int i = 0; i < 21; ++i) {
        clients.emplace_back(new Client());
        ASSERT_GE(clients.back()->fd, 0) << i;
        ASSERT_TRUE(clients.back()->ask(1, "/config"));
    }
    ASSERT_TRUE(tl.run([&] {
        for (int i = 0; i < 20; ++i)
            if (!clients[i]->answered(1)) return false;
        return true;
    }));
    // Further turns give the listener every chance to exceed its limit before the count is
    // checked.
    tl.turns(20);
    EXPECT_EQ(listener->connectionCount(), 20);
    EXPECT_FALSE(clients[20]->answered(1));

    clients[3]->closeNow();
    // The close ends one handler, the sweep lowers the count to 19, the socket is watched again
    // and the waiting client is accepted, making 20.
    ASSERT_TRUE(tl.run([&] { return clients[20]->answered(1); }));
    EXPECT_EQ(clients[20]->responses[1].code, 404);  // a session, and no database responders here
    EXPECT_EQ(listener->connectionCount(), 20);
    // Every connection acts through the one session.
    EXPECT_EQ(sessionsMade, 1);
}

TEST_F(AAPISListenerTest, ConnectionsEndingTogetherGoInOneSweep) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 5; ++i) clients.emplace_back(new Client());
    // Each handleEvents accepts one connection, so the loop runs until all five are in.
    ASSERT_TRUE(tl.run([&] { return listener->connectionCount() == 5; }));
    std::vector<AAPIConnHandler*> handlers;
    listener->getHandlers(handlers);
    EXPECT_EQ(handlers.size(), 5u);
    for (auto& c : clients) c->closeNow();
    // A single turn has to notice all five ends and also run the deferred sweep.
    tl.turns(1);
    EXPECT_EQ(listener->connectionCount(), 0);
    listener->getHandlers(handlers);
    EXPECT_TRUE(handlers.empty());
}

}  // namespace
