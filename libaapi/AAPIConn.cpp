// The connection: the facade, the input and output state machines, the
// timers and the dispatch of received PDUs. The server and client sides are
// in AAPIConnS.cpp and AAPIConnC.cpp.

#include <cstdlib>
#include <new>

#include "common/CallbackGuard.h"
#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "common/ZYSleep.h"
#include "common/uskb.h"
#include "libaapi/AAPIConnImpl.h"
#include "libaapi/AAPIConnWire.h"
#include "libaapi/AAPITrace.h"

using namespace aapiwire;

namespace {

// Indexed by the numeric value of the input state, so the entries must keep the enum's order. The
// length 6 is passed by hand in iStateChange, as 4 is for the output names in oStateChange, so a
// new state needs both the table and that number changed.
const char* const sInputStateNames[] = {"Init",       "Receiving",  "Dispatching",
                                        "WaitResponders", "Terminated", "ClientTimeout"};
const char* const sOutputStateNames[] = {"Idle", "Sending", "Terminated", "ClientTimeout"};

// Seconds a peer has to finish a partly received request, and to take a PDU.
const unsigned kPartialTimeout = 60;
// Counted in ticks of timerEv. doWrite restarts it after each write or poll that makes progress,
// so it limits the time without progress and not the time for a whole PDU.
const unsigned kOutputTimeout = 60;
// Reading pauses while more complete requests than this await responses.
const unsigned kMaxCompleteSReqs = 4;
// More partly received requests than this end the connection.
const unsigned kMaxPartialSReqs = 5;
// New client requests start only while fewer than this are partly sent.
const unsigned kMaxPartialCReqs = 5;

// A value outside the table gives "?" instead of an out-of-bounds read, so tracing a corrupt state
// does no harm.
const char* stateName(const char* const* names, int count, int state) {
    return state >= 0 && state < count ? names[state] : "?";
}

}  // namespace

// ---- Companions -----------------------------------------------------------

void AAPIConnHandler::impl::SockHandler::handleEvents() {
    guardCallback("AAPIConnHandler", "socketEv", [this] { mOwner->socketEv(); });
}

void AAPIConnHandler::impl::TimerCback::IdleHandler() {
    guardCallback("AAPIConnHandler", "timerEv", [this] { mOwner->timerEv(); });
}

void AAPIConnHandler::impl::DeferredVisitCmd::operator()() {
    guardCallback("AAPIConnHandler", "deferredVisit", [this] { mOwner->deferredVisit(); });
}

// ---- Construction ---------------------------------------------------------

AAPIConnHandler::impl::impl(AAPIConnHandler* owner, AsyncPDURcvr* rcvr, AsyncPDUXmitter* xmitter,
                            AAPISResponseMap* map, ServiceDispatcher* dispatcher)
    : mOwner(owner),
      mRcvr(rcvr),
      mXmitter(xmitter),
      mDispatcher(dispatcher ? dispatcher : ServiceDispatcher::instance()) {
    // Both sides are given this impl while it is still being built, before the handlers and the
    // timer exist.
    mSrv.reset(new SrvRequestHandler(this, map));
    mCli.reset(new CliRequestHandler(this));
    int rfd = mRcvr->getFD();
    if (rfd >= 0) {
        mReadHandler.reset(new SockHandler(this, rfd));
        mDispatcher->registerSocketHandler(mReadHandler.get());
    }
    int wfd = mXmitter->getFD();
    if (wfd >= 0) {
        // With one descriptor for both directions a single handler is registered and mWriteHandler
        // merely points at it. mOwnWriteHandler stays empty then, which is how the destructor
        // knows not to unregister a second one.
        if (wfd == rfd) {
            mWriteHandler = mReadHandler.get();
        } else {
            mOwnWriteHandler.reset(new SockHandler(this, wfd));
            mWriteHandler = mOwnWriteHandler.get();
            mDispatcher->registerSocketHandler(mWriteHandler);
        }
    }
    mTimer.reset(new TimerCback(this));
    mDeferredVisit.reset(new DeferredVisitCmd(this));
    mDispatcher->registerIdleHandler(mTimer.get());
    // A value that s2i rejects, or one that is zero or negative, leaves mDispatchDelay unchanged.
    // A positive one is slept before each request is handed to the server side.
    const char* delay = getenv("nasdelay");
    int ms = 0;
    if (delay && StringUtils::s2i(delay, ms) && ms > 0) mDispatchDelay = ms;
}

