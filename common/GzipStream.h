#pragma once

#include <zlib.h>

#include <memory>

#include "common/Streams.h"

// Writes the gzip format (a fixed 10-byte header, raw deflate, CRC-32 and
// length) to the next stream, which it does not own but closes at close().
// One object serves one stream. One thread at a time.
class CompressedOutputStream : public OutputStream {
public:
    CompressedOutputStream();
    ~CompressedOutputStream() override;
    CompressedOutputStream(const CompressedOutputStream&) = delete;
    CompressedOutputStream& operator=(const CompressedOutputStream&) = delete;

    // Starts a stream on next and writes the header to it.
    void initializeStream(OutputStream* next);
    void write(char* data, int len) override;
    // Compressed bytes reach next only in full buffers and at close().
    void flush() override {}
    // Ends the deflate data, writes the trailer and closes next. A second
    // close does nothing.
    void close() override;

    int doFlush(int flush);
    // Writes value as 4 bytes, least significant first.
    void putLong(unsigned long value);

private:
    void release();

    OutputStream* mNext = nullptr;  // not owned
    z_stream mZ;
    bool mZLive = false;
    int mResult = Z_OK;
    std::unique_ptr<unsigned char[]> mBuffer;
    uLong mCrc = 0;
    uLong mLength = 0;
};

// Reads the gzip format from the next stream, which it does not own but
// closes at close(). Checks the CRC-32 at the end and that the trailer is
// whole. One object serves one stream. One thread at a time.
class CompressedInputStream : public InputStream {
public:
    CompressedInputStream();
    ~CompressedInputStream() override;
    CompressedInputStream(const CompressedInputStream&) = delete;
    CompressedInputStream& operator=(const CompressedInputStream&) = delete;

    // Starts a stream on next and reads and checks its header at once.
    void initializeStream(InputStream* next);
    int read(char* buf, int len) override;
    // True once the end of the compressed data has been read and checked.
    bool eof() override { return mResult == Z_STREAM_END && !mFailed; }
    void close() override;

    // The next raw input byte, or -1 at the end of the input.
    int getByte();
    // Four bytes, least significant first.
    uLong getLong();

private:
    void checkHeader();
    void checkTrailer();
    void release();

    InputStream* mNext = nullptr;  // not owned
    z_stream mZ;
    bool mZLive = false;
    int mResult = Z_OK;
    bool mEndOfInput = false;
    bool mFailed = false;  // a read of next failed or the data are bad
    std::unique_ptr<unsigned char[]> mBuffer;
    uLong mCrc = 0;
    uLong mLength = 0;
};
