#pragma once

#include <cstdint>
#include <string>

// The portal link's message format: every unit on the TLS stream is a ZYTP
// message, a 6-byte header of three big-endian u16 (type, sequence number,
// payload length) and the payload.
namespace zytp {

const int kHeaderSize = 6;
const int kMaxPayload = 0xFFFF;

enum MsgType : uint16_t {
    // The payload is one AAPI PDU; both sides send these.
    kAapiRequestHeader = 0,
    kAapiResponseHeader = 1,
    kAapiRequestBody = 2,
    kAapiResponseBody = 3,
    // Synchronous requests (device) and their replies (portal).
    kSyncRequestHeader = 4,
    kSyncReplyHeader = 5,
    kSyncRequestBody = 6,  // empty: the end of the request
    kSyncReplyBody = 7,    // empty: the end of the reply
    // The remote-access tunnel; the sequence number is the relay id.
    kTunnelOpen = 8,
    kTunnelResponseStart = 9,
    kTunnelRequestData = 10,   // empty: the end of the request
    kTunnelResponseData = 11,  // empty: the end of the response
    kLastType = 11,
};

// The synchronous request header's payload, always the same 20 bytes: the
// layout of an AAPI request header with method 0, reserved byte 0xFF, an
// all-zero session id and an empty URI.
const int kSyncRequestHeaderLength = 20;
const uint8_t kSyncRequestReserved = 0xFF;
// A reply header's payload: u16 response code, u16 content (not interpreted).
const int kReplyHeaderLength = 4;

// Headroom of every message buffer, so a header is prepended without a copy.
const int kBufferHeadroom = 16;

// A request's silence is tolerated this long after its last completion.
const long kReplySilenceSeconds = 3600;

}  // namespace zytp

// A decoded message header, fields in host byte order. Also the layout of
// the first 6 bytes of every buffer handed to a ManagementHandlerCallback.
struct tZYTPHdr {
    uint16_t type;
    uint16_t seq;
    uint16_t len;
};
