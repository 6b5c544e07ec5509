#pragma once

#include <openssl/aes.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "common/Streams.h"

struct EvpCipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxDeleter>;

// Whole-buffer AES-CBC with PKCS#7 padding, for payloads held in memory: one
// cipher pass, no copy. key is an encryption (resp. decryption) schedule.
// Encrypts data[0, len) in place and pads it; data must have room for
// len + 16 bytes. Returns the ciphertext length.
int aesCbcEncryptInPlace(aes_key_st* key, const char* iv, unsigned char* data, int len);
// Decrypts in[0, len) (a whole number of blocks, at least one) into out,
// which may be in, and checks the padding. Returns the plain length. Throws
// Exception with the stream's texts on a bad size or pad.
int aesCbcDecrypt(aes_key_st* key, const unsigned char* iv, const unsigned char* in, int len,
                  unsigned char* out);

// aesCbcDecrypt for many buffers, most under one key: the cipher is set up
// once per key (its key found from the schedule, expanded again) and each
// buffer only brings its IV. One thread at a time.
class AesCbcDecrypter {
public:
    AesCbcDecrypter() = default;
    ~AesCbcDecrypter();
    AesCbcDecrypter(const AesCbcDecrypter&) = delete;
    AesCbcDecrypter& operator=(const AesCbcDecrypter&) = delete;

    // As aesCbcDecrypt.
    int decrypt(const aes_key_st* key, const unsigned char* iv, const unsigned char* in, int len,
                unsigned char* out);

private:
    EvpCipherCtxPtr mCtx;
    aes_key_st mKey{};  // the schedule mCtx was set up with, while mCtx is set
};

// Writes AES-CBC to the next stream: the 16-byte IV in clear, then the
// ciphertext of the data with PKCS#7 padding, added once, at close(). The next
// stream is not owned but is closed at close(). One object serves one stream.
// One thread at a time.
class EncryptedOutputStream : public OutputStream {
public:
    EncryptedOutputStream() = default;
    EncryptedOutputStream(const EncryptedOutputStream&) = delete;
    EncryptedOutputStream& operator=(const EncryptedOutputStream&) = delete;

    // key is an encryption schedule (see AesKeySchedule.h); iv is 16 bytes.
    // Writes the IV to next.
    void initializeStream(OutputStream* next, aes_key_st* key, char* iv);
    // Whole blocks are encrypted in place: afterwards the caller's buffer
    // holds ciphertext where it held them.
    void write(char* data, int len) override;
    // Passes on whole blocks only; the padding waits for close().
    void flush() override;
    // Pads, writes the last block and closes next. A second close does nothing.
    void close() override;

private:
    void encrypt(unsigned char* data, int len);

    OutputStream* mNext = nullptr;  // not owned
    EvpCipherCtxPtr mCtx;
    unsigned char mPending[AES_BLOCK_SIZE];
    int mPendingCount = 0;
    bool mClosed = false;
};

// Reads what EncryptedOutputStream writes. The last block is held back until
// the next stream has ended, so the padding is found however the next stream
// delivers its bytes; a bad pad or a trailing partial block is an error.
// The next stream is not owned but is closed at close(). One thread at a time.
class EncryptedInputStream : public InputStream {
public:
    EncryptedInputStream();
    EncryptedInputStream(const EncryptedInputStream&) = delete;
    EncryptedInputStream& operator=(const EncryptedInputStream&) = delete;

    // key is a decryption schedule (see AesKeySchedule.h). Reads the IV.
    void initializeStream(InputStream* next, aes_key_st* key);
    // Returns at least one byte unless the end has been reached.
    int read(char* buf, int len) override;
    bool eof() override;
    void close() override;

private:
    // Reads and decrypts until plaintext is ready or the stream has ended.
    void fill(int want);
    void finish();
    [[noreturn]] void fail(const char* message);

    InputStream* mNext = nullptr;  // not owned
    EvpCipherCtxPtr mCtx;
    std::unique_ptr<unsigned char[]> mBuffer;  // ciphertext in, plaintext out
    unsigned char mPending[AES_BLOCK_SIZE];    // ciphertext of an unfinished block
    int mPendingCount = 0;
    unsigned char mHeld[AES_BLOCK_SIZE];  // newest plaintext block, maybe padding
    bool mHasHeld = false;
    unsigned char mFirst[AES_BLOCK_SIZE];  // plaintext served before mBuffer's
    int mFirstPos = 0;
    int mFirstEnd = 0;
    int mOutPos = 0;  // plaintext ready in mBuffer
    int mOutEnd = 0;
    bool mEnded = false;
    std::string mError;  // once failed, every read fails alike
};
