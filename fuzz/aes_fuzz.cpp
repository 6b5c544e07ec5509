// The AES reader over outside bytes (restored chunks): data or a clean
// error. And what the AES writer makes of the bytes decrypts to them again,
// however the reads are cut.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/AesKeySchedule.h"
#include "common/AesStream.h"
#include "common/BufferStream.h"
#include "common/Exception.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

struct Keys {
    aes_key_st encrypt;
    aes_key_st decrypt;
    Keys() {
        FUZZ_CHECK(makeAesEncryptSchedule(fuzz::kAesKey, 256, &encrypt) == 0, "encrypt schedule");
        FUZZ_CHECK(makeAesDecryptSchedule(fuzz::kAesKey, 256, &decrypt) == 0, "decrypt schedule");
    }
};

Keys& keys() {
    static Keys k;
    return k;
}

// Reads the whole stream in pieces of varying size.
std::string readAll(InputStream& in, size_t seed) {
    std::string out;
    char buf[97];
    for (size_t round = 0; round < 1000000; ++round) {
        int n = in.read(buf, static_cast<int>(1 + (seed + round * 13) % sizeof buf));
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const size_t seed = size ? data[size - 1] : 0;

    // Outside bytes.
    try {
        BufferInputStream source(bytes, static_cast<int>(size));
        EncryptedInputStream reader;
        reader.initializeStream(&source, &keys().decrypt);
        readAll(reader, seed);
        reader.close();
    } catch (const Exception&) {
    }

    // Writer, then reader. The IV is the input's first bytes.
    char iv[16] = {};
    memcpy(iv, bytes, std::min(size, sizeof iv));
    std::vector<char> sealed(size + 64);
    BufferOutputStream sink(sealed.data(), static_cast<int>(sealed.size()));
    EncryptedOutputStream writer;
    writer.initializeStream(&sink, &keys().encrypt, iv);
    std::string plain(bytes, size);
    for (size_t at = 0; at < plain.size();) {
        size_t piece = std::min(plain.size() - at, 1 + (seed * 5 + at) % 40);
        writer.write(&plain[at], static_cast<int>(piece));  // encrypted in place
        at += piece;
    }
    writer.close();
    FUZZ_CHECK(sink.used() == static_cast<int>(16 + (size / 16 + 1) * 16), "ciphertext size");

    BufferInputStream source(sealed.data(), sink.used());
    EncryptedInputStream reader;
    std::string back;
    try {
        reader.initializeStream(&source, &keys().decrypt);
        back = readAll(reader, seed + 1);
        FUZZ_CHECK(reader.eof(), "not at the end");
    } catch (const Exception& e) {
        FUZZ_CHECK(false, std::string("written stream refused: ") + e.what());
    }
    FUZZ_CHECK(back == std::string(bytes, size), "decrypted otherwise");
    return 0;
}
