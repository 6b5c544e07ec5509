/*
 * Packs strings in memory and unpacks them again, then checks that damaged, foreign or oversized
 * input is refused with a reason and without touching the caller's string.
 */
#include "common/GzipString.h"

#include <gtest/gtest.h>

#include <string>

TEST(GzipStringTest, PackedTextUnpacksToItself) {
    // 100000 bytes exceed the 65536-byte piece pack copies at a time, so they go in as 65536 and
    // 34464.
    for (const std::string& text : {std::string(), std::string("<db/>"), std::string(100000, 'x')}) {
        std::string packed, plain = "stale";
        ASSERT_TRUE(GzipString::pack(text, packed));
        ASSERT_TRUE(GzipString::unpack(packed, plain));
        EXPECT_EQ(plain, text);
    }
}

TEST(GzipStringTest, WhatIsNotOneWholeMemberWithinTheLimitIsRefused) {
    std::string packed, big;
    ASSERT_TRUE(GzipString::pack("<db>some configuration</db>", packed));
    ASSERT_TRUE(GzipString::pack(std::string(1 << 20, 'x'), big));
    struct Case {
        std::string packed;
        size_t limit;
        const char* why;
    } cases[] = {
        {packed.substr(0, packed.size() - 3), std::string::npos, "length error"},
        {packed.substr(0, 12), std::string::npos, "Failed to read compressed"},
        {"plain text", std::string::npos, "magic is wrong"},
        {"", std::string::npos, "magic is wrong"},
        // A small image that unpacks to a megabyte.
        {big, 65536, "unpacks to more than 65536 bytes"},
    };
    // Each reason is searched for as a substring, so the table needs only the telling part.
    for (const Case& c : cases) {
        std::string plain = "kept", why;
        EXPECT_FALSE(GzipString::unpack(c.packed, plain, &why, c.limit)) << c.why;
        EXPECT_EQ(plain, "kept");
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    std::string plain;
    // The content is exactly as long as the limit, which still passes.
    EXPECT_TRUE(GzipString::unpack(big, plain, nullptr, 1 << 20));
    EXPECT_EQ(plain.size(), 1u << 20);
}
