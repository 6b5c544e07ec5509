#pragma once

#include "libagent/NBConnectNotifier.h"
#include "libagent/ServiceHandler.h"

class SSLSocket;

// Drives the TLS client handshake of an SSLSocket on the event loop and
// reports once: connected, failed (with the OpenSSL reason code of the first
// queued error, 0 when there was none), or timed out after the given seconds
// of uptime. An outcome found by the first attempt, inside notifyOnConnect, is
// reported at the end of the current loop turn, never from inside it. The
// socket stays the caller's. Main thread only.
class NonBlockingSSLConnector : public EventHandler,
                                public IdleServiceHandler,
                                public GenericCommand {
public:
    // Returns the handle of a new connector; d null means the process's loop.
    static void* notifyOnConnect(SSLSocket* socket, NBConnectNotifier* notifier, int timeout,
                                 ServiceDispatcher* d = nullptr);
    // Ends the connector behind handle without a report. A null or already
    // dead handle is ignored.
    static void cancelNotify(void* handle);

    void handleEvents() override;
    void IdleHandler() override;
    void operator()() override;

    ~NonBlockingSSLConnector() override;

private:
    NonBlockingSSLConnector(SSLSocket* socket, NBConnectNotifier* notifier, int timeout,
                            ServiceDispatcher* d);
    void callBack(NBConnectRC rc, int err);
    void finish(NBConnectRC rc, int err);

    ServiceDispatcher* mDispatcher;  // not owned
    NBConnectNotifier* mNotifier;    // not owned
    SSLSocket* mSocket;              // not owned
    bool mConstructed;
    NBConnectRC mSavedRC;
    int mSavedErr;
};
