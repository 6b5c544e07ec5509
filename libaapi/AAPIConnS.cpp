// The server side of a connection: the peer's requests, their responders,
// timers and response queues.

#include <new>

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "common/uskb.h"
#include "libaapi/AAPIConnImpl.h"
#include "libaapi/AAPIConnWire.h"
#include "libaapi/AAPIPendingList.h"
#include "libaapi/AAPIS.h"
#include "libaapi/AAPITrace.h"

// Finds a responder for an incoming request, feeds it the body and queues what it answers.
// Incoming parts reach a request by sequence number; the responder answers by request pointer
// through SrvRequestHandler, which is its channel, possibly from inside the call that delivers a
// part. The response header is kept back until the first body segment or the end. A request goes
// once it is fully received and its response fully taken for sending, or on an error or timeout.
// Requests are held during these calls, so one erased meanwhile is marked and left for sweep().
typedef AAPIConnHandler::impl::PendingSRequest PendingSRequest;
typedef AAPIConnHandler::impl::SrvRequestHandler SrvRequestHandler;

namespace {

// Seconds a request may take between two of its body segments.
const int kReceiveTimeout = 600;

// Used in both directions, around calls into a responder and around its calls into the channel.
// The two can nest, so the request carries a count and not a flag.
typedef pendinglist::RefHold<PendingSRequest> SRequestHold;

}  // namespace

// ---- PendingSRequest --------------------------------------------------------

PendingSRequest::PendingSRequest(AAPIRequest* request, AAPISResponder* responder)
    : mRequest(request), mResponder(responder) {}

// The responder goes before the request it points to.
PendingSRequest::~PendingSRequest() {
    // This is the responder's own reset(), run while its request still exists; the next line
    // deletes the responder.
    if (mResponder) mResponder->reset();
    mResponder.reset();
    mRequest.reset();
}

std::string PendingSRequest::toString() const {
    return StringUtils::formatString(128, "seq=%d,Rx=%d,Tx=%d, timer=%d, qlen=%d ", seq(),
                                     static_cast<int>(mRxState), static_cast<int>(mTxState), mTimer,
                                     mOutputQueue.size()) +
           mRequest->toString();
}

// The state leaves kRxNotStarted before the call: until then responderAlive() is false and poll()
// does not count the timer.
void PendingSRequest::start(AAPIResponseChannel* channel) {
    mRxState = kRxReceiving;
    SRequestHold hold(this);
    mResponder->startRequset(mRequest.get(), channel);
}

// False means the request is to be erased: either it had already ended, or something the responder
// did during the call got it marked.
bool PendingSRequest::rcvRequestBody(uskb* segment) {
    if (fullyReceived()) {
        DlogFunc(1, "%s: silently discarding segment fully received request (seq=%d)",
                 "rcvRequestBody", seq());
        delete segment;
        return false;
    }
    mTimer = kReceiveTimeout;
    {
        SRequestHold hold(this);
        mResponder->rcvRequestBody(segment);
    }
    return !mMoribund;
}

// The responder hears of the end before kRxDone is set, so during its call the request still
// counts as being received. If its response is complete and already taken from the queue, nothing
// is left to do and the result is 0. Otherwise the responder's own timeout replaces the one for
// receiving.
int PendingSRequest::endRequest() {
    if (fullyReceived()) {
        DlogFunc(1, "%s: silently discarding segment fully received request (seq=%d)",
                 "endRequest", seq());
        return -1;
    }
    {
        SRequestHold hold(this);
        mResponder->endRequest();
    }
    if (mMoribund) return -1;
    mRxState = kRxDone;
    if (responseComplete()) return 0;
    mTimer = static_cast<int>(mResponder->getTimeout());
    return 1;
}

