/*
 * Drives one portal connection as a state machine on the event loop: resolve, choose a server,
 * connect over TCP, shake hands over TLS, then build the dispatcher, carriers and handlers that
 * run the link. Each step ends in a callback that starts the next one or calls disconnect().
 * Failures set mNextRetry, and IdleHandler() makes the next attempt from it or from the servers
 * left in mUntried. Take-down goes through aboutToStop() and cleanup(), often in a later loop
 * pass, and mStopping holds back new attempts until it is done.
 */
#include "nas/portal/ZYTPConnector.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <climits>

#include "common/CallbackGuard.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/IPAddress.h"
#include "common/MainThread.h"
#include "common/RandomPool.h"
#include "common/SSLInputStream.h"
#include "common/SSLOutputStream.h"
#include "common/SSLSocket.h"
#include "common/Socket.h"
#include "libaapi/AAPIConn.h"
#include "libaapi/AAPIS.h"
#include "libagent/MainLoopPoster.h"
#include "libagent/NonBlockingConnector.h"
#include "libagent/NonBlockingSSLConnector.h"
#include "nas/portal/MgmtPDUXCeiver.h"
#include "nas/portal/SyncDispatcher.h"
#include "nas/portal/ZYTPHttpHandler.h"

namespace {

const char kSrvPrefix[] = "._zylor._tcp.";

// The OpenSSL reason codes of the alerts for a revoked, an expired and an
// unrecognised certificate: the portal will not take this device's
// certificate, so trying again soon is pointless.
bool isPermanentTlsFailure(int err) { return err == 1044 || err == 1045 || err == 1046; }

// Orders by priority alone, lowest number first, as SRV records define it; weight is left to
// pickWeighted().
bool sortFunction(const DNSServiceInfo& a, const DNSServiceInfo& b) {
    return a.priority < b.priority;
}

std::string addressText(const sockaddr_storage& a) {
    return toString(IPAddress(reinterpret_cast<const sockaddr*>(&a)));
}

}  // namespace

const char ZYTPConnector::kTimedOut[] = "Connection has timed out";

// Runs the take-down that a report from inside the AAPI connection or the
// tunnel asked for, from the loop's deferred commands.
class ZYTPConnector::DeferredCleanup : public GenericCommand {
public:
    explicit DeferredCleanup(ZYTPConnector* c) : mConnector(c) {}
    void operator()() override {
        // Cleared before the take-down, because disconnected() may start a new connection that
        // needs to queue this command again.
        mQueued = false;
        guardCallback("ZYTPConnector", "disconnected", [&] { mConnector->disconnected(); });
    }
    bool mQueued = false;

private:
    ZYTPConnector* mConnector;  // owns this
};

void ConnectNotifier::notify(int, NBConnectRC rc, int) { mConnector->tcpConnected(rc); }

void SSLConnectNotifier::notify(int, NBConnectRC rc, int err) { mConnector->tlsConnected(rc, err); }

// Registers with the loop but starts nothing; connect() does that. Reconnection counts as on when
// either interval is non-zero. The address to resolve and the name the certificate must carry
// start out equal and part only in setConfiguration().
ZYTPConnector::ZYTPConnector(DB* db, std::string serverName, SSLCtx* ctx, NASSession* session,
                             int permanentErrorReconnectInterval,
                             int transientErrorReconnectInterval, ZYTPConnectorCallBack* cb,
                             bool aapiIdleTimeout, bool followAapiConnection,
                             DispatcherCallback* dcb, ServiceDispatcher* dispatcher)
    : IdleServiceHandler(1),
      mCallback(cb),
      mTcpNotifier(new ConnectNotifier(this)),
      mTlsNotifier(new SSLConnectNotifier(this)),
      mLock(new std::recursive_mutex),
      mDB(db),
      mCtx(ctx),
      mAddress(serverName),
      mServerName(serverName),
      mSession(session),
      mDispatcher(new SyncDispatcher),
      mReconnect(permanentErrorReconnectInterval != 0 || transientErrorReconnectInterval != 0),
      mPermanentErrorReconnectInterval(permanentErrorReconnectInterval),
      mTransientErrorReconnectInterval(transientErrorReconnectInterval),
      mAapiIdleTimeout(aapiIdleTimeout),
      mFollowAapiConnection(followAapiConnection),
      mDispatcherCallback(dcb),
      mLoop(dispatcher ? dispatcher : ServiceDispatcher::instance()),
      mDeferredCleanup(new DeferredCleanup(this)),
      mSelf(std::make_shared<ZYTPConnector*>(this)) {
    zero_addr(&mServerInfo.address);
    // Made here, on the main thread, before any reader thread may need it.
    if (mLoop != ServiceDispatcher::instance()) mOwnPoster.reset(new MainLoopPoster(mLoop));
    // With the process's own loop the shared poster is used; a private loop needs its own, so that
    // posted disconnects run on the loop that runs this connector.
    mPoster = mOwnPoster ? mOwnPoster.get() : MainLoopPoster::instance();
    mLoop->registerIdleHandler(this);
}

