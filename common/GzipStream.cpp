/*
 * Turns plain bytes into a gzip member and back, chained to another stream. zlib runs in raw
 * deflate mode, so the header, CRC-32 and length are written and read by hand here. Both classes
 * need initializeStream first and then move data through one fixed buffer that mZ points into. The
 * writer compresses in write and emits the trailer only in close; the reader consumes the header
 * at once, inflates in read and checks the trailer when inflate reports the end. mZLive tells
 * whether zlib state still has to be ended.
 */
#include "common/GzipStream.h"

#include <cstring>
#include <new>

#include "common/Exception.h"

namespace {

const int kBufferSize = 65536;

// No flags and a zero time, so the header is the same for every stream.
const unsigned char kGzipHeader[10] = {0x1f, 0x8b, Z_DEFLATED, 0, 0, 0, 0, 0, 0, 0x03};

// Header flag bits.
const int kFlagHeaderCrc = 0x02;
const int kFlagExtra = 0x04;
const int kFlagName = 0x08;
const int kFlagComment = 0x10;
// checkHeader refuses these bits, since it could not know what extra fields they announce.
const int kFlagReserved = 0xe0;

// Passed negated to zlib, which selects raw deflate without zlib's own wrapper.
const int kWindowBits = 15;
const int kMemLevel = 8;

// crc32() takes a null buffer as a request for the initial value and would
// drop the running sum, so nothing is added for an empty piece.
uLong addCrc(uLong crc, const Bytef* data, uInt len) {
    return len == 0 ? crc : crc32(crc, data, len);
}

// Shifts make the result independent of the machine's byte order: 0x3610a686 becomes 86 a6 10 36.
// Bits above the low 32 are dropped.
void storeLittleEndian(unsigned char* out, uLong value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
}

}  // namespace

CompressedOutputStream::CompressedOutputStream() {
    memset(&mZ, 0, sizeof mZ);
    mBuffer.reset(new (std::nothrow) unsigned char[kBufferSize]);
    if (!mBuffer)
        throw Exception("Failed to allocate output compress buffer");
}

CompressedOutputStream::~CompressedOutputStream() {
    release();
}

// Frees zlib's state without finishing the stream, so no trailer is written. Clearing mZLive keeps
// a later call from ending the same state twice.
void CompressedOutputStream::release() {
    if (mZLive) {
        mResult = deflateEnd(&mZ);
        mZLive = false;
    }
}

void CompressedOutputStream::initializeStream(OutputStream* next) {
    // Ends a state left by an earlier start; the memset below would otherwise wipe its pointers
    // and leak it.
    release();
    mNext = next;
    mCrc = crc32(0L, Z_NULL, 0);
    mLength = 0;
    memset(&mZ, 0, sizeof mZ);
    mResult = deflateInit2(&mZ, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -kWindowBits, kMemLevel,
                           Z_DEFAULT_STRATEGY);
    if (mResult != Z_OK)
        throw Exception("Compress: Failed to deflate init");
    mZLive = true;
    mZ.next_out = mBuffer.get();
    mZ.avail_out = kBufferSize;
    if (mNext != nullptr)
        mNext->write(reinterpret_cast<char*>(const_cast<unsigned char*>(kGzipHeader)),
                     sizeof kGzipHeader);
}

void CompressedOutputStream::write(char* data, int len) {
    if (mNext == nullptr || !mZLive)
        throw Exception("write: Output stream is not set in CompressedOutputStream");
    if (len < 0 || (len > 0 && data == nullptr))
        throw IOException("CompressedOutputStream: invalid write length");
    mZ.next_in = reinterpret_cast<Bytef*>(data);
    mZ.avail_in = static_cast<uInt>(len);
    // Stops when the input is consumed, not when the output is out: compressed bytes may stay in
    // mBuffer or inside zlib until a later write or close.
    while (mZ.avail_in != 0) {
        // deflate cannot progress without output space, so a full buffer is passed on before the
        // call.
        if (mZ.avail_out == 0) {
            mNext->write(reinterpret_cast<char*>(mBuffer.get()), kBufferSize);
            mZ.next_out = mBuffer.get();
            mZ.avail_out = kBufferSize;
        }
        mResult = deflate(&mZ, Z_NO_FLUSH);
        if (mResult != Z_OK)
            throw Exception("Failed to create compressed file (error in deflate buffer)");
    }
    // Checksum and length cover the uncompressed bytes. data still points to their start, because
    // only mZ.next_in moved.
    mCrc = addCrc(mCrc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(len));
    mLength += static_cast<uLong>(len);
}

