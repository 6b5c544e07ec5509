// The folder key format against the RFC 3394 test vector and against the
// same values computed here with OpenSSL's own PBKDF2, key wrap and HMAC.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "nas/portal/FolderKeys.h"

#include <openssl/aes.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/StringUtils.h"

using namespace folderkeys;

namespace {

// Takes two digits at a time, so "a1b2" gives the bytes 0xa1 and 0xb2; a single digit left at the
// end is dropped.
std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

std::string hex(const std::string& s) {
    return StringUtils::hexEncode(s.data(), static_cast<unsigned>(s.size()));
}

const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// Checks the wrapped bytes against the published vector first, then that unwrapKey gets the data
// back from them, so an error made alike in both directions can't pass.
TEST(FolderKeys, Rfc3394WrapOf256BitsUnder256BitKek) {
    std::string kek = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    std::string data = unhex("00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f");
    char wrapped[kWrappedSize];
    wrapKey(kek.data(), data.data(), wrapped);
    EXPECT_EQ(hex(std::string(wrapped, kWrappedSize)),
              "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21");
    char back[kKeySize];
    ASSERT_TRUE(unwrapKey(kek.data(), wrapped, kWrappedSize, back));
    EXPECT_EQ(std::string(back, kKeySize), data);
}

TEST(FolderKeys, FixedPassphraseAndSaltMatchOpenSSLComputedDirectly) {
    const std::string passphrase = "correct horse";
    const std::string salt = unhex("a1b2c3d4");
    const std::string folderKey =
        unhex("8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677");

    // Our format.
    char derived[kKeySize], wrapped[kWrappedSize], code[kCheckCodeSize];
    deriveKey(passphrase, salt.data(), salt.size(), derived);
    wrapKey(derived, folderKey.data(), wrapped);
    checkCode(derived, folderKey.data(), code);

    // OpenSSL, through its generic PBKDF2, its AES key-wrap functions and HMAC.
    unsigned char d2[32];
    // The iterations and sizes are written out as numbers, not taken from the header: a change of
    // kIterations, which would break existing keys, makes the comparison fail.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), u(salt),
                                4, 2, EVP_sha1(), 32, d2),
              1);
    AES_KEY kek;
    AES_set_encrypt_key(d2, 256, &kek);
    unsigned char w2[40];
    // A null initial value selects the default one of the RFC; the call returns the length
    // written, 32 + 8 = 40.
    ASSERT_EQ(AES_wrap_key(&kek, nullptr, w2, u(folderKey), 32), 40);
    unsigned char mac[20];
    unsigned macLen = 0;
    HMAC(EVP_sha1(), d2, 32, u(folderKey), 32, mac, &macLen);

    EXPECT_EQ(std::string(derived, 32), std::string(reinterpret_cast<char*>(d2), 32));
    EXPECT_EQ(std::string(wrapped, 40), std::string(reinterpret_cast<char*>(w2), 40));
    EXPECT_EQ(std::string(code), hex(std::string(reinterpret_cast<char*>(mac), 20)));
    EXPECT_EQ(strlen(code), 40u);
    // The wire texts: 56 and 8 characters of padded base64.
    EXPECT_EQ(StringUtils::base64Encode(wrapped, kWrappedSize).size(), 56u);
    // Base64 turns each started group of three bytes into four characters: 4 bytes make two
    // groups, so 8 characters, and 40 bytes make fourteen, so 56.
    EXPECT_EQ(StringUtils::base64Encode(salt.data(), 4), "obLD1A==");
}

TEST(FolderKeys, UnwrapRefusesWrongKeysAndOddLengthsWithoutWritingPastTheKey) {
    std::string kek(32, 'k'), other(32, 'o'), key(32, 'f');
    char wrapped[kWrappedSize];
    wrapKey(kek.data(), key.data(), wrapped);

    // Both members are char arrays, so guard follows out directly and a write past the 32nd byte
    // shows there.
    struct {
        char out[kKeySize];
        char guard[8];
    } buf;
    // Every size but the one accepted, 40, must fail: 24 would be a wrapped 16-byte key, 39 is one
    // byte short, and 48 would unwrap to 40 bytes, more than out holds.
    for (size_t size : {size_t(0), size_t(8), size_t(16), size_t(24), size_t(39), size_t(48),
                        size_t(64)}) {
        std::string input(64, 'x');
        // The input starts with a properly wrapped key, so only the size can be the reason for the
        // refusal; its 64 bytes cover the largest size tried.
        memcpy(&input[0], wrapped, kWrappedSize);
        // A fill that isn't zero, so the zeros expected in out must have been written by
        // unwrapKey.
        memset(&buf, 0x55, sizeof(buf));
        EXPECT_FALSE(unwrapKey(kek.data(), input.data(), size, buf.out)) << size;
        EXPECT_EQ(std::string(buf.out, kKeySize), std::string(kKeySize, '\0')) << size;
        EXPECT_EQ(std::string(buf.guard, 8), std::string(8, '\x55')) << size;
    }
    // Under the wrong key the result is the all-zero key.
    EXPECT_FALSE(unwrapKey(other.data(), wrapped, kWrappedSize, buf.out));
    EXPECT_EQ(std::string(buf.out, kKeySize), std::string(kKeySize, '\0'));
}
