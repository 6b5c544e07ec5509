#pragma once

// How a non-blocking TCP connect or TLS handshake ended.
enum NBConnectRC {
    NB_CONNECTED = 0,
    NB_FAILED = -1,
    NB_TIMED_OUT = -2,
};

// Told once, on the main thread, how a non-blocking connect ended. The
// connector is gone by then, so notify() may start a new one or close the
// socket. err is always 0.
class NBConnectNotifier {
public:
    virtual ~NBConnectNotifier() {}
    virtual void notify(int fd, NBConnectRC rc, int err) = 0;
};
