// The gzip reader over outside bytes (the stored configuration image,
// compressed portal messages, restored chunks): data or a clean error. And
// what the gzip writer makes of the bytes reads back as they were.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/BufferStream.h"
#include "common/Exception.h"
#include "common/GzipStream.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

// A bomb stops here.
const size_t kMaxOutput = 8u << 20;

// Reads the whole stream in pieces of varying size; false on an error.
bool readAll(InputStream& in, std::string& out, size_t pieceSeed) {
    static char buf[65536];
    for (size_t round = 0; out.size() < kMaxOutput; ++round) {
        int want = static_cast<int>(1 + (pieceSeed * 7919 + round * 104729) % sizeof buf);
        int n = in.read(buf, want);
        if (n < 0) return false;
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const size_t seed = size ? data[0] : 0;

    // Outside bytes.
    try {
        BufferInputStream source(bytes, static_cast<int>(size));
        CompressedInputStream gzip;
        gzip.initializeStream(&source);
        std::string out;
        readAll(gzip, out, seed);
        if (out.size() < kMaxOutput) gzip.close();
    } catch (const Exception&) {
    }

    // Writer, then reader.
    // Deflate grows incompressible data by a few bytes in a thousand.
    std::vector<char> packed(size + size / 16 + 1024);
    BufferOutputStream sink(packed.data(), static_cast<int>(packed.size()));
    CompressedOutputStream writer;
    writer.initializeStream(&sink);
    std::string plain(bytes, size);
    for (size_t at = 0; at < plain.size();) {
        size_t piece = std::min(plain.size() - at, 1 + (seed * 31 + at) % 70000);
        writer.write(&plain[at], static_cast<int>(piece));
        at += piece;
    }
    writer.close();
    FUZZ_CHECK(plain == std::string(bytes, size), "the writer changed its input");

    BufferInputStream source(packed.data(), sink.used());
    CompressedInputStream reader;
    std::string back;
    try {
        reader.initializeStream(&source);
        FUZZ_CHECK(readAll(reader, back, seed + 1), "read failed");
        FUZZ_CHECK(reader.eof(), "not at the end");
        reader.close();
    } catch (const Exception& e) {
        FUZZ_CHECK(false, std::string("written stream refused: ") + e.what());
    }
    FUZZ_CHECK(back == plain, "read back otherwise");
    return 0;
}
