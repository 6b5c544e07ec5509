/*
 * Packs content into segments, each sent with its header in a single write. write() fills mBuffer
 * behind the room kept for the tag and length, writeSegment() sends it whenever it is full, and
 * close() sends the rest and the end. A nested writer uses its parent, or a compressor on top of
 * it, as its output, so its headers and ends become ordinary content of the parent.
 */
#include "nas/portal/TLVOutputStream.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/GzipStream.h"

namespace {
const int kDataOffset = tlv::kTagSize + tlv::kLengthSize;
}

TLVOutputStream::TLVOutputStream(int tag, int seq, OutputStream* out, bool closeOut)
    : mOut(out), mTag(tag), mSeq(seq), mCloseOut(closeOut) {}

TLVOutputStream::~TLVOutputStream() {
    if (!mClosed) {
        try {
            close();
        } catch (const Exception& e) {
            DlogFunc(1, "Failed to close TLV output stream. error - %s", e.details().c_str());
        }
    }
    if (mCloseOut) delete mOut;
}

void TLVOutputStream::write(char* buf, int n) {
    while (n > 0) {
        int piece = std::min(n, tlv::kMaxSegment - mFill);
        memcpy(mBuffer + kDataOffset + mFill, buf, piece);
        mFill += piece;
        buf += piece;
        n -= piece;
        if (mFill == tlv::kMaxSegment) writeSegment();
    }
}

void TLVOutputStream::writeSegment() {
    int fill = mFill;
    // Reset before the write, so a segment whose write throws is not sent again by a later
    // close().
    mFill = 0;
    mBuffer[1] = static_cast<char>((fill >> 8) & 0xff);
    mBuffer[2] = static_cast<char>(fill & 0xff);
    try {
        if (mTagPending) {
            mBuffer[0] = static_cast<char>(mTag & 0xff);
            mTagPending = false;
            mOut->write(mBuffer, fill + kDataOffset);
        } else {
            // The tag goes out once. Later segments start one byte further into the buffer, at the
            // length.
            mOut->write(mBuffer + tlv::kTagSize, fill + tlv::kLengthSize);
        }
    } catch (const Exception& e) {
        throw IOException("Write segment failed", e);
    }
}

void TLVOutputStream::close() {
    // Set first, so the destructor does not try again after a failed close.
    mClosed = true;
    try {
        // Without this test an element with nothing buffered, such as one of exactly 16384 bytes,
        // would get two ends.
        if (mFill > 0) writeSegment();
        writeSegment();  // the empty segment: the end
        if (mCloseOut) mOut->close();
    } catch (const Exception& e) {
        throw IOException("close message output stream", e);
    }
}

void TLVOutputStream::writeTag(int tag, const std::string& value) {
    TLVOutputStream nested(tag, mSeq, this, false);
    nested.write(const_cast<char*>(value.data()), static_cast<int>(value.size()));
    // Closed here and not left to the destructor, which would only log a failure.
    nested.close();
}

TLVOutputStream* TLVOutputStream::writeTagStream(int tag, bool compress) {
    if (!compress) return new TLVOutputStream(tag, mSeq, this, false);
    std::unique_ptr<CompressedOutputStream> gzip(new CompressedOutputStream);
    gzip->initializeStream(this);
    TLVOutputStream* nested = new TLVOutputStream(tag, mSeq, gzip.get(), true);
    // Released only once the nested writer exists and owns the compressor, so it is not leaked if
    // the line above throws.
    gzip.release();
    return nested;
}

void TLVOutputStream::writeShort(int value, OutputStream* out) {
    char b[2] = {static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)};
    try {
        out->write(b, 2);
    } catch (const Exception& e) {
        throw IOException("Write short failed", e);
    }
}

void TLVOutputStream::writeInt(int value, OutputStream* out) {
    char b[4] = {static_cast<char>((value >> 24) & 0xff), static_cast<char>((value >> 16) & 0xff),
                 static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)};
    try {
        out->write(b, 4);
    } catch (const Exception& e) {
        throw IOException("Write int failed", e);
    }
}
