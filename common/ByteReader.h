#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A cursor over bytes received from outside (a socket, a file, a peer's
// message). Every read checks the remaining length first and throws
// IOException when the bytes are not there, so a short or hostile input can
// never make a caller read past its buffer. Integers are read in the byte
// order their name says, whatever the host's order.
//
// The reader does not own the bytes; they must outlive it. One thread at a
// time.
class ByteReader {
public:
    ByteReader(const void* data, size_t size);
    explicit ByteReader(const std::string& bytes) : ByteReader(bytes.data(), bytes.size()) {}

    size_t size() const { return mSize; }
    size_t position() const { return mPos; }
    size_t remaining() const { return mSize - mPos; }
    bool atEnd() const { return mPos == mSize; }

    uint8_t u8();
    uint16_t u16be();
    uint32_t u24be();
    uint32_t u32be();
    uint64_t u64be();
    uint16_t u16le();
    uint32_t u32le();
    uint64_t u64le();

    // Copies the next n bytes out.
    void bytes(void* out, size_t n);
    std::string string(size_t n);
    // The next n bytes in place, valid as long as the underlying bytes.
    const uint8_t* take(size_t n);
    void skip(size_t n);
    // Moves the cursor to an absolute offset (at most size()).
    void seek(size_t offset);
    // A reader over the next n bytes; this one moves past them.
    ByteReader sub(size_t n);

    // Throws unless n more bytes are there.
    void need(size_t n) const;

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};
