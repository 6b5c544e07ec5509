/*
 * Checks the rolling hash against slow arithmetic done one bit at a time, then its bulk scans
 * against feeding byte by byte. reduceBits and mulMod rebuild both lookup tables from the
 * polynomial alone. The scan tests run two hashes over the same bytes, one in bulk and one singly,
 * and compare where they stop and the fingerprints they hold.
 */
#include "cloud/RabinHash32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "cloud/tests/CloudTestSupport.h"

namespace {

const uint64_t kP = 0x800C8805u;

// x^n mod P for a polynomial given as bits, reduced one bit at a time.
uint32_t reduceBits(uint64_t v) {
    // Bit 31 is the polynomial's top term, so each XOR clears the bit tested and otherwise changes
    // only lower ones: 0x80000000 becomes 0x000C8805. The rest stays below 2^31.
    for (int bit = 63; bit >= 31; --bit)
        if ((v >> bit) & 1) v ^= kP << (bit - 31);
    return static_cast<uint32_t>(v);
}

// Horner's scheme from b's highest bit: double r, reduce, add a without carry. Both factors must
// already be below 2^31, as higher bits of b are not read.
uint32_t mulMod(uint32_t a, uint32_t b) {
    uint32_t r = 0;
    for (int bit = 30; bit >= 0; --bit) {
        r = reduceBits(uint64_t(r) << 1);
        if ((b >> bit) & 1) r ^= a;
    }
    return r;
}

TEST(RabinHash32Test, TablesFollowTheirRules) {
    const uint32_t* t = RabinHash32::tableT();
    const uint32_t* u = RabinHash32::tableU();
    EXPECT_EQ(t[0], 0u);
    EXPECT_EQ(t[1], 0x800C8805u);
    EXPECT_EQ(t[2], 0x0019100Au);
    EXPECT_EQ(t[3], 0x8015980Fu);
    EXPECT_EQ(u[0], 0u);
    EXPECT_EQ(u[1], 0x75A29922u);
    EXPECT_EQ(u[2], 0x6B49BA41u);
    EXPECT_EQ(u[3], 0x1EEB2363u);

    // A byte is taken out after 47 further feeds, each multiplying it by x^8, so by then it weighs
    // x^376.
    uint32_t x376 = 1;
    for (int i = 0; i < 376; ++i) x376 = reduceBits(uint64_t(x376) << 1);
    for (uint32_t j = 0; j < 256; ++j) {
        // feed() shifts within 32 bits, so the table index's lowest bit survives at bit 31. Odd
        // entries carry that bit to cancel it: j = 1 gives 0x000C8805 | 0x80000000.
        uint32_t expectT = reduceBits(uint64_t(j) << 31) | static_cast<uint32_t>(j << 31);
        ASSERT_EQ(t[j], expectT) << j;
        ASSERT_EQ(u[j], mulMod(j, x376)) << j;
    }
}

TEST(RabinHash32Test, FingerprintDependsOnlyOnTheLast48Bytes) {
    std::string tail = cloudtest::randomBytes(48, 5);
    RabinHash32 a, b;
    for (char c : cloudtest::randomBytes(1000, 6)) a.feed(static_cast<uint8_t>(c));
    for (char c : cloudtest::randomBytes(77, 7)) b.feed(static_cast<uint8_t>(c));
    // The states must differ first, or the equality below would prove nothing.
    ASSERT_NE(a.getFingerprint(), b.getFingerprint());
    for (char c : tail) {
        a.feed(static_cast<uint8_t>(c));
        b.feed(static_cast<uint8_t>(c));
    }
    EXPECT_EQ(a.getFingerprint(), b.getFingerprint());
    EXPECT_LT(a.getFingerprint(), 0x80000000u);

    // The bulk scan and byte-wise feeding agree, and reset starts afresh.
    RabinHash32 c;
    bool matched = true;
    std::string data = cloudtest::randomBytes(5000, 8);
    // Mask 0 can't yield pattern 1, so the scan runs to the end.
    EXPECT_EQ(c.scan(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0, 0, 1, matched),
              data.size());
    EXPECT_FALSE(matched);
    RabinHash32 d;
    for (char ch : data) d.feed(static_cast<uint8_t>(ch));
    EXPECT_EQ(c.getFingerprint(), d.getFingerprint());
    c.reset();
    EXPECT_EQ(c.getFingerprint(), 0u);
    // 100 zeros outlast the 48-byte ring, so a byte left in it by reset would show.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(c.feed(0), 0u);
}

TEST(RabinHash32Test, ScanStopsWhereByteWiseFeedingMatches) {
    // Scans of odd sizes, mixed with single bytes, stop exactly where the
    // byte-wise fingerprint first matches from testFrom on; both bulk forms,
    // the copying one and the one reading the window in front of the data
    // (here the 48 zero bytes of a fresh state, then the bytes fed).
    std::string data = cloudtest::randomBytes(40000, 9);
    std::string framed = std::string(RabinHash32::kWindowSize, '\0') + data;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(framed.data()) + RabinHash32::kWindowSize;
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "copying");
        RabinHash32 bulk, single;
        std::mt19937 rng(3);
        size_t at = 0;
        int matches = 0;
        for (int round = 0; round < 2000 && at < data.size(); ++round) {
            // Single feeds between scans need the ring that a scan leaves behind.
            if (round % 3 == 0) {
                EXPECT_EQ(bulk.feed(p[at]), single.feed(p[at]));
                ++at;
                continue;
            }
            size_t n = std::min<size_t>(rng() % 2500 + 1, data.size() - at);
            size_t testFrom = rng() % 64;
            bool matched = false;
            size_t fed = inPlace ? bulk.scanAfterWindow(p + at, n, testFrom, 0x7F, 0x3D, matched)
                                 : bulk.scan(p + at, n, testFrom, 0x7F, 0x3D, matched);
            size_t expect = n;
            for (size_t i = 0; i < n; ++i) {
                uint32_t fp = single.feed(p[at + i]);
                if (i >= testFrom && (fp & 0x7F) == 0x3D) {
                    expect = i + 1;
                    break;
                }
            }
            ASSERT_EQ(fed, expect) << round;
            // A match on the last byte also gives expect == n, so the fingerprint and testFrom
            // tell it from no match. n is at least 1, so n - 1 can't wrap.
            ASSERT_EQ(matched, expect < n || (expect == n && (single.getFingerprint() & 0x7F) == 0x3D &&
                                              n - 1 >= testFrom));
            ASSERT_EQ(bulk.getFingerprint(), single.getFingerprint()) << round;
            matches += matched;
            at += fed;
        }
        EXPECT_EQ(at, data.size());
        EXPECT_GT(matches, 50);
    }
}

