/*
 * Holds the PDU encoders and decoders to bytes spelled out by hand, so that a mistake made alike
 * in both directions would still show. Encoded buffers are flattened with bytesOf and compared
 * with literals or with PDUs from the wirebytes helpers. The decoders are fed payloads from the
 * same helpers, some of them cut short or carrying a false length. One round trip joins both
 * directions, and the size limits are tried on either side of the border.
 */
#include "libaapi/AAPIConnWire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/SkbList.h"
#include "common/uskb.h"
#include "libaapi/tests/Segments.h"
#include "libaapi/tests/WireBytes.h"
#include "libagent/tests/LogCapture.h"

using namespace wirebytes;
using conntest::bytesOf;
using conntest::segmentOf;

namespace {

TEST(AAPIConnWire, RequestHeaderBytes) {
    AAPIRequest get(nullptr, 5, AAPI_GET, AAPISessionID(), nullptr, "/status");
    std::unique_ptr<uskb> pdu(AAPIConnWire::encodeReqHdr(get));
    ASSERT_TRUE(pdu);
    // Type 0, number 5, length 0x1B (20 fixed bytes plus 7 of URI), method 0 and the filler byte.
    // The explicit count of 8 is needed because the literal contains zero bytes.
    std::string expected("\x00\x00\x00\x05\x00\x1B\x00\x00", 8);
    expected += std::string(16, '\0') + std::string("\x00\x07", 2) + "/status";
    EXPECT_EQ(bytesOf(pdu.get()), expected);
    EXPECT_GE(pdu->headroom(), 16);

    // The session id travels as given; only the low 16 bits of the number.
    unsigned char id[16];
    // Sixteen different values, so an id that is shifted or reversed on the way would not compare
    // equal.
    for (int i = 0; i < 16; ++i) id[i] = static_cast<unsigned char>(i + 1);
    AAPIRequest post(nullptr, 0x10002, AAPI_POST, AAPISessionID(id), nullptr, "/a");
    pdu.reset(AAPIConnWire::encodeReqHdr(post));
    EXPECT_EQ(bytesOf(pdu.get()),
              wirebytes::pdu(0, 2, reqHdrPayload(3, "/a", -1, std::string(reinterpret_cast<char*>(id), 16))));
}

TEST(AAPIConnWire, ResponseHeaderBytes) {
    std::unique_ptr<uskb> plain(AAPIConnWire::encodeRespHdrAndTLVs(AAPIResponse(AAPI_RC_OK), 9));
    // The payload is just the four fixed bytes: 0x00C8 is 200, then the content type and a filler
    // byte.
    EXPECT_EQ(bytesOf(plain.get()), std::string("\x00\x01\x00\x09\x00\x04\x00\xC8\x00\x00", 10));

    AAPIResponse withHeader(AAPI_RC_NOT_FOUND);
    withHeader.getHeaders().push_back("ab");
    std::unique_ptr<uskb> tlv(AAPIConnWire::encodeRespHdrAndTLVs(withHeader, 1));
    // Length 0x0A is 4 fixed bytes, 4 for the entry's tag and length, and 2 of text; 0x0194 is
    // 404. The literal is split before "ab" because a and b are hex digits and would otherwise be
    // read as part of the \x02 escape.
    EXPECT_EQ(bytesOf(tlv.get()),
              std::string("\x00\x01\x00\x01\x00\x0A\x01\x94\x00\x00\x00\x00\x00\x02" "ab", 16));
}

TEST(AAPIConnWire, SegmentsAreCutIntoPDUsOfAtMost65534Bytes) {
    struct Case {
        size_t size;
        std::vector<size_t> pieces;
    } cases[] = {
        {0, {0}},
        {1, {1}},
        {65534, {65534}},
        {65535, {65534, 1}},
        {3 * 65534 + 10, {65534, 65534, 65534, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string body(c.size, '\0');
        // The i * 7 term repeats every 256 bytes and i / 65534 adds one per further PDU. The four
        // pieces of the largest case therefore start with 0, 243, 230 and 217, and swapped pieces
        // would be noticed.
        for (size_t i = 0; i < c.size; ++i) body[i] = static_cast<char>(i * 7 + i / 65534);
        SkbList out;
        ASSERT_TRUE(AAPIConnWire::encodeSegmentToPDUs(segmentOf(body), AAPI_MSG_RESPONSE_BODY, 0x1234, out));
        std::string wire;
        for (auto it = out.getList().begin(); it != out.getList().end(); ++it) wire += bytesOf(*it);
        std::vector<Pdu> pdus = takePdus(wire);
        // takePdus removes the PDUs it returns, so bytes left over would mean a length field that
        // disagrees with the data behind it.
        EXPECT_TRUE(wire.empty());
        ASSERT_EQ(pdus.size(), c.pieces.size());
        std::string joined;
        for (size_t i = 0; i < pdus.size(); ++i) {
            EXPECT_EQ(pdus[i].type, 3u);
            EXPECT_EQ(pdus[i].seq, 0x1234u);
            EXPECT_EQ(pdus[i].payload.size(), c.pieces[i]);
            joined += pdus[i].payload;
        }
        EXPECT_EQ(joined, body);
    }
}

TEST(AAPIConnWire, SegmentWithoutHeadroomIsRefused) {
    LogCapture log;
    SkbList out;
    // Five bytes of headroom are one short of the PDU header. The first piece already fails, which
    // is why out stays empty.
    EXPECT_FALSE(AAPIConnWire::encodeSegmentToPDUs(segmentOf("abc", 5), AAPI_MSG_REQUEST_BODY, 1, out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.contains("encodeSegmentToPDUs: No headroom for segment header"));
}

TEST(AAPIConnWire, UnsendableHeadersAreRefused) {
    LogCapture log;
    // The slash and 500 letters make 501 bytes, one more than may be sent; maxUri below has
    // exactly 500.
    AAPIRequest longUri(nullptr, 1, AAPI_GET, AAPISessionID(), nullptr, "/" + std::string(500, 'a'));
    EXPECT_EQ(AAPIConnWire::encodeReqHdr(longUri), nullptr);
    AAPIRequest maxUri(nullptr, 1, AAPI_GET, AAPISessionID(), nullptr, std::string(500, '/'));
    std::unique_ptr<uskb> ok(AAPIConnWire::encodeReqHdr(maxUri));
    EXPECT_TRUE(ok);

    AAPIResponse huge;
    huge.getHeaders().push_back(std::string(65527, 'h'));  // payload 65535
    EXPECT_EQ(AAPIConnWire::encodeRespHdrAndTLVs(huge, 1), nullptr);
    // One character less gives 4 + 4 + 65526 = 65534, the largest payload a PDU carries.
    huge.getHeaders()[0].resize(65526);
    std::unique_ptr<uskb> fits(AAPIConnWire::encodeRespHdrAndTLVs(huge, 1));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->len(), 6 + 65534);
}

TEST(AAPIConnWire, RequestHeaderChecksInOrder) {
    using S = AAPIConnWire::ReqHdrStatus;
    // The third argument of reqHdrPayload replaces the true URI length, so the field can claim 5
    // bytes where only the four of "/abc" follow. Cutting a payload to 19 bytes leaves it one
    // short of the fixed part.
    struct Case {
        const char* name;
        std::string payload;
        S status;
    } cases[] = {
        {"19 bytes", reqHdrPayload(0, "").substr(0, 19), S::kTooShort},
        {"URI past the payload", reqHdrPayload(0, "/abc", 5), S::kUriOutOfBounds},
        // Past the payload is found before too long.
        {"long URI past the payload", reqHdrPayload(0, "/x", 600), S::kUriOutOfBounds},
        {"URI of 501", reqHdrPayload(0, "/" + std::string(500, 'u')), S::kUriTooLong},
        {"method 4", reqHdrPayload(4, "/a"), S::kBadMethod},
        {"method 255", reqHdrPayload(255, "/a"), S::kBadMethod},
        {"URI of 500", reqHdrPayload(1, "/" + std::string(499, 'u')), S::kOK},
        {"empty URI", reqHdrPayload(2, ""), S::kOK},
        {"bytes behind the URI", reqHdrPayload(3, "/a") + "junk", S::kOK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AAPIConnWire::RequestHeader h;
        EXPECT_EQ(AAPIConnWire::decodeRequestHeader(
                      reinterpret_cast<const uint8_t*>(c.payload.data()), c.payload.size(), h),
                  c.status);
        if (c.status == S::kOK) {
            // For the payload with "junk" at its end this shows that the extra bytes did not slip
            // into the URI.
            EXPECT_EQ(h.uri.size(), h.uriLength);
        }
    }
}

TEST(AAPIConnWire, EncodedRequestHeaderDecodesToTheSameRequest) {
    unsigned char id[16];
    // Values from 0xF0 to 0xFF have the top bit set, so any sign extension of the id bytes would
    // show.
    for (int i = 0; i < 16; ++i) id[i] = static_cast<unsigned char>(0xF0 + i);
    AAPIRequest req(nullptr, 77, AAPI_DELETE, AAPISessionID(id), nullptr, "/config/shares/x");
    std::unique_ptr<uskb> pdu(AAPIConnWire::encodeReqHdr(req));
    AAPIConnWire::PduHeader ph = AAPIConnWire::decodePduHeader(pdu->data());
    EXPECT_EQ(ph.type, 0);
    EXPECT_EQ(ph.seq, 77);
    EXPECT_EQ(ph.length, static_cast<unsigned>(pdu->len() - 6));
    AAPIConnWire::RequestHeader h;
    // The payload starts behind the six header bytes, and ph.length has just been checked to leave
    // them out.
    ASSERT_EQ(AAPIConnWire::decodeRequestHeader(pdu->data() + 6, ph.length, h),
              AAPIConnWire::ReqHdrStatus::kOK);
    EXPECT_EQ(h.method, AAPI_DELETE);
    EXPECT_EQ(h.uri, req.uri());
    EXPECT_EQ(h.sessionId, AAPISessionID(id));
}

TEST(AAPIConnWire, ResponseHeaderNeedsFourBytes) {
    AAPIResponse r;
    const uint8_t three[] = {0x00, 0xC8, 0x00};
    EXPECT_FALSE(AAPIConnWire::decodeResponseHeader(three, 3, r));
    // Code 0x0194 (404), content type 7, a filler byte, then one entry with tag 0, length 1 and
    // the text "x".
    const uint8_t withEntries[] = {0x01, 0x94, 0x07, 0x00, 0, 0, 0, 1, 'x'};
    ASSERT_TRUE(AAPIConnWire::decodeResponseHeader(withEntries, sizeof(withEntries), r));
    EXPECT_EQ(r.getRc(), AAPI_RC_NOT_FOUND);
    // Neither the content type nor the entries are read.
    EXPECT_EQ(r.getContentType(), AAPI_CONTENT_DEFAULT);
    EXPECT_TRUE(r.getHeaders().empty());
}

}  // namespace
