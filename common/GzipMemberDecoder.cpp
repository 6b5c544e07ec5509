/*
 * Takes one gzip member apart in a single pass over memory. decode first has headerSize find where
 * the deflate data start, then inflates them with libdeflate if mFast is set or with inflateZlib
 * otherwise, and last checks the trailer that follows the bytes consumed. Both backends report
 * input consumed and output produced, which is what locates the trailer. The decompressor state is
 * set up once in the constructor and reused by each call.
 */
#include "common/GzipMemberDecoder.h"

#include <cstring>

#include "common/ByteReader.h"
#include "common/Exception.h"
#include "common/GzipMemberEncoder.h"

#ifdef ZYLOR_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

// Passed negated to zlib, which then expects raw deflate without a wrapper, since headerSize has
// already read the gzip header. 15 is the largest window, so distances up to 32 KiB work.
const int kWindowBits = 15;

// Header flag bits.
const int kFlagHeaderCrc = 0x02;
const int kFlagExtra = 0x04;
const int kFlagName = 0x08;
const int kFlagComment = 0x10;
// Bit 0x01 is in neither this mask nor the flags above, so a member that sets it is accepted and
// the bit ignored.
const int kFlagReserved = 0xe0;

// Skips a zero-terminated field.
void skipText(ByteReader& r) {
    while (r.u8() != 0) {
    }
}

}  // namespace

#ifdef ZYLOR_HAVE_LIBDEFLATE
struct GzipMemberDecoder::FastState {
    struct Free {
        void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    std::unique_ptr<libdeflate_decompressor, Free> inflater;
};
#else
// The type must be complete here even when empty, because the destructor below destroys the
// unique_ptr to it.
struct GzipMemberDecoder::FastState {};
#endif

GzipMemberDecoder::GzipMemberDecoder(Backend backend) {
    // Null allocator fields make zlib use its default ones.
    memset(&mZ, 0, sizeof mZ);
#ifdef ZYLOR_HAVE_LIBDEFLATE
    if (backend == Backend::Fast) {
        std::unique_ptr<FastState> fast(new FastState);
        fast->inflater.reset(libdeflate_alloc_decompressor());
        if (!fast->inflater) throw Exception("Failed to uncompress file (inflate init failed)");
        mFast = std::move(fast);
        return;
    }
#else
    (void)backend;
#endif
    if (inflateInit2(&mZ, -kWindowBits) != Z_OK)
        throw Exception("Failed to uncompress file (inflate init failed)");
    // Set only after a successful init, so that the destructor never ends a stream that the
    // libdeflate path left unused.
    mZLive = true;
}

GzipMemberDecoder::~GzipMemberDecoder() {
    if (mZLive) inflateEnd(&mZ);
}

size_t GzipMemberDecoder::headerSize(const unsigned char* in, size_t n) const {
    ByteReader r(in, n);
    try {
        if (r.u8() != 0x1f || r.u8() != 0x8b)
            throw Exception("Failed to decompress stream: magic is wrong");
        int method = r.u8();
        int flags = r.u8();
        if (method != Z_DEFLATED || (flags & kFlagReserved) != 0)
            throw Exception("Failed to decompress stream: method or flags are wrong");
        r.skip(6);  // time, extra flags, OS code
        // The length is read first and then skipped: a field announcing 9 bytes with 1 left runs
        // off the input and ends as "check header failed". The optional fields must be passed in
        // this order, as they are stored.
        if (flags & kFlagExtra) r.skip(r.u16le());
        if (flags & kFlagName) skipText(r);
        if (flags & kFlagComment) skipText(r);
        // The header checksum is stepped over, not verified.
        if (flags & kFlagHeaderCrc) r.skip(2);
    } catch (const IOException&) {
        throw Exception("Failed to decompress stream: check header failed");
    }
    return r.position();
}

size_t GzipMemberDecoder::inflateZlib(const unsigned char* in, size_t n, char* out, size_t room,
                                      size_t& consumed) {
    if (inflateReset(&mZ) != Z_OK) throw Exception("Failed to read compressed file (3)");
    mZ.next_in = const_cast<Bytef*>(in);
    // Neither cast loses anything, because decode has capped both sizes at 0x7fffffff.
    mZ.avail_in = static_cast<uInt>(n);
    mZ.next_out = reinterpret_cast<Bytef*>(out);
    mZ.avail_out = static_cast<uInt>(room);
    int rc = inflate(&mZ, Z_FINISH);
    if (rc != Z_STREAM_END) {
        // Out of room with input left means the data are longer than allowed.
        if ((rc == Z_BUF_ERROR || rc == Z_OK) && mZ.avail_out == 0 && mZ.avail_in != 0)
            throw Exception("Failed to read compressed file: data too long");
        throw Exception("Failed to read compressed file (3)");
    }
    // Input that zlib did not take, the trailer and whatever follows, is still counted in
    // avail_in.
    consumed = n - mZ.avail_in;
    return room - mZ.avail_out;
}

size_t GzipMemberDecoder::decode(const char* inChars, size_t n, char* out, size_t room,
                                 size_t* used) {
    if (n > 0x7fffffffu || room > 0x7fffffffu)
        throw Exception("Failed to read compressed file: input too large");
    const unsigned char* in = reinterpret_cast<const unsigned char*>(inChars);
    size_t at = headerSize(in, n);
    size_t consumed = 0;
    size_t plain = 0;
#ifdef ZYLOR_HAVE_LIBDEFLATE
    if (mFast) {
        libdeflate_result rc =
            libdeflate_deflate_decompress_ex(mFast->inflater.get(), in + at, n - at, out, room,
                                             &consumed, &plain);
        if (rc == LIBDEFLATE_INSUFFICIENT_SPACE)
            throw Exception("Failed to read compressed file: data too long");
        if (rc != LIBDEFLATE_SUCCESS) throw Exception("Failed to read compressed file (3)");
    } else
#endif
    {
        plain = inflateZlib(in + at, n - at, out, room, consumed);
    }
    at += consumed;
    ByteReader trailer(in + at, n - at);
    try {
        // The output is already written when this check fails, so after an exception the caller
        // must not use what out holds. Reading the CRC also moves the reader on, leaving the
        // length field for the check below.
        if (trailer.u32le() != gzipCrc32(0, out, plain))
            throw Exception("Failed to read compressed: crc error");
    } catch (const IOException&) {
        throw Exception("Failed to read compressed: crc error");
    }
    // The length must be there (a torn payload ends short), but its value is
    // not compared: the CRC already vouches for the data.
    if (trailer.remaining() < 4) throw Exception("Failed to read compressed: length error");
    // Header, deflate data and the 8 trailer bytes: 10 + 7 + 8 gives 25, where a following member
    // would begin.
    if (used != nullptr) *used = at + 8;
    return plain;
}
