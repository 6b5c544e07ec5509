/*
 * Carries HTTP between the portal tunnel and the device's local servers, with many relays sharing
 * one receive and one transmit queue. A message read from the receive queue opens a relay or
 * brings request data; the first data segment decides the local port, is checked against the
 * access settings and makes the connection, and later ones are passed on. What the local server
 * answers is framed and appended to one send queue, which is written to the transmit queue in
 * order. Back-pressure works both ways: a full transmit queue pauses the reading of the receive
 * queue and of the local servers, and a local server that does not take its segment pauses the
 * receive queue. Everything is driven by descriptor events from the dispatcher, so handlers may be
 * deleted inside their own callbacks.
 */
#include "nas/portal/ZYTPHttpHandler.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "common/ByteWriter.h"
#include "common/CallbackGuard.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Socket.h"
#include "db/DB.h"
#include "db/DataSet.h"
#include "db/Enums.h"
#include "libaapi/AAPIWire.h"
#include "nas/portal/TunnelProtocol.h"

// ---- Queue descriptors ----

class RcvQueueFDHandler : public EventHandler {
public:
    explicit RcvQueueFDHandler(ZYTPHttpHandler* owner) : mOwner(owner) {}
    void handleEvents() override {
        guardCallback("ZYTPHttpHandler", "doRead", [&] { mOwner->doRead(); });
    }

private:
    ZYTPHttpHandler* mOwner;  // owns this
};

class SendQueueFDHandler : public EventHandler {
public:
    explicit SendQueueFDHandler(ZYTPHttpHandler* owner) : mOwner(owner) {}
    void handleEvents() override {
        guardCallback("ZYTPHttpHandler", "doWrite", [&] { mOwner->doWrite(); });
    }

private:
    ZYTPHttpHandler* mOwner;  // owns this
};

// Builds a message of three big-endian 16-bit fields, type, relay and payload length, followed by
// the payload. For relay 5 with 4 bytes the last two fields are 0005 and 0004. The length must fit
// 16 bits, as it is cut to that. With n == 0 the payload may be null and only the header is made.
// Returns null when no buffer can be had; otherwise the caller owns the result.
uskb* makeTunnelMessage(int type, int relayId, const char* payload, int n) {
    uskb* m = alloc_uskb(zytp::kHeaderSize + n, zytp::kBufferHeadroom);
    if (!m) return nullptr;
    ByteWriter w;
    w.u16be(static_cast<uint16_t>(type));
    w.u16be(static_cast<uint16_t>(relayId));
    w.u16be(static_cast<uint16_t>(n));
    m->put(zytp::kHeaderSize + n);
    memcpy(m->data(), w.data().data(), zytp::kHeaderSize);
    if (n > 0) memcpy(m->data() + zytp::kHeaderSize, payload, n);
    return m;
}

// ---- HttpClientHandler ----

HttpClientHandler::HttpClientHandler(ZYTPHttpHandler* owner, int relayId,
                                     ServiceDispatcher* dispatcher)
    : mOwner(owner), mRelayId(relayId), mDispatcher(dispatcher) {}

HttpClientHandler::~HttpClientHandler() { term(); }

// May be called repeatedly: the destructor and a failed connect both come here. The handler is
// unregistered before its socket is closed, so the dispatcher is not left watching a descriptor
// number that the system may hand out again.
void HttpClientHandler::term() {
    if (mRegistered) mDispatcher->unregisterSocketHandler(this);
    mRegistered = false;
    if (getSocket() >= 0) {
        close(getSocket());
        setSocket(-1);
    }
}

