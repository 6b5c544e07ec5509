/*
 * Builds and parses the byte formats that travel between peers: big-endian integers, frames of
 * type, sequence number and length, tagged elements cut into segments, gzip members, and AAPI
 * request and response heads. Received bytes are gathered in a buffer from which takeFrame cuts
 * whole frames, whose payloads then go to the decoders. TlvCursor reads fields one after another
 * on top of parseTlv and gzipUnpack and keeps the first error. For output too large to hold, a
 * TlvStream feeds segments into a GzipStream, whose bytes can be taken while it still runs.
 */
#include "testportal/Wire.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace testportal {

// ---- Integers ----

std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The cast matters where char is signed: a byte such as 0xF0 would otherwise shift to a
        // negative index.
        out[2 * i] = digits[static_cast<unsigned char>(bytes[i]) >> 4];
        out[2 * i + 1] = digits[static_cast<unsigned char>(bytes[i]) & 15];
    }
    return out;
}

std::string be16(uint16_t v) {
    char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
    return std::string(b, 2);
}

std::string be32(uint32_t v) { return be16(static_cast<uint16_t>(v >> 16)) + be16(v & 0xffff); }

// Reads s[at] and s[at + 1] without a bounds check, so the caller makes sure of the length first.
// The casts keep a byte of 0x80 or more from spreading its sign into the high bits.
uint16_t getBe16(const std::string& s, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

uint32_t getBe32(const std::string& s, size_t at) {
    return (static_cast<uint32_t>(getBe16(s, at)) << 16) | getBe16(s, at + 2);
}

// ---- Frames ----

void appendFrame(std::string& out, uint16_t type, uint16_t seq, const char* payload, size_t size) {
    // The length field has 16 bits, so size must not exceed 65535.
    const char head[kFrameHeader] = {static_cast<char>(type >> 8), static_cast<char>(type & 0xff),
                                     static_cast<char>(seq >> 8),  static_cast<char>(seq & 0xff),
                                     static_cast<char>(size >> 8), static_cast<char>(size & 0xff)};
    out.append(head, kFrameHeader);
    out.append(payload, size);
}

std::string encodeFrame(uint16_t type, uint16_t seq, const std::string& payload) {
    std::string out;
    out.reserve(kFrameHeader + payload.size());
    appendFrame(out, type, seq, payload.data(), payload.size());
    return out;
}

// False means the frame is not complete yet: at and out are then untouched, so the caller can add
// bytes and try again. at must not lie behind the end of buf, or the unsigned subtraction wraps.
bool takeFrameAt(const std::string& buf, size_t& at, Frame& out) {
    if (buf.size() - at < kFrameHeader) return false;
    size_t len = getBe16(buf, at + 4);
    if (buf.size() - at < kFrameHeader + len) return false;
    out.type = getBe16(buf, at);
    out.seq = getBe16(buf, at + 2);
    out.payload.assign(buf, at + kFrameHeader, len);
    at += kFrameHeader + len;
    return true;
}

// The erase shifts what is left of the buffer for each frame taken; takeFrameAt lets a caller walk
// over many frames and erase once.
bool takeFrame(std::string& buf, Frame& out) {
    size_t at = 0;
    if (!takeFrameAt(buf, at, out)) return false;
    buf.erase(0, at);
    return true;
}

const char* typeName(uint16_t t) {
    static const char* names[] = {
        "AAPI request header", "AAPI response header", "AAPI request body", "AAPI response body",
        "sync request header", "sync reply header",    "sync request body", "sync reply body",
        "tunnel open",         "tunnel response start", "tunnel request data",
        "tunnel response data"};
    // The type is the index, so 8 gives "tunnel open" and 12 or more gives "undefined".
    return t < sizeof(names) / sizeof(names[0]) ? names[t] : "undefined";
}

std::string syncRequestHeaderPayload() {
    std::string p(kSyncRequestHeaderSize, '\0');
    p[1] = static_cast<char>(0xFF);
    return p;
}

// ---- TLV ----

std::string tlvElementSegmented(int tag, const std::string& content,
                                const std::vector<size_t>& segments) {
    // The caller's cuts are used first, in order, and what they leave goes out in segments of the
    // usual size. Cuts are not held to kMaxTlvSegment, so this can build elements that parseTlv
    // refuses. A cut of 0 writes a zero length, which a parser takes for the element's end.
    std::string out;
    // Room for the default segments; a test's own cuts may take more.
    out.reserve(3 + content.size() + 2 * (content.size() / kMaxTlvSegment + 1) + 2 * segments.size());
    out += static_cast<char>(tag & 0xff);
    size_t pos = 0;
    auto segment = [&](size_t n) {
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xff);
        out.append(content, pos, n);
        pos += n;
    };
    for (size_t n : segments) {
        if (pos >= content.size()) break;
        segment(std::min(n, content.size() - pos));
    }
    while (pos < content.size()) segment(std::min(kMaxTlvSegment, content.size() - pos));
    out.append(2, '\0');
    return out;
}

