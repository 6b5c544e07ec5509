#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIWire.h"

class SkbList;
class uskb;

// The one writer and reader of management API PDUs. Every buffer it
// allocates has aapiwire::kHeadroom bytes of headroom. Main thread or any
// single thread: it keeps no state.
namespace AAPIConnWire {

// Cuts one body segment (owned from here on) into PDUs of the given type of
// at most kMaxPayload bytes each and appends them to out; an empty segment
// gives one empty PDU, the end marker. False on failure; PDUs appended
// before it stay in out.
bool encodeSegmentToPDUs(uskb* segment, eAAPIMsgType type, int seq, SkbList& out);

// The request header PDU of request; null on failure (logged), also for a
// URI the peer would refuse.
uskb* encodeReqHdr(const AAPIRequest& request);

// The response header PDU; null on failure (logged).
uskb* encodeRespHdrAndTLVs(const AAPIResponse& response, int seq);

// Prepends the PDU header into the buffer's headroom; false when there is
// not room for it.
bool prependPduHeader(uskb* pdu, eAAPIMsgType type, int seq);

// The fields of a PDU header, read from kPduHeaderLen bytes.
struct PduHeader {
    int type;
    int seq;
    unsigned length;
};
PduHeader decodePduHeader(const uint8_t* header);

// The request header payload, checked in the order the receiver must log.
enum class ReqHdrStatus {
    kOK,
    kTooShort,        // fewer than kReqHdrFixedLen bytes
    kUriOutOfBounds,  // the URI reaches past the payload
    kUriTooLong,      // more than kMaxUriLen bytes
    kBadMethod,       // above AAPI_METHOD_LAST
};
struct RequestHeader {
    int method = 0;
    AAPISessionID sessionId;
    unsigned uriLength = 0;
    std::string uri;
};
// Bytes behind the URI are ignored. out is filled as far as the checks got.
ReqHdrStatus decodeRequestHeader(const uint8_t* payload, size_t length, RequestHeader& out);

// The response code of a response header payload; false when it is shorter
// than kRespHdrFixedLen. Content type and header entries are not read.
bool decodeResponseHeader(const uint8_t* payload, size_t length, AAPIResponse& out);

}  // namespace AAPIConnWire
