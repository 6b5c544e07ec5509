#pragma once

#include <sys/socket.h>

// The network helper handed to the management module and the listener it
// tells about the state of the network.

// What a listener is told. Only the first field is ever read.
struct NetStatus {
    bool mNetworkUp;  // read as one byte: non-zero means up
};

// The kind of a route; no helper of ours writes it.
enum RouteType : int { ROUTE_UNKNOWN = 0 };

// Told, on the main thread, when the network goes up or down.
class NetStatusListener {
public:
    virtual ~NetStatusListener() = default;
    virtual void networkStatusChange(const NetStatus& status) = 0;
};

// Main thread only.
class IPHelper {
public:
    virtual ~IPHelper() = default;
    // The helper eventually tells the listener the network state.
    virtual void registerNetStatListener(NetStatusListener* listener) = 0;
    // 0 when no route to the address is known.
    virtual int getBestRoute(const sockaddr_storage& to, RouteType& type) = 0;
};