std::string tlvElement(int tag, const std::string& content) { return tlvElementInPlace(tag, content); }

// Spreads the content out inside its own string, so a caller that moves its string in pays for no
// second buffer. With segments of 16384, content of 20000 bytes needs two: the string grows to 1 +
// 20000 + 4 + 2 = 20007, the last 3616 bytes move from 16384 to 16389, then the first 16384 from 0
// to 3.
std::string tlvElementInPlace(int tag, std::string content) {
    const size_t size = content.size();
    const size_t segments = (size + kMaxTlvSegment - 1) / kMaxTlvSegment;
    content.resize(1 + size + 2 * segments + 2);
    char* out = &content[0];
    // From the last segment back, each moves right by the headers before
    // it, so none overwrites bytes still to move.
    for (size_t i = segments; i-- > 0;) {
        const size_t from = i * kMaxTlvSegment;
        const size_t n = std::min(kMaxTlvSegment, size - from);
        const size_t to = 1 + from + 2 * i;
        // Source and target overlap, hence memmove. The length goes in only after the move, as its
        // two bytes may lie on content that has not moved yet.
        memmove(out + to + 2, out + from, n);
        out[to] = static_cast<char>(n >> 8);
        out[to + 1] = static_cast<char>(n & 0xff);
    }
    // The tag comes last because the content's first byte sat here until the loop moved it.
    out[0] = static_cast<char>(tag & 0xff);
    out[content.size() - 2] = out[content.size() - 1] = '\0';
    return content;
}

// An error is marked by 0xFFFF where the first segment's length would be. parseTlv does not read
// this form: it refuses that value as a segment that is too long. For the text "no" the inner
// element takes 7 bytes and the block 9, so the tag and mark are followed by 00 09, the block and
// 00 00.
std::string tlvErrorElement(int tag, int16_t code, const std::string& text) {
    std::string block = be16(static_cast<uint16_t>(code)) + tlvElement(kTlvErrorTextTag, text);
    std::string out(1, static_cast<char>(tag & 0xff));
    out += be16(0xFFFF);
    // The block as ordinary segments, then the element's end.
    return out + tlvElement(0, block).substr(1);
}

// Joins the segments of the element at pos and leaves pos behind its zero length. On failure pos
// and content may have moved part of the way, so neither is to be used. With strict, only the last
// segment may be short: 16384 then 3616 bytes pass, 3616 then 16384 do not.
bool parseTlv(const std::string& bytes, size_t& pos, int& tag, std::string& content, bool strict,
              std::string& why) {
    content.clear();
    if (pos >= bytes.size()) {
        why = "TLV element missing";
        return false;
    }
    tag = static_cast<uint8_t>(bytes[pos++]);
    bool shortSeen = false;
    for (size_t segments = 0;; ++segments) {
        if (bytes.size() - pos < 2) {
            why = "TLV element " + std::to_string(tag) + " cut short (no end segment)";
            return false;
        }
        size_t len = getBe16(bytes, pos);
        pos += 2;
        if (len == 0) return true;
        if (len > kMaxTlvSegment) {
            why = "TLV segment of " + std::to_string(len) + " bytes in element " +
                  std::to_string(tag) + " (at most 16384)";
            return false;
        }
        // Tested before this segment is noted as short, so that a single short one at the end
        // passes.
        if (strict && shortSeen) {
            why = "TLV element " + std::to_string(tag) +
                  " has a short segment before its last one";
            return false;
        }
        if (len < kMaxTlvSegment) shortSeen = true;
        if (bytes.size() - pos < len) {
            why = "TLV element " + std::to_string(tag) + " cut short inside a segment";
            return false;
        }
        content.append(bytes, pos, len);
        pos += len;
    }
}

