#pragma once

// The inside of AAPIConnHandler: the connection's state machines and its
// server and client sides. Only the engine's sources include this.

#include <list>
#include <memory>
#include <string>

#include "common/SkbList.h"
#include "libaapi/AAPIConn.h"
#include "libagent/ServiceHandler.h"

class AAPISResponder;

struct AAPIConnHandler::impl {
    class PendingSRequest;
    class SrvRequestHandler;
    class PendingCRequest;
    class CliRequestHandler;

    enum eInputState {
        kInInit = 0,
        kInReceiving = 1,
        kInDispatching = 2,
        kInWaitResponders = 3,
        kInTerminated = 4,
        kInClientTimeout = 5,
    };
    enum eOutputState {
        kOutIdle = 0,
        kOutSending = 1,
        kOutTerminated = 2,
        kOutClientTimeout = 3,
    };

    // The connection's descriptor handler; interest set by updateSelect.
    class SockHandler : public EventHandler {
    public:
        SockHandler(impl* owner, int fd) : mOwner(owner) { setSocket(fd); }
        void handleEvents() override;

    private:
        impl* mOwner;
    };

    class TimerCback : public IdleServiceHandler {
    public:
        explicit TimerCback(impl* owner) : IdleServiceHandler(1), mOwner(owner) {}
        void IdleHandler() override;

    private:
        impl* mOwner;
    };

    class DeferredVisitCmd : public GenericCommand {
    public:
        explicit DeferredVisitCmd(impl* owner) : mOwner(owner) {}
        void operator()() override;

    private:
        impl* mOwner;
    };

    impl(AAPIConnHandler* owner, AsyncPDURcvr* rcvr, AsyncPDUXmitter* xmitter,
         AAPISResponseMap* map, ServiceDispatcher* dispatcher);
    ~impl();

    bool iAlive() const { return mInputState != kInTerminated; }
    bool oAlive() const { return mOutputState != kOutTerminated; }
    bool isAlive() const { return iAlive() || oAlive(); }
    bool isInMachine() const { return mInMachine; }
    // A dead or dying connection would keep a new client request, unsent,
    // until it is deleted.
    bool acceptsRequests() const { return isAlive() && !mTerminateRequested && !mDestroying; }

    // Called by the sides.
    bool reqStatsEv();
    bool outputQEv();
    bool clientQEv();
    void terminate(const char* by, int line);
    void visitLater();

    // The machines.
    bool runStateMachines();
    void iStateMachineStep();
    void oStateMachineStep();
    void iStateChange(eInputState state);
    void oStateChange(eOutputState state);
    void setWantRead(bool want);
    void setWantWrite(bool want);
    void doRead();
    void doWrite();
    void socketEv();
    void timerEv();
    void deferredVisit();
    void updateSelect();
    void dispatchRxPDU();
    void dispatchRequestHdr(int seq, const unsigned char* payload, int length);
    void dispatchResponseHdr(int seq, const unsigned char* payload, int length);
    bool updateTxPDU();
    bool updateSReqStats();
    void getStats(AAPIConnStats& stats);

    AAPIConnHandler* mOwner;
    AAPIConnectionCallback* mCallback = nullptr;
    AAPISSessionManager* mSessionManager = nullptr;
    NASSession* mBoundSession = nullptr;
    AsyncPDURcvr* mRcvr;
    AsyncPDUXmitter* mXmitter;
    int mIdleTimeout = 3600;
    ServiceDispatcher* mDispatcher;
    std::unique_ptr<SrvRequestHandler> mSrv;
    std::unique_ptr<CliRequestHandler> mCli;
    std::unique_ptr<SockHandler> mReadHandler;
    std::unique_ptr<SockHandler> mOwnWriteHandler;  // when it differs from the read handler
    SockHandler* mWriteHandler = nullptr;
    std::unique_ptr<TimerCback> mTimer;
    std::unique_ptr<DeferredVisitCmd> mDeferredVisit;
    unsigned mInputTimer = 0;
    bool mInputTimerArmed = false;
    unsigned mOutputTimer = 0;
    unsigned mCompleteSReqs = 0;
    unsigned mPartialSReqs = 0;
    unsigned mPartialCReqs = 0;
    std::unique_ptr<uskb> mCurRxPDU;
    std::unique_ptr<uskb> mCurTxPDU;
    bool mLastTxFromServer = false;
    bool mWantRead = false;
    bool mReadBlocked = false;
    int mInputInterest = 0;
    bool mWantWrite = false;
    bool mWriteBlocked = false;
    int mOutputInterest = 0;
    bool mStartRequested = false;
    bool mTerminateRequested = false;
    eInputState mInputState = kInInit;
    eOutputState mOutputState = kOutIdle;
    bool mStateChanged = false;
    bool mInMachine = false;
    int mDispatchDelay = 0;
    // Set while the sides are being destroyed: what their channels and
    // responders call back then changes nothing.
    bool mDestroying = false;
};

