/*
 * Encrypts and decrypts AES-CBC, on whole buffers and as streams, with the cipher set up in one
 * place from a key schedule. EVP's own padding is off: the code here appends 1 to 16 bytes, each
 * holding the pad length, and checks them when decrypting. The output stream sends the IV first in
 * the clear, then ciphertext in whole blocks, and the padded last block on close. The input stream
 * reads that IV back and keeps its newest decrypted block aside, since it can't tell padding from
 * data until the source ends. Both streams need initializeStream before use, and errors are thrown
 * as exceptions.
 */
#include "common/AesStream.h"

#include <algorithm>
#include <cstring>

#include "common/AesKeySchedule.h"
#include "common/Exception.h"

namespace {

const int kBlock = AES_BLOCK_SIZE;
const int kReadSize = 65536;

const EVP_CIPHER* cipherFor(int keyBytes) {
    switch (keyBytes) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
    }
}

// The schedule must match the direction: an encryption schedule to encrypt, a decryption one to
// decrypt. If no key can be recovered the size is -1, cipherFor gives null and the set-up throws.
EvpCipherCtxPtr makeContext(const aes_key_st* schedule, const unsigned char* iv, bool encrypt) {
    if (schedule == nullptr)
        throw Exception("AES stream: no key schedule");
    unsigned char key[32];
    int keyBytes = encrypt ? aesKeyFromEncryptSchedule(*schedule, key)
                           : aesKeyFromDecryptSchedule(*schedule, key);
    const EVP_CIPHER* cipher = cipherFor(keyBytes);
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    bool ok = cipher != nullptr && ctx &&
              EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
    // Wiped before the check, so the key leaves the stack on the failure path too.
    OPENSSL_cleanse(key, sizeof key);
    if (!ok)
        throw Exception("AES stream: failed to set up the cipher");
    return ctx;
}

// CBC over whole blocks, in place.
void cbcInPlace(EVP_CIPHER_CTX* ctx, unsigned char* data, int len) {
    // With padding off, EVP gives back as many bytes as it takes for whole blocks. A shorter
    // output means len was not a multiple of 16.
    int outLen = 0;
    if (len > 0 && (EVP_CipherUpdate(ctx, data, &outLen, data, len) != 1 || outLen != len))
        throw Exception("AES stream: cipher failed");
}

}  // namespace

// Data needs room for up to 16 bytes past len. With len 20 the pad is 12 and the result 32; with
// len 32 a whole block is added, giving 48. The IV is not stored in data, so the caller must keep
// it for decryption.
int aesCbcEncryptInPlace(aes_key_st* key, const char* iv, unsigned char* data, int len) {
    if (iv == nullptr) throw Exception("AES stream: no IV");
    if (len < 0 || (len > 0 && data == nullptr))
        throw IOException("EncryptedOutputStream: invalid write length");
    EvpCipherCtxPtr ctx = makeContext(key, reinterpret_cast<const unsigned char*>(iv), true);
    int pad = kBlock - len % kBlock;
    memset(data + len, pad, pad);
    cbcInPlace(ctx.get(), data, len + pad);
    return len + pad;
}

namespace {

void checkCipherLength(int len) {
    if (len <= 0) throw Exception("Failed to decrypt stream: no data");
    if (len % kBlock != 0) throw Exception("Failed to decrypt stream: trailing partial block");
}

// Decrypts whole blocks with a context that has its key and IV, then checks
// and drops the padding.
int decryptPadded(EVP_CIPHER_CTX* ctx, const unsigned char* in, int len, unsigned char* out) {
    int outLen = 0;
    if (EVP_CipherUpdate(ctx, out, &outLen, in, len) != 1 || outLen != len)
        throw Exception("AES stream: cipher failed");
    // With len 32 and a last byte of 12, bytes 20 to 31 must all be 12 and 20 is returned. Out
    // needs room for len bytes, padding included, and has already been written when bad padding
    // throws.
    int pad = out[len - 1];
    bool ok = pad >= 1 && pad <= kBlock;
    for (int i = len - pad; ok && i < len; ++i) ok = out[i] == pad;
    if (!ok) throw Exception("Failed to decrypt stream: bad padding");
    return len - pad;
}

// The part of a schedule its rounds use.
size_t scheduleBytes(const aes_key_st& key) {
    // The clamp keeps the comparison inside rd_key, which has room for 14 rounds. Ten rounds use 4
    // * 11 = 44 words; what lies beyond them is not compared.
    int rounds = key.rounds < 0 || key.rounds > 14 ? 14 : key.rounds;
    return sizeof(key.rd_key[0]) * 4 * static_cast<size_t>(rounds + 1);
}

bool sameSchedule(const aes_key_st& a, const aes_key_st& b) {
    return a.rounds == b.rounds && memcmp(a.rd_key, b.rd_key, scheduleBytes(a)) == 0;
}

}  // namespace

