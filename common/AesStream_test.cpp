/*
 * Checks the AES-CBC streams and the whole-buffer functions from three sides: against the NIST
 * vector, against each other, and against the openssl command line tool. The fixture derives an
 * encryption and a decryption schedule from one key, and its helpers run a string through an
 * in-memory sink or source and hand back the resulting bytes or the error text. Key and IV are
 * fixed, so equal plaintext gives equal ciphertext and whole streams can be compared byte for
 * byte. Separate tests cover the key schedules, the padding rules, flush and close order, and the
 * exact messages of damaged or unset streams.
 */
#include "common/AesStream.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

#include "common/AesKeySchedule.h"
#include "common/Exception.h"
#include "common/tests/TestStreams.h"

using namespace teststreams;

namespace {

// NIST SP 800-38A, F.2.5 CBC-AES256.Encrypt.
const char* kNistKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
// The output stream sends the IV out first, so it is also the expected start of the encrypted
// stream.
const char* kNistIv = "000102030405060708090a0b0c0d0e0f";
const char* kNistPlain =
    "6bc1bee22e409f96e93d7e117393172a" "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef" "f69f2445df4f9b17ad2b417be66c3710";
// Four blocks for the four of plaintext. The vector has no padding block, so what the stream adds
// after these 64 bytes is left out of the comparison.
const char* kNistCipher =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd6" "9cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461" "b2eb05e2c39be9fcda6c19078c6a9d1b";

class AesStreamTest : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running with a schedule that was not set
    // up.
    void SetUp() override {
        mKey = fromHex(kNistKey);
        mIv = fromHex(kNistIv);
        ASSERT_EQ(makeAesEncryptSchedule(key(), 256, &mEnc), 0);
        ASSERT_EQ(makeAesDecryptSchedule(key(), 256, &mDec), 0);
    }
    const unsigned char* key() { return reinterpret_cast<const unsigned char*>(mKey.data()); }

    // Writes data in pieces of the given sizes (cycled), then closes.
    std::string encrypt(const std::string& data, std::vector<int> pieces = {100000}) {
        // The sizes in pieces must be positive, or the loop would not advance. They repeat until
        // the data is used up and the last is cut to what is left: {31, 2, 16} over 64 bytes
        // writes 31, 2, 16 and 15. Empty data makes no write call, so the whole ciphertext then
        // comes from close().
        StringOutputStream sink;
        EncryptedOutputStream out;
        out.initializeStream(&sink, &mEnc, &mIv[0]);
        // write() encrypts in the buffer it is given, so it gets a copy and the caller's data
        // stays fit for comparison.
        std::string copy = data;
        size_t pos = 0;
        for (size_t i = 0; pos < copy.size(); ++i) {
            int n = static_cast<int>(std::min<size_t>(pieces[i % pieces.size()], copy.size() - pos));
            out.write(&copy[pos], n);
            pos += n;
        }
        out.close();
        EXPECT_EQ(sink.mCloses, 1);
        return sink.mData;
    }

    // The default chunk, 1 << 30, is larger than any stream built in these tests. The source's
    // close count is checked because the input stream has to close a stream it doesn't own, once.
    std::string decrypt(const std::string& stream, int readSize, int chunk = 1 << 30) {
        ChunkedInputStream source(stream, chunk);
        EncryptedInputStream in;
        in.initializeStream(&source, &mDec);
        std::string out = readAll(in, readSize);
        EXPECT_TRUE(in.eof());
        in.close();
        EXPECT_EQ(source.mCloses, 1);
        return out;
    }

    // Initialization is inside the try because a stream too short for its IV fails there, before
    // the first read. A stream that is accepted gives "no failure", which matches none of the
    // expected messages.
    std::string failureOf(const std::string& stream, int readSize = 64) {
        ChunkedInputStream source(stream);
        EncryptedInputStream in;
        try {
            in.initializeStream(&source, &mDec);
            readAll(in, readSize);
        } catch (const Exception& e) {
            return e.what();
        }
        return "no failure";
    }

    std::string mKey;
    std::string mIv;
    // The two schedules are not interchangeable: the output side takes mEnc, the input side mDec.
    aes_key_st mEnc;
    aes_key_st mDec;
};

