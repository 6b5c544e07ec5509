#pragma once

#include <memory>
#include <string>

#include "libaapi/AAPIChannels.h"
#include "libaapi/AAPIRequest.h"

class AAPISResponseMap;
class NASSession;
class ServiceDispatcher;
class uskb;

// The state of a connection, for diagnostics.
struct AAPIConnStats {
    int inputState;
    int outputState;
    int inputTimer;
    int outputTimer;
    int holdsTxPDU;  // 1 when a transmit PDU waits for the transmitter
    int partialServerRequests;
    int completeServerRequests;
};

// One management API connection: client and server at once over a PDU
// receiver and transmitter, run by the event loop (descriptor readiness, a
// one-second timer and deferred visits). The server side answers the peer's
// requests through the responders of a response map; the client side sends
// the system's own requests. When the connection dies its callback is told
// once; the owner deletes it later, never from inside that call.
//
// Creators call, in this order: the constructor, setCallback, optionally
// bindSession and setIdleTimeout, then start; later isTerminated and the
// destructor. Main thread only.
class AAPIConnHandler {
public:
    // map null: a connection that only sends requests. dispatcher null: the
    // process's loop.
    AAPIConnHandler(AsyncPDURcvr* rcvr, AsyncPDUXmitter* xmitter, AAPISResponseMap* map,
                    ServiceDispatcher* dispatcher = nullptr);
    // Aborts every open request: client channels hear abortResponse, live
    // responders abortRequest.
    ~AAPIConnHandler();

    void setCallback(AAPIConnectionCallback* callback);
    void setSessionManager(AAPISSessionManager* manager);
    // Every request of the peer then acts through session (not owned).
    void bindSession(NASSession* session);
    // Seconds without a dispatched PDU before the peer is cut off; 0 never.
    // Applies from the next return to receiving. Default 3600.
    void setIdleTimeout(int seconds);
    void start();
    // Terminates the connection; the callback hears it from a deferred visit.
    void stop();
    void changeResponseMap(AAPISResponseMap* map);
    bool isTerminated() const;

    // Client requests. The whole-body form: channel hears exactly one of
    // rcvResponse and abortResponse. The streaming form: the caller adds the
    // body with addRequestBody and ends it with endRequest; the response
    // arrives piece by piece. Null when the request cannot be started. The
    // pointer identifies the request until its channel heard the outcome or
    // it was cancelled.
    const AAPIRequest* startRequest(eAAPIMethod method, const std::string& uri,
                                    const std::string& body, AAPIBufferedResponseChannel* channel);
    const AAPIRequest* startRequest(eAAPIMethod method, const std::string& uri,
                                    AAPIResponseChannel* channel);
    // 1 taken; -1 not taken (callback hears queueDrained when to offer it
    // again); -2 failure (the segment is released).
    int addRequestBody(const AAPIRequest* request, uskb* segment, AsyncMsgCallback* callback);
    void endRequest(const AAPIRequest* request);
    // Drops the request; its channel hears nothing more.
    void cancelRequest(const AAPIRequest* request);

    void getStats(AAPIConnStats& stats);

    AAPIConnHandler(const AAPIConnHandler&) = delete;
    AAPIConnHandler& operator=(const AAPIConnHandler&) = delete;

    struct impl;

private:
    std::unique_ptr<impl> mImpl;
};