int aesCbcDecrypt(aes_key_st* key, const unsigned char* iv, const unsigned char* in, int len,
                  unsigned char* out) {
    checkCipherLength(len);
    EvpCipherCtxPtr ctx = makeContext(key, iv, false);
    return decryptPadded(ctx.get(), in, len, out);
}

AesCbcDecrypter::~AesCbcDecrypter() { OPENSSL_cleanse(&mKey, sizeof mKey); }

// Keeps the context between calls, because recovering the key means building a schedule again to
// compare. The whole schedule is compared, not its address, so a caller may reuse the same struct
// for another key.
int AesCbcDecrypter::decrypt(const aes_key_st* key, const unsigned char* iv,
                             const unsigned char* in, int len, unsigned char* out) {
    checkCipherLength(len);
    if (mCtx && key != nullptr && sameSchedule(*key, mKey)) {
        // The key stays; only the chaining starts again from this IV.
        if (EVP_CipherInit_ex(mCtx.get(), nullptr, nullptr, nullptr, iv, 0) != 1)
            throw Exception("AES stream: failed to set up the cipher");
    } else {
        // Dropped first: if makeContext throws, no old context is left to be paired with mKey on
        // the next call. A null key has thrown before it is copied.
        mCtx.reset();
        mCtx = makeContext(key, iv, false);
        mKey = *key;
    }
    return decryptPadded(mCtx.get(), in, len, out);
}

void EncryptedOutputStream::initializeStream(OutputStream* next, aes_key_st* key, char* iv) {
    if (iv == nullptr)
        throw Exception("AES stream: no IV");
    mCtx = makeContext(key, reinterpret_cast<unsigned char*>(iv), true);
    mNext = next;
    mPendingCount = 0;
    mClosed = false;
    if (mNext == nullptr)
        throw Exception("write: Output stream is not set in EncryptedOutputStream");
    // A copy, because write takes a mutable buffer and may change it, as this class's own write
    // does.
    char ivCopy[kBlock];
    memcpy(ivCopy, iv, kBlock);
    mNext->write(ivCopy, kBlock);
}

void EncryptedOutputStream::encrypt(unsigned char* data, int len) {
    cbcInPlace(mCtx.get(), data, len);
}

// Encrypts in place, so the caller's buffer is overwritten wherever it holds whole blocks. With 5
// bytes pending, a write of 40 completes a block with 11, sends 16 of the remaining 29 and keeps
// 13.
void EncryptedOutputStream::write(char* data, int len) {
    if (mNext == nullptr || mClosed)
        throw Exception("write: Output stream is not set in EncryptedOutputStream");
    if (len < 0 || (len > 0 && data == nullptr))
        throw IOException("EncryptedOutputStream: invalid write length");
    unsigned char* p = reinterpret_cast<unsigned char*>(data);
    if (mPendingCount > 0 && mPendingCount + len >= kBlock) {
        int take = kBlock - mPendingCount;
        memcpy(mPending + mPendingCount, p, take);
        encrypt(mPending, kBlock);
        mNext->write(reinterpret_cast<char*>(mPending), kBlock);
        mPendingCount = 0;
        p += take;
        len -= take;
    }
    // Bytes still pending here mean the new data didn't complete the block, so all of it joins
    // them. Fewer than 16 are ever left pending.
    int tail = mPendingCount > 0 ? len : len % kBlock;
    int whole = len - tail;
    memcpy(mPending + mPendingCount, p + whole, tail);
    mPendingCount += tail;
    if (whole > 0) {
        encrypt(p, whole);
        mNext->write(reinterpret_cast<char*>(p), whole);
    }
}

// Pending bytes stay behind, since a partial block can't be encrypted before close pads it.
void EncryptedOutputStream::flush() {
    if (mClosed)
        return;
    if (mNext == nullptr)
        throw Exception("flush: Output stream is not set in EncryptedOutputStream");
    mNext->flush();
}

void EncryptedOutputStream::close() {
    if (mClosed)
        return;
    if (mNext == nullptr)
        throw Exception("flush: Output stream is not set in EncryptedOutputStream");
    int pad = kBlock - (mPendingCount % kBlock);
    memset(mPending + mPendingCount, pad, pad);
    encrypt(mPending, kBlock);
    // Set before writing, so a second close after a failed write doesn't encrypt another padding
    // block.
    mClosed = true;
    mPendingCount = 0;
    mNext->write(reinterpret_cast<char*>(mPending), kBlock);
    mNext->close();
}