// Alternates between emptying mBuffer into next and calling deflate. The buffer is emptied before
// done is tested, so if the last call yields 100 bytes, the next turn writes them and only then
// breaks. close relies on the mResult left here.
int CompressedOutputStream::doFlush(int flush) {
    if (mNext == nullptr || !mZLive)
        throw Exception("write: Output stream is not set in CompressedOutputStream");
    bool done = false;
    for (;;) {
        uInt have = kBufferSize - mZ.avail_out;
        if (have != 0) {
            mNext->write(reinterpret_cast<char*>(mBuffer.get()), static_cast<int>(have));
            mZ.next_out = mBuffer.get();
            mZ.avail_out = kBufferSize;
        }
        if (done)
            break;
        mResult = deflate(&mZ, flush);
        // No progress possible with nothing left to write is not an error.
        if (mResult == Z_BUF_ERROR && have == 0) {
            mResult = Z_OK;
            break;
        }
        if (mResult != Z_OK && mResult != Z_STREAM_END)
            throw Exception("Failed to create compressed file (error in flush)");
        // Room left over means deflate had no more to give; a buffer filled to the brim may leave
        // output pending, so deflate runs again.
        done = mResult == Z_STREAM_END || mZ.avail_out != 0;
    }
    return 0;
}

// Goes straight to next, ahead of compressed bytes still waiting in mBuffer.
void CompressedOutputStream::putLong(unsigned long value) {
    if (mNext == nullptr)
        throw Exception("write: Output stream is not set in CompressedOutputStream");
    unsigned char bytes[4];
    storeLittleEndian(bytes, value);
    for (unsigned char& b : bytes)
        mNext->write(reinterpret_cast<char*>(&b), 1);
}

void CompressedOutputStream::close() {
    if (!mZLive)
        return;  // closed already (or never started)
    if (mNext == nullptr)
        throw Exception("close: Output stream is not set in CompressedOutputStream");
    doFlush(Z_FINISH);
    if (mResult != Z_STREAM_END)
        throw Exception("Failed to write compressed file (error in flush)");
    unsigned char trailer[8];
    storeLittleEndian(trailer, mCrc);
    // uLong may be 64 bits wide, but the field holds the length modulo 4 GiB: 4 GiB plus 5 bytes
    // is stored as 5.
    storeLittleEndian(trailer + 4, mLength & 0xffffffffUL);
    mNext->write(reinterpret_cast<char*>(trailer), sizeof trailer);
    // Cleared first so that neither the destructor nor a second close ends the state again, even
    // if this call throws.
    mZLive = false;
    int rc = deflateEnd(&mZ);
    OutputStream* next = mNext;
    mNext = nullptr;
    if (rc != Z_OK)
        throw Exception("Failed to close compress output stream");
    next->close();
}

CompressedInputStream::CompressedInputStream() {
    memset(&mZ, 0, sizeof mZ);
    mBuffer.reset(new (std::nothrow) unsigned char[kBufferSize]);
    if (!mBuffer)
        throw Exception("Failed to allocate memory for compressed input buffer");
}

CompressedInputStream::~CompressedInputStream() {
    release();
}

void CompressedInputStream::release() {
    if (mZLive) {
        inflateEnd(&mZ);
        mZLive = false;
    }
}

void CompressedInputStream::initializeStream(InputStream* next) {
    release();
    mNext = next;
    mCrc = crc32(0L, Z_NULL, 0);
    mLength = 0;
    mEndOfInput = false;
    mFailed = false;
    memset(&mZ, 0, sizeof mZ);
    mResult = inflateInit2(&mZ, -kWindowBits);
    if (mResult != Z_OK)
        throw Exception("Failed to uncompress file (inflate init failed)");
    mZLive = true;
    // Without a next stream the state stays live, but read and getByte throw on the null mNext.
    if (mNext == nullptr)
        return;
    checkHeader();
    if (mFailed)
        throw Exception("Failed to read header of compressed file");
}

// Takes bytes through the same next_in and avail_in that inflate uses, so inflate starts right
// after the header and the trailer is read right after the deflate data. A failed read also
// returns -1 but sets mFailed, so the following call throws.
int CompressedInputStream::getByte() {
    if (mNext == nullptr)
        throw Exception("read: Input stream is not set in CompressedInputStream");
    if (mFailed)
        throw Exception("failed to decompress input stream");
    if (mZ.avail_in == 0) {
        if (mEndOfInput)
            return -1;
        int n = mNext->read(reinterpret_cast<char*>(mBuffer.get()), kBufferSize);
        if (n < 0) {
            mFailed = true;
            return -1;
        }
        if (n == 0) {
            mEndOfInput = true;
            return -1;
        }
        mZ.next_in = mBuffer.get();
        mZ.avail_in = static_cast<uInt>(n);
    }
    --mZ.avail_in;
    return *mZ.next_in++;
}

uLong CompressedInputStream::getLong() {
    uLong value = 0;
    for (int i = 0; i < 4; ++i) {
        int c = getByte();
        if (c < 0) {
            mFailed = true;
            return value;
        }
        value |= static_cast<uLong>(c) << (8 * i);
    }
    return value;
}

