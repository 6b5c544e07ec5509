// The one place that calls OpenSSL's low-level AES key set-up; everything
// else encrypts through EVP.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "common/AesKeySchedule.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace {

// Key size in 32-bit words for a round count, or 0.
int keyWords(int rounds) {
    switch (rounds) {
    case 10: return 4;
    case 12: return 6;
    case 14: return 8;
    default: return 0;
    }
}

void putWord(unsigned char* out, uint32_t w) {
    out[0] = static_cast<unsigned char>(w >> 24);
    out[1] = static_cast<unsigned char>(w >> 16);
    out[2] = static_cast<unsigned char>(w >> 8);
    out[3] = static_cast<unsigned char>(w);
}

unsigned char xtime(unsigned char b) {
    return static_cast<unsigned char>((b << 1) ^ ((b & 0x80) ? 0x1b : 0));
}

bool validBits(int bits) {
    return bits == 128 || bits == 192 || bits == 256;
}

}  // namespace

int makeAesEncryptSchedule(const unsigned char* key, int bits, aes_key_st* schedule) {
    if (key == nullptr || schedule == nullptr || !validBits(bits))
        return -1;
    return AES_set_encrypt_key(key, bits, schedule) == 0 ? 0 : -1;
}

int makeAesDecryptSchedule(const unsigned char* key, int bits, aes_key_st* schedule) {
    if (key == nullptr || schedule == nullptr || !validBits(bits))
        return -1;
    return AES_set_decrypt_key(key, bits, schedule) == 0 ? 0 : -1;
}

namespace {

// The bytes of round-key word i: OpenSSL's C code keeps each word as a
// big-endian number, its assembler versions keep the bytes in memory order.
void wordBytes(const aes_key_st& schedule, int i, bool memoryOrder, unsigned char* out) {
    if (memoryOrder)
        memcpy(out, &schedule.rd_key[i], 4);
    else
        putWord(out, static_cast<uint32_t>(schedule.rd_key[i]));
}

// MixColumns on one column; undoes the InvMixColumns that the decryption
// schedule applies to its inner round keys.
void mixColumn(unsigned char* b) {
    unsigned char r[4];
    for (int i = 0; i < 4; ++i) {
        unsigned char a0 = b[i], a1 = b[(i + 1) % 4], a2 = b[(i + 2) % 4], a3 = b[(i + 3) % 4];
        r[i] = static_cast<unsigned char>(xtime(a0) ^ xtime(a1) ^ a1 ^ a2 ^ a3);
    }
    memcpy(b, r, 4);
}

void extractKey(const aes_key_st& schedule, bool decrypt, bool memoryOrder, unsigned char* key) {
    int rounds = schedule.rounds;
    for (int j = 0; j < keyWords(rounds); ++j) {
        if (!decrypt) {
            // The first round keys are the key itself.
            wordBytes(schedule, j, memoryOrder, key + 4 * j);
            continue;
        }
        // The decryption schedule holds the encryption round keys in
        // reverse order, the inner ones passed through InvMixColumns.
        int round = j / 4;
        wordBytes(schedule, 4 * (rounds - round) + j % 4, memoryOrder, key + 4 * j);
        if (round != 0)
            mixColumn(key + 4 * j);
    }
}

// Finds the key whose schedule is exactly the one given.
int keyFromSchedule(const aes_key_st& schedule, bool decrypt, unsigned char* key) {
    int nk = keyWords(schedule.rounds);
    if (nk == 0)
        return -1;
    for (bool memoryOrder : {false, true}) {
        extractKey(schedule, decrypt, memoryOrder, key);
        aes_key_st check;
        memset(&check, 0, sizeof check);
        int rc = decrypt ? AES_set_decrypt_key(key, 32 * nk, &check)
                         : AES_set_encrypt_key(key, 32 * nk, &check);
        size_t used = sizeof(check.rd_key[0]) * 4 * (schedule.rounds + 1);
        if (rc == 0 && memcmp(check.rd_key, schedule.rd_key, used) == 0) {
            OPENSSL_cleanse(&check, sizeof check);
            return 4 * nk;
        }
        OPENSSL_cleanse(&check, sizeof check);
    }
    OPENSSL_cleanse(key, 4 * nk);
    return -1;
}

}  // namespace

int aesKeyFromEncryptSchedule(const aes_key_st& schedule, unsigned char* key) {
    return keyFromSchedule(schedule, false, key);
}

int aesKeyFromDecryptSchedule(const aes_key_st& schedule, unsigned char* key) {
    return keyFromSchedule(schedule, true, key);
}
