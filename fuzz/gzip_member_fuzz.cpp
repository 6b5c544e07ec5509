// The whole-buffer gzip reader over outside bytes (restored chunk payloads):
// data or a clean error, never a write past the room it was given, and both
// inflaters agree on what both take. And what the whole-buffer writer makes of the bytes, in
// each of its ways, reads back as it was through the stream reader.
#include <cstdint>
#include <string>
#include <vector>

#include "common/BufferStream.h"
#include "common/Exception.h"
#include "common/GzipMemberDecoder.h"
#include "common/GzipMemberEncoder.h"
#include "common/GzipStream.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

const size_t kRoom = 1 << 18;

// The plain bytes, or the text of the refusal.
std::string decodeWith(GzipMemberDecoder& decoder, const uint8_t* data, size_t size,
                       std::vector<char>& out, bool& ok) {
    try {
        size_t n = decoder.decode(reinterpret_cast<const char*>(data), size, out.data(), kRoom);
        ok = true;
        return std::string(out.data(), n);
    } catch (const Exception& e) {
        ok = false;
        return e.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static GzipMemberDecoder fast(GzipMemberDecoder::Backend::Fast);
    static GzipMemberDecoder zlib(GzipMemberDecoder::Backend::Zlib);
    static std::vector<char> outFast(kRoom), outZlib(kRoom);

    bool okFast = false, okZlib = false;
    std::string a = decodeWith(fast, data, size, outFast, okFast);
    std::string b = decodeWith(zlib, data, size, outZlib, okZlib);
    // They may differ on which odd streams they take, never on the data.
    if (okFast && okZlib) FUZZ_CHECK(a == b, "the inflaters disagree on the data");

    if (size > kRoom) return 0;
    // Every writer: each way of choosing, with each deflate.
    static GzipMemberEncoder writers[] = {
        GzipMemberEncoder(GzipMemberEncoder::Backend::Fast, GzipMemberEncoder::Mode::Auto),
        GzipMemberEncoder(GzipMemberEncoder::Backend::Fast, GzipMemberEncoder::Mode::StoredOnly),
        GzipMemberEncoder(GzipMemberEncoder::Backend::Fast, GzipMemberEncoder::Mode::DeflateOnly),
        GzipMemberEncoder(GzipMemberEncoder::Backend::Zlib, GzipMemberEncoder::Mode::Auto),
        GzipMemberEncoder(GzipMemberEncoder::Backend::Zlib, GzipMemberEncoder::Mode::DeflateOnly),
    };
    std::vector<char> packed(GzipMemberEncoder::bound(size));
    for (GzipMemberEncoder& encoder : writers) {
        size_t n = encoder.encode(reinterpret_cast<const char*>(data), size, packed.data());
        FUZZ_CHECK(n <= packed.size(), "the writer passed its bound");
        BufferInputStream source(packed.data(), static_cast<int>(n));
        CompressedInputStream reader;
        std::string back;
        try {
            reader.initializeStream(&source);
            char buf[65536];
            int got;
            while ((got = reader.read(buf, sizeof buf)) > 0) back.append(buf, got);
            FUZZ_CHECK(reader.eof(), "not at the end");
        } catch (const Exception& e) {
            FUZZ_CHECK(false, std::string("written member refused: ") + e.what());
        }
        FUZZ_CHECK(back == std::string(reinterpret_cast<const char*>(data), size),
                   "read back otherwise");
    }
    return 0;
}
