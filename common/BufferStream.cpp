/*
 * Serves stream reads from a private copy of the caller's bytes, and gathers stream writes in
 * memory the caller supplies, each side moving one counter (mPosition or mUsed) only after its
 * checks have passed.
 */
#include "common/BufferStream.h"

#include <cstring>

#include "common/Exception.h"

BufferInputStream::BufferInputStream(const char* data, int size)
    : mSize(size) {
    if (size < 0 || (size > 0 && data == nullptr))
        throw IOException("BufferInputStream: invalid buffer");
    mData.reset(new char[size > 0 ? size : 1]);
    // An empty buffer may come with a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (size > 0)
        memcpy(mData.get(), data, size);
}

int BufferInputStream::read(char* buf, int len) {
    if (len < 0 || (len > 0 && buf == nullptr))
        throw IOException("BufferInputStream: invalid read length");
    // With size 10 and position 8, a request for 4 is cut to 2; the next one returns 0.
    int n = mSize - mPosition;
    if (n > len)
        n = len;
    if (n <= 0)
        return 0;
    memcpy(buf, mData.get() + mPosition, n);
    mPosition += n;
    return n;
}

int BufferInputStream::seekg(long long position) {
    // Checked before the narrowing cast: 0x100000002 cast first would become 2 and pass.
    if (position < 0 || position > mSize)
        throw IOException("BufferInputStream: seek position out of range");
    mPosition = static_cast<int>(position);
    return 0;
}

BufferOutputStream::BufferOutputStream(char* buffer, int capacity)
    : mBuffer(buffer), mCapacity(capacity) {
    if (capacity < 0 || (capacity > 0 && buffer == nullptr))
        throw IOException("BufferOutputStream: invalid buffer");
}

void BufferOutputStream::write(char* data, int len) {
    if (len < 0 || (len > 0 && data == nullptr))
        throw IOException("BufferOutputStream: invalid write length");
    // Subtracting avoids mUsed + len, which could overflow for a large len.
    int room = mCapacity - mUsed;
    if (room < len || room == 0)
        throw Exception("Failed to write data - buffer is full");
    if (len > 0)
        memcpy(mBuffer + mUsed, data, len);
    mUsed += len;
}