TEST(AesKeyScheduleTest, KeysComeBackOutOfBothSchedules) {
    for (int bits : {128, 192, 256}) {
        for (int round = 0; round < 20; ++round) {
            unsigned char key[32], back[32];
            ASSERT_EQ(RAND_bytes(key, sizeof key), 1);
            aes_key_st enc, dec;
            ASSERT_EQ(makeAesEncryptSchedule(key, bits, &enc), 0);
            ASSERT_EQ(makeAesDecryptSchedule(key, bits, &dec), 0);
            memset(back, 0, sizeof back);
            ASSERT_EQ(aesKeyFromEncryptSchedule(enc, back), bits / 8);
            EXPECT_EQ(memcmp(key, back, bits / 8), 0) << bits;
            // back holds the right key from the check above. Without clearing it, a function that
            // wrote nothing would pass.
            memset(back, 0, sizeof back);
            ASSERT_EQ(aesKeyFromDecryptSchedule(dec, back), bits / 8);
            EXPECT_EQ(memcmp(key, back, bits / 8), 0) << bits;
        }
    }
}

TEST(AesKeyScheduleTest, RefusesBadInput) {
    unsigned char key[32] = {0};
    aes_key_st s;
    EXPECT_EQ(makeAesEncryptSchedule(key, 100, &s), -1);
    EXPECT_EQ(makeAesDecryptSchedule(nullptr, 256, &s), -1);
    // AES has 10, 12 or 14 rounds for its three key sizes, so 7 belongs to no key and both
    // functions have to refuse it.
    s.rounds = 7;
    EXPECT_EQ(aesKeyFromEncryptSchedule(s, key), -1);
    EXPECT_EQ(aesKeyFromDecryptSchedule(s, key), -1);
}

TEST_F(AesStreamTest, MatchesTheNistVectorWhateverTheWriteSizes) {
    std::string plain = fromHex(kNistPlain);
    // The sizes make blocks end inside a write, between writes and exactly at one. With {31, 2,
    // 16} the bytes waiting after each write are 15, 1, 1 and, after the final 15, none.
    for (auto pieces : std::vector<std::vector<int>>{{64}, {1}, {15, 17}, {31, 2, 16}, {16}}) {
        std::string out = encrypt(plain, pieces);
        // IV, data, padding. 64 is a multiple of 16, so the padding takes a whole block of its
        // own.
        ASSERT_EQ(out.size(), 16u + 64u + 16u);
        EXPECT_EQ(toHex(out.substr(0, 16)), kNistIv);
        EXPECT_EQ(toHex(out.substr(16, 64)), kNistCipher);
        EXPECT_EQ(decrypt(out, 16), plain);
    }
}

TEST_F(AesStreamTest, CiphertextSizeFollowsThePadding) {
    // Padding is 1 to 16 bytes, so the ciphertext is (size / 16 + 1) * 16 long: 15 bytes still fit
    // one block with one pad byte, while 16 need a second block that is nothing but padding.
    const std::pair<int, size_t> cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {32, 48}};
    for (auto [size, cipher] : cases)
        EXPECT_EQ(encrypt(std::string(size, 'a')).size(), 16 + cipher) << size;
}

TEST_F(AesStreamTest, WriteLeavesCiphertextInTheCallersBuffer) {
    std::string plain = fromHex(kNistPlain);
    StringOutputStream sink;
    EncryptedOutputStream out;
    out.initializeStream(&sink, &mEnc, &mIv[0]);
    // Nothing is pending and 64 is four whole blocks, so the entire buffer is overwritten.
    out.write(&plain[0], 64);
    EXPECT_EQ(toHex(plain), kNistCipher);
}

TEST_F(AesStreamTest, FlushPassesOnButPadsOnlyAtClose) {
    std::string data = mixedData(1000);
    StringOutputStream sink;
    EncryptedOutputStream out;
    out.initializeStream(&sink, &mEnc, &mIv[0]);
    std::string copy = data;
    // 37 is two blocks and 5 bytes, so a partial block is usually waiting when flush is called. If
    // flush padded it, the result would differ from the one-piece encryption below. The second
    // flush has nothing new to pass on.
    for (size_t pos = 0; pos < copy.size(); pos += 37) {
        out.write(&copy[pos], static_cast<int>(std::min<size_t>(37, copy.size() - pos)));
        out.flush();
        out.flush();
    }
    EXPECT_GT(sink.mFlushes, 0);
    out.close();
    // After the first close, another close and a flush are accepted but must add no bytes and not
    // close the sink again. Only write is refused, as checked at the end.
    out.close();
    out.flush();
    EXPECT_EQ(sink.mCloses, 1);
    EXPECT_EQ(sink.mData, encrypt(data));
    EXPECT_EQ(decrypt(sink.mData, 100), data);
    char more[] = "x";
    EXPECT_THROW(out.write(more, 1), Exception);
}

