/*
 * Guards the stored form of passwords in both directions. Fixed texts prove that values written
 * earlier still decode and encode to the same characters; round trips cover the randomly drawn
 * salt, whose value the tests can't know in advance. The remaining tests settle the edges: empty
 * passwords, a prefix with nothing usable behind it, letter case and equality.
 */
#include "common/Password.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Obscured texts made by an independent RC4 (checked against the published
// RC4 test vectors) under the fixed key with the given salt.
TEST(PasswordTest, KnownObscuredTextsReadBack) {
    // In the first row the base64 holds 6 bytes, a salt of 0 and 5 for "admin"; in the third it
    // holds 4, a salt of 3 and 3 for the text.
    const struct {
        const char* obscured;
        std::string clear;
    } cases[] = {
        {"{Z}AKCk4hZM", "admin"},
        {"{Z}B+QeCHTs6krpUil3", "s3cr3t pass"},
        {"{Z}AwQ40g==", std::string("a\0b", 3)},  // NUL bytes are kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.obscured);
        Password p(c.obscured);
        EXPECT_EQ(p.getClear(), c.clear);
        EXPECT_EQ(p.getObscured(), c.obscured);  // same salt: same text
        EXPECT_EQ(toString(p), c.obscured);
    }
}

TEST(PasswordTest, ClearTextRoundTrip) {
    for (const std::string clear : {"admin", "p@ss w0rd with blanks", "{z}lower is clear", "x"}) {
        SCOPED_TRACE(clear);
        Password p(clear);
        EXPECT_EQ(p.getClear(), clear);
        std::string obscured = p.getObscured();
        EXPECT_TRUE(Password::isObscured(obscured));
        EXPECT_EQ(obscured, p.getObscured());
        Password back(obscured);
        EXPECT_EQ(back.getClear(), clear);
        EXPECT_EQ(back.getObscured(), obscured);
    }
}

TEST(PasswordTest, EmptyPasswordIsOneSaltByte) {
    Password p{std::string()};
    std::string obscured = p.getObscured();
    // Three prefix characters and four of base64: a single byte encodes as two characters and
    // "==".
    ASSERT_EQ(obscured.size(), 7u);
    EXPECT_EQ(obscured.substr(0, 3), "{Z}");
    EXPECT_EQ(obscured.substr(5), "==");
    EXPECT_EQ(Password(obscured).getClear(), "");
}

TEST(PasswordTest, ObscuredPrefixWithoutPayloadIsEmpty) {
    // A lone salt byte isn't taken over: the key keeps its own first character.
    EXPECT_EQ(Password("{Z}Dw==").getObscured(), "{Z}IA==");
    for (const char* text : {"{Z}", "{Z}!!!!", "{Z}AA==", "{Z}Dw=="}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Password(text).getClear(), "");
    }
}

TEST(PasswordTest, PrefixTestIsCaseSensitive) {
    EXPECT_TRUE(Password::isObscured("{Z}abc"));
    EXPECT_FALSE(Password::isObscured("{z}abc"));
    EXPECT_FALSE(Password::isObscured("{Z"));
    EXPECT_EQ(Password("{z}AKCk4hZM").getClear(), "{z}AKCk4hZM");
}

TEST(PasswordTest, EqualityComparesClearTextsOnly) {
    // Each object draws its own salt, so a and b may differ in their obscured texts and still have
    // to compare equal.
    Password a("secret"), b("secret"), c("other");
    Password fromStored("{Z}AKCk4hZM");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_TRUE(a != c);
    EXPECT_TRUE(fromStored == Password("admin"));
}

TEST(PasswordTest, UnobscureReplacesTheClearText) {
    Password p("first");
    p.unobscure("{Z}B+QeCHTs6krpUil3");
    EXPECT_EQ(p.getClear(), "s3cr3t pass");
    // Unlike the constructor, unobscure() doesn't take text without the prefix as a clear
    // password; it empties the object.
    p.unobscure("not obscured");
    EXPECT_EQ(p.getClear(), "");
    Password none;
    EXPECT_EQ(none.getClear(), "");
    // This object starts without a key, so unobscure() has to set one up first.
    none.unobscure("{Z}AKCk4hZM");
    EXPECT_EQ(none.getClear(), "admin");
}

}  // namespace
