/*
 * Makes, wraps and checks folder keys with OpenSSL. deriveKey turns passphrase and salt into the
 * key that the other steps work under: wrapKey and unwrapKey share one EVP set-up, which differs
 * only in direction, and checkCode computes a keyed digest of the folder key. Nothing is kept
 * between calls, so the caller carries the derived key from one step to the next.
 */
#include "nas/portal/FolderKeys.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace folderkeys {

namespace {

const unsigned char* bytes(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Key wrap through EVP, which needs the wrap mode allowed on its context.
CipherCtx wrapContext(const char* derived, bool encrypt) {
    // The unique_ptr frees the context on every path; a null result tells the caller that the
    // set-up failed.
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return nullptr;
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_wrap(), nullptr, bytes(derived), nullptr,
                          encrypt ? 1 : 0) != 1)
        return nullptr;
    return ctx;
}

}  // namespace

bool randomBytes(char* out, size_t size) {
    return RAND_bytes(reinterpret_cast<unsigned char*>(out), static_cast<int>(size)) == 1;
}

void deriveKey(const std::string& passphrase, const char* salt, size_t saltSize, char* out) {
    PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), static_cast<int>(passphrase.size()), bytes(salt),
                           static_cast<int>(saltSize), kIterations, static_cast<int>(kKeySize),
                           reinterpret_cast<unsigned char*>(out));
}

void wrapKey(const char* derived, const char* folderKey, char* out) {
    // The result is built here and copied out only when its length is right: key wrap adds 8
    // bytes, so 32 become 40.
    unsigned char wrapped[kWrappedSize + 16];
    int n = 0, tail = 0;
    CipherCtx ctx = wrapContext(derived, true);
    bool good = ctx &&
                EVP_CipherUpdate(ctx.get(), wrapped, &n, bytes(folderKey), kKeySize) == 1 &&
                EVP_CipherFinal_ex(ctx.get(), wrapped + n, &tail) == 1 &&
                static_cast<size_t>(n + tail) == kWrappedSize;
    if (good) memcpy(out, wrapped, kWrappedSize);
    else memset(out, 0, kWrappedSize);
}

bool unwrapKey(const char* derived, const char* wrapped, size_t size, char* out) {
    // Cleared first, so each return of false leaves zeros. Under a wrong derived key the integrity
    // check of the key wrap fails and nothing is copied over them.
    memset(out, 0, kKeySize);
    // Only a wrapped 32-byte key fits the output.
    if (size != kWrappedSize) return false;
    unsigned char key[kWrappedSize + 16];
    int n = 0, tail = 0;
    CipherCtx ctx = wrapContext(derived, false);
    bool good = ctx &&
                EVP_CipherUpdate(ctx.get(), key, &n, bytes(wrapped), static_cast<int>(size)) == 1 &&
                EVP_CipherFinal_ex(ctx.get(), key + n, &tail) == 1 &&
                static_cast<size_t>(n + tail) == kKeySize;
    if (good) memcpy(out, key, kKeySize);
    // The local buffer held the folder key in the clear; unlike a plain memset, this call is not
    // optimised away.
    OPENSSL_cleanse(key, sizeof(key));
    return good;
}

void checkCode(const char* derived, const char* folderKey, char* out) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    HMAC(EVP_sha1(), derived, static_cast<int>(kKeySize), bytes(folderKey), kKeySize, mac,
         &length);
    static const char digits[] = "0123456789abcdef";
    // An HMAC-SHA1 has 20 bytes, and each gives two digits, high half first: 0xa1 at i = 3 puts
    // 'a' in out[6] and '1' in out[7].
    for (unsigned i = 0; i < 20; ++i) {
        out[2 * i] = digits[mac[i] >> 4];
        out[2 * i + 1] = digits[mac[i] & 15];
    }
    out[40] = '\0';
}

}  // namespace folderkeys