// Idle calls stop first, so no retry can start during destruction, and mSelf is emptied so that
// jobs already posted do nothing. disconnect() still reports eZytpIdle, so the owner's callback
// object must be alive here. It may also leave the take-down queued; cleanup() therefore does the
// work at once, and the queued command is cancelled before it can run on a deleted connector.
ZYTPConnector::~ZYTPConnector() {
    mLoop->unregisterIdleHandler(this);
    *mSelf = nullptr;
    disconnect(nullptr, false);
    cleanup();
    mLoop->cancelDeferred(mDeferredCleanup.get());
    cancel();
    mDispatcher->destroy();
}

void ZYTPConnector::setConfiguration(std::string server, SSLCtx* ctx, NASSession* session,
                                     DNSServiceInfo* info) {
    mServerName = server;
    mCtx = ctx;
    mSession = session;
    // The address is kept as text, which resolvingServersSrvReq() recognises as a literal and so
    // skips DNS. Without info the earlier address and port stay in force, and only the name,
    // context and session change.
    if (info) {
        mPort = static_cast<uint16_t>(info->port);
        mAddress = addressText(info->address);
    }
}

void ZYTPConnector::connect() {
    disconnect(nullptr, false);
    // The old link's objects still exist until disconnected() runs, and connected() asserts that
    // they are gone. The request is therefore remembered, and disconnected() calls connect()
    // again.
    if (mStopping) {
        mReconnectPending = true;
        return;
    }
    resolvingServersSrvReq();
}

void ZYTPConnector::disconnect(const char* message, bool permanent) {
    if (!onMainThread()) {
        // The reader thread of a portal connection: the take-down joins
        // threads and deletes what the loop runs, so it belongs to the loop.
        std::weak_ptr<ZYTPConnector*> self = mSelf;
        // The message is copied because the job runs after this call has returned. Whether there
        // was one is kept apart from the text: null means going idle, while an empty message still
        // means a failure.
        std::string text = message ? message : "";
        bool hasMessage = message != nullptr;
        mPoster->post("ZYTPConnector disconnect", [self, text, hasMessage, permanent] {
            std::shared_ptr<ZYTPConnector*> alive = self.lock();
            if (alive && *alive) (*alive)->disconnectHere(hasMessage ? text.c_str() : nullptr, permanent);
        });
        return;
    }
    disconnectHere(message, permanent);
}

// Reports the new status first, then takes down whatever exists, in one of three ways: left to
// terminated() for a followed AAPI connection, queued when handlers exist, or at once when only a
// connect or handshake was under way. The lock is recursive because the owner may call
// disconnect() again from inside the status report.
void ZYTPConnector::disconnectHere(const char* message, bool permanent) {
    std::lock_guard<std::recursive_mutex> lock(*mLock);
    // Done before anything else, so that no late TCP or TLS outcome arrives for a socket about to
    // go away.
    cancelNotifications();
    if (!message) updateState(eZytpIdle, nullptr);
    else connectionFailed(message, permanent);
    // No socket means that the attempt was still resolving or that nothing was running, so the
    // status report was all there was to do.
    if (!mSocket) return;
    aboutToStop();
    // Stays set until disconnected(); meanwhile connect() only marks itself pending and
    // IdleHandler() does nothing.
    mStopping = true;
    if (mAAPISConnHandler && mFollowAapiConnection) {
        // Completed by terminated(): the closed socket ends the reader, the
        // reader closes the management queue, the AAPI connection its end.
        return;
    }
    if (mAAPISConnHandler || mHttpHandler) {
        // We may be inside one of their callbacks (a refused login): they go
        // in a later deferred pass.
        if (!mDeferredCleanup->mQueued) {
            mDeferredCleanup->mQueued = true;
            mLoop->execLater(mDeferredCleanup.get());
        }
        return;
    }
    disconnected();
}

