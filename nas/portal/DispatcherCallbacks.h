#pragma once

class uskb;

// Receives the management (AAPI) or tunnel messages of one portal
// connection. Called on the connection's reader thread; terminated() may
// also come from the thread that stops the connection, and more than once.
class ManagementHandlerCallback {
public:
    virtual ~ManagementHandlerCallback() = default;
    // One whole message: its first 6 bytes are the tZYTPHdr in host byte
    // order, the payload follows. The callee owns it once this returns; when
    // it throws, the buffer is still the caller's.
    virtual void handleMsg(uskb* msg) = 0;
    // The connection's reading side has ended (or is being stopped): a
    // handleMsg waiting for room must give up.
    virtual void terminated() = 0;
};

// Told on the reader thread that a portal connection has failed. It is the
// reader's last act: the callee may stop and destroy the dispatcher.
class DispatcherCallback {
public:
    virtual ~DispatcherCallback() = default;
    virtual void terminated() = 0;
};
