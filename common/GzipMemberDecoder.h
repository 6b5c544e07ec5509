#pragma once

#include <zlib.h>

#include <cstddef>
#include <memory>

// Reads one gzip member held whole in memory (a chunk payload) into a
// buffer of known room, in one pass: the header as CompressedInputStream
// accepts it (optional fields skipped), the deflate data, then the CRC-32,
// which must match, and the length field, which must be there but whose
// value is not compared (as CompressedInputStream). Bytes behind the member
// are left alone. Inflates through libdeflate when the build has it, else
// through zlib.
// One object serves many members. One thread at a time.
class GzipMemberDecoder {
public:
    enum class Backend { Fast, Zlib };

    explicit GzipMemberDecoder(Backend backend = Backend::Fast);
    ~GzipMemberDecoder();
    GzipMemberDecoder(const GzipMemberDecoder&) = delete;
    GzipMemberDecoder& operator=(const GzipMemberDecoder&) = delete;

    // Decodes the member at the start of in[0, n) into out[0, room); returns
    // the plain length. used, when given, gets the member's size. Throws
    // Exception on a bad or cut member and when the plain data would not fit.
    size_t decode(const char* in, size_t n, char* out, size_t room, size_t* used = nullptr);

private:
    struct FastState;
    size_t headerSize(const unsigned char* in, size_t n) const;
    size_t inflateZlib(const unsigned char* in, size_t n, char* out, size_t room,
                       size_t& consumed);

    std::unique_ptr<FastState> mFast;  // null without libdeflate or when asked for zlib
    z_stream mZ;
    bool mZLive = false;
};