// The flag is raised first because the sides may call back while they are torn down: the event
// methods, visitLater and the facade test it and return early. Each handler is unregistered before
// it is freed, since the dispatcher was given a raw pointer to it. The sides go last, while the
// rest of this object still stands.
AAPIConnHandler::impl::~impl() {
    mDestroying = true;
    mDispatcher->unregisterIdleHandler(mTimer.get());
    mTimer.reset();
    if (mOwnWriteHandler) {
        mDispatcher->unregisterSocketHandler(mOwnWriteHandler.get());
        mOwnWriteHandler.reset();
    }
    // This may be an alias of mReadHandler, so it is cleared before that handler is freed.
    mWriteHandler = nullptr;
    if (mReadHandler) {
        mDispatcher->unregisterSocketHandler(mReadHandler.get());
        mReadHandler.reset();
    }
    mDispatcher->cancelDeferred(mDeferredVisit.get());
    mDeferredVisit.reset();
    mCurTxPDU.reset();
    mCurRxPDU.reset();
    mCli.reset();
    mSrv.reset();
}

// ---- Events from the sides --------------------------------------------------

bool AAPIConnHandler::impl::reqStatsEv() {
    // The counts are refreshed before the machines run, because kInWaitResponders decides by
    // mCompleteSReqs whether reading may resume.
    if (mDestroying) return false;
    updateSReqStats();
    runStateMachines();
    return isAlive();
}

bool AAPIConnHandler::impl::outputQEv() {
    if (mDestroying) return false;
    // Nothing was placed, either because a PDU already waits in mCurTxPDU or because neither side
    // has one, so the output machine has nothing new to act on.
    if (!updateTxPDU()) return true;
    runStateMachines();
    return isAlive();
}

bool AAPIConnHandler::impl::clientQEv() {
    if (mDestroying) return false;
    // Must precede updateTxPDU, which uses this count to decide whether the client side may begin
    // another request.
    mPartialCReqs = mCli->getNumPartial();
    if (!updateTxPDU()) {
        // A streaming channel that let go of the input resumes reading.
        runStateMachines();
        return true;
    }
    runStateMachines();
    return isAlive();
}

// Only records the wish; by and line serve the trace alone. The machines act on the flag in their
// next step, so this can be called from the middle of a step, a read or a write without pulling
// state from under the caller.
void AAPIConnHandler::impl::terminate(const char* by, int line) {
    AAPI_TRACE("Terminating connection %p (asked by %s line %d)", static_cast<void*>(mOwner), by,
               line);
    mTerminateRequested = true;
}

// Nothing may be queued once destruction has begun: the destructor cancels the command and then
// frees it.
void AAPIConnHandler::impl::visitLater() {
    if (!mDestroying) mDispatcher->execLater(mDeferredVisit.get());
}

// Sweeping comes first so that the counts are current, and held segments are offered again before
// the machines run. If the channel takes them, kInWaitResponders can return to receiving in this
// same visit.
void AAPIConnHandler::impl::deferredVisit() {
    if (mSrv->sweep()) updateSReqStats();
    mCli->sweep();
    mCli->reofferHeld();
    runStateMachines();
}

// ---- The machines -----------------------------------------------------------

