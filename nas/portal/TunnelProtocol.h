#pragma once

#include <cstddef>
#include <cstdint>

#include "nas/portal/ZYTPProtocol.h"

// The remote-access tunnel inside a portal connection. Each relay
// connection (one remote user's HTTP connection) is named by the ZYTP
// sequence number of its messages: the portal opens it (kTunnelOpen) and
// sends the request bytes (kTunnelRequestData, empty at the end); the device
// answers with kTunnelResponseStart once, then the response bytes
// (kTunnelResponseData, empty at the end).
namespace tunnel {

// kTunnelResponseStart's payload: u16 200, u16 0.
const uint16_t kResponseStartCode = 200;
const int kResponseStartLength = 4;
// Response bytes per message: one read of the local server.
const int kMaxResponseData = 65534;

// The local servers: web administration pages and WebDAV.
const int kAdminPort = 80;
const int kWebdavPort = 3000;
// Request paths served by the web administration server.
const char kAdminPrefix[] = "/admingui";
const char kActionsPrefix[] = "/actions";

// The answer to a relay that the account's access rule refuses.
const char kRefusal[] = "HTTP/1.1 600 Method Not Allowed\r\n\r\n";
// The answer when the local server can't be reached.
const char kUnreachable[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
// The answer to an open beyond the relay limit.
const char kBusy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";

// Open relay connections, each with a local socket: far below the event
// loop's descriptor limit (1023), beside the daemon's other descriptors.
const size_t kMaxRelays = 256;

// The database paths of the access rule.
const char kSubscribedServicesPath[] = "/status/services/sla/subscribedServices";
const char kRemoteAccessService[] = "Remote Access";
const char kFileAccessPath[] = "/config/services/remoteAccess/fileRemoteAccess";
const char kAdminAccessPath[] = "/config/services/remoteAccess/adminRemoteAccess";

struct Header {
    uint16_t type;
    uint16_t relay;
    uint16_t length;
};

// The header at the front of a whole message (wire order); false when the
// message is shorter than a header or its length field disagrees with what
// follows.
bool parseHeader(const unsigned char* data, size_t length, Header& out);

// The local server of a relay connection, from its first request segment:
// the administration server when the segment holds a CR LF and its second
// blank-separated word begins with "/admingui" or "/actions", else WebDAV.
int choosePort(const char* segment, size_t length);

}  // namespace tunnel