bool HttpClientHandler::connect(int port) {
    sockaddr_storage local;
    if (rs_resolve_name("localhost", &local, 1) < 1) return false;
    int fd = rs_create_and_connect(SOCK_STREAM, 0, htons(static_cast<uint16_t>(port)), &local);
    if (fd < 0) return false;
    // Set only after the connection is made; from here on a slow server shows up as a would-block
    // result and does not stall the loop.
    SetSocketBlockingMode(fd, 0);
    setSocket(fd);
    mSelectInterest = kSelectRead;
    applyInterest();
    // mRegistered is still false here, so term() closes the socket without unregistering a handler
    // the dispatcher did not take.
    if (mDispatcher->registerSocketHandler(this) != 0) {
        term();
        return false;
    }
    mRegistered = true;
    mConnected = true;
    return true;
}

// A pause only masks reading and leaves mSelectInterest as it is, so a segment waiting to be
// written still goes out while reading is paused.
void HttpClientHandler::applyInterest() {
    setSelectType(mReadPaused ? (mSelectInterest & ~kSelectRead) : mSelectInterest);
}

// Takes ownership of the segment. An empty one is the end of the request: mCloseState goes from 0
// to 1, and doWrite makes it 2 once the sending side is shut down, after which further segments
// are dropped. A would-block result tells the caller to stop reading the receive queue.
int HttpClientHandler::sendDataToServer(uskb* segment) {
    std::unique_ptr<uskb> s(segment);
    if (mCloseState == 2) return kAsyncOK;
    if (s->len() == 0) {
        mCloseState = 1;
    } else {
        // The receive queue is not read while a segment waits, so there is
        // never a second one.
        RS_ASSERT(!mPendingSegment);
        mPendingSegment = std::move(s);
    }
    return doWrite();
}

int HttpClientHandler::doWrite() {
    mSelectInterest = kSelectRead;
    if (mPendingSegment) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would by default end the process.
        int fd = getSocket();
        ssize_t n = fd < 0 ? -1 : send(fd, mPendingSegment->data(), mPendingSegment->len(),
                                        MSG_NOSIGNAL);
        if (n < 0 && GetSockIOError() != -2) {
            // A server that closed or reset mid-request (an early 401 to a
            // large PUT): the segment is dropped and the queue goes on.
            mPendingSegment.reset();
            releaseQueue();
            applyInterest();
            return kAsyncIOError;
        }
        // A full socket buffer arrives here too, with n at -1, and counts as nothing sent. After a
        // partial send the taken bytes are cut off the front: if 1000 of 4000 went out, the next
        // call starts with the remaining 3000.
        if (n < mPendingSegment->len()) {
            if (n > 0) mPendingSegment->pull(static_cast<int>(n));
            if (!mWriteBlocked) DlogFunc(4, "Relay %d waits for its local server", mRelayId);
            mWriteBlocked = true;
            // Reading goes on meanwhile: a server may answer before it has
            // taken the whole request.
            mSelectInterest = kSelectBoth;
            applyInterest();
            return kAsyncWouldBlock;
        }
        mPendingSegment.reset();
        releaseQueue();
    }
    // Reached only when no segment is pending, so the last request bytes go out ahead of the
    // shutdown. State 2 keeps it from being done twice; the socket itself stays open for the
    // response.
    if (mCloseState == 1) {
        mCloseState = 2;
        rs_shutdown(getSocket());
    }
    applyInterest();
    return kAsyncOK;
}

void HttpClientHandler::releaseQueue() {
    if (!mWriteBlocked) return;
    // Cleared before the call below, because setWantRead asks every relay whether it is blocked
    // and would otherwise still count this one. If another relay is blocked, the queue stays
    // paused.
    mWriteBlocked = false;
    mOwner->setWantRead(true);
}

