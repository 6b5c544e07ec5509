/*
 * Builds a gzip member around whichever body suits the data. encode writes the header, tries to
 * get a deflated body into the space that stored blocks would take, falls back to writeStored, and
 * appends CRC and length. A result of 0 from the compressing helpers means "did not fit", and
 * encode's choice rests on it. In Auto mode looksIncompressible can rule out the full attempt
 * beforehand. The compressor states are made once in the constructor and reused, which is why an
 * object cannot be shared between threads.
 */
#include "common/GzipMemberEncoder.h"

#include <cstring>

#include "common/ByteWriter.h"
#include "common/Exception.h"

#ifdef ZYLOR_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

// The time field stays zero, so the header is the same for every member.
const unsigned char kGzipHeader[10] = {0x1f, 0x8b, Z_DEFLATED, 0, 0, 0, 0, 0, 0, 0x03};
const size_t kHeaderSize = sizeof kGzipHeader;
const size_t kTrailerSize = 8;

// The block's length field has 16 bits.
const size_t kMaxStoredBlock = 65535;
// One byte for the block type, two for the length and two for its complement.
const size_t kStoredBlockHeader = 5;

// Level 1 of libdeflate makes text about a tenth larger than zlib's level 6
// but runs at ten times its speed (twice level 4's); on mixed data, where
// incompressible chunks are stored, the whole stays within 3 %.
const int kFastLevel = 1;
// While this equals kFastLevel, encode can use a sample's output as the body; a different value
// switches that shortcut off.
const int kSampleLevel = 1;
const int kZlibLevel = 6;
const int kWindowBits = 15;
const int kMemLevel = 8;

// Samples (compressed fast, at level 1) decide whether a buffer is worth
// deflating: any sample that shrinks to 31/32 of itself or less means yes.
const size_t kSampleSize = 2048;
// From here on three samples decide, below one, and below kJudgeFrom
// everything is deflated: judging would cost as much.
const size_t kSampleFrom = 4 * kSampleSize;
const size_t kJudgeFrom = 512;

// Empty input still needs one final block, so 0 gives 5. 65535 bytes fit one block and give 65540,
// while 65536 need two and give 65546. This must match what writeStored writes, since bound() is
// built on it.
size_t storedSize(size_t n) {
    size_t blocks = n == 0 ? 1 : (n + kMaxStoredBlock - 1) / kMaxStoredBlock;
    return n + blocks * kStoredBlockHeader;
}

// Stored deflate blocks, the last one final.
size_t writeStored(const char* data, size_t n, unsigned char* out) {
    unsigned char* p = out;
    size_t left = n;
    // The body runs at least once, so that empty input also gets its final block.
    do {
        size_t len = left < kMaxStoredBlock ? left : kMaxStoredBlock;
        left -= len;
        *p++ = left == 0 ? 1 : 0;  // BFINAL, BTYPE 00
        ByteWriter header;
        header.u16le(static_cast<uint16_t>(len));
        // The complement lets a reader check the length: 5 is written as 05 00 fa ff.
        header.u16le(static_cast<uint16_t>(~len & 0xffff));
        memcpy(p, header.data().data(), 4);
        p += 4;
        // encode allows a null pointer for empty input, which memcpy must not be given.
        if (len != 0) memcpy(p, data, len);
        p += len;
        data += len;
    } while (left != 0);
    return static_cast<size_t>(p - out);
}

}  // namespace

#ifdef ZYLOR_HAVE_LIBDEFLATE
// Two compressors, because the level is fixed when one is allocated.
struct GzipMemberEncoder::FastState {
    struct Free {
        void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
    };
    std::unique_ptr<libdeflate_compressor, Free> full;
    std::unique_ptr<libdeflate_compressor, Free> sample;
};
#else
struct GzipMemberEncoder::FastState {};
#endif

uint32_t gzipCrc32(uint32_t crc, const void* data, size_t n) {
    // Both libraries return the initial value for a null buffer, which would lose a running crc.
    if (n == 0) return crc;
#ifdef ZYLOR_HAVE_LIBDEFLATE
    return libdeflate_crc32(crc, data, n);
#else
    const Bytef* p = static_cast<const Bytef*>(data);
    uLong c = crc;
    while (n > 0) {
        // zlib takes a 32-bit count, so longer buffers go through in pieces of at most 1 GiB, each
        // continuing from the last value.
        uInt piece = n > 0x40000000u ? 0x40000000u : static_cast<uInt>(n);
        c = crc32(c, p, piece);
        p += piece;
        n -= piece;
    }
    return static_cast<uint32_t>(c);
#endif
}