TEST_F(AesStreamTest, RoundTripsThroughAnyReadAndChunkSizes) {
    // Sizes lie on and beside the one- and two-block borders, where the held-back last block is
    // either all padding or part data; 70000 needs many reads. Read sizes and chunks below, at and
    // above 16 make the block borders fall differently on both sides of the decrypter.
    for (size_t size : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 1000u, 70000u}) {
        std::string data = mixedData(size, static_cast<unsigned>(size));
        std::string stream = encrypt(data, {7, 16, 100});
        for (int readSize : {1, 5, 16, 20, 4096, 100000})
            for (int chunk : {1, 7, 16, 20, 1 << 30})
                ASSERT_EQ(decrypt(stream, readSize, chunk), data)
                    << size << " " << readSize << " " << chunk;
    }
}

TEST_F(AesStreamTest, BadStreamsFailWithTheirMessage) {
    // 14 bytes of text and 2 of padding make one block, so good is 32 bytes with its IV. The cases
    // below cut or extend it around that length.
    std::string good = encrypt("some plaintext");
    // A last block whose pad bytes disagree: encrypt "..\x02\x03" as it is.
    std::string badPadPlain(15, 'z');
    // The last byte announces two pad bytes, but the byte before it is 3 instead of 2.
    badPadPlain += '\x02';
    badPadPlain[14] = '\x03';
    StringOutputStream raw;
    EncryptedOutputStream out;
    out.initializeStream(&raw, &mEnc, &mIv[0]);
    // A whole block is passed on by write() itself. Leaving out close() means no valid padding
    // follows, so the reader takes this block for the padded one.
    out.write(&badPadPlain[0], 16);
    std::string badPad = raw.mData;  // IV and one block, no padding block
    // A last byte of 0 announces no padding at all, which PKCS#7 does not allow: the count is at
    // least 1.
    std::string zeroPadPlain(16, '\0');
    StringOutputStream raw0;
    EncryptedOutputStream out0;
    out0.initializeStream(&raw0, &mEnc, &mIv[0]);
    out0.write(&zeroPadPlain[0], 16);

    const std::pair<std::string, const char*> cases[] = {
        {badPad, "Failed to decrypt stream: bad padding"},
        {raw0.mData, "Failed to decrypt stream: bad padding"},
        {good + "12345", "Failed to decrypt stream: trailing partial block"},
        {good.substr(0, good.size() - 1), "Failed to decrypt stream: trailing partial block"},
        {good.substr(0, 16), "Failed to decrypt stream: no data"},
        {good.substr(0, 10), "Failed to read iv "},
        {std::string(), "Failed to read iv "},
    };
    for (const auto& [stream, message] : cases)
        EXPECT_EQ(failureOf(stream), message) << toHex(stream);
}

TEST_F(AesStreamTest, AFailedStreamKeepsFailing) {
    // One complete, well-padded block followed by two stray bytes. The second read must fail like
    // the first, and eof() must stay false, so that a caller looping until eof cannot mistake the
    // broken stream for a finished one.
    ChunkedInputStream source(encrypt("abc") + "xy");
    EncryptedInputStream in;
    in.initializeStream(&source, &mDec);
    char buf[64];
    EXPECT_THROW(in.read(buf, sizeof buf), Exception);
    EXPECT_THROW(in.read(buf, sizeof buf), Exception);
    EXPECT_FALSE(in.eof());
}

TEST_F(AesStreamTest, UnsetStreamsRefuseWork) {
    EncryptedInputStream in;
    char buf[16];
    try {
        in.read(buf, 16);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "read: Input stream is not set in EncryptedInputStream");
    }
    EncryptedOutputStream out;
    try {
        out.write(buf, 16);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "write: Output stream is not set in EncryptedOutputStream");
    }
    try {
        out.flush();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "flush: Output stream is not set in EncryptedOutputStream");
    }
}