// One request of the peer: the request, its responder, their states, the
// request's timer and the queue of its response PDUs.
class AAPIConnHandler::impl::PendingSRequest {
public:
    enum RxState { kRxNotStarted = 0, kRxReceiving = 1, kRxDone = 2 };
    enum TxState { kTxNone = 0, kTxStarted = 1, kTxQueued = 2, kTxEnded = 3 };

    PendingSRequest(AAPIRequest* request, AAPISResponder* responder);
    ~PendingSRequest();

    bool fullyReceived() const { return mRxState == kRxDone; }
    bool responseComplete() const {
        return mTxState == kTxEnded && mOutputQueue.empty();
    }
    bool responderAlive() const { return mRxState != kRxNotStarted && mTxState != kTxEnded; }
    bool canErase() const { return mRefCnt < 1; }
    int seq() const { return mRequest->getSeq(); }
    std::string toString() const;

    void start(AAPIResponseChannel* channel);
    bool rcvRequestBody(uskb* segment);
    // -1 erase with abort, 0 erase without, 1 keep.
    int endRequest();
    bool startResponse(const AAPIResponse* response);
    int sendResponseBody(uskb* segment, AsyncMsgCallback* callback);
    bool endResponse();
    void abortRequest();
    // The first queued PDU; a callback due for the drained queue is noted.
    uskb* getNextTxPDU();
    // False when the request timed out.
    bool poll();

    std::unique_ptr<AAPIRequest> mRequest;
    std::unique_ptr<AAPISResponder> mResponder;
    RxState mRxState = kRxNotStarted;
    int mTimer = 600;
    SkbList mOutputQueue;
    AAPIResponse mResponse;
    TxState mTxState = kTxNone;
    bool mMoribund = false;
    bool mEraseWithAbort = false;
    int mRefCnt = 0;
    AsyncMsgCallback* mCallback = nullptr;
    AsyncMsgCallback* mDrainedDue = nullptr;  // to be told once the PDU is out
};

// The server side: the channel through which the responders of this
// connection answer.
class AAPIConnHandler::impl::SrvRequestHandler : public AAPIResponseChannel {
public:
    SrvRequestHandler(impl* conn, AAPISResponseMap* map);
    ~SrvRequestHandler() override;

    bool startRequset(AAPIRequest* request);
    void rcvRequestBody(unsigned seq, uskb* segment);
    void endRequest(unsigned seq);
    uskb* getNextTxPDU();
    // Tells the responders whose refused segment may now be offered again.
    void notifyDrained();
    // False when the connection died meanwhile.
    bool poll();
    void getStats(unsigned& partial, unsigned& pending) const;
    void changeResponseMap(AAPISResponseMap* map) { mMap = map; }
    // Deletes the requests erased while in use; true when there were any.
    bool sweep();

    void startResponse(const AAPIRequest* request, const AAPIResponse* response) override;
    int sendResponseBody(const AAPIRequest* request, uskb* segment,
                         AsyncMsgCallback* callback) override;
    void endResponse(const AAPIRequest* request) override;
    void abortResponse(const AAPIRequest* request) override;

private:
    typedef std::list<std::unique_ptr<PendingSRequest>> List;

    // The live request with that number; retired (moribund) ones are no
    // longer found, so a new request may reuse their number.
    List::iterator find(unsigned seq);
    // The live request that request points to, or end().
    List::iterator findRequest(const AAPIRequest* request);
    List::iterator findPtr(const PendingSRequest* p);
    // Removes and deletes it, or marks it moribund while in use.
    void eraseRequest(List::iterator position, bool abortIfAlive);
    void eraseNow(List::iterator position, bool abortIfAlive);

    impl* mConn;
    AAPISResponseMap* mMap;  // not owned
    List mRequests;          // newest first
    unsigned mPending = 0;
    unsigned mPartial = 0;
    List::iterator mRR;
};

