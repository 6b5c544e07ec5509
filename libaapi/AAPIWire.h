#pragma once

#include <cstdint>

// The constants of the management API's wire format, named once here: PDU
// types, header layouts and limits, the methods and response codes, the
// results of the asynchronous operations and the select interests.
//
// A PDU is a six-byte header (type, sequence number, payload length, each a
// big-endian u16) and its payload.

// PDU types.
enum eAAPIMsgType : int {
    AAPI_MSG_REQUEST_HDR = 0,
    AAPI_MSG_RESPONSE_HDR = 1,
    AAPI_MSG_REQUEST_BODY = 2,   // empty: end of the request
    AAPI_MSG_RESPONSE_BODY = 3,  // empty: end of the response
};

// Request methods; a received byte above AAPI_METHOD_LAST is refused. The
// underlying type lets a request hold any value read from the wire.
enum eAAPIMethod : int {
    AAPI_GET = 0,
    AAPI_PUT = 1,
    AAPI_DELETE = 2,
    AAPI_POST = 3,
    AAPI_METHOD_LAST = AAPI_POST,
};

// HTTP-like response codes, carried as u16. The daemon produces these four.
enum eAAPIRc : int {
    AAPI_RC_OK = 200,
    AAPI_RC_NOT_LOGGED_IN = 401,
    AAPI_RC_NOT_FOUND = 404,
    AAPI_RC_ERROR = 500,
};

// One byte; the daemon produces only the default.
enum eAAPICotentType : int {
    AAPI_CONTENT_DEFAULT = 0,
};

// Results of the asynchronous operations of the engine, its carriers and
// its responders.
enum {
    kAsyncOK = 1,           // done, or taken
    kAsyncWouldBlock = -1,  // nothing done now; the caller keeps what it offered
    kAsyncIOError = -2,     // failure; the connection or the request is lost
};

// Select interests (as EventHandler::setSelectType takes them).
enum {
    kSelectNone = 0,
    kSelectRead = 1,
    kSelectWrite = 2,
    kSelectBoth = 3,
};

namespace aapiwire {

// PDU header: type, sequence number, payload length.
constexpr int kPduHeaderLen = 6;
constexpr int kPduTypeOffset = 0;
constexpr int kPduSeqOffset = 2;
constexpr int kPduLengthOffset = 4;
// The largest payload; the length 0xFFFF is never valid.
constexpr int kMaxPayload = 65534;
constexpr unsigned kInvalidLength = 0xFFFF;

// Request header payload: method, reserved byte, session id, URI length,
// URI.
constexpr int kSessionIdLen = 16;
constexpr int kReqHdrMethodOffset = 0;
constexpr int kReqHdrSessionOffset = 2;
constexpr int kReqHdrUriLenOffset = 18;
constexpr int kReqHdrFixedLen = 20;
constexpr int kMaxUriLen = 500;

// Response header payload: code (u16), content type, reserved byte, then
// entries of tag (u16, always 0), length (u16) and bytes.
constexpr int kRespHdrFixedLen = 4;
constexpr int kRespHdrEntryFixedLen = 4;
constexpr uint16_t kRespHdrEntryTag = 0;

// Headroom of every buffer allocated for outgoing data, so that a PDU
// header is prepended without copying.
constexpr int kHeadroom = 16;

}  // namespace aapiwire