// The extra block makes room for up to 15 ciphertext bytes left over from the last read, ahead of
// a full chunk.
EncryptedInputStream::EncryptedInputStream() : mBuffer(new unsigned char[kReadSize + kBlock]) {}

void EncryptedInputStream::initializeStream(InputStream* next, aes_key_st* key) {
    mNext = next;
    mPendingCount = 0;
    mHasHeld = false;
    mFirstPos = mFirstEnd = 0;
    mOutPos = mOutEnd = 0;
    mEnded = false;
    mError.clear();
    if (mNext == nullptr)
        throw Exception("read: Input stream is not set in EncryptedInputStream");
    // The IV may arrive in pieces; only the end of the stream cuts it short.
    unsigned char iv[kBlock];
    int got = 0;
    while (got < kBlock) {
        int n = mNext->read(reinterpret_cast<char*>(iv) + got, kBlock - got);
        if (n <= 0)
            break;
        got += n;
    }
    if (got != kBlock)
        throw Exception("Failed to read iv ");
    mCtx = makeContext(key, iv, false);
}

void EncryptedInputStream::fail(const char* message) {
    // Remembered so that later reads throw the same error instead of going on with broken data.
    mError = message;
    throw Exception(mError);
}

void EncryptedInputStream::finish() {
    mEnded = true;
    if (mPendingCount != 0)
        fail("Failed to decrypt stream: trailing partial block");
    if (!mHasHeld)
        fail("Failed to decrypt stream: no data");
    // The held block is the last one. A pad of 3 leaves 13 bytes to serve, a pad of 16 none.
    int pad = mHeld[kBlock - 1];
    bool ok = pad >= 1 && pad <= kBlock;
    for (int i = kBlock - pad; ok && i < kBlock; ++i)
        ok = mHeld[i] == pad;
    if (!ok)
        fail("Failed to decrypt stream: bad padding");
    memcpy(mFirst, mHeld, kBlock - pad);
    mFirstPos = 0;
    mFirstEnd = kBlock - pad;
    mHasHeld = false;
}

void EncryptedInputStream::fill(int want) {
    int chunk = want < kBlock ? kBlock : (want > kReadSize ? kReadSize : want);
    // Reads until there is something to serve or the source ends; a first read of 16 bytes only
    // fills the held block, so it goes round again. A first read of 40 decrypts 32, serves 16,
    // holds 16 and leaves 8 pending.
    while (mFirstPos == mFirstEnd && mOutPos == mOutEnd && !mEnded) {
        memcpy(mBuffer.get(), mPending, mPendingCount);
        int n = mNext->read(reinterpret_cast<char*>(mBuffer.get()) + mPendingCount, chunk);
        if (n < 0)
            fail("Failed to decrypt stream: read failed");
        if (n == 0) {
            finish();
            return;
        }
        int total = mPendingCount + n;
        int whole = total - total % kBlock;
        mPendingCount = total - whole;
        memcpy(mPending, mBuffer.get() + whole, mPendingCount);
        if (whole == 0)
            continue;
        cbcInPlace(mCtx.get(), mBuffer.get(), whole);
        // Serve the block held from before, then all new blocks but the last.
        if (mHasHeld) {
            memcpy(mFirst, mHeld, kBlock);
            mFirstPos = 0;
            mFirstEnd = kBlock;
        }
        memcpy(mHeld, mBuffer.get() + whole - kBlock, kBlock);
        mHasHeld = true;
        mOutPos = 0;
        mOutEnd = whole - kBlock;
    }
}

// May return less than len. For a len above 0, a result of 0 means the end, as fill returns with
// nothing to serve only then.
int EncryptedInputStream::read(char* buf, int len) {
    if (mNext == nullptr)
        throw Exception("read: Input stream is not set in EncryptedInputStream");
    if (len < 0 || (len > 0 && buf == nullptr))
        throw IOException("EncryptedInputStream: invalid read length");
    if (!mError.empty())
        throw Exception(mError);
    if (len == 0)
        return 0;
    fill(len);
    int done = 0;
    int n = std::min(len, mFirstEnd - mFirstPos);
    memcpy(buf, mFirst + mFirstPos, n);
    mFirstPos += n;
    done += n;
    n = std::min(len - done, mOutEnd - mOutPos);
    memcpy(buf + done, mBuffer.get() + mOutPos, n);
    mOutPos += n;
    return done + n;
}

// When the last block is all padding, this stays false after the last data byte until one more
// read finds the end.
bool EncryptedInputStream::eof() {
    return mEnded && mError.empty() && mFirstPos == mFirstEnd && mOutPos == mOutEnd;
}

void EncryptedInputStream::close() {
    InputStream* next = mNext;
    // Cleared first, so the source is closed once and later reads throw.
    mNext = nullptr;
    if (next != nullptr)
        next->close();
}
