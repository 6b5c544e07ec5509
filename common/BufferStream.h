#pragma once

#include <memory>

#include "common/Streams.h"

// Serves a private copy of a memory buffer as an InputStream. Main thread
// only (or one thread at a time).
class BufferInputStream : public InputStream {
public:
    BufferInputStream(const char* data, int size);
    BufferInputStream(const BufferInputStream&) = delete;
    BufferInputStream& operator=(const BufferInputStream&) = delete;

    int read(char* buf, int len) override;
    void close() override {}
    bool eof() override { return mSize - mPosition < 1; }
    // Positions outside 0..size are refused with an IOException.
    int seekg(long long position) override;

private:
    std::unique_ptr<char[]> mData;
    int mSize;
    int mPosition = 0;
};

// Fills the caller's buffer, which it does not own. One thread at a time.
class BufferOutputStream : public OutputStream {
public:
    BufferOutputStream(char* buffer, int capacity);
    BufferOutputStream(const BufferOutputStream&) = delete;
    BufferOutputStream& operator=(const BufferOutputStream&) = delete;

    // Throws when the bytes do not fit, and also when the buffer is full
    // even for 0 bytes; nothing is written then.
    void write(char* data, int len) override;
    void close() override {}

    int used() const { return mUsed; }

private:
    char* mBuffer;
    int mCapacity;
    int mUsed = 0;
};
