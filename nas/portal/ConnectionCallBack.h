#pragma once

#include <string>

#include "db/DataSet.h"

class NASSession;
class SSLCtx;
class SyncDispatcher;
struct DNSServiceInfo;

// What the backup module hears of the management link: a portal login, a
// cloud folder created or attached, and the loss or tear-down of the
// management connection. Called on the main thread; the implementer is not
// owned by the caller.
class ConnectionCallBack {
public:
    // The login succeeded: the link's TLS context and session, the server
    // name, the chosen server and the connection's multiplexer.
    virtual void connected(SSLCtx* ctx, NASSession* session, std::string server,
                           DNSServiceInfo* serverInfo, SyncDispatcher* dispatcher) = 0;
    // A cloud folder was created or attached: the portal's reply, whether it
    // is encrypted and its 32-byte key (null when not encrypted).
    virtual void attached(DataSet reply, bool encrypted, char* folderKey) = 0;
    // The management connection is gone; byConfiguration when the module
    // itself tore it down.
    virtual void disconnected(bool byConfiguration) = 0;
    // Why the management link is down: its last failure's text, refused
    // when the portal refused the device's account or login; empty once
    // logged in, or when the account changed.
    virtual void linkFailed(const std::string& /*why*/, bool /*refused*/) {}

protected:
    ~ConnectionCallBack() = default;
};