bool AAPIConnHandler::impl::runStateMachines() {
    // Dispatching a PDU or fetching the next one can lead a side back here through reqStatsEv,
    // outputQEv or clientQEv. The nested call returns at once and leaves the work to the loop
    // already running, so a transition is never entered in the middle of another.
    if (mInMachine) return true;
    mInMachine = true;
    // Each pass does the I/O first, then at most one transition per machine. With a PDU ready in
    // kInReceiving, pass 1 reads it and dispatches it on entering kInDispatching, pass 2 enters
    // kInWaitResponders, pass 3 returns to kInReceiving and wants reading again, and pass 4 reads.
    // If that read would block, nothing changes and the loop ends.
    do {
        if (!isAlive()) break;
        if (mWantRead && !mReadBlocked) doRead();
        if (mWantWrite && !mWriteBlocked) doWrite();
        // Cleared after the I/O and before the steps, so only what the steps change, or what they
        // cause, asks for another pass.
        mStateChanged = false;
        if (iAlive()) iStateMachineStep();
        if (oAlive()) oStateMachineStep();
    } while (mStateChanged);
    mInMachine = false;
    // The handlers get their select types once, after the machines have settled, not at every
    // change of interest on the way.
    updateSelect();

    if (isAlive() || !mCallback) return isAlive();
    AAPI_TRACE("%s: Connection %p: terminated, notifying owner...", "runStateMachines",
               static_cast<void*>(mOwner));
    // The member is cleared before the call, so a further run of the machines cannot notify twice.
    // The lambda works on local copies and touches no member of this object.
    AAPIConnectionCallback* callback = mCallback;
    mCallback = nullptr;
    AAPIConnHandler* owner = mOwner;
    guardCallback("AAPIConnHandler", "terminated", [callback, owner] { callback->terminated(owner); });
    return false;
}

void AAPIConnHandler::impl::iStateMachineStep() {
    // Starting is tested before terminating. If both were requested, the machine enters
    // kInReceiving, which clears the start flag, and the next step finds the termination.
    if (mStartRequested) {
        iStateChange(kInReceiving);
        return;
    }
    if (mTerminateRequested) {
        iStateChange(kInTerminated);
        return;
    }
    switch (mInputState) {
        case kInInit:
        case kInTerminated:
        case kInClientTimeout:
            return;
        case kInReceiving:
            // A PDU that has arrived wins over a timer that ran out at the same time. The armed
            // flag is needed because mInputTimer is 0 both after expiry and when the idle timeout
            // is switched off.
            if (mCurRxPDU)
                iStateChange(kInDispatching);
            else if (mInputTimerArmed && mInputTimer == 0)
                iStateChange(kInClientTimeout);
            return;
        case kInDispatching:
            // The dispatching itself was done on entry, in iStateChange; this step just moves on.
            iStateChange(kInWaitResponders);
            return;
        // With 7 pending requests of which 2 are partial, 5 are complete and the machine stays
        // here, reading nothing. Once one is answered, 4 remain and it goes on. reqStatsEv,
        // clientQEv and deferredVisit run the machines again when that may have changed.
        case kInWaitResponders:
            // A streaming client channel that refused a segment holds the
            // input too: what is read next would overtake it.
            if (mCompleteSReqs > kMaxCompleteSReqs || mCli->holding()) return;
            iStateChange(kInReceiving);
            return;
    }
    DlogFunc(1, "%s: unknown state %d", "iStateMachineStep", static_cast<int>(mInputState));
    terminate("iStateMachineStep", __LINE__);
}

