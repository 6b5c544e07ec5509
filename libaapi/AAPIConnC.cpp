// The client side of a connection: the system's own requests, their PDUs
// to send and their responses.

#include <cstring>
#include <new>

#include "common/CallbackGuard.h"
#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "common/uskb.h"
#include "libaapi/AAPIConnImpl.h"
#include "libaapi/AAPIConnWire.h"
#include "libaapi/AAPIPendingList.h"
#include "libaapi/AAPITrace.h"

// Takes a request from its start to the end of its response. The handler lists the pending
// requests and gives out their PDUs in turn; a request queues its encoded header, body and end,
// and passes the response to a streaming channel or gathers it for a buffered one. Callers name a
// request by the pointer startRequest returned, the input side by its sequence number. A streaming
// caller uses startRequest, addRequestBody and endRequest in that order. Channels may call back
// into the handler, so a request is held while its channel runs, and one erased meanwhile is
// marked and left for sweep().
typedef AAPIConnHandler::impl::PendingCRequest PendingCRequest;
typedef AAPIConnHandler::impl::CliRequestHandler CliRequestHandler;

namespace {

// Counted down by one in each PendingCRequest::poll() that is not paused, so 600 such calls
// without a restart end the request.
const int kRequestTimeout = 600;
// A caller may add a body segment only while fewer PDUs than this wait.
const int kMaxQueuedBodyPDUs = 2;

// Placed around calls into a channel. While it exists canErase() is false, so a cancel from inside
// the call cannot delete the request whose method is still running.
typedef pendinglist::RefHold<PendingCRequest> CRequestHold;

}  // namespace

// ---- PendingCRequest --------------------------------------------------------

PendingCRequest::PendingCRequest(AAPIConnHandler::impl* conn, int seq, eAAPIMethod method,
                                 const std::string& uri, AAPIResponseChannel* stream,
                                 AAPIBufferedResponseChannel* buffered, const std::string& body)
    : mConn(conn),
      mRequest(conn->mOwner, seq, method, AAPISessionID(), nullptr, uri),
      mStreamChannel(stream),
      mBufferedChannel(buffered),
      mRequestBody(body) {}

PendingCRequest::~PendingCRequest() = default;

std::string PendingCRequest::toString() const {
    return StringUtils::formatString(128, "seq=%d,Rx=%d,Tx=%d, timer=%d, qlen=%d ", seq(),
                                     static_cast<int>(mReqState), static_cast<int>(mRespState),
                                     mTimer, mOutputQueue.size()) +
           mRequest.toString();
}

// A buffered request gets its body and end queued here too, since its caller supplied the whole
// body up front; with an empty body the queue holds just header and end. After a false,
// CliRequestHandler::start() drops the request with whatever it had queued.
bool PendingCRequest::start() {
    RS_ASSERT_TEXT(mReqState == E_ReqIdle, "mReqState==E_ReqIdle");
    uskb* header = AAPIConnWire::encodeReqHdr(mRequest);
    if (!header) return false;
    mOutputQueue.getList().push_back(header);
    mTimer = kRequestTimeout;
    mReqState = E_ReqStarted;
    // A streaming request stays in E_ReqStarted, open for addBody() and a later endRequest().
    if (!mBufferedChannel) return true;

    uskb* body = alloc_uskb(static_cast<int>(mRequestBody.size()), aapiwire::kHeadroom);
    if (!body) {
        DlogFunc(1, "API Error: out of memory");
        return false;
    }
    if (!mRequestBody.empty()) memcpy(body->data(), mRequestBody.data(), mRequestBody.size());
    body->put(static_cast<int>(mRequestBody.size()));
    // The swap gives the string's memory back now, which clear() need not do; the bytes live on in
    // the segment.
    std::string().swap(mRequestBody);
    if (addBody(body, nullptr) != kAsyncOK) return false;
    return endRequest();
}

