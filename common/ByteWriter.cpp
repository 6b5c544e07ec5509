/*
 * Appends integers and raw bytes to one string, and can overwrite fields already in it. Big-endian
 * values of 16 to 32 bits are laid out by the store helpers, which the appending and the patching
 * calls share. Patching goes through at(), which checks the range, so it never makes the buffer
 * longer.
 */
#include "common/ByteWriter.h"

#include <utility>

#include "common/Exception.h"

namespace {

void store16be(char* p, uint16_t v) {
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
}

void store24be(char* p, uint32_t v) {
    // Checked before the first store, so a refused value leaves the target bytes as they were.
    if (v > 0xFFFFFF) throw IOException("Value " + std::to_string(v) + " does not fit 24 bits");
    p[0] = static_cast<char>(v >> 16);
    p[1] = static_cast<char>(v >> 8);
    p[2] = static_cast<char>(v);
}

void store32be(char* p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

}  // namespace

void ByteWriter::u8(uint8_t v) { mBuf.push_back(static_cast<char>(v)); }

void ByteWriter::u16be(uint16_t v) {
    char b[2];
    store16be(b, v);
    mBuf.append(b, 2);
}

void ByteWriter::u24be(uint32_t v) {
    char b[3];
    store24be(b, v);
    mBuf.append(b, 3);
}

void ByteWriter::u32be(uint32_t v) {
    char b[4];
    store32be(b, v);
    mBuf.append(b, 4);
}

void ByteWriter::u64be(uint64_t v) {
    u32be(static_cast<uint32_t>(v >> 32));
    u32be(static_cast<uint32_t>(v));
}

void ByteWriter::u16le(uint16_t v) {
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
}

void ByteWriter::u32le(uint32_t v) {
    // Low half first: 0xDEADBEEF goes out as EF BE AD DE.
    u16le(static_cast<uint16_t>(v));
    u16le(static_cast<uint16_t>(v >> 16));
}

void ByteWriter::u64le(uint64_t v) {
    u32le(static_cast<uint32_t>(v));
    u32le(static_cast<uint32_t>(v >> 32));
}

void ByteWriter::bytes(const void* data, size_t n) {
    if (n) mBuf.append(static_cast<const char*>(data), n);
}

char* ByteWriter::at(size_t offset, size_t n) {
    // The first test keeps the subtraction from wrapping; offset + n could wrap for a huge offset.
    // With 7 bytes written, offset 5 and n = 4, only 2 are left and it throws.
    if (offset > mBuf.size() || n > mBuf.size() - offset)
        throw IOException("Field at offset " + std::to_string(offset) + " lies beyond the " +
                          std::to_string(mBuf.size()) + " bytes written");
    // The pointer holds only until the next append, which may move the buffer.
    return &mBuf[offset];
}

void ByteWriter::putU16beAt(size_t offset, uint16_t v) { store16be(at(offset, 2), v); }
void ByteWriter::putU24beAt(size_t offset, uint32_t v) { store24be(at(offset, 3), v); }
void ByteWriter::putU32beAt(size_t offset, uint32_t v) { store32be(at(offset, 4), v); }

std::string ByteWriter::take() {
    std::string out;
    // Swapping with an empty string leaves mBuf surely empty; a moved-from string has no specified
    // content.
    out.swap(mBuf);
    return out;
}
