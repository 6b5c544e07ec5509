/*
 * Serves the command line over TCP from one event loop. The listener takes waiting connections in
 * batches and gives each its own session; a session feeds received bytes to the engine one at a
 * time, while the engine's output comes back through a callback into a queue that is flushed as
 * the socket takes it. The select type follows that queue: 1 when a flush has emptied it, 3 while
 * bytes wait. An ended session is destroyed by its owner from inside its own event handler, so
 * nothing may touch it afterwards.
 */
#include "nas/cli/CLISocketHandler.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/CallbackGuard.h"
#include "common/Dlog.h"
#include "common/IPAddress.h"
#include "common/Socket.h"

namespace {
// Room for a burst of clients: a connection the backlog can't hold waits
// for the peer's SYN retry, a second or more.
const int kListenBacklog = 64;
// Connections taken per readiness of the listening socket.
const int kAcceptBatch = 64;
}  // namespace

// ---- Listener ---------------------------------------------------------------------

CLISocketHandler::CLISocketHandler(const char* address, unsigned short port,
                                   ServiceDispatcher* dispatcher)
    : mDispatcher(dispatcher ? dispatcher : ServiceDispatcher::instance()) {
    DlogFunc(4, "Initializing CLI socket handler");
    IPAddress ip(address, 0);
    int fd = -1;
    if (ip.isValid()) fd = rs_create_and_bind(SOCK_STREAM, 0, htons(port), ip.SockAddr());
    DlogFunc(4, "CLI Listener socket is %d", fd);
    if (fd < 0 || listen(fd, kListenBacklog) != 0) {
        if (fd >= 0) close(fd);
        DlogFunc(1, "CLI Listener - failed to bind socket on port %d", port);
        return;
    }
    // Non-blocking, so that the accept loop in handleEvents ends when no connection waits instead
    // of holding up the event loop.
    SetSocketBlockingMode(fd, 0);
    setSocket(fd);
    setSelectType(1);
    if (mDispatcher->registerSocketHandler(this) != 0) {
        DlogFunc(1, "CLI Listener - failed to bind socket on port %d", port);
        close(fd);
        setSocket(-1);
        return;
    }
    DlogFunc(4, "CLI listening on %s port %u", address, static_cast<unsigned>(getPort()));
}

CLISocketHandler::~CLISocketHandler() {
    // Each session's destructor unregisters it from the dispatcher, so the dispatcher has to
    // outlive this object.
    mSessions.clear();
    if (getSocket() >= 0) {
        mDispatcher->unregisterSocketHandler(this);
        close(getSocket());
        setSocket(-1);
    }
}

unsigned short CLISocketHandler::getPort() const {
    if (getSocket() < 0) return 0;
    sockaddr_storage addr;
    socklen_t len = sizeof(addr);
    // Asks the socket, not the constructor's argument: after a bind to port 0 only the kernel
    // knows the number.
    if (getsockname(getSocket(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(rs_get_port(&addr))));
}

void CLISocketHandler::handleEvents() {
    guardCallback("CLISocketHandler", "handleEvents", [this] {
        // With 70 connections waiting, 64 are taken here and 6 are left for a later call, so a
        // burst can't keep the other handlers waiting.
        for (int i = 0; i < kAcceptBatch && accept(); ++i) {
        }
    });
}

bool CLISocketHandler::accept() {
    sockaddr_storage peer;
    int fd = rs_accept(getSocket(), &peer);
    if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            DlogFunc(1, "Failed to accept CLI connection");
        return false;
    }
    if (!mCli) {
        // Sessions need the command set: none before it is handed over.
        close(fd);
        return true;
    }
    SetSocketBlockingMode(fd, 0);
    std::string peerText = toString(IPAddress(reinterpret_cast<sockaddr*>(&peer)));
    std::unique_ptr<CLIClientHandler> session(
        new CLIClientHandler(mCli, fd, peerText, mDispatcher, this));
    // A session that failed to start has already released its socket; the unique_ptr deletes it on
    // return.
    if (session->started()) mSessions.push_back(std::move(session));
    return true;
}

// Erasing the list entry deletes the session, whose end() is still on the call stack.
void CLISocketHandler::sessionEnded(CLIClientHandler* session) {
    for (auto it = mSessions.begin(); it != mSessions.end(); ++it) {
        if (it->get() == session) {
            mSessions.erase(it);
            return;
        }
    }
}

