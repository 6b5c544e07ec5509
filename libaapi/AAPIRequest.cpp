/*
 * Implements the 16-byte session id and the request value that carries it together with method,
 * URI and sequence number. Ids are copied in and out as raw bytes, and their equality is derived
 * from the byte order defined here.
 */
#include "libaapi/AAPIRequest.h"

#include <cstdio>
#include <cstring>

#include "common/uuidString.h"

namespace {

// Indexed by the eAAPIMethod value, so the order must match the enum and reach AAPI_METHOD_LAST.
const char* const s_aapi_request_strs[] = {"GET", "PUT", "DELETE", "POST"};

}  // namespace

AAPISessionID::AAPISessionID() { memset(mId, 0, sizeof(mId)); }

AAPISessionID::AAPISessionID(const void* buf) { memcpy(mId, buf, sizeof(mId)); }

void AAPISessionID::toBuf(void* buf) const { memcpy(buf, mId, sizeof(mId)); }

std::string AAPISessionID::toStr() const {
    // 32 digits, 4 hyphens and the terminator take 37 bytes.
    char text[40];
    const unsigned char* b = mId;
    snprintf(text, sizeof(text),
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
             b[15]);
    return text;
}

bool AAPISessionID::operator<(const AAPISessionID& other) const {
    return memcmp(mId, other.mId, sizeof(mId)) < 0;
}

AAPISessionID AAPISessionID::generate() {
    uuidString uuid;
    return AAPISessionID(uuid.val());
}

AAPIRequest::AAPIRequest(AAPIConnHandler* connection, int seq, eAAPIMethod method,
                         const AAPISessionID& id, NASSession* session, const std::string& uri)
    : mMethod(method),
      mSession(session),
      mURI(uri),
      mSeq(seq),
      mSessionID(id),
      mConnection(connection) {}

// Sequence number, session and connection are ignored: two GETs of one URI with seq 1 and 2 are
// equal.
bool AAPIRequest::operator==(const AAPIRequest& other) const {
    return this == &other || (mMethod == other.mMethod && mURI == other.mURI);
}

const char* AAPIRequest::methodName(int method) {
    // Checked before indexing, so an out-of-range number is still printable.
    if (method < AAPI_GET || method > AAPI_METHOD_LAST) return "<UNKNOWN>";
    return s_aapi_request_strs[method];
}

std::string AAPIRequest::toString() const { return std::string(methodName(mMethod)) + " " + mURI; }