TEST(RabinHash32Test, InPlaceScanOfEverySmallLengthAndStart) {
    // Every length up to a few steps of four and every test start, each
    // ending where the byte-wise feed says, with the window then usable by
    // the copying scan.
    std::string data = cloudtest::randomBytes(48 + 4000, 12);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
    for (size_t n = 0; n <= 13; ++n) {
        for (size_t testFrom = 0; testFrom <= n + 1; ++testFrom) {
            RabinHash32 bulk, single;
            for (size_t i = 0; i < 48; ++i) {
                bulk.feed(p[i]);
                single.feed(p[i]);
            }
            bool matched = false;
            size_t fed = bulk.scanAfterWindow(p + 48, n, testFrom, 0x3, 0x1, matched);
            size_t expect = n;
            for (size_t i = 0; i < n; ++i) {
                // The feed stands first in the condition: behind the index test, bytes before
                // testFrom would be skipped.
                if ((single.feed(p[48 + i]) & 0x3) == 0x1 && i >= testFrom) {
                    expect = i + 1;
                    break;
                }
            }
            ASSERT_EQ(fed, expect) << n << " " << testFrom;
            ASSERT_EQ(bulk.getFingerprint(), single.getFingerprint()) << n << " " << testFrom;
            size_t rest = 100;
            // With testFrom equal to the length nothing is tested, and 100 bytes push out the
            // whole window, so a wrong byte in it would show.
            bulk.scan(p + 48 + fed, rest, rest, 0, 1, matched);
            for (size_t i = 0; i < rest; ++i) single.feed(p[48 + fed + i]);
            ASSERT_EQ(bulk.getFingerprint(), single.getFingerprint()) << n << " " << testFrom;
        }
    }
}

}  // namespace