// Stores a copy of the header and queues nothing yet; sendResponseBody() or endResponse() encodes
// it later.
bool PendingSRequest::startResponse(const AAPIResponse* response) {
    if (mTxState != kTxNone) {
        DlogFunc(1, "%s: starting response twice (%s)", "startResponse", toString().c_str());
        return false;
    }
    mResponse = *response;
    mTxState = kTxStarted;
    // Until the end has come the timer measures the pauses of the peer, so the responder's timeout
    // must not replace it earlier.
    if (fullyReceived()) mTimer = static_cast<int>(mResponder->getTimeout());
    return true;
}

// Accepts a segment just when nothing is queued. A second one offered before the PDUs of the first
// are taken gets kAsyncWouldBlock: it stays with the responder, and the callback is kept to say
// when to retry. With the other results the segment is used up.
int PendingSRequest::sendResponseBody(uskb* segment, AsyncMsgCallback* callback) {
    std::unique_ptr<uskb> owned(segment);
    if (mTxState != kTxStarted && mTxState != kTxQueued) {
        DlogFunc(1, "%s: Got a body segment in illegal state %d (%s)", "sendResponseBody",
                 static_cast<int>(mTxState), toString().c_str());
        return kAsyncIOError;
    }
    // endResponse() encodes an empty segment as the end, so one passed on from here would look
    // like the end of the response.
    if (owned->len() == 0) return kAsyncOK;
    if (fullyReceived()) mTimer = static_cast<int>(mResponder->getTimeout());
    if (!mOutputQueue.empty()) {
        mCallback = callback;
        owned.release();  // stays with the responder
        return kAsyncWouldBlock;
    }
    if (!AAPIConnWire::encodeSegmentToPDUs(owned.release(), AAPI_MSG_RESPONSE_BODY, seq(),
                                           mOutputQueue))
        return kAsyncIOError;
    if (mTxState == kTxStarted) {
        // The header is put in front of the PDUs just queued, so header, body 1, body 2 go out in
        // that order. If it cannot be encoded, the error makes the handler erase the request, and
        // the body PDUs are not sent without it.
        uskb* header = AAPIConnWire::encodeRespHdrAndTLVs(mResponse, seq());
        if (!header) return kAsyncIOError;
        RS_ASSERT_TEXT(!mOutputQueue.empty(), "!mOutputQueue.getList().empty()");
        mOutputQueue.getList().push_front(header);
        mTxState = kTxQueued;
    }
    return kAsyncOK;
}

// Does not wait for an empty queue: the end goes behind whatever is there. For a response without
// a body, header and end are the whole queue.
bool PendingSRequest::endResponse() {
    if (mTxState != kTxStarted && mTxState != kTxQueued) {
        DlogFunc(1, "%s: Got a body segment in illegal state %d (%s)", "endResponse",
                 static_cast<int>(mTxState), toString().c_str());
        return false;
    }
    uskb* end = alloc_uskb(0, aapiwire::kHeadroom);
    if (!end) {
        DlogFunc(1, "API Error: out of memory");
        return false;
    }
    if (!AAPIConnWire::encodeSegmentToPDUs(end, AAPI_MSG_RESPONSE_BODY, seq(), mOutputQueue))
        return false;
    if (mTxState == kTxStarted) {
        uskb* header = AAPIConnWire::encodeRespHdrAndTLVs(mResponse, seq());
        if (!header) return false;
        mOutputQueue.getList().push_front(header);
    }
    // Otherwise getNextTxPDU() would note a callback for a responder that has nothing left to
    // send.
    mCallback = nullptr;
    mTxState = kTxEnded;
    return true;
}

// The responder may call abortResponse() from in here. The hold turns that into a mark, and the
// deletion is left to eraseNow(), which made this call.
void PendingSRequest::abortRequest() {
    SRequestHold hold(this);
    mResponder->abortRequest();
}