// The body must be exactly one element, in strict form, with nothing behind it.
bool parseTlvBody(const std::string& body, int& tag, std::string& content, std::string& why) {
    size_t pos = 0;
    if (!parseTlv(body, pos, tag, content, true, why)) return false;
    // Delete files List (190) ends its element twice: one more empty segment.
    const int kDeleteFilesList = 190;
    // The length is passed to compare because a literal of zero bytes would otherwise count as
    // empty.
    if (tag == kDeleteFilesList && body.size() - pos == 2 && body.compare(pos, 2, "\0\0", 2) == 0)
        return true;
    if (pos != body.size()) {
        why = std::to_string(body.size() - pos) + " bytes behind the end of element " +
              std::to_string(tag);
        return false;
    }
    return true;
}

// Only the first reason is kept, since later ones merely follow from it. Going to the end leaves
// nothing for later reads to take.
void TlvCursor::fail(const std::string& why) {
    if (mError.empty()) mError = why;
    mPos = mData.size();
}

// Gives 0 on failure, which is also a valid value, so only the cursor's error state tells them
// apart. A caller can read several fields in a row and check once at the end.
uint16_t TlvCursor::u16() {
    if (!ok() || mData.size() - mPos < 2) {
        fail("content too short for a short");
        return 0;
    }
    mPos += 2;
    return getBe16(mData, mPos - 2);
}

uint32_t TlvCursor::u32() {
    if (!ok() || mData.size() - mPos < 4) {
        fail("content too short for an int");
        return 0;
    }
    mPos += 4;
    return getBe32(mData, mPos - 4);
}

std::string TlvCursor::raw(size_t n) {
    if (!ok() || mData.size() - mPos < n) {
        fail("content too short for " + std::to_string(n) + " bytes");
        return "";
    }
    mPos += n;
    return mData.substr(mPos - n, n);
}

std::string TlvCursor::rest() { return ok() ? raw(mData.size() - mPos) : ""; }

// The element is parsed before its tag is compared, so a wrong tag fails the whole cursor; this
// can't be used to probe for an optional element.
std::string TlvCursor::element(int tag, bool strict) {
    if (!ok()) return "";
    int got;
    std::string content, why;
    if (!parseTlv(mData, mPos, got, content, strict, why)) {
        fail(why);
        return "";
    }
    if (got != tag) {
        fail("element " + std::to_string(got) + " where " + std::to_string(tag) + " was due");
        return "";
    }
    return content;
}

// Reads a gzip member that holds one whole element, tag included. Bytes behind the member stay for
// the next read.
std::string TlvCursor::compressedElement(int tag, bool strict) {
    if (!ok()) return "";
    std::string inner, why;
    size_t used;
    if (!gzipUnpack(mData.substr(mPos), inner, used, why)) {
        fail(why);
        return "";
    }
    mPos += used;
    int got;
    std::string content;
    size_t at = 0;
    if (!parseTlv(inner, at, got, content, strict, why)) {
        fail(why);
        return "";
    }
    // Anything left in the unpacked bytes behind the element is an error, as is another tag.
    if (at != inner.size() || got != tag) {
        fail("compressed element " + std::to_string(got) + " is not one element " +
             std::to_string(tag));
        return "";
    }
    return content;
}

// ---- gzip ----

namespace {
// Written at the start of each member by GzipStream, and demanded byte for byte by gzipUnpack, so
// a member with a different header is refused.
const unsigned char kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
}

// The checksum and length are those of the uncompressed input, kept up to date by add() for the
// trailer that finish() writes.
struct GzipStream::State {
    z_stream z;
    uLong crc = 0;
    uLong size = 0;
};

