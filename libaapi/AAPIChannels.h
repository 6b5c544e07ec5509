#pragma once

#include <string>

#include "libaapi/AAPIRequest.h"

class AAPIConnHandler;
class NASSession;
class uskb;

// The interfaces through which a management API connection meets its
// carriers, its responders and its clients. Results are kAsyncOK,
// kAsyncWouldBlock and kAsyncIOError; select interests as in AAPIWire.h.
// Everything here runs on the main thread.

// A source of received PDUs.
class AsyncPDURcvr {
public:
    virtual ~AsyncPDURcvr() = default;
    // 1: the next whole PDU, header included, is in pdu (the caller owns it).
    // -1: none ready; selectType says what to wait for. 0: the source ended;
    // -2: failure.
    virtual int readPDU(uskb*& pdu, int& selectType) = 0;
    // The descriptor to select on, -1 when there is none.
    virtual int getFD() { return -1; }
};

// A sink for PDUs to send.
class AsyncPDUXmitter {
public:
    virtual ~AsyncPDUXmitter() = default;
    // 1: pdu is taken; a selectType other than 0 says that bytes of it are
    // still held and poll() wants that readiness. -1: not taken now, the
    // caller keeps it and offers it again. -2: failure.
    virtual int write(uskb* pdu, int& selectType) = 0;
    // Goes on sending a PDU taken earlier: 1 progress (selectType 0 when
    // nothing is left), -1 nothing sent, -2 failure.
    virtual int poll(int& selectType) = 0;
    virtual int getFD() { return -1; }
};

// Told, once, when the output queue that refused a body segment (-1) has
// been emptied; the refused segment may then be offered again.
class AsyncMsgCallback {
public:
    virtual ~AsyncMsgCallback() = default;
    virtual void queueDrained() = 0;
};

// Where a response is delivered piece by piece: the server side of a
// connection (for its responders) and streaming clients.
class AAPIResponseChannel {
public:
    virtual ~AAPIResponseChannel() = default;
    virtual void startResponse(const AAPIRequest* request, const AAPIResponse* response) = 0;
    // 1 taken; -1 not taken (the caller keeps segment; callback is told when
    // to offer it again); -2 failure, the request is gone.
    virtual int sendResponseBody(const AAPIRequest* request, uskb* segment,
                                 AsyncMsgCallback* callback) = 0;
    virtual void endResponse(const AAPIRequest* request) = 0;
    virtual void abortResponse(const AAPIRequest* request) = 0;
};

// Where the whole response to a client request is delivered at once. The
// channel hears exactly one of rcvResponse and abortResponse, unless the
// request is cancelled.
class AAPIBufferedResponseChannel {
public:
    virtual ~AAPIBufferedResponseChannel() = default;
    virtual void rcvResponse(const AAPIRequest* request, const AAPIResponse& response,
                             const std::string& body) = 0;
    virtual void abortResponse(const AAPIRequest*) {}
    // The largest response body accepted.
    virtual unsigned int maxBodySize() { return 102400; }
};

// Told once when a connection has died. It must not delete the connection
// from inside the call.
class AAPIConnectionCallback {
public:
    virtual ~AAPIConnectionCallback() = default;
    virtual void terminated(AAPIConnHandler* connection) = 0;
};

// A source of sessions for connections with no bound session. Only
// lookupSession is called by the engine; nothing in the daemon implements
// the interface yet, so the rest is left for its first user.
class AAPISSessionManager {
public:
    virtual ~AAPISSessionManager() = default;
    // Null when the id is unknown.
    virtual NASSession* lookupSession(const AAPISessionID& id) = 0;
};