void AAPIConnHandler::impl::oStateMachineStep() {
    if (mTerminateRequested) {
        oStateChange(kOutTerminated);
        return;
    }
    switch (mOutputState) {
        case kOutIdle:
            if (mCurTxPDU) oStateChange(kOutSending);
            return;
        case kOutSending:
            // The PDU is gone as soon as the transmitter took it in doWrite. Going through
            // kOutIdle fetches the next one, so a queue of PDUs alternates between the two states
            // without waiting for an event.
            if (!mCurTxPDU) {
                oStateChange(kOutIdle);
            } else if (mOutputTimer == 0) {
                // The timer was set on entry and again at each progress, so 0 here means that
                // nothing moved for kOutputTimeout ticks.
                oStateChange(kOutClientTimeout);
            } else if (!mWantWrite) {
                // A side placed the next PDU while the last write finished:
                // it must be written too, not wait for an event.
                setWantWrite(true);
                // No state changed, but this flag is what makes runStateMachines take another
                // pass, in which doWrite can run.
                mStateChanged = true;
            }
            return;
        case kOutTerminated:
        case kOutClientTimeout:
            return;
    }
    DlogFunc(1, "%s: unknown state %d", "oStateMachineStep", static_cast<int>(mOutputState));
    terminate("oStateMachineStep", __LINE__);
}

// Sets the new state before running its entry action, so code called from the action already sees
// it.
void AAPIConnHandler::impl::iStateChange(eInputState state) {
    AAPI_TRACE("AAPIS Conn %p: Changing INPUT state %s->%s", static_cast<void*>(mOwner),
               stateName(sInputStateNames, 6, mInputState), stateName(sInputStateNames, 6, state));
    mInputState = state;
    mStateChanged = true;
    // Entering any state stops the countdown; kInReceiving alone starts it again. Time spent
    // waiting for responders therefore does not count against the peer.
    mInputTimer = 0;
    switch (state) {
        case kInReceiving:
            // A half-received request gets the short limit whatever the idle timeout is. Otherwise
            // the idle timeout applies, and a value of 0 leaves the timer unarmed so that its 0 is
            // not taken for expiry.
            if (mPartialSReqs > 0) {
                mInputTimer = kPartialTimeout;
                mInputTimerArmed = true;
            } else {
                mInputTimer = static_cast<unsigned>(mIdleTimeout);
                mInputTimerArmed = mIdleTimeout != 0;
            }
            mStartRequested = false;
            setWantRead(true);
            break;
        case kInDispatching:
            dispatchRxPDU();
            break;
        case kInWaitResponders:
            // The PDU just dispatched may have begun or completed a request, so the counts must be
            // renewed before the next step tests them.
            updateSReqStats();
            break;
        case kInTerminated:
            setWantRead(false);
            break;
        case kInClientTimeout:
            // The timeout becomes an ordinary termination request. The flag is shared, so it
            // concerns the output machine as well.
            terminate("iState_ClientTimeout_Enter", __LINE__);
            break;
        case kInInit:
            break;
    }
}

void AAPIConnHandler::impl::oStateChange(eOutputState state) {
    AAPI_TRACE("AAPIS Conn %p: Changing OUTPUT state %s->%s", static_cast<void*>(mOwner),
               stateName(sOutputStateNames, 4, mOutputState),
               stateName(sOutputStateNames, 4, state));
    mOutputState = state;
    mStateChanged = true;
    mOutputTimer = 0;
    switch (state) {
        case kOutIdle:
            // Fetches the next PDU at once; if there is one, the following step goes straight to
            // kOutSending.
            updateTxPDU();
            break;
        case kOutSending:
            mOutputTimer = kOutputTimeout;
            setWantWrite(true);
            break;
        case kOutTerminated:
            setWantWrite(false);
            break;
        case kOutClientTimeout:
            terminate("oState_ClientTimeout_Enter", __LINE__);
            break;
    }
}

// Both kinds of readiness are asked for at first. readPDU receives mInputInterest by reference and
// can replace it with what the receiver really waits for, which need not be readability.
void AAPIConnHandler::impl::setWantRead(bool want) {
    mWantRead = want;
    mInputInterest = want ? kSelectBoth : kSelectNone;
}

void AAPIConnHandler::impl::setWantWrite(bool want) {
    mWantWrite = want;
    mOutputInterest = want ? kSelectBoth : kSelectNone;
}