uskb* PendingSRequest::getNextTxPDU() {
    if (mOutputQueue.empty()) return nullptr;
    uskb* pdu = mOutputQueue.getList().front();
    mOutputQueue.getList().pop_front();
    // Just noted: told at this point, the responder could queue its next segment before this PDU
    // is out.
    if (mOutputQueue.empty() && mCallback) {
        mDrainedDue = mCallback;
        mCallback = nullptr;
    }
    return pdu;
}

// After the end of the request, queued PDUs stop the clock, so a peer that reads slowly does not
// use up the responder's time. While the request is still coming in, the timer runs even with
// output queued. From 1, the next counted call returns false.
bool PendingSRequest::poll() {
    if (mRxState == kRxNotStarted || (fullyReceived() && !mOutputQueue.empty())) return true;
    if (!RS_ASSERT_TEXT(mTimer > 0, "mTimer > 0")) return false;
    return --mTimer > 0;
}

// ---- SrvRequestHandler ------------------------------------------------------

SrvRequestHandler::SrvRequestHandler(AAPIConnHandler::impl* conn, AAPISResponseMap* map)
    : mConn(conn), mMap(map), mRR(mRequests.end()) {}

// Erases directly, since a request merely marked would wait for a visit that no longer comes.
// Responders still at work are told to abort.
SrvRequestHandler::~SrvRequestHandler() {
    while (!mRequests.empty()) eraseNow(mRequests.begin(), true);
}

SrvRequestHandler::List::iterator SrvRequestHandler::find(unsigned seq) {
    for (auto it = mRequests.begin(); it != mRequests.end(); ++it)
        if (!(*it)->mMoribund && static_cast<unsigned>((*it)->seq()) == seq) return it;
    return mRequests.end();
}

// By identity: a request pointer that is no longer ours is never read.
SrvRequestHandler::List::iterator SrvRequestHandler::findRequest(const AAPIRequest* request) {
    for (auto it = mRequests.begin(); it != mRequests.end(); ++it)
        if (!(*it)->mMoribund && (*it)->mRequest.get() == request) return it;
    return mRequests.end();
}

// Takes ownership of the request, also when it returns false, and needs it non-null because its
// number is read first. The failures leave the list and both counters unchanged.
bool SrvRequestHandler::startRequset(AAPIRequest* request) {
    std::unique_ptr<AAPIRequest> owned(request);
    auto existing = find(static_cast<unsigned>(request->getSeq()));
    if (existing != mRequests.end()) {
        DlogFunc(1, "%s: A pending request already exist %s", "startRequset",
                 (*existing)->toString().c_str());
        return false;
    }
    if (!mMap) {
        DlogFunc(1, "A request arrived at connection that is not designed for handling requests");
        return false;
    }
    const std::string& uri = request->uri();
    if (uri.empty() || uri[0] != '/') {
        DlogFunc(1, "%s: URI for request %s does not begin with a '/'", "startRequset",
                 request->toString().c_str());
        return false;
    }
    std::unique_ptr<AAPISResponder> responder(mMap->getResponder(request));
    if (!responder) {
        DlogFunc(1, "%s: cannot find a responder for request %s", "startRequset",
                 request->toString().c_str());
        return false;
    }
    // If the allocation fails, the two local pointers still own their objects and delete the
    // responder before the request. After a success both sides own them until the releases below,
    // so a return added in between would delete them twice.
    std::unique_ptr<PendingSRequest> pending(new (std::nothrow)
                                                 PendingSRequest(owned.get(), responder.get()));
    if (!pending) {
        DlogFunc(1, "API Error: out of memory");
        return false;
    }
    owned.release();
    responder.release();
    PendingSRequest* p = pending.get();
    // Listed and counted before the responder is called: it may answer from inside start(), and
    // findRequest() has to find the request by then.
    mRequests.push_front(std::move(pending));
    ++mPending;
    ++mPartial;
    p->start(this);
    return true;
}

