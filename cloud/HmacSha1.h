#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>

// HMAC-SHA1 (RFC 2104) under one key, for chunk ids and map names. The key's
// inner and outer digest states are prepared once, so each message costs only
// its own hashing: a chunker names thousands of chunks under one folder key.
//
// One thread at a time.
class HmacSha1 {
public:
    static const int kDigestSize = 20;

    HmacSha1(const void* key, size_t keyLength);
    ~HmacSha1();
    HmacSha1(const HmacSha1&) = delete;
    HmacSha1& operator=(const HmacSha1&) = delete;

    // Starts a new message (a fresh object has one started).
    void reset();
    void update(const void* data, size_t length);
    // Ends the message; reset() before the next one.
    void final(unsigned char* out);
    // reset, update and final in one.
    void digest(const void* data, size_t length, unsigned char* out);

    // True when this object was made with exactly that key.
    bool hasKey(const void* key, size_t keyLength) const;

private:
    struct CtxDeleter {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxDeleter>;

    CtxPtr mInner;  // after the key XOR ipad block
    CtxPtr mOuter;  // after the key XOR opad block
    CtxPtr mWork;
    std::string mKey;
};