// Takes ownership of the segment except on kAsyncWouldBlock, when the caller keeps it and has to
// offer it again. The callback is remembered in that case only, replacing an earlier one.
int PendingCRequest::addBody(uskb* segment, AsyncMsgCallback* callback) {
    std::unique_ptr<uskb> owned(segment);
    if (mReqState != E_ReqStarted) {
        DlogFunc(4, "Adding body in wrong state %s", toString().c_str());
        return kAsyncIOError;
    }
    // endRequest() encodes a zero-length segment as the end of the body, so an empty one from a
    // caller must not reach the encoder.
    if (owned->len() == 0) return kAsyncOK;
    mTimer = kRequestTimeout;
    // Checked before encoding, and one segment may become several PDUs, so the queue can grow past
    // the limit. With just the header waiting (1) a segment is accepted; with 2 PDUs waiting it is
    // refused.
    if (mOutputQueue.size() >= kMaxQueuedBodyPDUs) {
        mCallback = callback;
        owned.release();  // stays with the caller
        return kAsyncWouldBlock;
    }
    return AAPIConnWire::encodeSegmentToPDUs(owned.release(), AAPI_MSG_REQUEST_BODY, seq(),
                                             mOutputQueue)
               ? kAsyncOK
               : kAsyncIOError;
}

// The end is queued even when kMaxQueuedBodyPDUs are already waiting. The state changes after that
// succeeded, so a failure leaves the request started and its callback in place.
bool PendingCRequest::endRequest() {
    if (mReqState != E_ReqStarted) {
        DlogFunc(4, "%s: Got an end request in illegal state (%s)", "endRequest",
                 toString().c_str());
        return false;
    }
    uskb* end = alloc_uskb(0, aapiwire::kHeadroom);
    if (!end) {
        DlogFunc(1, "API Error: out of memory");
        return false;
    }
    if (!AAPIConnWire::encodeSegmentToPDUs(end, AAPI_MSG_REQUEST_BODY, seq(), mOutputQueue))
        return false;
    // No more body can follow, so a callback still waiting for the queue to drain is dropped.
    mCallback = nullptr;
    mReqState = E_ReqEnded;
    mTimer = kRequestTimeout;
    return true;
}

// Hands the front PDU over to the caller. first and last tell the handler when a request begins
// and stops being half sent: of header, body and end, the header gives first=true and the end
// last=true. On nullptr both are left as they were.
uskb* PendingCRequest::getNextTxPDU(bool mayStartNew, bool& first, bool& last) {
    // A request that has begun may go on even while new ones are barred.
    if (mNothingSent && !mayStartNew) return nullptr;
    if (mOutputQueue.empty()) return nullptr;
    uskb* pdu = mOutputQueue.getList().front();
    mOutputQueue.getList().pop_front();
    first = mNothingSent;
    mNothingSent = false;
    // An empty queue alone is not the end: until the request has ended, more body may come.
    last = requestComplete() && mOutputQueue.empty();
    // Noted here and told later by notifyDrained(), so the caller does not add body from inside
    // this method, before the PDU is out.
    if (mOutputQueue.empty() && mCallback) {
        mDrainedDue = mCallback;
        mCallback = nullptr;
    }
    return pdu;
}

// A second header for the same request returns false, and the handler then erases the request with
// an abort. A streaming channel is told at once; a buffered one hears nothing until endResponse(),
// so the header is copied for it.
bool PendingCRequest::startResponse(const AAPIResponse* response) {
    if (mRespState != kRespNone) {
        DlogFunc(4, "Discarding a double response header %s", toString().c_str());
        return false;
    }
    mRespState = kRespStarted;
    // While the request is still open its own body segments restart the timer; signs of a response
    // count from its end on.
    if (requestComplete()) mTimer = kRequestTimeout;
    if (mStreamChannel) {
        AAPIResponseChannel* channel = mStreamChannel;
        const AAPIRequest* request = &mRequest;
        guardCallback("AAPIConnHandler", "startResponse",
                      [=] { channel->startResponse(request, response); });
    } else {
        mResponse = *response;
    }
    return true;
}

