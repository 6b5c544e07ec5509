/*
 * Computes HMAC-SHA1 with OpenSSL digest contexts. The constructor hashes the two padded key
 * blocks into mInner and mOuter, which are then only copied from; mWork carries the current
 * message, from reset through update to final. OpenSSL failures throw.
 */
#include "cloud/HmacSha1.h"

#include <openssl/crypto.h>

#include <cstring>

#include "common/Exception.h"

namespace {

const int kBlockSize = 64;

void check(int ok, const char* what) {
    if (ok != 1) throw Exception(std::string("HMAC-SHA1: ") + what + " failed");
}

}  // namespace

HmacSha1::HmacSha1(const void* key, size_t keyLength)
    : mInner(EVP_MD_CTX_new()), mOuter(EVP_MD_CTX_new()), mWork(EVP_MD_CTX_new()),
      mKey(static_cast<const char*>(key), keyLength) {
    if (!mInner || !mOuter || !mWork) throw Exception("HMAC-SHA1: out of memory");
    // The zeros pad a short key to the block: a 20-byte key is followed by 44 of them. A key over
    // 64 bytes is replaced by its 20-byte digest first.
    unsigned char block[kBlockSize] = {0};
    if (keyLength > static_cast<size_t>(kBlockSize)) {
        unsigned int n = 0;
        check(EVP_Digest(key, keyLength, block, &n, EVP_sha1(), nullptr), "key digest");
    } else if (keyLength > 0) {
        memcpy(block, key, keyLength);
    }
    unsigned char pad[kBlockSize];
    for (int i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x36;
    check(EVP_DigestInit_ex(mInner.get(), EVP_sha1(), nullptr), "init");
    check(EVP_DigestUpdate(mInner.get(), pad, kBlockSize), "update");
    for (int i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x5c;
    check(EVP_DigestInit_ex(mOuter.get(), EVP_sha1(), nullptr), "init");
    check(EVP_DigestUpdate(mOuter.get(), pad, kBlockSize), "update");
    // A plain memset of arrays about to go out of scope could be optimised away.
    OPENSSL_cleanse(block, sizeof(block));
    OPENSSL_cleanse(pad, sizeof(pad));
    reset();
}

HmacSha1::~HmacSha1() { OPENSSL_cleanse(&mKey[0], mKey.size()); }

void HmacSha1::reset() { check(EVP_MD_CTX_copy_ex(mWork.get(), mInner.get()), "copy"); }

void HmacSha1::update(const void* data, size_t length) {
    if (length > 0) check(EVP_DigestUpdate(mWork.get(), data, length), "update");
}

void HmacSha1::final(unsigned char* out) {
    unsigned char inner[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    check(EVP_DigestFinal_ex(mWork.get(), inner, &n), "final");
    // The inner digest is already saved, so mWork can be reused for the outer pass. It ends
    // finalised, hence the reset before another message.
    check(EVP_MD_CTX_copy_ex(mWork.get(), mOuter.get()), "copy");
    check(EVP_DigestUpdate(mWork.get(), inner, n), "update");
    check(EVP_DigestFinal_ex(mWork.get(), out, &n), "final");
}

void HmacSha1::digest(const void* data, size_t length, unsigned char* out) {
    reset();
    update(data, length);
    final(out);
}

bool HmacSha1::hasKey(const void* key, size_t keyLength) const {
    // Lengths are compared first, so CRYPTO_memcmp reads within both keys; its time doesn't depend
    // on where they differ.
    return keyLength == mKey.size() && CRYPTO_memcmp(key, mKey.data(), keyLength) == 0;
}