// ---- Session ----------------------------------------------------------------------

CLIClientHandler::CLIClientHandler(cli_def* master, int socket, const std::string& peerAddress,
                                   ServiceDispatcher* dispatcher, CLISocketHandler* owner)
    : mPeer(peerAddress),
      mDispatcher(dispatcher ? dispatcher : ServiceDispatcher::instance()),
      mOwner(owner) {
    setSocket(socket);
    setSelectType(1);
    cli_client_copy(&mCli, master);
    bool ok = false;
    guardCallback("CLIClientHandler", "start", [&] {
        // Output may come during this call already, so mPending and mBroken must be initialized by
        // now; the flush below sends it before the socket is registered.
        ok = cli_client_init(&mCli, socket, nullptr, nullptr, &CLIClientHandler::queueOutput,
                             this) == 0;
        if (ok) cli_set_client_ip(&mCli, mPeer.c_str());
    });
    if (ok && flush() && mDispatcher->registerSocketHandler(this) == 0) return;

    DlogFunc(1, "Failed to create CLI client data");
    // With an engine state, ending the engine session also closes the socket; without one it has
    // to be closed here.
    if (mCli.state)
        guardCallback("CLIClientHandler", "end", [this] { cli_client_done(&mCli); });
    else
        close(socket);
    setSocket(-1);
}

CLIClientHandler::~CLIClientHandler() {
    if (!started()) return;
    mDispatcher->unregisterSocketHandler(this);
    guardCallback("CLIClientHandler", "end", [this] { cli_client_done(&mCli); });
    setSocket(-1);
}

int CLIClientHandler::queueOutput(void* self, const char* data, size_t length) {
    CLIClientHandler* h = static_cast<CLIClientHandler*>(self);
    if (h->mBroken) return -1;
    // A piece is queued whole or not at all. With 1,048,000 bytes waiting, 576 more just fit the
    // limit of 1,048,576; 577 mark the session broken for good.
    if (h->mPending.size() + length > kMaxPendingOutput) {
        h->mBroken = true;
        return -1;
    }
    h->mPending.append(data, length);
    // Output that comes between inputs (a method's late answer) goes out
    // as soon as the socket takes it.
    h->setSelectType(3);
    return 0;
}

bool CLIClientHandler::flush() {
    while (!mPending.empty()) {
        // The socket may take a part: of 1000 bytes it takes 600, the other 400 stay queued.
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // kill the process.
        ssize_t n = send(getSocket(), mPending.data(), mPending.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) return false;
        mPending.erase(0, static_cast<size_t>(n));
    }
    setSelectType(mPending.empty() ? 1 : 3);
    // Even with the queue emptied, a broken session has lost output and must end.
    return !mBroken;
}

void CLIClientHandler::handleEvents() {
    // Only the reason is noted inside the guarded part; end() comes last because it deletes this
    // object.
    const char* why = nullptr;
    guardCallback("CLIClientHandler", "handleEvents", [&] {
        if (!flush()) {
            why = mBroken ? "does not read its output" : "connection failed";
            return;
        }
        unsigned char buf[kReadChunk];
        ssize_t n = recv(getSocket(), buf, sizeof(buf), 0);
        // Finding nothing to read is normal: the call may have come because the socket can be
        // written again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            why = n == 0 ? "closed by peer" : "read failed";
            return;
        }
        // Stops at the byte that ends the session; the rest of the chunk is dropped.
        for (ssize_t i = 0; i < n && !why; ++i) {
            cli_prepare(&mCli);
            if (cli_handle_event(&mCli, buf[i]) == CLI_QUIT)
                why = "session ended";
            else
                cli_prepare(&mCli);
        }
        if (!flush() && !why) why = mBroken ? "does not read its output" : "connection failed";
    });
    if (why) end(why);
}

void CLIClientHandler::end(const char* why) {
    DlogFunc(4, "CLI session of %s closed: %s", mPeer.c_str(), why);
    if (!mBroken) flush();  // the last words, as far as the socket takes them
    mDispatcher->unregisterSocketHandler(this);
    if (mOwner)
        mOwner->sessionEnded(this);
    else
        delete this;
}