// Takes ownership of the segment whatever the result. True means taken, gathered or held for
// later; false makes the handler erase the request.
bool PendingCRequest::sendResponseBody(uskb* segment) {
    std::unique_ptr<uskb> owned(segment);
    if (mRespState != kRespStarted) {
        DlogFunc(4, "Discarding out-of-state response body %s", toString().c_str());
        return false;
    }
    if (requestComplete()) mTimer = kRequestTimeout;
    if (mStreamChannel) {
        // Behind a refused segment, in order.
        if (holding()) {
            mHeld.getList().push_back(owned.release());
            return true;
        }
        // Preset to failure, so a call that ends without assigning rc counts as a failed channel.
        int rc = kAsyncIOError;
        AAPIResponseChannel* channel = mStreamChannel;
        const AAPIRequest* request = &mRequest;
        uskb* seg = owned.get();
        guardCallback("AAPIConnHandler", "sendResponseBody",
                      [&] { rc = channel->sendResponseBody(request, seg, this); });
        if (rc == kAsyncWouldBlock) {
            // Refused: kept until the channel says it may take it.
            mHeld.getList().push_back(owned.release());
            mMayReoffer = false;
            return true;
        }
        owned.release();  // taken, or released by the failed channel
        return rc == kAsyncOK;
    }
    unsigned max = mBufferedChannel->maxBodySize();
    size_t would = mResponseBody.size() + static_cast<size_t>(owned->len());
    // The limit is inclusive and checked before appending: with a maximum of 100 and 80 bytes
    // gathered, 20 more are taken, but 21 fail the request, and the channel gets an abort instead
    // of a cut-off body.
    if (would > max) {
        DlogFunc(4, "Response to size to buffered client request exceeded (max=%d, would be %d)",
                 static_cast<int>(max), static_cast<int>(would));
        return false;
    }
    mResponseBody.append(reinterpret_cast<const char*>(owned->data()),
                         static_cast<size_t>(owned->len()));
    return true;
}

bool PendingCRequest::endResponse() {
    if (mRespState != kRespStarted) {
        DlogFunc(4, "Discarding out-of-state response ending %s", toString().c_str());
        return false;
    }
    // The input stays paused while segments are held, so none can be here.
    if (!RS_ASSERT_TEXT(!holding(), "!holding()")) mHeld.clear();
    // Set before the channel is called: eraseNow() then sees a complete response and sends no
    // abort after it.
    mRespState = kRespEnded;
    const AAPIRequest* request = &mRequest;
    if (mStreamChannel) {
        AAPIResponseChannel* channel = mStreamChannel;
        guardCallback("AAPIConnHandler", "endResponse", [=] { channel->endResponse(request); });
    } else {
        AAPIBufferedResponseChannel* channel = mBufferedChannel;
        guardCallback("AAPIConnHandler", "rcvResponse",
                      [&] { channel->rcvResponse(request, mResponse, mResponseBody); });
    }
    return true;
}

// The request pointer given to the channel is good just for this call, as eraseNow() deletes the
// request right afterwards.
void PendingCRequest::abortResponse() {
    const AAPIRequest* request = &mRequest;
    if (mStreamChannel) {
        AAPIResponseChannel* channel = mStreamChannel;
        guardCallback("AAPIConnHandler", "abortResponse", [=] { channel->abortResponse(request); });
    } else if (mBufferedChannel) {
        AAPIBufferedResponseChannel* channel = mBufferedChannel;
        guardCallback("AAPIConnHandler", "abortResponse", [=] { channel->abortResponse(request); });
    }
}

// Returns false on the call that brings the timer to 0: from 2, the first call gives true and the
// second false.
bool PendingCRequest::poll() {
    // The clock stands still while an unfinished request has PDUs waiting, so a slow connection
    // does not use up the caller's time.
    if (!requestComplete() && !mOutputQueue.empty()) return true;
    RS_ASSERT_TEXT(!responseComplete(), "!responseComplete()");
    if (!RS_ASSERT_TEXT(mTimer > 0, "mTimer>0")) return false;
    return --mTimer > 0;
}