void AAPIConnHandler::impl::doRead() {
    // One received PDU is held at a time. If one were still here it would be dropped, not
    // overwritten unfreed.
    if (!RS_ASSERT_TEXT(!mCurRxPDU, "!mCurRxPDU")) mCurRxPDU.reset();
    uskb* pdu = nullptr;
    int rc = mRcvr->readPDU(pdu, mInputInterest);
    if (rc == kAsyncOK) {
        mCurRxPDU.reset(pdu);
        // Reading stops until kInReceiving is entered again, so a PDU is dispatched before the
        // next is read.
        setWantRead(false);
    } else if (rc == kAsyncWouldBlock) {
        // Reading stays wanted but is not tried again until socketEv clears the flag. Without it
        // the loop would keep calling a receiver that has nothing.
        mReadBlocked = true;
    } else {
        // Reached for the end of the source as well as for a failure; both end the connection.
        terminate("doRead", __LINE__);
    }
}

void AAPIConnHandler::impl::doWrite() {
    int rc;
    // A waiting PDU is offered with write; with none waiting, poll pushes out the bytes of one
    // taken earlier. A refused PDU stays in mCurTxPDU and is offered again after the next socket
    // event.
    if (mCurTxPDU) {
        rc = mXmitter->write(mCurTxPDU.get(), mOutputInterest);
        if (rc == kAsyncOK) mCurTxPDU.release();  // the transmitter owns it now
    } else {
        rc = mXmitter->poll(mOutputInterest);
    }
    if (rc == kAsyncOK) {
        mOutputTimer = kOutputTimeout;
        // An interest left over means the transmitter still holds bytes: writing stays wanted but
        // waits for socketEv, after which doWrite comes back. With none left, writing is switched
        // off.
        if (mOutputInterest != kSelectNone)
            mWriteBlocked = true;
        else
            setWantWrite(false);
    } else if (rc == kAsyncWouldBlock) {
        mWriteBlocked = true;
    } else {
        terminate("doWrite", __LINE__);
    }
}

// Both directions are unblocked, whichever was ready: one handler may serve both, and a read may
// be waiting for writability or a write for readability. A needless attempt simply would block
// again.
void AAPIConnHandler::impl::socketEv() {
    mReadBlocked = false;
    mWriteBlocked = false;
    runStateMachines();
}

void AAPIConnHandler::impl::updateSelect() {
    if (mReadHandler) {
        if (mReadHandler.get() == mWriteHandler) {
            // On a shared handler the interests are combined, since setting them one after the
            // other would lose the first.
            mReadHandler->setSelectType(mInputInterest | mOutputInterest);
            return;
        }
        mReadHandler->setSelectType(mInputInterest);
    }
    if (mWriteHandler) mWriteHandler->setSelectType(mOutputInterest);
}

void AAPIConnHandler::impl::timerEv() {
    bool expired = false;
    // The test for 0 keeps a stopped unsigned timer from wrapping round. A timer set to 60 reports
    // expiry once, on the sixtieth tick, and then rests at 0 for the step functions to find.
    if (mInputTimer != 0 && --mInputTimer == 0) expired = true;
    if (mOutputTimer != 0 && --mOutputTimer == 0) expired = true;
    if (expired) {
        runStateMachines();
        if (!isAlive()) return;
    }
    // The client side is polled only if the server side's poll returned true.
    if (mSrv->poll()) mCli->poll();
}

// ---- Received PDUs ----------------------------------------------------------