int HttpClientHandler::doRead() {
    // handleEvents calls this after any event, also one that was only for writing, so a paused
    // relay has to be turned away here.
    if (mReadPaused || getSocket() < 0) return kAsyncWouldBlock;
    std::unique_ptr<uskb> m(
        alloc_uskb(zytp::kHeaderSize + tunnel::kMaxResponseData, zytp::kBufferHeadroom));
    if (!m) {
        // A null message is queued on purpose as a sign of the failed allocation: doWrite ends the
        // tunnel when it reaches it.
        mOwner->sendWebdavResponse(mRelayId, nullptr);
        return kAsyncIOError;
    }
    m->put(zytp::kHeaderSize + tunnel::kMaxResponseData);
    ssize_t n = recv(getSocket(), m->data() + zytp::kHeaderSize, tunnel::kMaxResponseData, 0);
    // The server has closed, so its response is complete. The closing message must be queued
    // before the removal, which deletes this object and with it mRelayId.
    if (n == 0) {
        sendClose(mRelayId);
        mOwner->removeWebdavClient(mRelayId);  // deletes this
        return kAsyncOK;
    }
    if (n < 0) {
        if (GetSockIOError() == -2 || errno == EINTR) {
            mSelectInterest |= kSelectRead;
            applyInterest();
            return kAsyncWouldBlock;
        }
        DlogFunc(1, "Failed to read data from webdav server");
        // The remote user's request ends instead of waiting for ever.
        if (mHeaderPending) {
            mHeaderPending = false;
            sendHeader(mRelayId);
        }
        sendClose(mRelayId);
        mOwner->removeWebdavClient(mRelayId);  // deletes this
        return kAsyncIOError;
    }
    // The start message precedes the first data and is sent once per relay. Should it fill the
    // transmit queue and pause this relay, the bytes already read are still queued behind it
    // below, so nothing is lost or reordered.
    if (mHeaderPending) {
        mHeaderPending = false;
        sendHeader(mRelayId);
    }
    // The bytes are already in place behind room for the header.
    m->trim(zytp::kHeaderSize + static_cast<int>(n));
    ByteWriter w;
    w.u16be(zytp::kTunnelResponseData);
    w.u16be(static_cast<uint16_t>(mRelayId));
    w.u16be(static_cast<uint16_t>(n));
    memcpy(m->data(), w.data().data(), zytp::kHeaderSize);
    mOwner->sendWebdavResponse(mRelayId, m.release());
    return kAsyncOK;
}

// Both directions are tried whatever the event was: with nothing pending doWrite just restores the
// interest, and with nothing to read doRead reports would-block.
void HttpClientHandler::handleEvents() {
    doWrite();
    doRead();  // may delete this: nothing after it
}

void HttpClientHandler::sendHeader(int relayId) {
    ByteWriter w;
    w.u16be(tunnel::kResponseStartCode);
    w.u16be(0);
    std::string payload = w.data();
    mOwner->sendWebdavResponse(
        relayId, makeTunnelMessage(zytp::kTunnelResponseStart, relayId, payload.data(),
                                   static_cast<int>(payload.size())));
}

void HttpClientHandler::sendBody(int relayId, const char* bytes, int n) {
    mOwner->sendWebdavResponse(relayId,
                               makeTunnelMessage(zytp::kTunnelResponseData, relayId, bytes, n));
}

// A data message without payload marks the end of the response, as an empty segment marks the end
// of the request in the other direction.
void HttpClientHandler::sendClose(int relayId) {
    mOwner->sendWebdavResponse(relayId,
                               makeTunnelMessage(zytp::kTunnelResponseData, relayId, nullptr, 0));
}

void HttpClientHandler::addSelectRead() {
    mReadPaused = false;
    // Read interest is put back explicitly, so that resuming works whatever was recorded during
    // the pause.
    mSelectInterest |= kSelectRead;
    applyInterest();
}

void HttpClientHandler::removeSelectRead() {
    mReadPaused = true;
    applyInterest();
}

// ---- ZYTPHttpHandler ----