// Works from the oldest segment on and stops at a new refusal, which still counts as success. The
// refused segment stays at the front, so the order of the body is kept.
bool PendingCRequest::reofferHeld() {
    while (!mHeld.empty()) {
        uskb* seg = mHeld.getList().front();
        int rc = kAsyncIOError;
        AAPIResponseChannel* channel = mStreamChannel;
        const AAPIRequest* request = &mRequest;
        guardCallback("AAPIConnHandler", "sendResponseBody",
                      [&] { rc = channel->sendResponseBody(request, seg, this); });
        if (rc == kAsyncWouldBlock) return true;
        mHeld.getList().pop_front();  // taken, or released by the failed channel
        if (rc != kAsyncOK) return false;
    }
    return true;
}

// Sets a flag and asks for a visit instead of offering the segment here, because the channel may
// be calling from its own code and would be entered again.
void PendingCRequest::queueDrained() {
    mMayReoffer = true;
    mConn->visitLater();
}

// ---- CliRequestHandler ------------------------------------------------------

CliRequestHandler::CliRequestHandler(AAPIConnHandler::impl* conn)
    : mConn(conn), mRR(mRequests.end()) {}

// Uses eraseNow() and not eraseRequest(), which could leave a request merely marked for a visit
// that no longer comes. Channels with an unfinished response get an abort.
CliRequestHandler::~CliRequestHandler() {
    while (!mRequests.empty()) eraseNow(mRequests.begin(), true);
}

// Marked requests are passed over, so a late response cannot reach one that waits for deletion.
CliRequestHandler::List::iterator CliRequestHandler::find(int seq) {
    for (auto it = mRequests.begin(); it != mRequests.end(); ++it)
        if (!(*it)->mMoribund && (*it)->seq() == seq) return it;
    return mRequests.end();
}

// By identity: a request pointer that is no longer ours is never read.
CliRequestHandler::List::iterator CliRequestHandler::findRequest(const AAPIRequest* request) {
    for (auto it = mRequests.begin(); it != mRequests.end(); ++it)
        if (!(*it)->mMoribund && &(*it)->mRequest == request) return it;
    return mRequests.end();
}

// The first number is 1, and uint16_t wraps 65535 to 0. Numbers of live requests are stepped over:
// with mLastSeq at 7 and request 8 still pending, the result is 9.
uint16_t CliRequestHandler::getNextSeq() {
    // At most kMaxPending numbers are taken, so this ends.
    do {
        ++mLastSeq;
    } while (find(mLastSeq) != mRequests.end());
    return mLastSeq;
}

// The returned pointer is the caller's handle for the later calls and stays good until the request
// is erased.
const AAPIRequest* CliRequestHandler::start(std::unique_ptr<PendingCRequest> request) {
    if (!request) {
        DlogFunc(1, "API Error: out of memory");
        return nullptr;
    }
    PendingCRequest* p = request.get();
    mRequests.push_back(std::move(request));
    if (!p->start()) {
        // p->start() calls no channel, so the new request is still the last entry. The caller
        // learns of the failure from the nullptr, hence no abort.
        eraseNow(std::prev(mRequests.end()), false);
        return nullptr;
    }
    return &p->mRequest;
}

// Marked requests are not counted, so a cancel makes room at once, even before sweep() deletes the
// request.
bool CliRequestHandler::full() const {
    int live = 0;
    for (const auto& r : mRequests) live += r->mMoribund ? 0 : 1;
    if (live < kMaxPending) return false;
    DlogFunc(4, "API: Too many pending client requests for connection %p",
             static_cast<void*>(mConn->mOwner));
    return true;
}

// full() has to come first, since getNextSeq() relies on a bound for the numbers in use.
const AAPIRequest* CliRequestHandler::startRequest(eAAPIMethod method, const std::string& uri,
                                                   const std::string& body,
                                                   AAPIBufferedResponseChannel* channel) {
    if (full()) return nullptr;
    return start(std::unique_ptr<PendingCRequest>(new (std::nothrow) PendingCRequest(
        mConn, getNextSeq(), method, uri, nullptr, channel, body)));
}

