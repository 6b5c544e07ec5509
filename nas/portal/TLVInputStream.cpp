/*
 * Turns segmented element bytes back into plain content. The constructor takes the tag and the
 * first length; after that read() hands out content and readSegLen() moves on to the next segment,
 * with mRemaining and mAtEnd as the shared position. Integers and nested elements pull their bytes
 * through that same read(), so reading a nested element advances its parent. An error marker met
 * by readSegLen() leads to readErrorBlock(), which parses the block with these same methods and
 * ends in a throw.
 */
#include "nas/portal/TLVInputStream.h"

#include <algorithm>
#include <memory>

#include "common/ByteReader.h"
#include "common/Exception.h"
#include "common/GzipStream.h"
#include "nas/portal/TLVProtocol.h"

TLVInputStream::TLVInputStream(int seq, InputStream* in, bool ownsIn)
    : mIn(in), mSeq(seq), mOwnsIn(ownsIn) {
    try {
        char tag;
        int n = mIn->read(&tag, 1);
        if (n < 0) throw IOException("Failed reading message type from input stream");
        if (n == 0) {
            mAtEnd = true;
            return;
        }
        mTag = static_cast<unsigned char>(tag);
        readSegLen();
    } catch (const MsgException&) {
        // The destructor does not run for an object whose constructor threw, so an owned stream
        // has to be deleted here.
        if (mOwnsIn) delete mIn;
        throw;
    } catch (const Exception& e) {
        if (mOwnsIn) delete mIn;
        throw IOException("Failed to create input stream", e);
    }
}

TLVInputStream::~TLVInputStream() {
    if (mOwnsIn) delete mIn;
}

void TLVInputStream::readSegLen() {
    char b[2];
    if (readFully(b, 2, mIn) != 2) throw IOException("TLV element truncated");
    uint16_t length = ByteReader(b, 2).u16be();
    // The marker 0xFFFF is also above kMaxReadSegment, so it must be tested before the range check
    // or it would be reported as an invalid length.
    if (length == tlv::kErrorMarker) readErrorBlock();
    if (length > tlv::kMaxReadSegment)
        throw IOException("Invalid TLV segment length " + std::to_string(length));
    mRemaining = length;
    if (length == 0) mAtEnd = true;
}

void TLVInputStream::readErrorBlock() {
    if (mErrorBlock) throw IOException("Invalid TLV error block");
    // The block is the content that follows: a code and the text element.
    // Nothing behind the text is read, so segment lengths are fetched only
    // when content is wanted.
    mErrorBlock = true;
    mAtEnd = false;
    mRemaining = 0;
    // With mRemaining at 0, this read first fetches the length of the segment holding the code. A
    // second marker there comes back to this method and is refused by the check on mErrorBlock.
    int code = readShort();
    std::string text = readTag(tlv::kErrorTextTag, false);
    if (text.empty()) text = "Unknown error";
    if (code == tlv::kErrorOutOfQuota) text = "Out of quota";
    if (code == tlv::kErrorInvalidTransaction) text = "Invalid transaction ID";
    throw MsgException(code, text);
}

int TLVInputStream::read(char* buf, int n) {
    int total = 0;
    try {
        while (total < n && !mAtEnd) {
            if (mRemaining == 0) {
                readSegLen();
                continue;
            }
            // Capped at the current segment, because the bytes behind it are a length and not
            // content. Segments of 3, 1 and 5 bytes give a caller asking for 1000 a single result
            // of 9.
            int got = mIn->read(buf + total, std::min(n - total, mRemaining));
            if (got < 0) throw IOException("Failed reading segment from input stream");
            if (got == 0) throw IOException("TLV element truncated");
            total += got;
            mRemaining -= got;
            // The next length at once, so eof() is true right after the last
            // content byte.
            if (mRemaining == 0 && !mErrorBlock) readSegLen();
        }
    } catch (const MsgException&) {
        throw;
    } catch (const Exception& e) {
        // The IOExceptions thrown above are wrapped as well, so the specific reason is found in
        // the cause.
        throw IOException("Failed to read segment", e);
    }
    return total;
}

int TLVInputStream::readFully(char* buf, int n, InputStream* stream) {
    int got = 0;
    try {
        while (got < n) {
            if (stream == this && mAtEnd) break;
            int r = stream->read(buf + got, n - got);
            if (r < 0) throw IOException("Failed reading from input stream");
            if (r == 0) break;
            got += r;
        }
    } catch (const MsgException&) {
        throw;
    } catch (const Exception& e) {
        throw IOException("Failed to read segment", e);
    }
    return got;
}

void TLVInputStream::readContent(char* buf, int n, const char* what) {
    if (readFully(buf, n, this) != n) throw IOException(std::string("TLV element too short for ") + what);
}

int TLVInputStream::readShort() {
    char b[2];
    readContent(b, 2, "a short");
    // The cast through int16_t restores the sign: ff d6 is 65494 unsigned and becomes -42.
    return static_cast<int16_t>(ByteReader(b, 2).u16be());
}

unsigned short TLVInputStream::readUnsignedShort() {
    char b[2];
    readContent(b, 2, "a short");
    return ByteReader(b, 2).u16be();
}

unsigned int TLVInputStream::readUnsignedInt() {
    char b[4];
    readContent(b, 4, "an int");
    return ByteReader(b, 4).u32be();
}

InputStream* TLVInputStream::readMsg(int tag, bool compressed) {
    InputStream* source = this;
    if (compressed) {
        std::unique_ptr<CompressedInputStream> gzip(new CompressedInputStream);
        gzip->initializeStream(this);
        source = gzip.release();  // owned by the nested reader from here, even if it throws
    }
    std::unique_ptr<TLVInputStream> nested(new TLVInputStream(mSeq, source, compressed));
    // A mismatch deletes the nested reader but puts nothing back, so this stream then stands
    // behind that element's tag and first length.
    if (nested->getMsgType() != tag) return nullptr;
    return nested.release();
}

std::string TLVInputStream::readTag(int tag, bool compressed) {
    // Always false here: compressed means something else than in readMsg(). There the whole
    // element, tag included, lies inside the compressed data; here the tag and lengths are plain
    // and only the content is compressed.
    std::unique_ptr<InputStream> nested(readMsg(tag, false));
    if (!nested) return "";
    InputStream* source = nested.get();
    std::unique_ptr<CompressedInputStream> gzip;
    if (compressed) {
        gzip.reset(new CompressedInputStream);
        gzip->initializeStream(nested.get());
        source = gzip.get();
    }
    std::string value;
    char piece[tlv::kReadTagPiece];
    while (!source->eof()) {
        int n = source->read(piece, sizeof(piece));
        if (n <= 0) break;
        value.append(piece, n);
    }
    source->close();
    // Whatever the decompressor left of the element, so this one stays in
    // step with its content.
    while (!nested->eof() && nested->read(piece, sizeof(piece)) > 0) {
    }
    return value;
}