void AAPIConnHandler::impl::dispatchRxPDU() {
    // Ownership moves to a local, so mCurRxPDU is empty for the next read and the PDU is freed on
    // every path that does not release it to a side.
    std::unique_ptr<uskb> pdu(std::move(mCurRxPDU));
    if (!RS_ASSERT_TEXT(pdu && pdu->len() >= kPduHeaderLen,
                        "mCurRxPDU && mCurRxPDU->len() >= sizeof(hdr)"))
        return;
    AAPIConnWire::PduHeader hdr = AAPIConnWire::decodePduHeader(pdu->data());
    // After this, data and len describe the payload alone, which is what the length tests below
    // rely on.
    if (!pdu->pull(kPduHeaderLen)) return;
    switch (hdr.type) {
        case AAPI_MSG_REQUEST_HDR:
            dispatchRequestHdr(hdr.seq, pdu->data(), pdu->len());
            break;
        case AAPI_MSG_RESPONSE_HDR:
            dispatchResponseHdr(hdr.seq, pdu->data(), pdu->len());
            break;
        case AAPI_MSG_REQUEST_BODY:
            // An empty body PDU is the end mark of the request; one with payload is handed over
            // together with its ownership. Response bodies below follow the same rule.
            if (pdu->len() > 0) {
                mSrv->rcvRequestBody(static_cast<unsigned>(hdr.seq), pdu.release());
            } else {
                AAPI_TRACE("Conn Handler %p: signaling end of request", static_cast<void*>(mOwner));
                mSrv->endRequest(static_cast<unsigned>(hdr.seq));
            }
            break;
        case AAPI_MSG_RESPONSE_BODY:
            if (pdu->len() > 0) {
                mCli->sendResponseBody(hdr.seq, pdu.release());
            } else {
                AAPI_TRACE("Conn Handler %p: signaling end of response", static_cast<void*>(mOwner));
                mCli->endResponse(hdr.seq);
            }
            break;
        default:
            // An unknown type ends the connection instead of being skipped.
            terminate("dispatchRxPDU", __LINE__);
            break;
    }
}

void AAPIConnHandler::impl::dispatchRequestHdr(int seq, const unsigned char* payload, int length) {
    AAPIConnWire::RequestHeader h;
    // Any malformed header ends the whole connection, not just the one request.
    switch (AAPIConnWire::decodeRequestHeader(payload, static_cast<size_t>(length), h)) {
        case AAPIConnWire::ReqHdrStatus::kOK:
            break;
        case AAPIConnWire::ReqHdrStatus::kTooShort:
            DlogFunc(1, "%s: request header length is too small (%d)", "dispatchRequestHdr", length);
            terminate("dispatchRequestHdr", __LINE__);
            return;
        case AAPIConnWire::ReqHdrStatus::kUriOutOfBounds:
            DlogFunc(1, "%s: the URI is out of the request header bounds (hdr-len=%d uri-len=%d)",
                     "dispatchRequestHdr", length, static_cast<int>(h.uriLength));
            terminate("dispatchRequestHdr", __LINE__);
            return;
        case AAPIConnWire::ReqHdrStatus::kUriTooLong:
            DlogFunc(1, "%s: URI length is %d", "dispatchRequestHdr", static_cast<int>(h.uriLength));
            terminate("dispatchRequestHdr", __LINE__);
            return;
        case AAPIConnWire::ReqHdrStatus::kBadMethod:
            DlogFunc(1, "%s: illegal method %d", "dispatchRequestHdr", h.method);
            terminate("dispatchRequestHdr", __LINE__);
            return;
    }

    NASSession* session = nullptr;
    AAPISessionID id;
    // A bound session takes precedence; the id sent by the peer is then ignored and the request
    // carries a default one. With neither a bound session nor a manager, or with an unknown id,
    // the request goes on with a null session.
    if (mBoundSession) {
        session = mBoundSession;
        AAPI_TRACE("Conn Handler %p: Using channel-bound session %p", static_cast<void*>(mOwner),
                   static_cast<void*>(session));
    } else if (mSessionManager) {
        id = h.sessionId;
        AAPISSessionManager* manager = mSessionManager;
        guardCallback("AAPIConnHandler", "lookupSession",
                      [&] { session = manager->lookupSession(id); });
        AAPI_TRACE("Conn Handler %p: Looked up session ID %s, found session %p",
                   static_cast<void*>(mOwner), id.toStr().c_str(), static_cast<void*>(session));
    }

    AAPIRequest* request = new (std::nothrow)
        AAPIRequest(mOwner, seq, static_cast<eAAPIMethod>(h.method), id, session, h.uri);
    if (!request) {
        DlogFunc(1, "API Error: Out of memory");
        terminate("dispatchRequestHdr", __LINE__);
        return;
    }
    // Sleeps on the main thread, so every other user of the event loop is held up as well.
    if (mDispatchDelay) ZYSleep(mDispatchDelay);
    if (!mSrv->startRequset(request)) terminate("dispatchRequestHdr", __LINE__);
}

