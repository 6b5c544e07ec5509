/*
 * Turns the first poll event or the idle time-out of a connecting socket into one notify call.
 * notifyOnConnect leaves ownership with the registry, and both handlers end in finish, which
 * deletes the connector before it calls the notifier.
 */
#include "libagent/NonBlockingConnector.h"

#include <sys/socket.h>

#include <memory>

#include "common/Dlog.h"
#include "libagent/ConnectorRegistry.h"

using Connectors = ConnectorRegistry<NonBlockingConnector>;

void* NonBlockingConnector::notifyOnConnect(int fd, NBConnectNotifier* notifier, int timeout,
                                            ServiceDispatcher* d) {
    std::unique_ptr<NonBlockingConnector> c(
        new NonBlockingConnector(fd, notifier, timeout, d ? d : ServiceDispatcher::instance()));
    return Connectors::adopt(std::move(c));
}

void NonBlockingConnector::cancelNotify(void* handle) { Connectors::takeOut(handle); }

NonBlockingConnector::NonBlockingConnector(int fd, NBConnectNotifier* notifier, int timeout,
                                           ServiceDispatcher* d)
    : IdleServiceHandler(timeout), mDispatcher(d), mNotifier(notifier) {
    setSocket(fd);
    // Type 2 waits for writability, which a pending TCP connect signals when it settles, whether
    // it succeeded or not.
    setSelectType(2);
    // A descriptor the loop can't poll leaves only the time-out to report.
    mDispatcher->registerSocketHandler(this);
    mDispatcher->registerIdleHandler(this);
}

NonBlockingConnector::~NonBlockingConnector() {
    // The dispatcher was given raw pointers to this object, so both registrations must end before
    // it dies.
    mDispatcher->unregisterIdleHandler(this);
    mDispatcher->unregisterSocketHandler(this);
}

void NonBlockingConnector::finish(NBConnectRC rc) {
    // Copied out first, because takeOut destroys the members. The notifier then runs with this
    // connector gone and may start another.
    NBConnectNotifier* notifier = mNotifier;
    int fd = getSocket();
    Connectors::takeOut(this);  // deletes this object: no member is touched below
    notifier->notify(fd, rc, 0);
}

void NonBlockingConnector::handleEvents() {
    int fd = getSocket();
    int pending = 0;
    socklen_t len = sizeof(pending);
    int rc = getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len);
    // A refused connect on Linux gives rc 0 with pending 111, so both must be 0 for success.
    if (rc == 0 && pending == 0) {
        DlogFunc(4, "Non-blocking socket %d is connected", fd);
        finish(NB_CONNECTED);
    } else {
        DlogFunc(4, "Non-blocking socket %d reported an error (rc=%d err=%d)", fd, rc, pending);
        finish(NB_FAILED);
    }
}

void NonBlockingConnector::IdleHandler() {
    DlogFunc(4, "Non-blocking socket %d timed out after %d seconds", getSocket(),
             static_cast<int>(GetSchedTime()));
    finish(NB_TIMED_OUT);
}