// The whole-buffer functions write what the streams write and read what
// they read, for every length around the block size.
TEST_F(AesStreamTest, WholeBufferFunctionsMatchTheStreams) {
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 1000u, 262144u}) {
        std::string data = mixedData(n, static_cast<unsigned>(n));
        std::vector<unsigned char> buf(data.begin(), data.end());
        // Padding adds up to 16 bytes in place, and exactly 16 when n is 0 or a multiple of 16.
        buf.resize(n + 16);
        int len = aesCbcEncryptInPlace(&mEnc, &mIv[0], buf.data(), static_cast<int>(n));
        std::string cipher(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(len));
        // The whole-buffer function returns bare ciphertext, while the stream begins with the IV,
        // so the IV is put in front before comparing.
        EXPECT_TRUE(mIv + cipher == encrypt(data)) << n;
        // Input and output are the same buffer, which covers decryption in place.
        int plain = aesCbcDecrypt(&mDec, reinterpret_cast<const unsigned char*>(mIv.data()),
                                  buf.data(), len, buf.data());
        EXPECT_TRUE(std::string(buf.begin(), buf.begin() + plain) == data) << n;
    }
}

TEST_F(AesStreamTest, WholeBufferDecryptRefusesBadInput) {
    // 15 characters and one pad byte give a single block once the IV is cut off, so 15 and 17
    // bytes are the nearest wrong lengths. The last case keeps only the first of two blocks: it
    // decrypts to 16 times 'a', whose value 97 is no possible pad count.
    std::string good = encrypt("some plain text").substr(16);
    const unsigned char* iv = reinterpret_cast<const unsigned char*>(mIv.data());
    struct Case {
        std::string cipher;
        const char* message;
    } cases[] = {
        {"", "Failed to decrypt stream: no data"},
        {good.substr(0, 15), "Failed to decrypt stream: trailing partial block"},
        {good + "x", "Failed to decrypt stream: trailing partial block"},
        {encrypt(std::string(16, 'a')).substr(16, 16), "Failed to decrypt stream: bad padding"},
    };
    for (Case& c : cases) {
        // The extra byte gives the empty case a real output pointer too.
        std::vector<unsigned char> out(c.cipher.size() + 1);
        try {
            aesCbcDecrypt(&mDec, iv, reinterpret_cast<const unsigned char*>(c.cipher.data()),
                          static_cast<int>(c.cipher.size()), out.data());
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

class AesOpensslInteropTest : public AesStreamTest, public ::testing::WithParamInterface<size_t> {
protected:
    // Key and IV are given directly in hex, so openssl derives nothing from a password and its
    // file holds only ciphertext. That is why the tests strip the IV from our stream and put it in
    // front of openssl's.
    std::string opensslCommand(const std::string& direction) {
        return "openssl enc -aes-256-cbc " + direction + " -K " + kNistKey + " -iv " + kNistIv;
    }
};

// Needs an openssl program that can be run from here. Matching bytes in both directions show that
// padding and chaining agree, beyond our two classes merely agreeing with each other.
TEST_P(AesOpensslInteropTest, OpensslReadsOursAndWeReadOpenssls) {
    std::string data = mixedData(GetParam(), 11);
    TempDir dir;

    std::string ours = encrypt(data, {1000});
    writeFile(dir.file("ours.bin"), ours.substr(16));
    ASSERT_TRUE(run(opensslCommand("-d") + " -in '" + dir.file("ours.bin") + "' -out '" +
                    dir.file("ours.out") + "'"));
    EXPECT_TRUE(readFile(dir.file("ours.out")) == data);

    writeFile(dir.file("plain"), data);
    ASSERT_TRUE(run(opensslCommand("-e") + " -in '" + dir.file("plain") + "' -out '" +
                    dir.file("theirs.bin") + "'"));
    std::string theirs = mIv + readFile(dir.file("theirs.bin"));
    EXPECT_TRUE(theirs == ours);
    // Neither 7 nor 13 divides 16, so reads and chunks keep crossing block borders.
    EXPECT_TRUE(decrypt(theirs, 7, 13) == data);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AesOpensslInteropTest,
                         ::testing::Values(0u, 1u, 15u, 16u, 17u, 1u << 20));

}  // namespace
