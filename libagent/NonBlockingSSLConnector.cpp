/*
 * Drives SSL_connect from the event loop until the handshake completes, fails or runs out of time,
 * then tells the notifier once. Each unfinished attempt picks the direction to poll for next.
 * Results pass through callBack, which finishes at once or, during the first attempt inside
 * notifyOnConnect, saves them for a deferred call. As finish deletes the connector before
 * notifying, the notifier never meets a live one.
 */
#include "libagent/NonBlockingSSLConnector.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>

#include "common/Dlog.h"
#include "libagent/ConnectorRegistry.h"
#include "common/SSLConf.h"
#include "common/SSLSocket.h"

using SSLConnectors = ConnectorRegistry<NonBlockingSSLConnector>;

void* NonBlockingSSLConnector::notifyOnConnect(SSLSocket* socket, NBConnectNotifier* notifier,
                                               int timeout, ServiceDispatcher* d) {
    // Owned by the registry before the first attempt, which may already end it.
    std::unique_ptr<NonBlockingSSLConnector> c(new NonBlockingSSLConnector(
        socket, notifier, timeout, d ? d : ServiceDispatcher::instance()));
    NonBlockingSSLConnector* raw = c.get();
    void* handle = SSLConnectors::adopt(std::move(c));
    // The raw pointer stays valid through this call: while mConstructed is false, callBack defers
    // the result instead of deleting the object.
    raw->handleEvents();
    raw->mConstructed = true;
    return handle;
}

void NonBlockingSSLConnector::cancelNotify(void* handle) { SSLConnectors::takeOut(handle); }

NonBlockingSSLConnector::NonBlockingSSLConnector(SSLSocket* socket, NBConnectNotifier* notifier,
                                                 int timeout, ServiceDispatcher* d)
    : IdleServiceHandler(timeout),
      mDispatcher(d),
      mNotifier(notifier),
      mSocket(socket),
      mConstructed(false),
      mSavedRC(NB_CONNECTED),
      mSavedErr(0) {
    setSocket(socket->getSocket());
    setSelectType(0);
    mDispatcher->registerSocketHandler(this);
    mDispatcher->registerIdleHandler(this);
}

NonBlockingSSLConnector::~NonBlockingSSLConnector() {
    // A queued report would otherwise call a deleted object. This also keeps the report single
    // when the time-out fires before the deferred call runs.
    mDispatcher->cancelDeferred(this);
    mDispatcher->unregisterIdleHandler(this);
    mDispatcher->unregisterSocketHandler(this);
}

void NonBlockingSSLConnector::handleEvents() {
    SSL* ssl = mSocket->getSSL();
    int rc;
    int err;
    {
        // The lock ends with this block, so callBack and the notifier do not run under it.
        std::unique_lock<std::mutex> lock = SSLConf::lockConnection(ssl);
        // SSL_get_error consults the thread's error queue, so leftovers from earlier calls could
        // turn a plain wait into a failure.
        ERR_clear_error();
        rc = SSL_connect(ssl);
        err = rc >= 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
    }
    int fd = getSocket();
    if (rc >= 1) {
        DlogFunc(4, "Non-blocking SSL socket %d connected successfully", fd);
        callBack(NB_CONNECTED, 0);
    } else if (err == SSL_ERROR_WANT_READ) {
        setSelectType(1);
    } else if (err == SSL_ERROR_WANT_WRITE) {
        setSelectType(2);
    } else {
        DlogFunc(4, "Non-blocking SSL socket %d FAILED to connect", fd);
        // The reason of the first error goes with the report: a refused
        // certificate (an alert from the server) is told from a passing fault.
        int reason = 0;
        char text[256];
        // Entries come out oldest first and are all logged, but only the first nonzero reason is
        // kept; an empty queue reports 0.
        while (unsigned long e = ERR_get_error()) {
            if (reason == 0) reason = ERR_GET_REASON(e);
            ERR_error_string_n(e, text, sizeof(text));
            DlogFunc(4, "%s", text);
        }
        callBack(NB_FAILED, reason);
    }
}

void NonBlockingSSLConnector::IdleHandler() {
    DlogFunc(4, "Non-blocking SSL socket %d timed out after %d seconds", getSocket(),
             static_cast<int>(GetSchedTime()));
    callBack(NB_TIMED_OUT, 0);
}

void NonBlockingSSLConnector::callBack(NBConnectRC rc, int err) {
    if (!mConstructed) {
        // Found by the first attempt: report from the loop, never from
        // inside notifyOnConnect.
        mSavedRC = rc;
        mSavedErr = err;
        // Polling stops here, or another event could run SSL_connect again on the ended handshake
        // before the report goes out.
        setSelectType(0);
        mDispatcher->execLater(this);
        return;
    }
    finish(rc, err);
}

void NonBlockingSSLConnector::operator()() { finish(mSavedRC, mSavedErr); }

void NonBlockingSSLConnector::finish(NBConnectRC rc, int err) {
    NBConnectNotifier* notifier = mNotifier;
    int fd = getSocket();
    SSLConnectors::takeOut(this);  // deletes this object: no member is touched below
    notifier->notify(fd, rc, err);
}