GzipStream::GzipStream() : mState(new State), mOut(reinterpret_cast<const char*>(kGzipHeader), sizeof(kGzipHeader)) {
    // Zeroed allocator fields make zlib use its own defaults.
    memset(&mState->z, 0, sizeof(mState->z));
    mState->crc = crc32(0, nullptr, 0);
    // Negative window bits ask zlib for raw deflate data, with no wrapper; the header and trailer
    // are therefore written by this class.
    deflateInit2(&mState->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
}

GzipStream::~GzipStream() { deflateEnd(&mState->z); }

// A full output buffer means zlib may hold more, so the loop goes on until a round leaves room:
// 40000 bytes of output take three rounds, of 16384, 16384 and 7232.
void GzipStream::deflateAll(int flush) {
    z_stream& z = mState->z;
    char buf[16384];
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof(buf);
        deflate(&z, flush);
        mOut.append(buf, sizeof(buf) - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
}

// The input is used up before this returns, so the caller's bytes need to live only for the call.
void GzipStream::add(const char* data, size_t size) {
    mState->crc = crc32(mState->crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size));
    mState->size += size;
    mState->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    mState->z.avail_in = static_cast<uInt>(size);
    deflateAll(Z_NO_FLUSH);
}

// The pieces taken, in order, followed by what finish() returns, make up the member. A piece may
// be empty, since deflate holds input back until it has enough.
std::string GzipStream::take() {
    std::string out;
    out.swap(mOut);
    return out;
}

// Comes last and once: after Z_FINISH the stream takes no more data.
std::string GzipStream::finish() {
    mState->z.avail_in = 0;
    deflateAll(Z_FINISH);
    // Unlike the integers above, the trailer is low byte first: a size of 300 becomes 2c 01 00 00.
    // Only the low 32 bits of each value are written.
    for (uLong v : {mState->crc, mState->size})
        for (int i = 0; i < 4; ++i) mOut += static_cast<char>((v >> (8 * i)) & 0xff);
    return std::move(mOut);
}

std::string gzipPack(const std::string& data) {
    GzipStream g;
    g.add(data);
    return g.finish();
}

// The tag goes out at once, content follows as it comes, and the length need not be known
// beforehand. Ending the element does not end the gzip member; that takes the GzipStream's own
// finish().
TlvStream::TlvStream(int tag, GzipStream& out) : mOut(out) {
    mOut.add(std::string(1, static_cast<char>(tag & 0xff)));
}

// Gathers content across calls so that only the last segment can be short, as strict parsing
// demands. Two calls of 10000 bytes send one segment of 16384 and keep 3616.
void TlvStream::add(const std::string& content) {
    for (size_t at = 0; at < content.size();) {
        size_t n = std::min(kMaxTlvSegment - mSegment.size(), content.size() - at);
        mSegment.append(content, at, n);
        at += n;
        if (mSegment.size() == kMaxTlvSegment) {
            mOut.add(be16(static_cast<uint16_t>(kMaxTlvSegment)) + mSegment);
            mSegment.clear();
        }
    }
}

void TlvStream::finish() {
    // Content that is an exact multiple of the segment size leaves nothing here; writing it anyway
    // would add a zero length and so end the element twice.
    if (!mSegment.empty()) mOut.add(be16(static_cast<uint16_t>(mSegment.size())) + mSegment);
    mSegment.clear();
    mOut.add(be16(0));
}

// Unpacks the one member at the start of bytes; used is its full length, trailer included, and is
// set only on success. On failure data may hold a part of the output.
bool gzipUnpack(const std::string& bytes, std::string& data, size_t& used, std::string& why) {
    if (bytes.size() < sizeof(kGzipHeader) ||
        memcmp(bytes.data(), kGzipHeader, sizeof(kGzipHeader)) != 0) {
        why = "no gzip member where one was due";
        return false;
    }
    z_stream z;
    memset(&z, 0, sizeof(z));
    inflateInit2(&z, -15);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data())) + sizeof(kGzipHeader);
    z.avail_in = bytes.size() - sizeof(kGzipHeader);
    data.clear();
    char buf[16384];
    int rc = Z_OK;
    // Input that stops early ends the loop too: inflate reports Z_BUF_ERROR once it can make no
    // progress, and the check for Z_STREAM_END below turns that into a failure.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof(buf);
        rc = inflate(&z, Z_NO_FLUSH);
        data.append(buf, sizeof(buf) - z.avail_out);
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    // What inflate left unread starts with the trailer. With 10 bytes of header, 50 of deflate
    // data, 8 of trailer and 5 more behind, 13 are left of 73, so end is 60 and used becomes 68.
    size_t end = bytes.size() - z.avail_in;
    inflateEnd(&z);
    if (rc != Z_STREAM_END) {
        why = "gzip member broken or cut short";
        return false;
    }
    if (bytes.size() - end < 8) {
        why = "gzip trailer cut short";
        return false;
    }
    uint32_t crc = 0, len = 0;
    // Going from the highest byte down puts the low-byte-first values together.
    for (int i = 3; i >= 0; --i) {
        crc = (crc << 8) | static_cast<uint8_t>(bytes[end + i]);
        len = (len << 8) | static_cast<uint8_t>(bytes[end + 4 + i]);
    }
    if (crc != crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()) ||
        len != static_cast<uint32_t>(data.size())) {
        why = "gzip trailer does not match the data";
        return false;
    }
    used = end + 8;
    return true;
}