void SrvRequestHandler::rcvRequestBody(unsigned seq, uskb* segment) {
    auto it = find(seq);
    if (it == mRequests.end()) {
        AAPI_TRACE("%s: silently discarding segment for non-existent request (seq=%d)",
                   "rcvRequestBody", static_cast<int>(seq));
        delete segment;
        return;
    }
    // A segment that comes after the end is not merely dropped: it costs the whole request, with
    // an abort to the responder unless its response has ended.
    if (!(*it)->rcvRequestBody(segment)) eraseRequest(it, true);
}

void SrvRequestHandler::endRequest(unsigned seq) {
    auto it = find(seq);
    if (it == mRequests.end()) {
        AAPI_TRACE("%s: silently discarding segment for non-existent request (seq=%d)",
                   "endRequest", static_cast<int>(seq));
        return;
    }
    // Read beforehand because endRequest() changes it. A normal end lowers mPartial here, and
    // eraseNow() lowers it for a request that never got that far, so it is not counted down twice.
    // With two requests started both counters are 2; after one end mPartial is 1 and mPending
    // still 2.
    bool wasPartial = !(*it)->fullyReceived();
    int rc = (*it)->endRequest();
    if (rc == -1) {
        eraseRequest(it, true);
        return;
    }
    if (RS_ASSERT_TEXT((*it)->fullyReceived(), "(*iter)->fullyReceived()") && wasPartial &&
        mPartial > 0)
        --mPartial;
    if (rc == 0) eraseRequest(it, false);
}

// Starts behind the request served last and goes round the list at most once, so the responses
// share the connection PDU by PDU.
uskb* SrvRequestHandler::getNextTxPDU() {
    if (mRequests.empty()) return nullptr;
    auto it = mRR == mRequests.end() ? mRequests.begin() : std::next(mRR);
    for (size_t i = 0, n = mRequests.size(); i < n; ++i) {
        if (it == mRequests.end()) it = mRequests.begin();
        mRR = it;
        PendingSRequest* p = it->get();
        // What an erased request still had queued is never sent.
        if (p->mMoribund) {
            ++it;
            continue;
        }
        if (uskb* pdu = p->getNextTxPDU()) {
            // A response that is out before its request has fully arrived keeps the entry;
            // endRequest() erases it later with its result 0.
            if (p->fullyReceived() && p->responseComplete()) eraseRequest(it, false);
            return pdu;
        }
        ++it;
    }
    return nullptr;
}

void SrvRequestHandler::notifyDrained() { pendinglist::notifyDrained(mRequests); }

bool SrvRequestHandler::poll() {
    bool erased = pendinglist::pollAll(mRequests, "pending request",
                                       [this](List::iterator it) { eraseRequest(it, true); });
    // Erased requests change the counters of getStats(), so the connection is told, and its answer
    // is passed up.
    return erased ? mConn->reqStatsEv() : true;
}

void SrvRequestHandler::getStats(unsigned& partial, unsigned& pending) const {
    partial = mPartial;
    pending = mPending;
}

// A request whose responder's call is on the stack goes at the next visit.
void SrvRequestHandler::eraseRequest(List::iterator position, bool abortIfAlive) {
    pendinglist::eraseOrMark(
        position, abortIfAlive,
        [this](List::iterator it, bool abort) { eraseNow(it, abort); },
        [this] { mConn->visitLater(); });
}

void SrvRequestHandler::eraseNow(List::iterator position, bool abortIfAlive) {
    if (mRR == position) ++mRR;
    PendingSRequest* p = position->get();
    AAPI_TRACE("Erasing request abortIfAlive=%d %s", abortIfAlive ? 1 : 0, p->toString().c_str());
    RS_ASSERT_TEXT(p->canErase(), "preq->canErase()");
    // A request marked earlier comes here through sweep() with false, and mEraseWithAbort says
    // whether an abort is still due. abortRequest() holds the request, so an erase asked for from
    // inside just marks it and position stays valid.
    if ((abortIfAlive || p->mEraseWithAbort) && p->responderAlive()) p->abortRequest();
    if (!p->fullyReceived() && mPartial > 0) --mPartial;
    if (mPending > 0) --mPending;
    // Moved out so that the responder and the request are destroyed when this method returns,
    // after the counters are settled and the entry has left the list.
    std::unique_ptr<PendingSRequest> gone(std::move(*position));
    mRequests.erase(position);
}

