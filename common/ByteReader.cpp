/*
 * Reads integers, blocks and sub-ranges from borrowed bytes. Reads and skips go through take(),
 * which calls need() and only then moves mPos. Integers are put together byte by byte, so neither
 * the host's order nor alignment matters.
 */
#include "common/ByteReader.h"

#include <cstring>

#include "common/Exception.h"

// Null data counts as size 0, so reading even one byte throws instead of touching the pointer.
ByteReader::ByteReader(const void* data, size_t size)
    : mData(static_cast<const uint8_t*>(data)), mSize(data ? size : 0) {}

void ByteReader::need(size_t n) const {
    // mPos never exceeds mSize, so the subtraction cannot wrap, whereas mPos + n could for a huge
    // n.
    if (n > mSize - mPos)
        throw IOException("Short data: " + std::to_string(n) + " bytes needed at offset " +
                          std::to_string(mPos) + ", " + std::to_string(mSize - mPos) +
                          " left");
}

uint8_t ByteReader::u8() { return *take(1); }

uint16_t ByteReader::u16be() {
    const uint8_t* p = take(2);
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t ByteReader::u24be() {
    const uint8_t* p = take(3);
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}

uint32_t ByteReader::u32be() {
    const uint8_t* p = take(4);
    // Without the casts a byte of 0x80 or more shifted by 24 would overflow a signed int.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint64_t ByteReader::u64be() {
    // Read in its own statement, because the order of two calls within one expression is not
    // fixed.
    uint64_t high = u32be();
    return (high << 32) | u32be();
}

uint16_t ByteReader::u16le() {
    const uint8_t* p = take(2);
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t ByteReader::u32le() {
    const uint8_t* p = take(4);
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint64_t ByteReader::u64le() {
    uint64_t low = u32le();
    return low | (uint64_t(u32le()) << 32);
}

void ByteReader::bytes(void* out, size_t n) {
    const uint8_t* p = take(n);
    if (n) memcpy(out, p, n);
}

std::string ByteReader::string(size_t n) {
    const uint8_t* p = take(n);
    return std::string(reinterpret_cast<const char*>(p), n);
}

const uint8_t* ByteReader::take(size_t n) {
    need(n);
    const uint8_t* p = mData + mPos;
    mPos += n;
    return p;
}

void ByteReader::skip(size_t n) { take(n); }

void ByteReader::seek(size_t offset) {
    if (offset > mSize)
        throw IOException("Short data: offset " + std::to_string(offset) + " beyond " +
                          std::to_string(mSize) + " bytes");
    mPos = offset;
}

ByteReader ByteReader::sub(size_t n) {
    const uint8_t* p = take(n);
    // The new reader points into the same bytes, which must outlive it too.
    return ByteReader(p, n);
}