void ZYTPConnector::cancelNotifications() {
    if (mConnectNotifyHandle) NonBlockingConnector::cancelNotify(mConnectNotifyHandle);
    mConnectNotifyHandle = nullptr;
    if (mSSLConnectNotifyHandle) NonBlockingSSLConnector::cancelNotify(mSSLConnectNotifyHandle);
    mSSLConnectNotifyHandle = nullptr;
}

// Leftover servers are dropped so that a later loss of the link resolves afresh instead of
// carrying on through an old list. The failure count is reset here and not in connected(), so a
// portal that accepts TLS but refuses the login still runs into the back-off.
void ZYTPConnector::fullyConnected() {
    mUntried.clear();
    mFailedRetries = 0;
}

const AAPIRequest* ZYTPConnector::sendZytpRequest(eAAPIMethod method, const std::string& uri,
                                                  const std::string& body,
                                                  AAPIBufferedResponseChannel* channel) {
    // Both tests matter: after terminated() the handler lives on until the deferred cleanup, while
    // the status already says failed.
    if (!mAAPISConnHandler || mStatus != eZytpConnected) return nullptr;
    return mAAPISConnHandler->startRequest(method, uri, body, channel);
}

// ---- Resolution ----

void ZYTPConnector::resolvingServersSrvReq() {
    mCandidates.clear();
    mUntried.clear();
    zero_addr(&mServerInfo.address);
    DlogFunc(3, "Resolving Services Portal servers (srv req)");
    updateState(eZytpResolvingSrv, nullptr);
    if (mStatus != eZytpResolvingSrv) return;  // the owner moved on meanwhile
    IPAddress literal;
    // An IP address needs no query. It is fed to do_answer() as a single made-up SRV record, so
    // the whole path up to connecting() runs inside this call.
    if (literal.construct(mAddress.c_str(), 0)) {
        DNSServiceInfo record;
        record.name = mAddress;
        record.host = mAddress;
        record.port = mPort;
        record.priority = 0;
        record.weight = 0;
        record.address = *literal.SockAddr();
        do_answer(mAddress, 1, &record);
        return;
    }
    resolve(kSrvPrefix + mAddress, SRV);
}

void ZYTPConnector::resolvingServersAddrReq() {
    mCandidates.clear();
    mUntried.clear();
    DlogFunc(3, "Resolving Services Portal servers (Address record req)");
    updateState(eZytpResolvingAddr, nullptr);
    if (mStatus != eZytpResolvingAddr) return;
    resolve(mAddress, HOST);
}

void ZYTPConnector::do_answer(const std::string&, int count, DNSServiceInfo* records) {
    // An answer that comes after the status has moved on belongs to an abandoned query and is
    // dropped.
    if (mStatus != eZytpResolvingSrv) return;
    // No SRV records is not a failure yet: the plain address lookup follows, and only an empty
    // answer there fails the attempt.
    if (count <= 0 || !records) {
        DlogFunc(3, "Failed to get srv record. Send address dns record req");
        resolvingServersAddrReq();
        return;
    }
    std::vector<DNSServiceInfo> found;
    for (int i = 0; i < count; ++i) {
        const DNSServiceInfo& r = records[i];
        DlogFunc(4, "%s: host=%s port=%d, prio=%d weight=%d ip=%s", r.name.c_str(), r.host.c_str(),
                 r.port, r.priority, r.weight, addressText(r.address).c_str());
        found.push_back(r);
    }
    takeServers(std::move(found));
}

void ZYTPConnector::do_answer(const std::string& name, int count, sockaddr_storage* addresses) {
    if (count <= 0 || !addresses) {
        disconnect(("Failed resolving server name " + name).c_str(), false);
        return;
    }
    if (mStatus != eZytpResolvingAddr) return;
    DlogFunc(2, "Received address dns record reply (not SRV record)");
    std::vector<DNSServiceInfo> found;
    for (int i = 0; i < count; ++i) {
        DNSServiceInfo r;
        r.name = mAddress;
        r.host = mAddress;
        r.port = mPort;
        r.address = addresses[i];
        found.push_back(r);
    }
    takeServers(std::move(found));
}

// Common end of both lookups. mCandidates keeps the full answer for the owner and for the retry
// arithmetic, while mUntried is used up one server at a time. The stable sort keeps the answer's
// order among equal priorities.
void ZYTPConnector::takeServers(std::vector<DNSServiceInfo> records) {
    for (const DNSServiceInfo& r : records) {
        mUntried.push_back(r);
        mCandidates.push_back(r);
    }
    std::stable_sort(mUntried.begin(), mUntried.end(), sortFunction);
    chooseServer();
    connecting();
}

