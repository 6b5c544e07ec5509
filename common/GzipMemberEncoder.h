#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// Compresses one bounded buffer (a chunk) into one gzip member in the same
// framing as CompressedOutputStream: the fixed 10-byte header, raw deflate,
// CRC-32 and length. Any inflate reads what it writes.
//
// Data that does not compress (judged from a few small samples) goes out as
// stored deflate blocks, which costs little more than a copy; the rest goes
// through libdeflate when the build has it, else through zlib at level 6.
// One object serves many buffers. One thread at a time.
class GzipMemberEncoder {
public:
    enum class Backend { Fast, Zlib };
    enum class Mode { Auto, StoredOnly, DeflateOnly };
    enum class Method { Stored, Deflated };

    // What the encoder chose, and what the choosing cost.
    struct Counters {
        uint64_t storedMembers = 0;
        uint64_t deflatedMembers = 0;
        uint64_t plainBytes = 0;
        uint64_t outputBytes = 0;
        uint64_t sampledBytes = 0;  // bytes compressed only to decide
    };

    // Backend::Fast falls back to zlib when the build has no libdeflate.
    explicit GzipMemberEncoder(Backend backend = Backend::Fast, Mode mode = Mode::Auto);
    ~GzipMemberEncoder();
    GzipMemberEncoder(const GzipMemberEncoder&) = delete;
    GzipMemberEncoder& operator=(const GzipMemberEncoder&) = delete;

    // The most bytes encode() writes for n input bytes.
    static size_t bound(size_t n);
    // True when the build carries libdeflate.
    static bool haveFastBackend();

    // Writes the member for data[0, n) into out, which holds at least
    // bound(n) bytes; returns its size. Throws Exception on a library failure.
    size_t encode(const char* data, size_t n, char* out);

    Method lastMethod() const { return mLast; }
    const Counters& counters() const { return mCounters; }
    bool usesFastBackend() const { return mFast != nullptr; }

private:
    struct FastState;
    bool looksIncompressible(const char* data, size_t n);
    size_t deflateInto(const char* data, size_t n, unsigned char* out, size_t room);
    size_t deflateZlib(const char* data, size_t n, unsigned char* out, size_t room, int level);

    Mode mMode;
    std::unique_ptr<FastState> mFast;  // null without libdeflate or when asked for zlib
    z_stream mZ;                       // zlib at level 6, reused
    bool mZLive = false;
    z_stream mSampleZ;                 // zlib at level 1 for the samples, reused
    bool mSampleZLive = false;
    Method mLast = Method::Stored;
    Counters mCounters;
};

// CRC-32 (the gzip one), through libdeflate when the build has it.
uint32_t gzipCrc32(uint32_t crc, const void* data, size_t n);
