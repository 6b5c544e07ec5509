/*
 * Accepts local connections from the dispatcher's loop and owns them until they end. A readable
 * socket leads handleEvents to wrap one descriptor in a RunningConnection, bind the shared session
 * and start its handler. When a handler ends, terminated queues the listener itself as a command,
 * and that sweep erases what has ended. mCount mirrors the length of mConnections and, through
 * updateSelect, decides whether the socket is watched.
 */
#include "nas/AAPISListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include "common/CallbackGuard.h"
#include "common/Dlog.h"
#include "common/FdStream.h"
#include "common/Socket.h"
#include "db/NASSession.h"
#include "libaapi/AAPIConn.h"
#include "libaapi/AAPIPDUStrm.h"
#include "libaapi/AAPIS.h"
#include "libaapi/AAPITrace.h"
#include "libagent/ThreadSyncPosix.h"

namespace {

// Closes the descriptor it holds when it goes.
struct OwnedFd {
    explicit OwnedFd(int d) : fd(d) {}
    ~OwnedFd() {
        if (fd >= 0) close(fd);
    }
    // A copy would close the same descriptor twice.
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int fd;
};

AAPISListener* s_listener = nullptr;

}  // namespace

// One accepted connection. Each member refers to those before it, so they
// are made in this order and go in the reverse one, the descriptor last.
struct AAPISListener::RunningConnection {
    // handler keeps pointers into this object, so it must stay at one address; the list therefore
    // holds it by unique_ptr.
    RunningConnection(int socket, ServiceDispatcher* dispatcher)
        : fd(socket),
          in(socket),
          out(socket),
          rcvr(&in),
          xmit(&out),
          handler(&rcvr, &xmit, getDefaultResponseMap(), dispatcher) {}

    OwnedFd fd;
    AsyncFDIStream in;
    AsyncFDOStream out;
    AsyncStrmPDURcvr rcvr;
    AsyncStrmPDUXmitter xmit;
    AAPIConnHandler handler;
};

AAPISListener::AAPISListener(ServiceDispatcher* dispatcher, SessionMaker makeSession)
    : mDispatcher(dispatcher ? dispatcher : ServiceDispatcher::instance()),
      mMakeSession(std::move(makeSession)) {
    int fd = rs_create_and_bind_unix(SOCK_STREAM, kSocketName);
    if (fd < 0) {
        DlogFunc(1, "API Listener: Can't bind socket: %s.", getSysLastError());
        return;
    }
    SetSocketBlockingMode(fd, 0);
    if (listen(fd, kBacklog) < 0) {
        DlogFunc(1, "API Listener: Can't listen on socket: %s.", getSysLastError());
        // setSocket has not seen this descriptor yet, so the destructor would not close it.
        close(fd);
        return;
    }
    setSocket(fd);
    mDispatcher->registerSocketHandler(this);
    updateSelect();
}

AAPISListener::~AAPISListener() {
    // Connections go first: their handlers hold the bare session pointer and call back into this
    // listener. By default member order the session would go before them.
    mConnections.clear();
    mCount = 0;
    mDispatcher->unregisterSocketHandler(this);
    // Comes after the clear, so a sweep queued while the connections went is dropped too.
    mDispatcher->cancelDeferred(this);
    int fd = getSocket();
    setSocket(-1);
    if (fd >= 0) close(fd);
    mSession.reset();
}

void AAPISListener::updateSelect() {
    // With 20 running, a 21st client waits in the kernel's queue until a sweep lowers the count.
    setSelectType(listening() && mCount < kMaxConnections ? kSelectRead : kSelectNone);
}

void AAPISListener::handleEvents() {
    guardCallback("AAPISListener", "handleEvents", [this] {
        int fd = rs_accept(getSocket(), nullptr);
        if (fd < 0) return;
        SetSocketBlockingMode(fd, 0);
        std::unique_ptr<RunningConnection> conn(new RunningConnection(fd, mDispatcher));
        AAPIConnHandler* handler = &conn->handler;
        AAPI_TRACE("%s: created new connection handler %p on socket %d", "handleEvents",
                   static_cast<void*>(handler), fd);
        handler->setCallback(this);
        // A maker that returns null is asked again at the next connection; meanwhile the handler
        // runs unbound.
        if (!mSession && mMakeSession) mSession.reset(mMakeSession());
        if (mSession) handler->bindSession(mSession.get());
        // Listed and counted before start, so that a handler ending at once is found by the sweep.
        mConnections.push_back(std::move(conn));
        ++mCount;
        handler->start();
        updateSelect();
    });
}

// The handler need not be remembered, since the sweep asks each connection whether it has ended.
void AAPISListener::terminated(AAPIConnHandler*) { mDispatcher->execLater(this); }

void AAPISListener::operator()() {
    guardCallback("AAPISListener", "sweep", [this] {
        for (auto it = mConnections.begin(); it != mConnections.end();) {
            RunningConnection* c = it->get();
            if (!c->handler.isTerminated()) {
                ++it;
                continue;
            }
            AAPI_TRACE("%s: connection handler %p terminated, closing socket %d", "operator()",
                       static_cast<void*>(&c->handler), c->fd.fd);
            it = mConnections.erase(it);
            --mCount;
        }
        updateSelect();
    });
}

void AAPISListener::getHandlers(std::vector<AAPIConnHandler*>& out) {
    out.clear();
    for (auto& c : mConnections) out.push_back(&c->handler);
}

void initAAPISListener(AAPISListener::SessionMaker makeSession) {
    // A second call keeps the first listener and ignores its makeSession.
    if (!s_listener) s_listener = new AAPISListener(ServiceDispatcher::instance(), std::move(makeSession));
}

void termAAPISListener() {
    delete s_listener;
    s_listener = nullptr;
}

void getAAPIIPCHandlers(std::vector<AAPIConnHandler*>& out) {
    if (s_listener) s_listener->getHandlers(out);
}