void ZYTPConnector::dns_state_changed(bool usable) {
    if (!usable || !mCandidates.empty()) return;
    // A resolution that failed without any server found is made again now,
    // not only at the next retry; one of address records under way is left.
    if (mStatus == eZytpIdle || mStatus == eZytpResolvingSrv || mStatus == eZytpFailed)
        resolvingServersSrvReq();
}

// ---- Choosing and connecting ----

size_t ZYTPConnector::pickWeighted(const std::vector<DNSServiceInfo>& group, double r) {
    std::vector<size_t> lottery;
    long total = 0;
    for (size_t i = 0; i < group.size(); ++i) {
        int w = std::max(0, group[i].weight);
        total += w;
        lottery.insert(lottery.end(), static_cast<size_t>(w), i);
    }
    if (r < 0) r = 0;
    if (total > 0) {
        size_t at = static_cast<size_t>(r * static_cast<double>(total));
        // The clamp keeps an r of 1 or more on the last ticket instead of past the end.
        return lottery[std::min(at, lottery.size() - 1)];
    }
    size_t at = static_cast<size_t>(r * static_cast<double>(group.size()));
    return std::min(at, group.size() - 1);
}

// Moves one server from mUntried to mServerInfo. The list is sorted, so the servers of the best
// priority stand at its front: with priorities 10, 10, 20 the draw is between the first two, and
// the third has to wait until both are used up. The rule number only serves the log.
void ZYTPConnector::chooseServer() {
    if (mUntried.empty()) return;
    size_t taken = 0;
    int rule;
    if (mUntried.size() == 1) {
        rule = 1;
    } else {
        size_t groupSize = 1;
        while (groupSize < mUntried.size() && mUntried[groupSize].priority == mUntried[0].priority)
            ++groupSize;
        if (groupSize == 1) {
            rule = 2;
        } else {
            rule = 3;
            std::vector<DNSServiceInfo> group(mUntried.begin(), mUntried.begin() + groupSize);
            taken = pickWeighted(group, randomFraction());
        }
    }
    mServerInfo = mUntried[taken];
    // Removing the choice means that a server is tried once per resolution, and an empty list
    // tells connectionFailed() that the round is over.
    mUntried.erase(mUntried.begin() + taken);
    DlogFunc(4, "(%d)Choose server host=%s ip=%s", rule, mServerInfo.host.c_str(),
             addressText(mServerInfo.address).c_str());
}

void ZYTPConnector::connecting() {
    if (mCandidates.empty()) {
        DlogFunc(1, "Can't connect to the Services Portal - servers IPs not resolved yet");
        return;
    }
    updateState(eZytpConnecting, nullptr);
    // The owner may have called disconnect() or connect() from inside the report; going on would
    // open a socket for an attempt that is no longer wanted.
    if (mStatus != eZytpConnecting) return;
    // The wait applied, which differs while the portal is taken as not answering.
    DlogFunc(4, "Connecting to %s, at most %d seconds each for the connection and the handshake",
             addressText(mServerInfo.address).c_str(), mConnectTimeout);
    try {
        mSocket.reset(new SSLSocket(mCtx));
        int rc = mSocket->Connect(&mServerInfo.address, static_cast<uint16_t>(mServerInfo.port));
        // -2 means the TCP connect is still under way, so tcpConnected() will start the handshake.
        // Otherwise the TCP wait is skipped and the handshake starts here.
        if (rc == -2) {
            RS_ASSERT(mConnectNotifyHandle == NULL);
            mConnectNotifyHandle = NonBlockingConnector::notifyOnConnect(
                mSocket->getSocket(), mTcpNotifier.get(), mConnectTimeout, mLoop);
        } else {
            mSSLConnectNotifyHandle = NonBlockingSSLConnector::notifyOnConnect(
                mSocket.get(), mTlsNotifier.get(), mConnectTimeout, mLoop);
        }
    } catch (const Exception& e) {
        disconnect(e.details().c_str(), false);
    }
}

