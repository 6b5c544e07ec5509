#pragma once

// The event loop, a socket pair and a raw peer for the engine's tests.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "common/Clock.h"
#include "common/FdStream.h"
#include "libaapi/AAPIConn.h"
#include "libaapi/AAPIPDUStrm.h"
#include "libagent/ServiceHandler.h"
#include "libagent/tests/LoopTicker.h"

namespace conntest {

// A private loop on a manual clock. run() turns it until done() holds or
// the turns run out; with ticking, every second turn moves the clock one
// second on, so the one-second timers fire without real waiting.
class TestLoop {
public:
    TestLoop() { rs_init_uptime(); }
    ~TestLoop() { loop.setAuxLoopFunction(nullptr); }

    // True when done() held before the turns ran out.
    bool run(std::function<bool()> done, int maxTurns = 200, bool ticking = false) {
        sDone = std::move(done);
        sLeft = maxTurns;
        sTicking = ticking;
        sTurn = 0;
        sMet = false;
        sSelf = this;
        LoopTicker ticker(&loop);
        loop.setAuxLoopFunction(&TestLoop::aux);
        loop.Restart();
        loop.Run();
        loop.setAuxLoopFunction(nullptr);
        return sMet;
    }
    // Runs some turns.
    void turns(int n) {
        run([] { return false; }, n);
    }
    // Lets seconds of the clock pass, one timer tick each.
    bool seconds(int n, std::function<bool()> done = [] { return false; }) {
        return run(done, 2 * n + 2, true);
    }

    ManualClock clock;
    ScopedClock scoped{&clock};
    ServiceDispatcher loop;

private:
    static void aux() {
        if (sDone()) {
            sMet = true;
            sSelf->loop.Shutdown();
            return;
        }
        if (sLeft-- <= 0) {
            sSelf->loop.Shutdown();
            return;
        }
        if (sTicking && (++sTurn % 2 == 1)) sSelf->clock.advance(1);
    }
    static inline std::function<bool()> sDone;
    static inline int sLeft = 0;
    static inline bool sTicking = false;
    static inline int sTurn = 0;
    static inline bool sMet = false;
    static inline TestLoop* sSelf = nullptr;
};

// Two connected stream sockets, both non-blocking and close-on-exec.
class SocketPair {
public:
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            engine = fds[0];
            peer = fds[1];
        }
    }
    ~SocketPair() {
        closePeer();
        if (engine >= 0) close(engine);
    }
    void closePeer() {
        if (peer >= 0) close(peer);
        peer = -1;
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    // Writes everything, waiting for room at most a few seconds.
    bool send(const std::string& bytes) {
        size_t at = 0;
        for (int rounds = 0; at < bytes.size() && rounds < 10000; ++rounds) {
            ssize_t n = ::send(peer, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n > 0) {
                at += static_cast<size_t>(n);
                continue;
            }
            pollfd p = {peer, POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0) return false;
        }
        return at == bytes.size();
    }
    // What the engine wrote so far, appended to received.
    void drain() {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(peer, buf, sizeof(buf), 0);
            if (n <= 0) return;
            received.append(buf, static_cast<size_t>(n));
        }
    }

    int engine = -1;
    int peer = -1;
    std::string received;
};

// Counts what an AAPIConnectionCallback hears.
class CountingCallback : public AAPIConnectionCallback {
public:
    void terminated(AAPIConnHandler* c) override {
        ++count;
        last = c;
    }
    int count = 0;
    AAPIConnHandler* last = nullptr;
};

// An AAPIConnHandler over the engine end of a socket pair, on a test loop.
class Conn {
public:
    Conn(TestLoop& l, int fd, AAPISResponseMap* map)
        : in(fd), out(fd), rcvr(&in), xmit(&out), handler(&rcvr, &xmit, map, &l.loop) {
        handler.setCallback(&callback);
    }

    AsyncFDIStream in;
    AsyncFDOStream out;
    AsyncStrmPDURcvr rcvr;
    AsyncStrmPDUXmitter xmit;
    AAPIConnHandler handler;
    CountingCallback callback;
};

}  // namespace conntest
