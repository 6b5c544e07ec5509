#pragma once

#include <deque>
#include <map>
#include <memory>

#include "common/uskb.h"
#include "libaapi/AAPIChannels.h"
#include "libagent/ServiceHandler.h"

class DB;
class ZYTPHttpHandler;

// One relay connection's local end: a TCP connection to the web
// administration server or the WebDAV server on this host. Request bytes
// from the portal go in; response bytes go back through the owner. Main
// thread only.
class HttpClientHandler : public EventHandler {
public:
    HttpClientHandler(ZYTPHttpHandler* owner, int relayId, ServiceDispatcher* dispatcher);
    // Unregisters and closes the socket.
    ~HttpClientHandler() override;

    // false when the local server can't be reached.
    bool connect(int port);
    // Takes the segment (an empty one ends the request). 1 written, -1 held
    // until the socket takes it, -2 failed (dropped).
    int sendDataToServer(uskb* segment);
    int doWrite();
    int doRead();
    void handleEvents() override;

    void sendHeader(int relayId);
    void sendBody(int relayId, const char* bytes, int n);
    void sendClose(int relayId);
    void addSelectRead();
    void removeSelectRead();
    void term();
    bool isConnected() const { return mConnected; }
    // A request segment waits for the local server: the receive queue is
    // held until it is taken.
    bool isWriteBlocked() const { return mWriteBlocked; }

private:
    void applyInterest();
    // The segment that held the receive queue is gone: the queue is read again.
    void releaseQueue();

    ZYTPHttpHandler* mOwner;  // owns this
    int mRelayId;
    bool mHeaderPending = true;
    std::unique_ptr<uskb> mPendingSegment;
    int mSelectInterest = 1;
    int mCloseState = 0;  // 0 open, 1 request ended, 2 write side shut down
    bool mWriteBlocked = false;
    bool mConnected = false;
    bool mReadPaused = false;  // the portal link is full
    ServiceDispatcher* mDispatcher;  // not owned
    bool mRegistered = false;
};

struct webdavMapData_t {
    HttpClientHandler* client;  // owned by the map's holder
};

class RcvQueueFDHandler;
class SendQueueFDHandler;

// The device's end of the remote-access tunnel of one portal connection:
// opens a local TCP connection per relay connection to the web
// administration server (port 80) or the WebDAV server (port 3000), applies
// the account's access rule before the first byte reaches it, and copies
// bytes both ways. While the portal link refuses messages no local socket
// is read; while a local server has not taken a request segment the
// receive queue is not read. Failures of the queues are reported to the
// callback as the death of the portal connection's AAPI connection. Main
// thread only.
class ZYTPHttpHandler {
public:
    // The queues are not owned. dispatcher null: the process's loop.
    ZYTPHttpHandler(DB* db, AsyncPDURcvr* receiveQueue, AsyncPDUXmitter* transmitQueue,
                    ServiceDispatcher* dispatcher = nullptr);
    ~ZYTPHttpHandler();
    ZYTPHttpHandler(const ZYTPHttpHandler&) = delete;
    ZYTPHttpHandler& operator=(const ZYTPHttpHandler&) = delete;

    void setCallback(AAPIConnectionCallback* callback, AAPIConnHandler* connection);
    void terminated();
    void setWantRead(bool want);
    void setWantWrite(bool want);

    void doRead();
    int doWrite();
    int dispatchRxPDU(uskb* message);
    bool isWebdav(uskb* segment);
    // Queues a whole message (header included) for the portal.
    int sendWebdavResponse(int relayId, uskb* message);
    void removeWebdavClient(int relayId);

    size_t relayCount() const { return mRelays.size(); }
    bool isBlocked() const { return mBlocked; }
    // False while a local server has not taken a request segment.
    bool isReading() const { return mReadInterest != 0; }
    size_t queuedMessages() const { return mSendQueue.size(); }
    ServiceDispatcher* getDispatcher() { return mDispatcher; }

private:
    // The access rule for a relay connection to port; false refuses.
    bool accessAllowed(int port);
    void refuse(int relayId, const char* answer);
    int firstSegment(int relayId, HttpClientHandler* client, uskb* segment);
    // Some relay connection waits for its local server to take a segment.
    bool relayHoldsQueue() const;

    ServiceDispatcher* mDispatcher;  // not owned
    AsyncPDURcvr* mReceiver;         // not owned
    AsyncPDUXmitter* mTransmitter;   // not owned
    std::unique_ptr<RcvQueueFDHandler> mRcvHandler;
    std::unique_ptr<SendQueueFDHandler> mSendHandler;
    int mReadInterest = 0;
    int mWriteInterest = 0;
    DB* mDB;  // not owned
    // Messages waiting for the transmitter; a null entry is a message whose
    // buffer could not be had.
    std::deque<std::unique_ptr<uskb>> mSendQueue;
    std::map<int, webdavMapData_t> mRelays;
    AAPIConnectionCallback* mCallback = nullptr;  // not owned
    AAPIConnHandler* mConnection = nullptr;       // not owned
    bool mBlocked = false;
    bool mTerminated = false;
};

// Messages for the portal, in buffers with the headroom of the link.
uskb* makeTunnelMessage(int type, int relayId, const char* payload, int n);
