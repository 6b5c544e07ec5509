#pragma once

#include <string>

#include "common/Streams.h"

// Reads one TLV element: its tag when made, then its content across the
// segments, up to the empty segment that ends it. The portal's error block
// in place of a segment length is thrown as a MsgException with the
// portal's code, and every layer passes it on unchanged. A stream that ends
// inside an element is an IOException. No buffer of its own: content goes
// straight into the caller's buffer. One thread at a time; a nested reader
// is read to its end before its parent goes on.
class TLVInputStream : public InputStream {
public:
    // Reads the tag and the first segment length from in, which is owned
    // when ownsIn is set. On a stream already at its end: tag 0, at end.
    TLVInputStream(int seq, InputStream* in, bool ownsIn);
    ~TLVInputStream() override;
    TLVInputStream(const TLVInputStream&) = delete;
    TLVInputStream& operator=(const TLVInputStream&) = delete;

    // Up to n content bytes; 0 at the element's end.
    int read(char* buf, int n) override;
    void close() override {}
    bool eof() override { return mAtEnd; }

    // The whole content of the next nested element when its tag is tag
    // (decompressed when asked). "" when it has another tag: that element's
    // tag and first length are then consumed and the rest of it is not.
    std::string readTag(int tag, bool compressed) override;
    // The next nested element as a reader (through a decompressor when
    // asked) when its tag is tag, else null; the caller deletes it.
    InputStream* readMsg(int tag, bool compressed) override;

    // Raw big-endian integers from the content.
    int readShort();
    unsigned short readUnsignedShort();
    unsigned int readUnsignedInt();

    int getMsgType() const { return mTag; }
    InputStream* getInputStream() { return mIn; }
    bool getNext() const { return true; }
    int getSeq() const { return mSeq; }

private:
    void readSegLen();
    [[noreturn]] void readErrorBlock();
    // The count read, short when stream ended first or this element did.
    int readFully(char* buf, int n, InputStream* stream);
    void readContent(char* buf, int n, const char* what);

    InputStream* mIn;
    int mTag = 0;
    int mSeq;
    bool mOwnsIn;
    bool mAtEnd = false;
    int mRemaining = 0;        // bytes of the current segment not yet read
    bool mErrorBlock = false;  // reading the portal's error block
};
