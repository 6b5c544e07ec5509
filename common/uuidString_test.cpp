/*
 * Checks the text and base64 forms against fixed UUIDs, and the two random sources by drawing many
 * values and counting the distinct ones in a set. The pooled values are also handed to libuuid's
 * own inspection calls, so the version and variant bits are judged independently of the code that
 * sets them. The last checks cover the static functions, which report failure by their result
 * where the constructor would give zeros.
 */
#include "common/uuidString.h"

#include <uuid/uuid.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "common/RandomPool.h"

namespace {

const char kText[] = "123e4567-e89b-12d3-a456-426614174000";

TEST(UuidStringTest, TextFormRoundTrip) {
    uuidString id(kText);
    EXPECT_EQ(id.stringVal(), kText);
    EXPECT_EQ(id.val()[0], 0x12);
    EXPECT_EQ(id.val()[15], 0x00);
    EXPECT_EQ(id.lastPart(12), "426614174000");
    EXPECT_EQ(id.lastPart(36), kText);
    EXPECT_EQ(id.lastPart(100), kText);
    EXPECT_EQ(id.lastPart(0), "");

    // Parsing ignores letter case, and the text that comes back is in lower case.
    uuidString upper("123E4567-E89B-12D3-A456-426614174000");
    EXPECT_EQ(upper.stringVal(), kText);

    uuidString copy(id);
    EXPECT_EQ(copy.stringVal(), kText);
}

TEST(UuidStringTest, InvalidTextsGiveZeros) {
    const char* zeros = "00000000-0000-0000-0000-000000000000";
    const char* bad = "123e4567-e89b-12d3-a456-42661417400g";
    // The length must be 36 for the constructor to parse the text as a UUID; any other length
    // would take the base64 path. Only the final 'g' is wrong.
    ASSERT_EQ(strlen(bad), 36u);
    EXPECT_EQ(uuidString(bad).stringVal(), zeros);
    EXPECT_FALSE(uuidString::isUUID(bad));
    EXPECT_EQ(uuidString(static_cast<const char*>(nullptr)).stringVal(), zeros);
    // A short base64 text decodes into the front; the rest stays zero.
    EXPECT_EQ(uuidString("AQI=").stringVal(), "01020000-0000-0000-0000-000000000000");
    EXPECT_EQ(uuidString("").stringVal(), zeros);
}

TEST(UuidStringTest, Base64Form) {
    // The first three bytes are 0xff, which base64 writes as "////", so the '/' needed for the
    // substitution below is certain to appear. Sixteen bytes make five full groups (20 characters)
    // and a last group padded with "==".
    uuidString id("ffffffff-fbff-4000-8000-000000000001");
    std::string b64 = id.base64();
    EXPECT_EQ(b64.size(), 24u);
    EXPECT_EQ(b64.substr(22), "==");
    ASSERT_NE(b64.find('/'), std::string::npos);
    EXPECT_EQ(uuidString(b64.c_str()).stringVal(), id.stringVal());

    std::string underscored = b64;
    for (char& c : underscored)
        if (c == '/') c = '_';
    EXPECT_EQ(uuidString(underscored.c_str()).stringVal(), id.stringVal());
}

TEST(UuidStringTest, GeneratedValuesAreDistinctAndValid) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        uuidString id;
        std::string text = id.stringVal();
        EXPECT_TRUE(uuidString::isUUID(text.c_str())) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 50u);

    // generate() must replace bytes that are already set, not just fill a new object.
    uuidString id(kText);
    id.generate();
    EXPECT_NE(id.stringVal(), kText);
}

// A pool serves 256 UUIDs per draw; these span three draws. libuuid itself
// must see each as random (version 4) of the usual variant.
TEST(UuidStringTest, PooledValuesAreRandomUuidsAcrossRefills) {
    RandomPool pool;
    std::set<std::string> seen;
    // With 256 UUIDs to a draw, 600 take two whole draws and 88 values of a third.
    for (int i = 0; i < 600; ++i) {
        uuidString id(pool);
        uuid_t raw;
        memcpy(raw, id.val(), sizeof raw);
        ASSERT_EQ(uuid_type(raw), UUID_TYPE_DCE_RANDOM) << id.stringVal();
        ASSERT_EQ(uuid_variant(raw), UUID_VARIANT_DCE) << id.stringVal();
        seen.insert(id.stringVal());
    }
    EXPECT_EQ(seen.size(), 600u);

    // A draw larger than the pool, and one that straddles a refill.
    std::string a(5000, '\0'), b(5000, '\0');
    pool.fill(reinterpret_cast<unsigned char*>(&a[0]), a.size());
    pool.fill(reinterpret_cast<unsigned char*>(&b[0]), b.size());
    EXPECT_NE(a, b);
    // The last 904 bytes (5000 - 4096) started as zeros, so finding them changed shows that the
    // fill went on past the first 4096.
    EXPECT_NE(a.substr(4096), std::string(904, '\0'));
}

TEST(UuidStringTest, StaticChecks) {
    unsigned char out[16];
    EXPECT_TRUE(uuidString::fromString(kText, out));
    EXPECT_EQ(out[1], 0x3e);
    EXPECT_FALSE(uuidString::fromString("nope", out));
    EXPECT_FALSE(uuidString::fromString(nullptr, out));
    EXPECT_TRUE(uuidString::isUUID(kText));
    // One character too many: 37.
    EXPECT_FALSE(uuidString::isUUID("123e4567-e89b-12d3-a456-4266141740001"));
    EXPECT_FALSE(uuidString::isUUID(nullptr));
}

}  // namespace