// One request of this system: its PDUs to send and the response gathered
// or passed on.
class AAPIConnHandler::impl::PendingCRequest : public AsyncMsgCallback {
public:
    enum ReqState { E_ReqIdle = 0, E_ReqStarted = 1, E_ReqEnded = 2 };
    enum RespState { kRespNone = 0, kRespStarted = 1, kRespEnded = 2 };

    PendingCRequest(impl* conn, int seq, eAAPIMethod method, const std::string& uri,
                    AAPIResponseChannel* stream, AAPIBufferedResponseChannel* buffered,
                    const std::string& body);
    ~PendingCRequest() override;

    bool requestComplete() const { return mReqState == E_ReqEnded; }
    bool responseComplete() const { return mRespState == kRespEnded; }
    bool partiallySent() const {
        return !mNothingSent && (!requestComplete() || !mOutputQueue.empty());
    }
    bool canErase() const { return mRefCnt < 1; }
    bool holding() const { return !mHeld.empty(); }
    int seq() const { return mRequest.getSeq(); }
    std::string toString() const;

    bool start();
    int addBody(uskb* segment, AsyncMsgCallback* callback);
    bool endRequest();
    uskb* getNextTxPDU(bool mayStartNew, bool& first, bool& last);
    bool startResponse(const AAPIResponse* response);
    bool sendResponseBody(uskb* segment);
    bool endResponse();
    void abortResponse();
    // False when the request timed out.
    bool poll();
    // Offers the segments a streaming channel refused; false when the
    // channel failed.
    bool reofferHeld();

    // A streaming channel that refused a segment may take it again.
    void queueDrained() override;

    impl* mConn;
    AAPIRequest mRequest;
    AAPIResponseChannel* mStreamChannel;          // not owned
    AAPIBufferedResponseChannel* mBufferedChannel;  // not owned
    SkbList mOutputQueue;
    ReqState mReqState = E_ReqIdle;
    RespState mRespState = kRespNone;
    int mTimer = 600;
    bool mNothingSent = true;
    AsyncMsgCallback* mCallback = nullptr;
    AsyncMsgCallback* mDrainedDue = nullptr;
    std::string mRequestBody;
    std::string mResponseBody;
    AAPIResponse mResponse;
    bool mMoribund = false;
    bool mEraseWithAbort = false;
    int mRefCnt = 0;
    // Response segments the streaming channel refused, in order.
    SkbList mHeld;
    bool mMayReoffer = false;
};

// The client side.
class AAPIConnHandler::impl::CliRequestHandler {
public:
    // At most this many client requests pending per connection.
    static const int kMaxPending = 50;

    explicit CliRequestHandler(impl* conn);
    ~CliRequestHandler();

    const AAPIRequest* startRequest(eAAPIMethod method, const std::string& uri,
                                    const std::string& body, AAPIBufferedResponseChannel* channel);
    const AAPIRequest* startRequest(eAAPIMethod method, const std::string& uri,
                                    AAPIResponseChannel* channel);
    int addRequestBody(const AAPIRequest* request, uskb* segment, AsyncMsgCallback* callback);
    void endRequest(const AAPIRequest* request);
    void cancelRequest(const AAPIRequest* request);
    void startResponse(int seq, const AAPIResponse* response);
    void sendResponseBody(int seq, uskb* segment);
    void endResponse(int seq);
    void abortResponse(int seq);
    uskb* getNextTxPDU(bool mayStartNew);
    void notifyDrained();
    void poll();
    unsigned getNumPartial() const { return mNumPartial; }
    // True while a streaming channel holds back the input.
    bool holding() const;
    void reofferHeld();
    void sweep();

private:
    typedef std::list<std::unique_ptr<PendingCRequest>> List;

    const AAPIRequest* start(std::unique_ptr<PendingCRequest> request);
    // True (logged) when kMaxPending requests are pending.
    bool full() const;
    uint16_t getNextSeq();
    List::iterator find(int seq);
    List::iterator findRequest(const AAPIRequest* request);
    List::iterator findPtr(const PendingCRequest* p);
    void eraseRequest(List::iterator position, bool abortIfAlive);
    void eraseNow(List::iterator position, bool abortIfAlive);

    impl* mConn;
    List mRequests;  // oldest first
    unsigned mNumPartial = 0;
    List::iterator mRR;
    uint16_t mLastSeq = 0;
};
