/*
 * Drives the listener and its sessions over real loopback connections. The event loop, the command
 * callbacks and their counters run on the test's main thread, while blocking clients run in a body
 * on a second thread that shuts the loop down when it is done. Counters and the session count are
 * therefore checked after serve() has returned and the thread is joined; results from the clients
 * travel back in captured variables.
 */
#include "nas/cli/CLISocketHandler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libagent/tests/BoundedLoop.h"
#include "libagent/tests/LogCapture.h"
#include "nas/cli/CLIHandler.h"

namespace {

using Clock = std::chrono::steady_clock;

int gRuns = 0;       // main thread only
int gStarted = 0;    // main thread only
int gDestroyed = 0;  // main thread only

int cmdEcho(cli_def* cli, const char*, char** argv, int argc) {
    ++gRuns;
    // The answer differs from the typed line, which the server echoes too: "echo 7" is the echo of
    // the input, "echo-7" proves that the command ran.
    cli_print(cli, "echo-%s", argc > 0 ? argv[0] : "");
    return CLI_OK;
}

int startSession(cli_def* cli) {
    ++gStarted;
    cli->state->session = &gStarted;  // any non-null pointer
    return 0;
}

void destroySession(void*) { ++gDestroyed; }

// A blocking TCP client for the test's own thread; every wait is bounded.
class Client {
public:
    explicit Client(unsigned short port) {
        mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(mFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(mFd);
            mFd = -1;
        }
    }
    ~Client() {
        if (mFd >= 0) close(mFd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // The server cutting the connection is an expected outcome in these tests, so it must
            // show as a false return and not as a SIGPIPE.
            ssize_t n = ::send(mFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until the input holds text, at most seconds; false at the end
    // of the connection or the time.
    bool readUntil(const std::string& text, int seconds = 20) {
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        // Searches everything received since the connection began, so a text that came earlier
        // matches at once; each wait needs a text of its own, hence the numbers in the echoed
        // words.
        while (mIn.find(text) == std::string::npos) {
            if (!readSome(deadline)) return false;
        }
        return true;
    }
    // True when the server closed the connection within seconds.
    bool closedWithin(int seconds) {
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (readSome(deadline)) {
        }
        // Tells the end of the connection from the end of the time: readSome returns false for
        // both, but sets mClosed for the first alone.
        return mClosed;
    }
    void drop() {
        close(mFd);
        // Keeps the destructor from closing the descriptor a second time.
        mFd = -1;
    }
    const std::string& input() const { return mIn; }
    bool connected() const { return mFd >= 0; }
    int fd() const { return mFd; }

private:
    // True means "go on", not "bytes arrived": an interrupted call returns true as well, and the
    // caller's loop comes back with the time that is left.
    bool readSome(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || mClosed) return false;
        pollfd p = {mFd, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) return true;
        if (rc <= 0) return false;
        char buf[4096];
        ssize_t n = recv(mFd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) return true;
        // An error counts as closed too. A server that closes with input still unread resets the
        // connection, and the client then sees ECONNRESET instead of a clean end.
        if (n <= 0) {
            mClosed = true;
            return false;
        }
        mIn.append(buf, static_cast<size_t>(n));
        return true;
    }

    int mFd = -1;
    std::string mIn;
    bool mClosed = false;
};

class CLISocketHandlerTest : public ::testing::Test {
protected:
    CLISocketHandlerTest() : handler(8000) {
        gRuns = gStarted = gDestroyed = 0;
        handler.registerCommand(nullptr, "echo", cmdEcho, "Echo a word");
        handler.setPrompt("ZYLOR CLI", nullptr);
        listener.reset(new CLISocketHandler("127.0.0.1", 0, &loop));
        // Has to come before the first client: the listener closes connections it accepts while it
        // has no command set.
        handler.AddClient(listener.get());
        handler.setContext(nullptr, destroySession, startSession);
    }

    // Runs the loop while body runs on a thread of its own; body's failures
    // are reported from here.
    template <class F>
    void serve(F body) {
        BoundedLoop bounded(loop, 60);
        std::thread t([&] {
            // The clients are locals of body, so their connections are closed before the loop is
            // told to stop.
            body();
            loop.Shutdown();
        });
        bounded.run();
        t.join();
        EXPECT_FALSE(bounded.timedOut());
    }

    // Declared first and so destroyed last: the listener's destructor still unregisters itself and
    // its sessions here.
    ServiceDispatcher loop;
    CLIHandler handler;
    std::unique_ptr<CLISocketHandler> listener;
};

TEST_F(CLISocketHandlerTest, FiftyClientsAndTwoMisbehavingOnesAllGetServed) {
    ASSERT_TRUE(listener->isListening());
    unsigned short port = listener->getPort();
    const int kClients = 50;
    std::atomic<int> answered{0}, answeredAfter{0}, loggedOut{0};
    std::atomic<bool> garbageCut{false}, negotiationCut{false};
    std::string historyShown;

    serve([&] {
        std::vector<std::unique_ptr<Client>> clients;
        // Together with the two below, 52 connections are open at once, which the listen backlog
        // of 64 can hold even if none is accepted yet.
        for (int i = 0; i < kClients; ++i) clients.emplace_back(new Client(port));
        Client garbage(port);
        Client negotiation(port);

        for (int i = 0; i < kClients; ++i) {
            Client& c = *clients[static_cast<size_t>(i)];
            if (c.readUntil("ZYLOR CLI\r\n") && c.send("echo " + std::to_string(i) + "\r") &&
                c.readUntil("echo-" + std::to_string(i) + "\r\n"))
                ++answered;
        }

        // Random bytes (line ends, editing keys, telnet commands and all)
        // from a peer that never reads, and telnet negotiation without end.
        std::mt19937 random(7);
        std::string noise(1 << 18, 0);
        for (char& b : noise) b = static_cast<char>(random() & 0xFF);
        std::thread noisy([&] {
            // Up to 16 rounds of 262,144 bytes, 4 MiB in all; the loop ends early once the server
            // has cut the connection.
            for (int round = 0; round < 16 && garbage.send(noise); ++round) {
            }
            std::string iac;
            // 90,000 bytes a round, sent up to 64 times. Whatever the server answers is left
            // unread until the sending is over.
            for (int i = 0; i < 30000; ++i) iac += "\xFF\xFB\x01";
            for (int round = 0; round < 64 && negotiation.send(iac); ++round) {
            }
        });
        noisy.join();
        garbageCut = garbage.closedWithin(20);
        negotiationCut = negotiation.closedWithin(20);

        for (int i = 0; i < kClients; ++i) {
            Client& c = *clients[static_cast<size_t>(i)];
            // The same clients again, after the misbehaving ones are gone. The abbreviated "ec"
            // must still run echo, and the history below shows it as typed.
            if (c.send("ec again" + std::to_string(i) + "\r") &&
                c.readUntil("echo-again" + std::to_string(i) + "\r\n"))
                ++answeredAfter;
        }
        clients[0]->send("history\r");
        clients[0]->readUntil("  1. ec again0\r\n");
        historyShown = clients[0]->input();
        for (auto& c : clients)
            if (c->send("logout\r") && c->closedWithin(20)) ++loggedOut;
    });

    EXPECT_EQ(answered.load(), kClients);
    EXPECT_TRUE(garbageCut.load());
    EXPECT_TRUE(negotiationCut.load());
    EXPECT_EQ(answeredAfter.load(), kClients);
    EXPECT_NE(historyShown.find("\r\nCommand history:\r\n  0. echo 0\r\n  1. ec again0\r\n"),
              std::string::npos)
        << historyShown.substr(historyShown.size() > 200 ? historyShown.size() - 200 : 0);
    EXPECT_EQ(loggedOut.load(), kClients);
    // The two misbehaving peers got sessions as well: 52 started, and each must have been
    // destroyed exactly once.
    EXPECT_EQ(gStarted, kClients + 2);
    EXPECT_EQ(gDestroyed, kClients + 2);
    EXPECT_EQ(listener->sessionCount(), 0);
}

TEST_F(CLISocketHandlerTest, PeerClosingInTheMiddleOfALineRunsNothing) {
    unsigned short port = listener->getPort();
    serve([&] {
        Client c(port);
        c.readUntil("ZYLOR CLI\r\n");
        c.send("echo half");
        c.readUntil("echo half");  // echoed: the bytes arrived
        c.drop();
        // The listener's own session count is main-thread state: wait for the
        // end through a second client that sees the first one gone.
        Client probe(port);
        probe.readUntil("ZYLOR CLI\r\n");
        probe.send("logout\r");
        probe.closedWithin(20);
    });
    // The half line had no line end, so echo must not have run; the two destroyed sessions are the
    // dropped one and the probe.
    EXPECT_EQ(gRuns, 0);
    EXPECT_EQ(gDestroyed, 2);
}

TEST_F(CLISocketHandlerTest, SlowReaderGetsAllItsOutput) {
    // More output than the socket buffers hold, to a peer that starts
    // reading only after the command ran.
    unsigned short port = listener->getPort();
    handler.registerCommand(nullptr, "flood", [](cli_def* cli, const char*, char**, int) -> int {
        // Each line is 23 characters plus the line end, 25 bytes, so the flood makes 750,000
        // bytes. It is queued while the command runs and has to stay below kMaxPendingOutput
        // (1,048,576), or the session would be ended instead of served slowly.
        for (int i = 0; i < 30000; ++i) cli_print(cli, "line %05d of the flood", i);
        return CLI_OK;
    }, nullptr);
    bool all = false;
    serve([&] {
        Client c(port);
        c.readUntil("ZYLOR CLI\r\n");
        c.send("flood\r");
        all = c.readUntil("line 29999 of the flood\r\n", 30);
    });
    EXPECT_TRUE(all);
}

TEST_F(CLISocketHandlerTest, TakenPortIsLoggedAndLeavesNoListener) {
    LogCapture log(1);
    // Built after the log capture, since the message comes from the constructor.
    CLISocketHandler second("127.0.0.1", listener->getPort(), &loop);
    EXPECT_FALSE(second.isListening());
    EXPECT_TRUE(log.contains("CLI Listener - failed to bind socket on port " +
                             std::to_string(listener->getPort())));
}

}  // namespace