GzipMemberEncoder::GzipMemberEncoder(Backend backend, Mode mode) : mMode(mode) {
    memset(&mZ, 0, sizeof mZ);
    memset(&mSampleZ, 0, sizeof mSampleZ);
#ifdef ZYLOR_HAVE_LIBDEFLATE
    if (backend == Backend::Fast) {
        std::unique_ptr<FastState> fast(new FastState);
        fast->full.reset(libdeflate_alloc_compressor(kFastLevel));
        fast->sample.reset(libdeflate_alloc_compressor(kSampleLevel));
        if (!fast->full || !fast->sample) throw Exception("Compress: Failed to deflate init");
        // Handed over only when both compressors exist, so a non-null mFast means that both can be
        // used.
        mFast = std::move(fast);
        return;
    }
#else
    (void)backend;
#endif
    if (deflateInit2(&mZ, kZlibLevel, Z_DEFLATED, -kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw Exception("Compress: Failed to deflate init");
    mZLive = true;
    if (deflateInit2(&mSampleZ, 1, Z_DEFLATED, -kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw Exception("Compress: Failed to deflate init");
    mSampleZLive = true;
}

GzipMemberEncoder::~GzipMemberEncoder() {
    if (mZLive) deflateEnd(&mZ);
    if (mSampleZLive) deflateEnd(&mSampleZ);
}

// Stored blocks are the ceiling, because a deflated body is never given more room than they take.
// For 0 bytes this is 10 + 5 + 8 = 23.
size_t GzipMemberEncoder::bound(size_t n) { return kHeaderSize + storedSize(n) + kTrailerSize; }

bool GzipMemberEncoder::haveFastBackend() {
#ifdef ZYLOR_HAVE_LIBDEFLATE
    return true;
#else
    return false;
#endif
}

size_t GzipMemberEncoder::deflateZlib(const char* data, size_t n, unsigned char* out,
                                      size_t room, int level) {
    // The level only selects a stream; the compression level itself was set at init and survives
    // deflateReset. Anything but kZlibLevel goes to the sample stream.
    z_stream& z = level == kZlibLevel ? mZ : mSampleZ;
    if (deflateReset(&z) != Z_OK) throw Exception("Failed to create compressed file (reset)");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(n);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(room);
    int rc = deflate(&z, Z_FINISH);
    // A finished deflate stream is never empty, so 0 is free to mean that it did not fit.
    if (rc == Z_STREAM_END) return room - z.avail_out;
    if (rc == Z_OK || rc == Z_BUF_ERROR) return 0;  // no room: not worth it
    throw Exception("Failed to create compressed file (error in deflate buffer)");
}

bool GzipMemberEncoder::looksIncompressible(const char* data, size_t n) {
    if (n < kJudgeFrom) return false;
    unsigned char scratch[kSampleSize];
    const size_t size = n < kSampleSize ? n : kSampleSize;
    // Start, middle and end: for 10000 bytes the samples begin at 0, 3976 and 7952. Below
    // kSampleFrom only the first is used.
    const size_t at[3] = {0, (n - size) / 2, n - size};
    const int samples = n < kSampleFrom ? 1 : 3;
    for (int i = 0; i < samples; ++i) {
        mCounters.sampledBytes += size;
        // The limit is enforced through the output room: a sample of 2048 bytes must fit in 1984,
        // or the compressor gives 0.
        size_t room = size * 31 / 32;
        size_t got;
#ifdef ZYLOR_HAVE_LIBDEFLATE
        if (mFast) {
            got = libdeflate_deflate_compress(mFast->sample.get(), data + at[i], size, scratch,
                                              room);
        } else
#endif
        {
            got = deflateZlib(data + at[i], size, scratch, room, 1);
        }
        // One shrinking sample settles it, so text after a random start can still be found, and
        // the remaining samples are not paid for.
        if (got != 0) return false;
    }
    return true;
}

size_t GzipMemberEncoder::deflateInto(const char* data, size_t n, unsigned char* out,
                                      size_t room) {
#ifdef ZYLOR_HAVE_LIBDEFLATE
    if (mFast) return libdeflate_deflate_compress(mFast->full.get(), data, n, out, room);
#endif
    return deflateZlib(data, n, out, room, kZlibLevel);
}

size_t GzipMemberEncoder::encode(const char* data, size_t n, char* outChars) {
    if (n > 0 && data == nullptr) throw Exception("Compress: no input");
    // Keeps the size within zlib's 32-bit counters and the trailer's 32-bit length.
    if (n > 0x7fffffffu) throw Exception("Compress: input too large");
    unsigned char* out = reinterpret_cast<unsigned char*>(outChars);
    memcpy(out, kGzipHeader, kHeaderSize);
    unsigned char* body = out + kHeaderSize;
    // Deflate output is taken only when it beats stored blocks.
    size_t room = storedSize(n);
    size_t used = 0;
#ifdef ZYLOR_HAVE_LIBDEFLATE
    // Covers 512 to 2048 bytes. With 1000 bytes the body must fit in 968; otherwise used stays 0
    // and the data are stored. sampledBytes is not raised, as nothing is compressed just to
    // decide.
    if (kSampleLevel == kFastLevel && mFast && mMode == Mode::Auto && n >= kJudgeFrom &&
        n <= kSampleSize) {
        // The one sample would be the whole buffer at the full pass's own
        // level: what it gives is the body, compressed once.
        used = libdeflate_deflate_compress(mFast->sample.get(), data, n, body, n * 31 / 32);
    } else
#endif
    {
        bool tryDeflate = mMode == Mode::DeflateOnly ||
                          (mMode == Mode::Auto && !looksIncompressible(data, n));
        if (tryDeflate) used = deflateInto(data, n, body, room);
    }
    // Reached with 0 when deflating was not tried (StoredOnly, or judged incompressible) and when
    // the result did not fit. writeStored then overwrites whatever a failed attempt left in body.
    if (used == 0) {
        used = writeStored(data, n, body);
        mLast = Method::Stored;
        ++mCounters.storedMembers;
    } else {
        mLast = Method::Deflated;
        ++mCounters.deflatedMembers;
    }
    ByteWriter trailer;
    trailer.u32le(gzipCrc32(0, data, n));
    trailer.u32le(static_cast<uint32_t>(n));
    // The trailer follows the body directly, so used has to be final by now.
    memcpy(body + used, trailer.data().data(), kTrailerSize);
    size_t total = kHeaderSize + used + kTrailerSize;
    mCounters.plainBytes += n;
    mCounters.outputBytes += total;
    return total;
}
