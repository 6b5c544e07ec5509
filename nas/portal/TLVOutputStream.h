#pragma once

#include <string>

#include "common/Streams.h"
#include "nas/portal/TLVProtocol.h"

// Writes one TLV element: the tag, the content in segments of 16384 bytes
// (the last one shorter), and the empty segment that ends it. Content
// reaches the stream below only in whole segments, one write each. Nested
// elements and raw integers are written into the content. One thread at a
// time; a nested writer must be closed before its parent goes on.
class TLVOutputStream : public OutputStream {
public:
    // out is owned (closed and deleted with the element) when closeOut is set.
    TLVOutputStream(int tag, int seq, OutputStream* out, bool closeOut);
    // Closes an element still open; a failure is logged, never thrown.
    ~TLVOutputStream() override;
    TLVOutputStream(const TLVOutputStream&) = delete;
    TLVOutputStream& operator=(const TLVOutputStream&) = delete;

    void write(char* buf, int n) override;
    // Writes what is buffered and the end of the element, then closes out
    // when owned. A second close writes a second end: a nested writer whose
    // filter closes its parent ends the parent, and a message closed once
    // more after that carries one more empty segment, as the portal expects.
    void close() override;

    // A complete nested element holding value.
    void writeTag(int tag, const std::string& value);
    // A nested element to stream into, compressed when asked; the caller
    // closes and deletes it.
    TLVOutputStream* writeTagStream(int tag, bool compress);
    // Raw big-endian integers; pass the element itself to place them in its
    // content.
    static void writeShort(int value, OutputStream* out);
    static void writeInt(int value, OutputStream* out);

    OutputStream* getOutputStream() { return mOut; }
    int getSeq() const { return mSeq; }

private:
    void writeSegment();

    OutputStream* mOut;
    int mTag;
    int mSeq;
    // The tag, the segment length and the segment's data.
    char mBuffer[tlv::kTagSize + tlv::kLengthSize + tlv::kMaxSegment];
    int mFill = 0;
    bool mTagPending = true;
    bool mClosed = false;
    bool mCloseOut;
};