ZYTPHttpHandler::ZYTPHttpHandler(DB* db, AsyncPDURcvr* receiveQueue,
                                 AsyncPDUXmitter* transmitQueue, ServiceDispatcher* dispatcher)
    : mDispatcher(dispatcher ? dispatcher : ServiceDispatcher::instance()),
      mReceiver(receiveQueue),
      mTransmitter(transmitQueue),
      mDB(db) {
    // A queue without a descriptor gets no handler; the interest setters below therefore test for
    // one.
    if (mReceiver->getFD() >= 0) {
        mRcvHandler.reset(new RcvQueueFDHandler(this));
        mRcvHandler->setSocket(mReceiver->getFD());
        mDispatcher->registerSocketHandler(mRcvHandler.get());
    }
    if (mTransmitter->getFD() >= 0) {
        mSendHandler.reset(new SendQueueFDHandler(this));
        mSendHandler->setSocket(mTransmitter->getFD());
        mDispatcher->registerSocketHandler(mSendHandler.get());
    }
    setWantRead(true);
    setWantWrite(false);
}

ZYTPHttpHandler::~ZYTPHttpHandler() {
    DlogFunc(4, "Delete ZYTPHttpHandler");
    // The clients are deleted directly and not through removeWebdavClient, which would erase from
    // the map during this loop. Each unregisters itself and closes its socket.
    for (auto& relay : mRelays) delete relay.second.client;
    mRelays.clear();
    // The dispatcher must forget the handlers before the members that own them are destroyed.
    if (mRcvHandler) mDispatcher->unregisterSocketHandler(mRcvHandler.get());
    if (mSendHandler) mDispatcher->unregisterSocketHandler(mSendHandler.get());
    mSendQueue.clear();
}

void ZYTPHttpHandler::setCallback(AAPIConnectionCallback* callback, AAPIConnHandler* connection) {
    mCallback = callback;
    mConnection = connection;
}

void ZYTPHttpHandler::terminated() {
    // Reported once; nothing is read or written afterwards.
    if (mTerminated) return;
    // Set first, since both interest setters look at it. Callers such as doRead still read members
    // after this returns, so the callback must not destroy this object before the stack has
    // unwound.
    mTerminated = true;
    setWantRead(false);
    setWantWrite(false);
    if (mCallback) mCallback->terminated(mConnection);
}

// The argument is only a wish: the interest is worked out anew from the current state, so any
// caller may pass true without lifting a pause that has another cause.
void ZYTPHttpHandler::setWantRead(bool want) {
    // While the portal link refuses messages, or a local server has not
    // taken a segment, nothing new is taken in.
    mReadInterest =
        want && !mBlocked && !mTerminated && !relayHoldsQueue() ? kSelectRead : kSelectNone;
    if (mRcvHandler) mRcvHandler->setSelectType(mReadInterest);
}

void ZYTPHttpHandler::setWantWrite(bool want) {
    // The transmit queue's descriptor becomes readable when room is made;
    // the interest its write reported is what to wait for.
    int interest = mWriteInterest ? mWriteInterest : kSelectWrite;
    if (mSendHandler) mSendHandler->setSelectType(want && !mTerminated ? interest : kSelectNone);
}

void ZYTPHttpHandler::doRead() {
    // Bounded per turn, so the other handlers of the loop get their turn.
    for (int i = 0; i < 64 && !mBlocked && !relayHoldsQueue(); ++i) {
        uskb* message = nullptr;
        int interest = kSelectNone;
        int rc = mReceiver->readPDU(message, interest);
        if (rc == kAsyncOK && message) {
            // The segment was not fully taken and dispatchRxPDU has already switched reading off,
            // so the re-arming at the end is skipped.
            if (dispatchRxPDU(message) == kAsyncWouldBlock) return;
            if (mTerminated) return;
            continue;
        }
        if (rc == kAsyncWouldBlock) break;
        delete message;
        DlogFunc(1, "Failed to read from queue");
        terminated();
        return;
    }
    // Reached after the full 64 messages, an empty queue or a block during the loop; in the last
    // case the call leaves reading off.
    setWantRead(true);
}

