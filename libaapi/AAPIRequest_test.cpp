/*
 * Checks how session ids and requests print and compare, with GoogleTest. The requests get null
 * for their pointer arguments, so no connection or database is needed.
 */
#include "libaapi/AAPIRequest.h"

#include <gtest/gtest.h>

#include <set>

TEST(AAPIRequest, SessionIdTextOrderAndCopy) {
    AAPISessionID zero;
    EXPECT_EQ(zero.toStr(), "00000000-0000-0000-0000-000000000000");
    unsigned char b[16];
    // The bytes run from 0xA0 to 0xAF, all different, so a swapped or dropped byte would show in
    // the text.
    for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(0xA0 + i);
    AAPISessionID id(b);
    EXPECT_EQ(id.toStr(), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
    unsigned char out[16] = {};
    id.toBuf(out);
    EXPECT_EQ(AAPISessionID(out), id);
    EXPECT_TRUE(zero < id);
    EXPECT_FALSE(id < zero);
    EXPECT_FALSE(zero == id);

    // Byte-wise, first byte most significant.
    unsigned char hi[16] = {1};
    // Only the first bytes decide: 0 is less than 1, although the later 0xFF bytes outweigh the
    // zeros in hi.
    unsigned char lo[16] = {0, 0xFF, 0xFF};
    EXPECT_TRUE(AAPISessionID(lo) < AAPISessionID(hi));

    std::set<std::string> seen;
    // A set drops duplicates, so a size of 20 means that twenty generated ids all differed.
    for (int i = 0; i < 20; ++i) seen.insert(AAPISessionID::generate().toStr());
    EXPECT_EQ(seen.size(), 20u);
}

TEST(AAPIRequest, ComparisonAndLogForm) {
    AAPIRequest a(nullptr, 1, AAPI_PUT, AAPISessionID(), nullptr, "/config/x");
    AAPIRequest b(nullptr, 2, AAPI_PUT, AAPISessionID::generate(), nullptr, "/config/x");
    AAPIRequest c(nullptr, 1, AAPI_GET, AAPISessionID(), nullptr, "/config/x");
    EXPECT_TRUE(a == b);  // number, session and id are not compared
    EXPECT_FALSE(a == c);
    EXPECT_EQ(a.toString(), "PUT /config/x");
    EXPECT_EQ(AAPIRequest(nullptr, 1, AAPI_DELETE, AAPISessionID(), nullptr, "/p").toString(), "DELETE /p");
    // The value 7 has no method name, so the log form uses a placeholder.
    AAPIRequest odd(nullptr, 1, static_cast<eAAPIMethod>(7), AAPISessionID(), nullptr, "/p");
    EXPECT_EQ(odd.toString(), "<UNKNOWN> /p");
    EXPECT_EQ(AAPIResponse().getRc(), AAPI_RC_ERROR);
}
