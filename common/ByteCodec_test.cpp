/*
 * Checks the byte reader and writer against each other and against literal bytes, then the guard
 * that keeps exceptions inside a callback. The codec tests go from a full round trip to short
 * input, nested readers and length fields patched afterwards. Refusals are followed by a look at
 * the position or size, since a caller may carry on after catching the exception. The guard test
 * reads its results back from captured log lines.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/ByteReader.h"
#include "common/ByteWriter.h"
#include "common/CallbackGuard.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "testsupport/LogCapture.h"

TEST(ByteCodec, IntegersRoundTripInBothOrders) {
    ByteWriter w;
    w.u8(0xAB);
    w.u16be(0x1234);
    // Only the top byte is set, so a dropped or misplaced high byte shows up.
    w.u24be(0x040000);
    w.u32be(0xDEADBEEF);
    w.u64be(0x0102030405060708ULL);
    w.u16le(0x1234);
    w.u32le(0xDEADBEEF);
    w.u64le(0x0102030405060708ULL);
    const std::string& b = w.data();
    ASSERT_EQ(b.size(), 1u + 2 + 3 + 4 + 8 + 2 + 4 + 8);
    // Byte order on the wire, not the host's.
    EXPECT_EQ(b.substr(1, 2), std::string("\x12\x34", 2));
    EXPECT_EQ(b.substr(3, 3), std::string("\x04\x00\x00", 3));
    // The first little-endian field starts at 1 + 2 + 3 + 4 + 8 = 18.
    EXPECT_EQ(b.substr(18, 2), std::string("\x34\x12", 2));

    ByteReader r(b);
    EXPECT_EQ(r.u8(), 0xAB);
    EXPECT_EQ(r.u16be(), 0x1234);
    EXPECT_EQ(r.u24be(), 0x040000u);
    EXPECT_EQ(r.u32be(), 0xDEADBEEFu);
    EXPECT_EQ(r.u64be(), 0x0102030405060708ULL);
    EXPECT_EQ(r.u16le(), 0x1234);
    EXPECT_EQ(r.u32le(), 0xDEADBEEFu);
    EXPECT_EQ(r.u64le(), 0x0102030405060708ULL);
    EXPECT_TRUE(r.atEnd());
}

TEST(ByteCodec, ShortInputThrowsAndKeepsThePosition) {
    const std::string three("\x01\x02\x03", 3);
    ByteReader r(three);
    EXPECT_EQ(r.u8(), 1);
    EXPECT_THROW(r.u32be(), IOException);
    EXPECT_EQ(r.position(), 1u);
    EXPECT_THROW(r.skip(3), IOException);
    EXPECT_THROW(r.seek(4), IOException);
    // From position 1, adding the largest size_t would wrap to 0 and seem to fit.
    EXPECT_THROW(r.string(static_cast<size_t>(-1)), IOException);  // no wrap-around
    EXPECT_EQ(r.u16be(), 0x0203);
    EXPECT_THROW(r.u8(), IOException);

    ByteReader empty(nullptr, 10);  // no data is no data, whatever the size says
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_THROW(empty.u8(), IOException);
}

TEST(ByteCodec, SubReaderIsBoundedAndAdvancesItsParent) {
    const std::string b("\x00\x03" "abc" "z", 6);
    ByteReader r(b);
    // The prefix gives 3, so body covers "abc" and r moves on to offset 5, the "z".
    ByteReader body = r.sub(r.u16be());
    EXPECT_EQ(body.string(3), "abc");
    EXPECT_THROW(body.u8(), IOException);
    EXPECT_EQ(r.string(1), "z");

    ByteReader lying(b);
    lying.skip(1);
    // After the skip 5 bytes are left, so a claimed length of 6 is refused.
    EXPECT_THROW(lying.sub(6), IOException);
}

TEST(ByteCodec, LengthFieldsPatchedAfterTheData) {
    ByteWriter w;
    w.u16be(0);
    w.string("hello");
    // The 7 bytes written less the 2 of the field itself give 5.
    w.putU16beAt(0, static_cast<uint16_t>(w.size() - 2));
    EXPECT_EQ(w.data(), std::string("\x00\x05hello", 7));
    // Offset 5 plus 4 bytes would end at 9, beyond the 7 written.
    EXPECT_THROW(w.putU32beAt(5, 1), IOException);
    EXPECT_THROW(w.putU16beAt(static_cast<size_t>(-1), 1), IOException);
    EXPECT_THROW(w.u24be(0x1000000), IOException);
    EXPECT_EQ(w.size(), 7u);  // a refused value writes nothing
    std::string out = w.take();
    EXPECT_EQ(out.size(), 7u);
    EXPECT_EQ(w.size(), 0u);
}

TEST(CallbackGuard, CatchesEveryKindAndReportsIt) {
    LogCapture log;
    int ran = 0;
    EXPECT_TRUE(guardCallback("C", "op", [&] { ++ran; }));
    EXPECT_FALSE(guardCallback("C", "op", [] { throw Exception("bad", Exception("cause")); }));
    EXPECT_FALSE(guardCallback("C", "op", [] { throw std::runtime_error("std"); }));
    // An int matches neither exception class and reaches the catch-all branch.
    EXPECT_FALSE(guardCallback("C", "op", [] { throw 42; }));
    EXPECT_EQ(ran, 1);
    std::vector<std::string> lines = log.all();
    // The callback that returned normally adds no line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("C - op exception bad"), std::string::npos);
    EXPECT_NE(lines[0].find("cause"), std::string::npos);
    EXPECT_NE(lines[1].find("C - op exception std"), std::string::npos);
    EXPECT_NE(lines[2].find("unknown type"), std::string::npos);
}