// Takes ownership of the message on every path. Would-block means that a local server still holds
// its segment, not that the message should be offered again. A message too short for its header is
// dropped and the tunnel goes on.
int ZYTPHttpHandler::dispatchRxPDU(uskb* message) {
    std::unique_ptr<uskb> m(message);
    tunnel::Header h;
    if (!RS_ASSERT_TEXT(m && tunnel::parseHeader(m->data(), m->len(), h),
                        "skb && skb->len() >= sizeof(hdr)"))
        return kAsyncOK;
    m->pull(zytp::kHeaderSize);
    int relayId = h.relay;
    switch (h.type) {
        case zytp::kTunnelOpen: {
            // A second open for a relay in use is ignored, so the running connection is kept and
            // no client is leaked.
            if (mRelays.count(relayId)) return kAsyncOK;
            if (mRelays.size() >= tunnel::kMaxRelays) {
                DlogFunc(2, "Too many relay connections, refusing %d", relayId);
                // No entry exists for this relay yet, so refuse() only sends the answer and has no
                // client to remove.
                refuse(relayId, tunnel::kBusy);
                return kAsyncOK;
            }
            // The client starts unconnected, because the local port is known only when the first
            // request bytes have been seen.
            mRelays[relayId] = webdavMapData_t{new HttpClientHandler(this, relayId, mDispatcher)};
            return kAsyncOK;
        }
        case zytp::kTunnelRequestData: {
            auto it = mRelays.find(relayId);
            // Data can still be on its way when its relay has been refused or closed, so an
            // unknown number is dropped without an error.
            if (it == mRelays.end()) return kAsyncOK;
            HttpClientHandler* client = it->second.client;
            if (!client->isConnected()) return firstSegment(relayId, client, m.release());
            if (client->sendDataToServer(m.release()) == kAsyncWouldBlock) {
                setWantRead(false);
                return kAsyncWouldBlock;
            }
            return kAsyncOK;
        }
        default:
            // An unknown type costs the whole tunnel and not just one relay, unlike a message that
            // is merely too short.
            DlogFunc(1, "Unknown type %d", h.type);
            terminated();
            return kAsyncOK;
    }
}

// Picks the port from the first bytes of the request, then checks access before any local
// connection is made. Both refusals delete the client through refuse(), so the pointer must not be
// used after them.
int ZYTPHttpHandler::firstSegment(int relayId, HttpClientHandler* client, uskb* segment) {
    std::unique_ptr<uskb> s(segment);
    int port = isWebdav(s.get()) ? tunnel::kWebdavPort : tunnel::kAdminPort;
    if (!accessAllowed(port)) {
        refuse(relayId, tunnel::kRefusal);
        return kAsyncOK;
    }
    if (!client->connect(port)) {
        // The remote user hears so instead of waiting for ever.
        DlogFunc(1, "Failed to connect to the local server on port %d", port);
        refuse(relayId, tunnel::kUnreachable);
        return kAsyncOK;
    }
    if (client->sendDataToServer(s.release()) == kAsyncWouldBlock) {
        setWantRead(false);
        return kAsyncWouldBlock;
    }
    return kAsyncOK;
}

bool ZYTPHttpHandler::isWebdav(uskb* segment) {
    return tunnel::choosePort(reinterpret_cast<const char*>(segment->data()), segment->len()) ==
           tunnel::kWebdavPort;
}

// Refuses unless all conditions hold: a database, an entry for the remote access service, a
// service state that is the first value of its enumeration, and the setting of the chosen port
// switched on. It is asked once per relay, at the first segment, so a changed setting applies to
// new relays and leaves connected ones alone.
bool ZYTPHttpHandler::accessAllowed(int port) {
    if (!mDB) return false;
    try {
        DataSet services = mDB->get(tunnel::kSubscribedServicesPath, nullptr, false);
        DataSet remote = services.findByPrimaryKey(tunnel::kRemoteAccessService);
        if (!remote.getElement()) return false;
        std::string state = remote.get("serviceState").value();
        if (enumOrdinal(*mDB->getSchema(), "ServiceState", state) != 0) return false;
        const char* setting =
            port == tunnel::kWebdavPort ? tunnel::kFileAccessPath : tunnel::kAdminAccessPath;
        return mDB->get(setting, nullptr, false).boolValue();
    } catch (const std::exception& e) {
        // Unreadable settings refuse the relay; they never end the tunnel.
        DlogFunc(1, "Remote access rule unreadable: %s", e.what());
        return false;
    }
}

