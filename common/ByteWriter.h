#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Builds a message for the wire: integers in the byte order their name says,
// whatever the host's order. Length fields that precede their data are
// written as a placeholder and filled in with the put...At calls once the
// data is known. One thread at a time.
class ByteWriter {
public:
    ByteWriter() = default;

    void u8(uint8_t v);
    void u16be(uint16_t v);
    // The low 24 bits; a larger value is refused (IOException).
    void u24be(uint32_t v);
    void u32be(uint32_t v);
    void u64be(uint64_t v);
    void u16le(uint16_t v);
    void u32le(uint32_t v);
    void u64le(uint64_t v);
    void bytes(const void* data, size_t n);
    void string(const std::string& s) { bytes(s.data(), s.size()); }

    // Overwrite bytes already written (a length field); IOException when
    // the field would reach past what was written.
    void putU16beAt(size_t offset, uint16_t v);
    void putU24beAt(size_t offset, uint32_t v);
    void putU32beAt(size_t offset, uint32_t v);

    size_t size() const { return mBuf.size(); }
    const std::string& data() const { return mBuf; }
    // Hands the bytes over and leaves the writer empty.
    std::string take();
    void clear() { mBuf.clear(); }
    void reserve(size_t n) { mBuf.reserve(n); }

private:
    char* at(size_t offset, size_t n);

    std::string mBuf;
};