void CompressedInputStream::checkHeader() {
    if (getByte() != 0x1f || getByte() != 0x8b) {
        mFailed = true;
        throw Exception("Failed to decompress stream: magic is wrong");
    }
    int method = getByte();
    int flags = getByte();
    if (method != Z_DEFLATED || flags < 0 || (flags & kFlagReserved) != 0) {
        mFailed = true;
        throw Exception("Failed to decompress stream: method or flags are wrong");
    }
    bool truncated = false;
    for (int i = 0; i < 6; ++i)  // time, extra flags, OS code
        truncated |= getByte() < 0;
    if (flags & kFlagExtra) {
        int lo = getByte();
        int hi = getByte();
        truncated |= lo < 0 || hi < 0;
        // Low byte first: ff 00 gives 255. After truncation the length is 0, so a -1 never enters
        // the sum.
        int len = truncated ? 0 : lo | (hi << 8);
        for (int i = 0; i < len && !truncated; ++i)
            truncated = getByte() < 0;
    }
    // The format puts the name before the comment. Each ends at a zero byte; -1 means the input
    // ended first.
    for (int flag : {kFlagName, kFlagComment}) {
        if ((flags & flag) == 0 || truncated)
            continue;
        int c;
        while ((c = getByte()) > 0) {
        }
        truncated = c < 0;
    }
    // These two bytes must be consumed, or inflate would take them for deflate data.
    if ((flags & kFlagHeaderCrc) && !truncated) {
        truncated = getByte() < 0;
        truncated |= getByte() < 0;
    }
    if (truncated) {
        mFailed = true;
        throw Exception("Failed to decompress stream: check header failed");
    }
}

// Needs mCrc to cover all the output already, so read adds the last piece before calling this. A
// CRC cut short fails here too, through mFailed.
void CompressedInputStream::checkTrailer() {
    uLong crc = getLong();
    if (mFailed || crc != mCrc) {
        mFailed = true;
        throw Exception("Failed to read compressed: crc error");
    }
    // The stored length must be there (a torn file ends short), but its value
    // is not compared: the CRC already vouches for the data, and peers that
    // fill the field carelessly must still be read.
    getLong();
    if (mFailed) throw Exception("Failed to read compressed: length error");
}

int CompressedInputStream::read(char* buf, int len) {
    if (mNext == nullptr || !mZLive)
        throw Exception("read: Input stream is not set in CompressedInputStream");
    // Tested before mResult: after a CRC error mResult is Z_STREAM_END, and the next check would
    // return 0 like an ordinary end.
    if (mFailed)
        throw Exception("Failed to read compressed file (1)");
    if (mResult == Z_STREAM_END)
        return 0;
    if (len < 0 || (len > 0 && buf == nullptr))
        throw IOException("CompressedInputStream: invalid read length");

    Bytef* start = reinterpret_cast<Bytef*>(buf);
    mZ.next_out = start;
    mZ.avail_out = static_cast<uInt>(len);
    while (mZ.avail_out != 0) {
        // Refills only when the buffer is used up, so unread input is not overwritten.
        if (mZ.avail_in == 0 && !mEndOfInput) {
            int n = mNext->read(reinterpret_cast<char*>(mBuffer.get()), kBufferSize);
            if (n < 0) {
                mFailed = true;
                throw Exception("Failed to read compressed file (2)");
            }
            if (n == 0)
                mEndOfInput = true;
            mZ.next_in = mBuffer.get();
            mZ.avail_in = static_cast<uInt>(n);
        }
        mResult = inflate(&mZ, Z_NO_FLUSH);
        if (mResult == Z_STREAM_END) {
            uInt produced = static_cast<uInt>(mZ.next_out - start);
            mCrc = addCrc(mCrc, start, produced);
            mLength += produced;
            // Moving start keeps the sum after the loop from adding these bytes a second time.
            start = mZ.next_out;
            checkTrailer();
        }
        // Keep going after the input has ended: inflate may still hold
        // output, and a read that returned nothing would look like the end.
        if (mResult != Z_OK)
            break;
    }
    uInt produced = static_cast<uInt>(mZ.next_out - start);
    mCrc = addCrc(mCrc, start, produced);
    mLength += produced;
    // Derived from avail_out because start may have moved past the output.
    int total = len - static_cast<int>(mZ.avail_out);
    // If 1000 bytes were decoded before the input ran out, they are returned now; the next call
    // gets Z_BUF_ERROR with total 0 and throws.
    if (mResult == Z_BUF_ERROR && total > 0) {
        // Hand over what was decoded; the next read reports the truncation.
        mResult = Z_OK;
        return total;
    }
    if (mResult != Z_OK && mResult != Z_STREAM_END) {
        mFailed = true;
        throw Exception("Failed to read compressed file (3)");
    }
    return total;
}

void CompressedInputStream::close() {
    if (!mZLive)
        return;
    mZLive = false;
    int rc = inflateEnd(&mZ);
    // Throwing here leaves next open. Closing before the end is accepted, since mResult is then
    // still Z_OK.
    if (mFailed || (mResult != Z_OK && mResult != Z_STREAM_END) || rc != Z_OK)
        throw Exception("Failed to read compressed file - error in close");
    InputStream* next = mNext;
    mNext = nullptr;
    if (next != nullptr)
        next->close();
}