// Sends a complete response on behalf of a local server: the start message, the text and the empty
// closing message, in that order, so the remote side sees the request finished. The removal comes
// last and is skipped for a relay that was never entered.
void ZYTPHttpHandler::refuse(int relayId, const char* answer) {
    ByteWriter start;
    start.u16be(tunnel::kResponseStartCode);
    start.u16be(0);
    std::string payload = start.data();
    sendWebdavResponse(relayId, makeTunnelMessage(zytp::kTunnelResponseStart, relayId,
                                                  payload.data(), static_cast<int>(payload.size())));
    sendWebdavResponse(relayId, makeTunnelMessage(zytp::kTunnelResponseData, relayId, answer,
                                                  static_cast<int>(strlen(answer))));
    sendWebdavResponse(relayId, makeTunnelMessage(zytp::kTunnelResponseData, relayId, nullptr, 0));
    if (mRelays.count(relayId)) removeWebdavClient(relayId);
}

// Takes ownership and appends, so messages leave in the order they were queued, also across
// relays. While the link is blocked the message only waits here, and doWrite sends it later.
int ZYTPHttpHandler::sendWebdavResponse(int, uskb* message) {
    mSendQueue.emplace_back(message);
    if (mBlocked) return kAsyncWouldBlock;  // the queue's descriptor resumes it
    return doWrite();
}

int ZYTPHttpHandler::doWrite() {
    setWantWrite(false);
    while (!mSendQueue.empty()) {
        if (mTerminated) return kAsyncIOError;
        uskb* message = mSendQueue.front().get();
        if (!message) {
            DlogFunc(1, "Failed to read from skb list");
            terminated();
            return kAsyncIOError;
        }
        // The message stays at the front during the attempt. On would-block the same one is
        // offered again later; on success the transmitter owns it, hence release() before the pop,
        // which would otherwise delete it.
        int rc = mTransmitter->write(message, mWriteInterest);
        if (rc == kAsyncOK) {
            mSendQueue.front().release();
            mSendQueue.pop_front();
            // The first success after a block ends the pause. The flag is cleared before
            // setWantRead, which would otherwise keep the receive queue off.
            if (mBlocked) {
                mBlocked = false;
                setWantRead(true);
                for (auto& relay : mRelays) relay.second.client->addSelectRead();
            }
            continue;
        }
        if (rc == kAsyncWouldBlock) {
            mBlocked = true;
            setWantRead(false);
            setWantWrite(true);
            // Local servers are paused too, or their answers would pile up in the send queue while
            // the link takes nothing.
            for (auto& relay : mRelays) relay.second.client->removeSelectRead();
            return kAsyncWouldBlock;
        }
        DlogFunc(1, "Failed to write to queue");
        terminated();
        return kAsyncIOError;
    }
    return kAsyncOK;
}

void ZYTPHttpHandler::removeWebdavClient(int relayId) {
    auto it = mRelays.find(relayId);
    if (it == mRelays.end()) {
        DlogFunc(1, "removeWebdavClient: Failed to find map entry for sequence %d", relayId);
        return;
    }
    HttpClientHandler* client = it->second.client;
    // Read before the client is deleted. The entry is also erased before reading resumes, since
    // setWantRead walks the map and must not meet the deleted client or count its block.
    bool held = client->isWriteBlocked();
    mRelays.erase(it);
    delete client;
    // Its segment will never be taken: the queue is not left held.
    if (held) setWantRead(true);
}

// The receive queue is shared, so one relay with an unsent segment stops new messages for all of
// them: the next message could be for that relay, which has room for just one segment.
bool ZYTPHttpHandler::relayHoldsQueue() const {
    for (const auto& relay : mRelays)
        if (relay.second.client->isWriteBlocked()) return true;
    return false;
}
