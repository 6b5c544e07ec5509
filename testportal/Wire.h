#pragma once

// The test portal's own encoders and decoders of what travels on a portal
// connection, written from the wire format and sharing no code with the
// daemon's, so that one misreading can't pass on both sides. Decoders
// check strictly what the device's writers promise and report the first
// thing wrong as text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testportal {

// ---- ZYTP messages ----

namespace type {
enum : uint16_t {
    AapiRequestHeader = 0,
    AapiResponseHeader = 1,
    AapiRequestBody = 2,
    AapiResponseBody = 3,
    SyncRequestHeader = 4,
    SyncReplyHeader = 5,
    SyncRequestBody = 6,
    SyncReplyBody = 7,
    TunnelOpen = 8,
    TunnelResponseStart = 9,
    TunnelRequestData = 10,
    TunnelResponseData = 11,
};
}

const size_t kFrameHeader = 6;
const size_t kMaxFramePayload = 0xFFFF;
const size_t kMaxPduPayload = 0xFFFE;     // AAPI PDUs and tunnel data
const size_t kMaxTlvSegment = 16384;
const size_t kSyncRequestHeaderSize = 20;
const size_t kMaxUri = 500;
const int kTlvErrorTextTag = 0xD0;

struct Frame {
    uint16_t type = 0;
    uint16_t seq = 0;
    std::string payload;
};

std::string encodeFrame(uint16_t type, uint16_t seq, const std::string& payload);
// The same, appended to out.
void appendFrame(std::string& out, uint16_t type, uint16_t seq, const char* payload, size_t size);
// Takes one whole frame from the front of buf when it is there.
bool takeFrame(std::string& buf, Frame& out);
// The same from buf at offset at, which moves past the frame taken: a reader
// of many frames drops the bytes it took once, not a frame at a time.
bool takeFrameAt(const std::string& buf, size_t& at, Frame& out);
const char* typeName(uint16_t type);

// The synchronous request header's fixed payload.
std::string syncRequestHeaderPayload();

// ---- Big-endian integers ----

// Lower-case hex of bytes.
std::string toHex(const std::string& bytes);

std::string be16(uint16_t v);
std::string be32(uint32_t v);
uint16_t getBe16(const std::string& s, size_t at);
uint32_t getBe32(const std::string& s, size_t at);

// ---- TLV elements ----

// An element as the device writes it: segments of 16384 bytes but the last.
std::string tlvElement(int tag, const std::string& content);
// The same element made in content's own buffer: a long content (a
// restore's listing) is never held twice.
std::string tlvElementInPlace(int tag, std::string content);
// Content cut into segments of the sizes given (the rest in one more).
std::string tlvElementSegmented(int tag, const std::string& content,
                                const std::vector<size_t>& segments);
// An element whose first segment length is the error marker, then the code
// and the text element as content.
std::string tlvErrorElement(int tag, int16_t code, const std::string& text);

// Reads the fields of one element's content in order. Every failure is
// recorded as text and makes later reads return nothing.
class TlvCursor {
public:
    explicit TlvCursor(std::string content) : mData(std::move(content)) {}

    uint16_t u16();
    uint32_t u32();
    std::string raw(size_t n);
    std::string rest();
    // The next nested element; its tag must be tag. strict: the device's
    // segment rule is checked too.
    std::string element(int tag, bool strict = true);
    // The next nested element sent through gzip.
    std::string compressedElement(int tag, bool strict = true);
    bool atEnd() const { return mPos >= mData.size(); }
    bool ok() const { return mError.empty(); }
    const std::string& error() const { return mError; }

private:
    void fail(const std::string& why);

    std::string mData;
    size_t mPos = 0;
    std::string mError;
};

// Parses one element at pos (moving pos past it): its tag and content.
// strict checks the device's segment rule. Returns false with why set.
bool parseTlv(const std::string& bytes, size_t& pos, int& tag, std::string& content, bool strict,
              std::string& why);
// A whole body: exactly one element and nothing behind it.
bool parseTlvBody(const std::string& body, int& tag, std::string& content, std::string& why);

// ---- gzip (the system's framing: fixed header, raw deflate, CRC, length) ----

std::string gzipPack(const std::string& data);

// The same member made as its data comes, so a long listing is never held
// whole before it is compressed: add pieces, then finish once.
class GzipStream {
public:
    GzipStream();
    ~GzipStream();
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;
    void add(const char* data, size_t size);
    void add(const std::string& data) { add(data.data(), data.size()); }
    // How many bytes were made and not yet taken; taking them.
    size_t made() const { return mOut.size(); }
    std::string take();
    // The rest of the member.
    std::string finish();

private:
    void deflateAll(int flush);

    struct State;
    std::unique_ptr<State> mState;
    std::string mOut;
};

// A TLV element written as its content comes: every 16384 bytes go to out
// as a segment, the rest and the end at finish.
class TlvStream {
public:
    TlvStream(int tag, GzipStream& out);
    void add(const std::string& content);
    void finish();

private:
    GzipStream& mOut;
    std::string mSegment;
};
// The data of the gzip member at the front of bytes; used tells how many
// bytes it took. False with why set when it is not one.
bool gzipUnpack(const std::string& bytes, std::string& data, size_t& used, std::string& why);

// ---- AAPI PDU payloads ----

struct AapiRequestHead {
    uint8_t method = 0;
    std::string session;  // 16 bytes
    std::string uri;
};

std::string encodeAapiRequestHead(uint8_t method, const std::string& session16,
                                  const std::string& uri);
std::string encodeAapiResponseHead(uint16_t code, uint8_t contentType = 0,
                                   const std::vector<std::string>& headers = {});
// The device writes exactly 20 + URI bytes.
bool decodeAapiRequestHead(const std::string& payload, AapiRequestHead& out, std::string& why);
bool decodeAapiResponseHead(const std::string& payload, uint16_t& code, std::string& why);

}  // namespace testportal
