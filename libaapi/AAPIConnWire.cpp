/*
 * Builds and parses the binary PDUs of the management API: six header bytes, holding type,
 * sequence number and payload length as big-endian 16-bit fields, followed by the payload. Request
 * and response header PDUs are composed whole in a ByteWriter and then copied into a fresh buffer.
 * Body segments instead get their PDU header pushed into the headroom in front of the data, so the
 * first piece of a segment is not copied. A receiver decodes the PDU header first, since its
 * length field says how much payload the type-specific decoder may look at.
 */
#include "libaapi/AAPIConnWire.h"

#include <cstring>
#include <memory>

#include "common/ByteReader.h"
#include "common/ByteWriter.h"
#include "common/Dlog.h"
#include "common/SkbList.h"
#include "common/uskb.h"

using namespace aapiwire;

namespace {

// A buffer for outgoing data holding bytes; null (logged) when it cannot be
// allocated.
uskb* bufferWith(const void* bytes, size_t n) {
    uskb* skb = alloc_uskb(static_cast<int>(n), kHeadroom);
    if (!skb) {
        DlogFunc(1, "API Error: out of memory");
        return nullptr;
    }
    // The bytes go into the free room first, then put() extends the length over them. With n of 0
    // the copy is skipped, so bytes need not point anywhere.
    if (n) memcpy(skb->data(), bytes, n);
    skb->put(static_cast<int>(n));
    return skb;
}

}  // namespace

// The buffer must hold the payload alone at this point, because the length field is taken from
// len() before push() grows it. Type, number and length are cut to 16 bits, so a sequence number
// of 0x10002 travels as 2.
bool AAPIConnWire::prependPduHeader(uskb* pdu, eAAPIMsgType type, int seq) {
    if (pdu->headroom() < kPduHeaderLen) return false;
    ByteWriter w;
    w.u16be(static_cast<uint16_t>(type));
    w.u16be(static_cast<uint16_t>(seq));
    w.u16be(static_cast<uint16_t>(pdu->len()));
    unsigned char* at = pdu->push(kPduHeaderLen);
    if (!at) return false;
    memcpy(at, w.data().data(), kPduHeaderLen);
    return true;
}

bool AAPIConnWire::encodeSegmentToPDUs(uskb* segment, eAAPIMsgType type, int seq, SkbList& out) {
    std::unique_ptr<uskb> first(segment);
    // Size and start are taken before trim() and the header push, which change what len() and
    // data() report.
    const int total = segment->len();
    const unsigned char* source = segment->data();
    int done = total < kMaxPayload ? total : kMaxPayload;
    // The rest of the segment stays in the first buffer's block behind its
    // shortened data, which lives in out until every piece is copied.
    segment->trim(done);
    if (!prependPduHeader(segment, type, seq)) {
        DlogFunc(1, "%s: No headroom for segment header", "encodeSegmentToPDUs");
        return false;
    }
    out.getList().push_back(first.release());
    // An empty segment has done and total both 0 and skips the loop, leaving its single empty PDU.
    // With 65535 bytes the first PDU takes 65534 and one round here sends the last byte.
    while (done < total) {
        int piece = total - done < kMaxPayload ? total - done : kMaxPayload;
        std::unique_ptr<uskb> next(bufferWith(source + done, static_cast<size_t>(piece)));
        if (!next) return false;
        if (!prependPduHeader(next.get(), type, seq)) {
            DlogFunc(1, "%s: No headroom for segment header", "encodeSegmentToPDUs");
            return false;
        }
        out.getList().push_back(next.release());
        done += piece;
    }
    return true;
}

