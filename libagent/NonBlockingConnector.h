#pragma once

#include "libagent/NBConnectNotifier.h"
#include "libagent/ServiceHandler.h"

// Waits on the event loop for a TCP connect in progress on a non-blocking
// socket and reports once: connected, failed, or timed out after the given
// seconds of uptime. The socket stays the caller's. Main thread only.
class NonBlockingConnector : public EventHandler, public IdleServiceHandler {
public:
    // Returns the handle of a new connector; d null means the process's loop.
    static void* notifyOnConnect(int fd, NBConnectNotifier* notifier, int timeout,
                                 ServiceDispatcher* d = nullptr);
    // Ends the connector behind handle without a report. A null or already
    // dead handle is ignored.
    static void cancelNotify(void* handle);

    void handleEvents() override;
    void IdleHandler() override;

    ~NonBlockingConnector() override;

private:
    NonBlockingConnector(int fd, NBConnectNotifier* notifier, int timeout, ServiceDispatcher* d);
    void finish(NBConnectRC rc);

    ServiceDispatcher* mDispatcher;  // not owned
    NBConnectNotifier* mNotifier;    // not owned
};