void AAPIConnHandler::impl::dispatchResponseHdr(int seq, const unsigned char* payload, int length) {
    AAPIResponse response;
    if (!AAPIConnWire::decodeResponseHeader(payload, static_cast<size_t>(length), response)) {
        DlogFunc(1, "%s: response header length is too small (%d)", "dispatchResponseHdr", length);
        terminate("dispatchResponseHdr", __LINE__);
        return;
    }
    // The response lives on this stack frame, so the pointer is good only for the duration of the
    // call.
    mCli->startResponse(seq, &response);
}

// ---- Transmission -------------------------------------------------------------

bool AAPIConnHandler::impl::updateTxPDU() {
    bool produced = false;
    // The sides take turns. While both have PDUs the order is server, client, server, client. If
    // the server sent last, the client is asked first and the server again only if the client has
    // nothing, so a lone busy side is not slowed down.
    if (!mCurTxPDU && !mLastTxFromServer) {
        if (uskb* pdu = mSrv->getNextTxPDU()) {
            mCurTxPDU.reset(pdu);
            updateSReqStats();
            mLastTxFromServer = true;
            produced = true;
        }
    }
    if (!produced && !mCurTxPDU) {
        // The argument tells whether a new request may begin. With 5 partly sent it is false, and
        // the client side may only go on with those already started.
        if (uskb* pdu = mCli->getNextTxPDU(mPartialCReqs < kMaxPartialCReqs)) {
            mCurTxPDU.reset(pdu);
            mLastTxFromServer = false;
            mPartialCReqs = mCli->getNumPartial();
            produced = true;
        } else if (uskb* pdu = mSrv->getNextTxPDU()) {
            mCurTxPDU.reset(pdu);
            updateSReqStats();
            mLastTxFromServer = true;
            produced = true;
        }
    }
    // Only now that the PDU is in place may a refused sender offer again:
    // what it hands in must not overtake this one.
    if (produced) {
        mSrv->notifyDrained();
        mCli->notifyDrained();
    }
    return produced;
}

bool AAPIConnHandler::impl::updateSReqStats() {
    unsigned partial = 0, pending = 0;
    mSrv->getStats(partial, pending);
    RS_ASSERT_TEXT(pending >= partial, "num_pending >= num_partial");
    // Five partial requests are still accepted; the sixth ends the connection and leaves the
    // stored counts as they were.
    if (partial <= kMaxPartialSReqs) {
        mPartialSReqs = partial;
        // The test keeps the unsigned subtraction from wrapping to a huge count, which would stop
        // reading for good.
        mCompleteSReqs = pending >= partial ? pending - partial : 0;
        return true;
    }
    DlogFunc(1, "%s: too many partial requests", "updateSReqStats");
    terminate("updateSReqStats", __LINE__);
    return false;
}

void AAPIConnHandler::impl::getStats(AAPIConnStats& stats) {
    stats.inputState = mInputState;
    stats.outputState = mOutputState;
    stats.inputTimer = static_cast<int>(mInputTimer);
    stats.outputTimer = static_cast<int>(mOutputTimer);
    stats.holdsTxPDU = mCurTxPDU ? 1 : 0;
    stats.partialServerRequests = static_cast<int>(mPartialSReqs);
    stats.completeServerRequests = static_cast<int>(mCompleteSReqs);
}