const AAPIRequest* CliRequestHandler::startRequest(eAAPIMethod method, const std::string& uri,
                                                   AAPIResponseChannel* channel) {
    if (full()) return nullptr;
    return start(std::unique_ptr<PendingCRequest>(new (std::nothrow) PendingCRequest(
        mConn, getNextSeq(), method, uri, channel, nullptr, std::string())));
}

// On kAsyncWouldBlock the segment remains the caller's; after another result the caller must not
// use it again, also when the request was not found.
int CliRequestHandler::addRequestBody(const AAPIRequest* request, uskb* segment,
                                      AsyncMsgCallback* callback) {
    auto it = findRequest(request);
    if (it == mRequests.end()) {
        DlogFunc(4, "API Error: client request with sequence %d not found",
                 request ? request->getSeq() : -1);
        delete segment;
        return kAsyncIOError;
    }
    return (*it)->addBody(segment, callback);
}

void CliRequestHandler::endRequest(const AAPIRequest* request) {
    auto it = findRequest(request);
    if (it == mRequests.end()) {
        DlogFunc(4, "API Error: ending client request with sequence %d not found",
                 request ? request->getSeq() : -1);
        return;
    }
    (*it)->endRequest();
    if ((*it)->requestComplete() && (*it)->responseComplete()) eraseRequest(it, true);
}

// The caller asked for this itself, so its channel gets no abort. Response PDUs that still arrive
// for the number find no request and are discarded.
void CliRequestHandler::cancelRequest(const AAPIRequest* request) {
    auto it = findRequest(request);
    if (it == mRequests.end()) {
        DlogFunc(4, "API Error: cancelled client request with sequence %d not found",
                 request ? request->getSeq() : -1);
        return;
    }
    eraseRequest(it, false);
}

void CliRequestHandler::startResponse(int seq, const AAPIResponse* response) {
    auto it = find(seq);
    if (it == mRequests.end()) {
        AAPI_TRACE("silently discarding client start-response with sequence %d", seq);
        return;
    }
    PendingCRequest* p = it->get();
    bool ok;
    {
        // A cancel from within the channel just marks the held request, so p and it stay valid.
        // The scope closes before eraseRequest(), which can then delete the request at once unless
        // an outer call holds it.
        CRequestHold hold(p);
        ok = p->startResponse(response);
    }
    if (!ok) eraseRequest(it, true);
}

void CliRequestHandler::sendResponseBody(int seq, uskb* segment) {
    auto it = find(seq);
    if (it == mRequests.end()) {
        AAPI_TRACE("silently discarding client response-body with sequence %d", seq);
        delete segment;
        return;
    }
    PendingCRequest* p = it->get();
    bool ok;
    {
        CRequestHold hold(p);
        ok = p->sendResponseBody(segment);
    }
    if (!ok) eraseRequest(it, true);
}

void CliRequestHandler::endResponse(int seq) {
    auto it = find(seq);
    if (it == mRequests.end()) {
        AAPI_TRACE("silently discarding client end-response with sequence %d", seq);
        return;
    }
    PendingCRequest* p = it->get();
    bool ok;
    {
        CRequestHold hold(p);
        ok = p->endResponse();
    }
    if (!ok || p->requestComplete()) eraseRequest(it, true);
}

// The channel hears of this through eraseNow(), unless its response was already complete.
void CliRequestHandler::abortResponse(int seq) {
    auto it = find(seq);
    if (it == mRequests.end()) {
        AAPI_TRACE("silently discarding client abort-response with sequence %d", seq);
        return;
    }
    eraseRequest(it, true);
}