bool SrvRequestHandler::sweep() {
    return pendinglist::sweep(mRequests, [this](List::iterator it) { eraseNow(it, false); });
}

SrvRequestHandler::List::iterator SrvRequestHandler::findPtr(const PendingSRequest* p) {
    return pendinglist::findPtr(mRequests, p);
}

// ---- The channel of the responders ------------------------------------------------

void SrvRequestHandler::startResponse(const AAPIRequest* request, const AAPIResponse* response) {
    auto it = findRequest(request);
    if (it == mRequests.end()) {
        DlogFunc(1, "%s: discarding response for non-existent request (seq=%d)", "startResponse",
                 request ? request->getSeq() : -1);
        return;
    }
    AAPI_TRACE("%s: starting response for %s", "startResponse", request->toString().c_str());
    PendingSRequest* p = it->get();
    // Lasts to the end of the method, so eraseRequest() below can do no more than mark: the
    // responder is the caller and must not be deleted under its own call.
    SRequestHold hold(p);
    if (!p->startResponse(response)) eraseRequest(it, true);
}

int SrvRequestHandler::sendResponseBody(const AAPIRequest* request, uskb* segment,
                                        AsyncMsgCallback* callback) {
    auto it = findRequest(request);
    if (it == mRequests.end()) {
        DlogFunc(1, "%s: discarding segment for non-existent request (seq=%d)", "sendResponseBody",
                 request ? request->getSeq() : -1);
        delete segment;
        return kAsyncIOError;
    }
    AAPI_TRACE("%s: got %d bytes of body for %s", "sendResponseBody", segment ? segment->len() : 0,
               request->toString().c_str());
    PendingSRequest* p = it->get();
    SRequestHold hold(p);
    int rc = p->sendResponseBody(segment, callback);
    // A false turns an accepted segment into an error; its bytes are already encoded, so the
    // responder does not get it back.
    if (rc == kAsyncOK && !mConn->outputQEv()) rc = kAsyncIOError;
    if (rc == kAsyncIOError) {
        eraseRequest(it, true);
        mConn->reqStatsEv();
    }
    return rc;
}

void SrvRequestHandler::endResponse(const AAPIRequest* request) {
    auto it = findRequest(request);
    if (it == mRequests.end()) {
        AAPI_TRACE("%s: silently discarding end-response for non-existent request (seq=%d)",
                   "endResponse", request ? request->getSeq() : -1);
        return;
    }
    AAPI_TRACE("%s: ending response for %s", "endResponse", request->toString().c_str());
    PendingSRequest* p = it->get();
    SRequestHold hold(p);
    if (p->endResponse()) {
        mConn->outputQEv();
        return;
    }
    eraseRequest(it, true);
    mConn->reqStatsEv();
}

void SrvRequestHandler::abortResponse(const AAPIRequest* request) {
    auto it = findRequest(request);
    if (it == mRequests.end()) {
        DlogFunc(1, "%s: cannot abort a request I don't have (%s)", "abortResponse",
                 request ? request->toString().c_str() : "null");
        return;
    }
    AAPI_TRACE("%s: aborting response for %s", "abortResponse", request->toString().c_str());
    PendingSRequest* p = it->get();
    {
        // Needed even though nothing else is called here: the responder may call from outside a
        // held call, and eraseRequest() would then delete it while it is still running.
        SRequestHold hold(p);
        // Ended by the responder itself, so it is not told to abort.
        eraseRequest(it, false);
    }
    mConn->reqStatsEv();
}