void ZYTPConnector::tcpConnected(NBConnectRC rc) {
    // This notification has been delivered, so its handle is forgotten before a disconnect() below
    // could try to cancel it.
    mConnectNotifyHandle = nullptr;
    try {
        switch (rc) {
            case NB_CONNECTED:
                mSSLConnectNotifyHandle = NonBlockingSSLConnector::notifyOnConnect(
                    mSocket.get(), mTlsNotifier.get(), mConnectTimeout, mLoop);
                break;
            case NB_FAILED:
                disconnect("Connection refused", false);
                break;
            case NB_TIMED_OUT:
                disconnect(kTimedOut, false);
                break;
        }
    } catch (const Exception& e) {
        disconnect(e.details().c_str(), false);
    }
}

void ZYTPConnector::tlsConnected(NBConnectRC rc, int err) {
    mSSLConnectNotifyHandle = nullptr;
    try {
        switch (rc) {
            case NB_CONNECTED:
                // The name checked is mServerName, not the resolved address or the SRV host. An
                // exception from here or from connected() ends as an ordinary, non-permanent
                // failure carrying its details as the message.
                mSocket->VerifyCert(mServerName.c_str());
                connected();
                break;
            case NB_FAILED:
                disconnect("Connection refused", isPermanentTlsFailure(err));
                break;
            case NB_TIMED_OUT:
                disconnect(kTimedOut, false);
                break;
        }
    } catch (const Exception& e) {
        disconnect(e.details().c_str(), false);
    }
}

// Builds the running link from the bottom up: streams on the socket, a receiver and transmitter
// pair each for management and tunnel, the dispatcher that feeds them, then the two handlers on
// top. cleanup() undoes this. The assertion holds because connect() never starts while an earlier
// link is still being taken down.
void ZYTPConnector::connected() {
    RS_ASSERT(!mInStream && !mOutStream && !mPDURcvr && !mPDUXmitter && !mAAPISConnHandler &&
              !mHttpHandler && !mHttpPDURcvr && !mHttpPDUXmitter);
    int fd = mSocket->getSocket();
    // The connect phase waited through the event loop; from here on the streams read and write
    // with blocking calls.
    SetSocketBlockingMode(fd, 1);
    SetSocketNoDelayMode(fd, 1);
    SetSocketKeepAlive(fd, 120, 15, 4);

    mInStream.reset(new SSLInputStream(mSocket->getSSL()));
    mOutStream.reset(new SSLOutputStream(mSocket->getSSL()));

    mPDURcvr = new MgmtPDURcvr;
    // Both receivers are registered before the dispatcher starts, so that its first incoming
    // message already has a destination.
    mDispatcher->setMngHandlerCallback(mPDURcvr);
    mPDUXmitter = new MgmtPDUXmitter(mDispatcher);
    mHttpPDURcvr = new MgmtPDURcvr;
    mDispatcher->setWebdavHandlerCallback(mHttpPDURcvr);
    mHttpPDUXmitter = new MgmtPDUXmitter(mDispatcher);

    mDispatcher->start(mInStream.get(), mOutStream.get(), mDispatcherCallback);
    mPDUXmitter->start();
    mHttpPDUXmitter->start();

    mAAPISConnHandler =
        new AAPIConnHandler(mPDURcvr, mPDUXmitter, getDefaultResponseMap(), mLoop);
    if (mFollowAapiConnection) mAAPISConnHandler->setCallback(this);

    mHttpHandler = new ZYTPHttpHandler(mDB, mHttpPDURcvr, mHttpPDUXmitter, mLoop);
    // The tunnel handler reports its end through terminated() whether or not the AAPI connection
    // is followed.
    mHttpHandler->setCallback(this, mAAPISConnHandler);

    if (mSession) mAAPISConnHandler->bindSession(mSession);
    mAAPISConnHandler->setIdleTimeout(mAapiIdleTimeout ? kAapiIdleTimeout : 0);
    mAAPISConnHandler->start();

    mNextRetry = 0;
    // Reported last, because the owner may send its login from inside the callback, and
    // sendZytpRequest() needs both the handler and this status.
    updateState(eZytpConnected, nullptr);
}

// ---- Failures and retries ----

long ZYTPConnector::retryDelay(bool untriedLeft, bool permanent, int failures, size_t candidates,
                               int permanentInterval, int transientInterval) {
    if (untriedLeft) return 0;
    if (permanent) return permanentInterval;
    if (failures > kBackoffFailures) return kLongRetryDelay;
    long q = candidates ? failures / static_cast<long>(candidates) : failures;
    if (q < 1) return 0;
    long long delay = transientInterval;
    // Multiplies by 4 for each round after the first; stopping at INT_MAX keeps the product within
    // long long.
    for (long i = 1; i < q && delay < INT_MAX; ++i) delay *= 4;
    return static_cast<long>(std::min<long long>(delay, INT_MAX));
}