// Round robin, one PDU per call, so a request with a long queue cannot keep the others waiting:
// with A, B and C queued and A served last, the order is B, C, A. The loop looks at an entry at
// most once per call.
uskb* CliRequestHandler::getNextTxPDU(bool mayStartNew) {
    if (mRequests.empty()) return nullptr;
    // std::next() must not be used on end(), so that case starts again at the front.
    auto it = mRR == mRequests.end() ? mRequests.begin() : std::next(mRR);
    for (size_t i = 0, n = mRequests.size(); i < n; ++i) {
        if (it == mRequests.end()) it = mRequests.begin();
        mRR = it;
        PendingCRequest* p = it->get();
        bool first = false, last = false;
        uskb* pdu = p->mMoribund ? nullptr : p->getNextTxPDU(mayStartNew, first, last);
        if (pdu) {
            // mNumPartial counts the requests between their first and last PDU: a single request
            // takes it from 0 to 1 with its header and back to 0 with its end.
            if (first) ++mNumPartial;
            if (last) {
                if (RS_ASSERT_TEXT(mNumPartial > 0, "mNumPartial > 0")) --mNumPartial;
                if (p->responseComplete()) eraseRequest(it, true);
            }
            return pdu;
        }
        ++it;
    }
    return nullptr;
}

void CliRequestHandler::notifyDrained() { pendinglist::notifyDrained(mRequests); }

void CliRequestHandler::poll() {
    if (pendinglist::pollAll(mRequests, "initiated request",
                             [this](List::iterator it) { eraseRequest(it, true); }))
        mConn->clientQEv();
}

// A marked request does not count, or its held segments would keep the input paused for a channel
// already given up.
bool CliRequestHandler::holding() const {
    for (const auto& r : mRequests)
        if (!r->mMoribund && r->holding()) return true;
    return false;
}

void CliRequestHandler::reofferHeld() {
    // Collected beforehand because the channels called below may start or cancel requests and so
    // change the list.
    std::vector<PendingCRequest*> due;
    for (auto& r : mRequests)
        if (!r->mMoribund && r->mMayReoffer && r->holding()) due.push_back(r.get());
    for (PendingCRequest* p : due) {
        auto it = findPtr(p);
        // The list is searched for the pointer before p is read, as an earlier channel call may
        // have erased that request.
        if (it == mRequests.end() || p->mMoribund) continue;
        // Cleared before the offer, so a queueDrained() that comes during the call is kept for the
        // next visit.
        p->mMayReoffer = false;
        bool ok;
        {
            CRequestHold hold(p);
            ok = p->reofferHeld();
        }
        if (!ok) eraseRequest(it, true);
    }
}

// A request whose channel is being called goes at the next visit.
void CliRequestHandler::eraseRequest(List::iterator position, bool abortIfAlive) {
    pendinglist::eraseOrMark(
        position, abortIfAlive,
        [this](List::iterator it, bool abort) { eraseNow(it, abort); },
        [this] { mConn->visitLater(); });
}

void CliRequestHandler::eraseNow(List::iterator position, bool abortIfAlive) {
    // Erasing invalidates iterators to this entry, so the round-robin position moves on first.
    if (mRR == position) ++mRR;
    // Keeps the request alive past its removal from the list, until this method returns.
    std::unique_ptr<PendingCRequest> p(std::move(*position));
    AAPI_TRACE("Erasing client request abortIfAlive=%d", abortIfAlive ? 1 : 0);
    AAPI_TRACE("%s", p->toString().c_str());
    // A request dropped half sent leaves the count here; one whose last PDU went out was already
    // counted down by getNextTxPDU().
    if (p->partiallySent() && RS_ASSERT_TEXT(mNumPartial > 0, "mNumPartial>0")) --mNumPartial;
    mRequests.erase(position);
    RS_ASSERT_TEXT(!mRequests.empty() || mNumPartial == 0, "mNumPartial==0");
    // Told after it left the list: the channel may start or cancel requests.
    if ((abortIfAlive || p->mEraseWithAbort) && !p->responseComplete()) {
        CRequestHold hold(p.get());
        p->abortResponse();
    }
}

// Passing false loses nothing: a request marked with an abort still due carries that in
// mEraseWithAbort.
void CliRequestHandler::sweep() {
    pendinglist::sweep(mRequests, [this](List::iterator it) { eraseNow(it, false); });
}

CliRequestHandler::List::iterator CliRequestHandler::findPtr(const PendingCRequest* p) {
    return pendinglist::findPtr(mRequests, p);
}