uskb* AAPIConnWire::encodeReqHdr(const AAPIRequest& request) {
    const std::string& uri = request.uri();
    if (uri.size() > static_cast<size_t>(kMaxUriLen)) {
        DlogFunc(1, "API Error: URI of %u bytes is too long to send",
                 static_cast<unsigned>(uri.size()));
        return nullptr;
    }
    ByteWriter w;
    w.reserve(kPduHeaderLen + kReqHdrFixedLen + uri.size());
    w.u16be(AAPI_MSG_REQUEST_HDR);
    w.u16be(static_cast<uint16_t>(request.getSeq()));
    // Counts the payload only, not the six header bytes: "/status" gives 20 + 7 = 27.
    w.u16be(static_cast<uint16_t>(kReqHdrFixedLen + uri.size()));
    w.u8(static_cast<uint8_t>(request.getMethod()));
    w.u8(0);
    w.bytes(request.getSessionID()->bytes(), kSessionIdLen);
    w.u16be(static_cast<uint16_t>(uri.size()));
    w.string(uri);
    return bufferWith(w.data().data(), w.size());
}

uskb* AAPIConnWire::encodeRespHdrAndTLVs(const AAPIResponse& response, int seq) {
    // The length field precedes the entries, so their size has to be known before anything is
    // written. One header string "ab" gives a sum of 4 + 2 = 6 and a payload of 10.
    size_t sum = 0;
    for (const std::string& h : response.getHeaders()) sum += kRespHdrEntryFixedLen + h.size();
    if (kRespHdrFixedLen + sum > static_cast<size_t>(kMaxPayload)) {
        DlogFunc(1, "API Error: response header strings of %u bytes do not fit a PDU",
                 static_cast<unsigned>(sum));
        return nullptr;
    }
    ByteWriter w;
    w.reserve(kPduHeaderLen + kRespHdrFixedLen + sum);
    w.u16be(AAPI_MSG_RESPONSE_HDR);
    w.u16be(static_cast<uint16_t>(seq));
    w.u16be(static_cast<uint16_t>(kRespHdrFixedLen + sum));
    w.u16be(static_cast<uint16_t>(response.getRc()));
    w.u8(static_cast<uint8_t>(response.getContentType()));
    w.u8(0);
    for (const std::string& h : response.getHeaders()) {
        w.u16be(kRespHdrEntryTag);
        w.u16be(static_cast<uint16_t>(h.size()));
        w.string(h);
    }
    RS_ASSERT_TEXT(w.size() == kPduHeaderLen + kRespHdrFixedLen + sum,
                   "written == allocated");
    return bufferWith(w.data().data(), w.size());
}

// Only a pointer comes in, so the caller must already hold kPduHeaderLen bytes. The length is
// returned as read, even above kMaxPayload; judging it is up to the caller.
AAPIConnWire::PduHeader AAPIConnWire::decodePduHeader(const uint8_t* header) {
    ByteReader r(header, kPduHeaderLen);
    PduHeader h;
    h.type = r.u16be();
    h.seq = r.u16be();
    h.length = r.u16be();
    return h;
}

AAPIConnWire::ReqHdrStatus AAPIConnWire::decodeRequestHeader(const uint8_t* payload, size_t length,
                                                             RequestHeader& out) {
    if (length < static_cast<size_t>(kReqHdrFixedLen)) return ReqHdrStatus::kTooShort;
    ByteReader r(payload, length);
    out.method = r.u8();
    r.skip(1);
    out.sessionId = AAPISessionID(r.take(kSessionIdLen));
    out.uriLength = r.u16be();
    // Compares with what is left behind the fixed part: a payload of 25 bytes leaves 5, so a URI
    // length of 6 is refused.
    if (r.remaining() < out.uriLength) return ReqHdrStatus::kUriOutOfBounds;
    if (out.uriLength > static_cast<unsigned>(kMaxUriLen)) return ReqHdrStatus::kUriTooLong;
    if (out.method > AAPI_METHOD_LAST) return ReqHdrStatus::kBadMethod;
    out.uri = r.string(out.uriLength);
    return ReqHdrStatus::kOK;
}

bool AAPIConnWire::decodeResponseHeader(const uint8_t* payload, size_t length, AAPIResponse& out) {
    if (length < static_cast<size_t>(kRespHdrFixedLen)) return false;
    ByteReader r(payload, length);
    // Replaces the whole response, so headers set in out before are gone. A payload that is too
    // short returns earlier and leaves out as it was.
    out = AAPIResponse(static_cast<eAAPIRc>(r.u16be()));
    return true;
}
