#pragma once

#include <cstddef>
#include <string>

// The key format of encrypted cloud folders: a random 32-byte folder key,
// wrapped by AES key wrap (RFC 3394, default initial value) under a 32-byte
// key derived by PBKDF2-HMAC-SHA1 (2 iterations) from the passphrase and a
// 4-byte salt, and checked by an HMAC-SHA1 of the folder key under the
// derived key, as 40 lower-case hexadecimal digits. Wrapped key and salt
// travel in base64.
//
// Thread safety: plain functions over the caller's buffers.
namespace folderkeys {

const size_t kKeySize = 32;
const size_t kSaltSize = 4;
const size_t kWrappedSize = kKeySize + 8;
const size_t kCheckCodeSize = 41;  // 40 digits and a terminating zero
const int kIterations = 2;

// Fills size bytes from the random source; false when it failed.
bool randomBytes(char* out, size_t size);
// PBKDF2-HMAC-SHA1 of passphrase and salt into out (kKeySize bytes).
void deriveKey(const std::string& passphrase, const char* salt, size_t saltSize, char* out);
// Wraps kKeySize bytes of folderKey under derived into out (kWrappedSize).
void wrapKey(const char* derived, const char* folderKey, char* out);
// Unwraps size bytes under derived into out (kKeySize); false, with out
// all zero, when they are not a wrapped 32-byte key under this derived key.
bool unwrapKey(const char* derived, const char* wrapped, size_t size, char* out);
// The check code of folderKey under derived into out (kCheckCodeSize).
void checkCode(const char* derived, const char* folderKey, char* out);

}  // namespace folderkeys