// ---- The facade -----------------------------------------------------------------

AAPIConnHandler::AAPIConnHandler(AsyncPDURcvr* rcvr, AsyncPDUXmitter* xmitter,
                                 AAPISResponseMap* map, ServiceDispatcher* dispatcher)
    : mImpl(new impl(this, rcvr, xmitter, map, dispatcher)) {}

// Defined here because destroying the unique_ptr needs the complete impl, which the header only
// declares.
AAPIConnHandler::~AAPIConnHandler() = default;

void AAPIConnHandler::setCallback(AAPIConnectionCallback* callback) { mImpl->mCallback = callback; }

void AAPIConnHandler::setSessionManager(AAPISSessionManager* manager) {
    mImpl->mSessionManager = manager;
}

void AAPIConnHandler::bindSession(NASSession* session) { mImpl->mBoundSession = session; }

// A negative value counts as 0, that is, no idle limit. A countdown already running is not
// touched.
void AAPIConnHandler::setIdleTimeout(int seconds) { mImpl->mIdleTimeout = seconds < 0 ? 0 : seconds; }

// The machines run inside this call, so a source that has already ended can make the termination
// callback fire before start returns. The callback must therefore be set beforehand.
void AAPIConnHandler::start() {
    mImpl->mStartRequested = true;
    mImpl->runStateMachines();
}

void AAPIConnHandler::stop() {
    if (mImpl->mDestroying) return;
    mImpl->terminate("stop", __LINE__);
    // The machines are not run here: the caller may be inside one of the connection's own
    // callbacks, and the owner is told from the event loop instead.
    mImpl->visitLater();
}

void AAPIConnHandler::changeResponseMap(AAPISResponseMap* map) { mImpl->mSrv->changeResponseMap(map); }

bool AAPIConnHandler::isTerminated() const { return !mImpl->isAlive(); }

const AAPIRequest* AAPIConnHandler::startRequest(eAAPIMethod method, const std::string& uri,
                                                 const std::string& body,
                                                 AAPIBufferedResponseChannel* channel) {
    if (!mImpl->acceptsRequests() || !channel) return nullptr;
    const AAPIRequest* request = mImpl->mCli->startRequest(method, uri, body, channel);
    // updateTxPDU only puts the PDU in place. The deferred visit runs the machines that write it,
    // and it is needed only if a PDU was newly placed, since one already waiting is being dealt
    // with.
    if (request && mImpl->updateTxPDU()) mImpl->visitLater();
    return request;
}

const AAPIRequest* AAPIConnHandler::startRequest(eAAPIMethod method, const std::string& uri,
                                                 AAPIResponseChannel* channel) {
    if (!mImpl->acceptsRequests() || !channel) return nullptr;
    const AAPIRequest* request = mImpl->mCli->startRequest(method, uri, channel);
    if (request && mImpl->updateTxPDU()) mImpl->visitLater();
    return request;
}

int AAPIConnHandler::addRequestBody(const AAPIRequest* request, uskb* segment,
                                    AsyncMsgCallback* callback) {
    // A channel may call this while the destructor aborts its request. The segment is freed
    // because the result -2 means that the caller no longer owns it.
    if (mImpl->mDestroying) {
        delete segment;
        return kAsyncIOError;
    }
    int rc = mImpl->mCli->addRequestBody(request, segment, callback);
    if (mImpl->updateTxPDU()) mImpl->visitLater();
    return rc;
}

void AAPIConnHandler::endRequest(const AAPIRequest* request) {
    if (mImpl->mDestroying) return;
    mImpl->mCli->endRequest(request);
    if (mImpl->updateTxPDU()) mImpl->visitLater();
}

void AAPIConnHandler::cancelRequest(const AAPIRequest* request) {
    if (!mImpl->mDestroying) mImpl->mCli->cancelRequest(request);
}

void AAPIConnHandler::getStats(AAPIConnStats& stats) { mImpl->getStats(stats); }