// ---- AAPI ----

std::string encodeAapiRequestHead(uint8_t method, const std::string& session16,
                                  const std::string& uri) {
    std::string session = session16;
    // The session field has a fixed width: a shorter one is filled up with zero bytes, a longer
    // one is cut.
    session.resize(16, '\0');
    return std::string(1, static_cast<char>(method)) + std::string(1, '\0') + session +
           be16(static_cast<uint16_t>(uri.size())) + uri;
}

std::string encodeAapiResponseHead(uint16_t code, uint8_t contentType,
                                   const std::vector<std::string>& headers) {
    std::string out = be16(code) + std::string(1, static_cast<char>(contentType)) + std::string(1, '\0');
    // Each entry is two zero bytes, a length and the text, so a header of 5 characters takes 9
    // bytes.
    for (const std::string& h : headers) out += be16(0) + be16(static_cast<uint16_t>(h.size())) + h;
    return out;
}

// The method and session are stored before all checks are done, so out counts only when this
// returns true.
bool decodeAapiRequestHead(const std::string& payload, AapiRequestHead& out, std::string& why) {
    if (payload.size() < 20) {
        why = "AAPI request header of " + std::to_string(payload.size()) + " bytes";
        return false;
    }
    out.method = static_cast<uint8_t>(payload[0]);
    out.session = payload.substr(2, 16);
    size_t uriLen = getBe16(payload, 18);
    if (out.method > 3) {
        why = "AAPI method " + std::to_string(out.method);
        return false;
    }
    // The length must match exactly: a URI of 7 bytes needs a payload of 27, and bytes behind it
    // are refused.
    if (uriLen > kMaxUri || payload.size() != 20 + uriLen) {
        why = "AAPI URI length " + std::to_string(uriLen) + " in a header of " +
              std::to_string(payload.size()) + " bytes";
        return false;
    }
    out.uri = payload.substr(20);
    return true;
}

// Walks the header entries only to check that their lengths fill the payload exactly; their text
// and the content type are not handed back. code is set only on success.
bool decodeAapiResponseHead(const std::string& payload, uint16_t& code, std::string& why) {
    if (payload.size() < 4) {
        why = "AAPI response header of " + std::to_string(payload.size()) + " bytes";
        return false;
    }
    size_t pos = 4;
    while (pos < payload.size()) {
        // The first test keeps getBe16 from reading a length that isn't there.
        if (payload.size() - pos < 4 || payload.size() - pos - 4 < getBe16(payload, pos + 2)) {
            why = "AAPI response header entry cut short";
            return false;
        }
        pos += 4 + getBe16(payload, pos + 2);
    }
    code = getBe16(payload, 0);
    return true;
}

}  // namespace testportal