void ZYTPConnector::connectionFailed(const char* message, bool permanent) {
    ++mFailedRetries;
    long delay = retryDelay(!mUntried.empty(), permanent, mFailedRetries, mCandidates.size(),
                            mPermanentErrorReconnectInterval, mTransientErrorReconnectInterval);
    // With reconnection off mNextRetry stays 0, which IdleHandler() takes as no timed retry.
    if (mReconnect) mNextRetry = static_cast<long>(rs_uptime()) + delay;
    updateState(eZytpFailed, message);
}

// The status is stored before the owner hears of it, so callers can compare mStatus afterwards to
// find out whether the owner moved on from inside the callback.
void ZYTPConnector::updateState(eZytpConnectStatus status, const char* message) {
    mStatus = status;
    if (!mCallback) return;
    sockaddr_storage server = mServerInfo.address;
    int failures = mFailedRetries;
    long next = mNextRetry;
    guardCallback("ZYTPConnector", "updateState", [&] {
        mCallback->updateState(server, status, message, failures, next, mCandidates);
    });
}

void ZYTPConnector::IdleHandler() {
    if (mStatus != eZytpFailed || mStopping) return;
    // Remaining servers are tried even with reconnection off, and without a new lookup.
    if (!mUntried.empty()) {
        chooseServer();
        connecting();
        return;
    }
    // The comparison is strict: a delay of 0 set at uptime 100 lets the retry start at 101.
    if (mNextRetry != 0 && static_cast<long>(rs_uptime()) > mNextRetry) resolvingServersSrvReq();
}

// ---- Taking the connection down ----

void ZYTPConnector::terminated(AAPIConnHandler*) {
    std::lock_guard<std::recursive_mutex> lock(*mLock);
    if (mDeferredCleanup->mQueued) return;  // the tunnel and the AAPI connection both tell
    if (!mSocket) return;
    DlogFunc(4, "ZYTPConnector - connection terminated");
    aboutToStop();
    mStopping = true;
    if (mStatus != eZytpIdle && mStatus != eZytpFailed) {
        // A lost link waits a fixed 10 seconds and does not raise the failure count, unlike a
        // failed attempt.
        if (mReconnect) mNextRetry = static_cast<long>(rs_uptime()) + kLostLinkRetryDelay;
        updateState(eZytpFailed, nullptr);
    }
    // The reporter is inside its own report: it is deleted later.
    if (!mDeferredCleanup->mQueued) {
        mDeferredCleanup->mQueued = true;
        mLoop->execLater(mDeferredCleanup.get());
    }
}

// Only signals the threads to end; nothing is joined or deleted here, so it can run inside a
// handler's own report.
void ZYTPConnector::aboutToStop() {
    mDispatcher->aboutToStop();
    if (mSocket && mSocket->getSocket() >= 0) mSocket->closeSocket();
    // A reader waiting for room in the tunnel's queue, which a slow local
    // server keeps full, would never see the closed socket and never end the
    // management queue that the take-down waits for.
    if (mHttpPDURcvr) mHttpPDURcvr->terminated();
}

void ZYTPConnector::disconnected() {
    cleanup();
    // Must be cleared before connect(), which would otherwise only mark itself pending again and
    // never start.
    mStopping = false;
    if (mReconnectPending) {
        mReconnectPending = false;
        connect();
    }
}

// The order follows who uses whom: handlers go before the carriers they were given, the dispatcher
// stops before its receivers and streams are freed, and the streams go before the socket whose SSL
// object they use. Pointers are nulled on the way, so a second run, as in the destructor, finds
// nothing left to delete.
void ZYTPConnector::cleanup() {
    delete mAAPISConnHandler;
    mAAPISConnHandler = nullptr;
    delete mHttpHandler;
    mHttpHandler = nullptr;
    mDispatcher->aboutToStop();
    if (mSocket) mSocket->closeSocket();
    mDispatcher->stop();
    delete mPDUXmitter;
    mPDUXmitter = nullptr;
    delete mPDURcvr;
    mPDURcvr = nullptr;
    delete mHttpPDUXmitter;
    mHttpPDUXmitter = nullptr;
    delete mHttpPDURcvr;
    mHttpPDURcvr = nullptr;
    mInStream.reset();
    mOutStream.reset();
    mSocket.reset();
}
