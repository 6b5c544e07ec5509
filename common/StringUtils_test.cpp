/*
 * Pins down the conversions, tokenizers, validators, encoders and formatters of StringUtils, and
 * the free functions toString, addToString and getFromString, by comparing fixed inputs with fixed
 * results. Many tests walk a local table whose rows hold an input, whether the call succeeds and
 * what its output argument holds afterwards. Output variables start with a marker value, so a row
 * also shows whether a refused call wrote to its argument. Table checks stream the input, so a
 * failure names its row. The tests share no state and may run in any order.
 */
#include "common/StringUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

typedef StringUtils SU;

TEST(StringUtilsNumbers, IntegersToText) {
    EXPECT_EQ(SU::i2s(0), "0");
    EXPECT_EQ(SU::i2s(-42), "-42");
    // INT_MIN has no positive counterpart in int, so a conversion that negates first would
    // overflow on this value.
    EXPECT_EQ(SU::i2s(INT_MIN), "-2147483648");
    EXPECT_EQ(SU::hex2s(255), "ff");
    EXPECT_EQ(SU::hex2s(0x1A2B), "1a2b");
    EXPECT_EQ(SU::i642s(-9000000000LL), "-9000000000");
    EXPECT_EQ(toString(7), "7");
    EXPECT_EQ(toString(12345678901LL), "12345678901");
    EXPECT_EQ(toString(true), "true");
    EXPECT_EQ(toString(std::string("x y")), "x y");
    // A pointer converts to bool by a standard conversion, which C++ prefers to building a
    // std::string. With no overload that fits literals better, this could print "true".
    EXPECT_EQ(toString("literal"), "literal");
}

TEST(StringUtilsNumbers, S2iReadsLikeAStream) {
    // Reading skips leading blanks and stops at the first character that is no digit, so "12abc"
    // gives 12. A refused text leaves the argument at 99, even on overflow: 2147483648 is one
    // above INT_MAX. A bare stream extraction would store 0 or the nearest limit instead.
    struct Row {
        const char* text;
        bool ok;
        int value;
    } rows[] = {
        {"42", true, 42},           {"  -17", true, -17},   {"+5", true, 5},
        {"12abc", true, 12},        {"abc", false, 99},     {"", false, 99},
        {"2147483648", false, 99},  {"-2147483648", true, INT_MIN},
        {"  ", false, 99},
    };
    for (const Row& r : rows) {
        int v = 99;
        EXPECT_EQ(SU::s2i(r.text, v), r.ok) << r.text;
        EXPECT_EQ(v, r.value) << r.text;
    }
}

TEST(StringUtilsNumbers, S2hex) {
    // The 0x prefix is optional and either letter case is read. Refused texts leave the marker -1
    // in place.
    struct Row {
        const char* text;
        bool ok;
        int value;
    } rows[] = {
        {"ff", true, 255}, {"1A", true, 26}, {"0x10", true, 16}, {"7fffffff", true, INT_MAX},
        {"zz", false, -1}, {"", false, -1},
    };
    for (const Row& r : rows) {
        int v = -1;
        EXPECT_EQ(SU::s2hex(r.text, v), r.ok) << r.text;
        EXPECT_EQ(v, r.value) << r.text;
    }
}

TEST(StringUtilsNumbers, S2i64) {
    // The prefix picks the base: 0x1F is 31 and 010 is octal, so 8. Blanks may surround the
    // number, but other trailing text refuses it, where s2i would accept "12abc". Overflow is the
    // one failure here that changes the argument, so a caller has to go by the returned bool and
    // not by the value.
    struct Row {
        const char* text;
        bool ok;
        long long value;
    } rows[] = {
        {"123", true, 123},
        {"-9000000000", true, -9000000000LL},
        {"0x1F", true, 31},
        {"010", true, 8},
        {"  77  ", true, 77},
        {"12abc", false, -5},
        {"", false, -5},
        {"abc", false, -5},
        {"99999999999999999999", false, LLONG_MAX},  // clamped value stored
        {"-99999999999999999999", false, LLONG_MIN},
    };
    for (const Row& r : rows) {
        long long v = -5;
        EXPECT_EQ(SU::s2i64(r.text, v), r.ok) << r.text;
        EXPECT_EQ(v, r.value) << r.text;
    }
}

TEST(StringUtilsNumbers, Doubles) {
    EXPECT_EQ(SU::d2s(1.5), "1.5");
    // Six significant digits are kept, so 1234567 becomes 1.23457e+06 and does not read back as
    // the same number.
    EXPECT_EQ(SU::d2s(1234567.0), "1.23457e+06");
    EXPECT_EQ(SU::d2s(0.1), "0.1");
    double d = -1;
    EXPECT_TRUE(SU::s2d(" 2.5x", d));
    EXPECT_DOUBLE_EQ(d, 2.5);
    // The refused call must leave the 2.5 of the call before it, which the next line checks.
    EXPECT_FALSE(SU::s2d("x", d));
    EXPECT_DOUBLE_EQ(d, 2.5);
}

TEST(StringUtilsNumbers, Booleans) {
    EXPECT_EQ(SU::b2s(true), "true");
    EXPECT_EQ(SU::b2s(false), "false");
    // Case is ignored but the whole word must match, and 1 does not count as true. Since v starts
    // as true, "False" is the row that proves a value is written.
    struct Row {
        const char* text;
        bool ok;
        bool value;
    } rows[] = {
        {"true", true, true},   {"TRUE", true, true},  {"False", true, false},
        {"1", false, true},     {"", false, true},     {"truex", false, true},
        {"tru", false, true},
    };
    for (const Row& r : rows) {
        bool v = true;
        EXPECT_EQ(SU::s2b(r.text, v), r.ok) << r.text;
        EXPECT_EQ(v, r.value) << r.text;
    }
}

TEST(StringUtilsVersions, TextForms) {
    EXPECT_EQ(SU::ver2s(0x01020304), "1.2.3.4");
    EXPECT_EQ(SU::ver2s(0xFF000A00), "255.0.10.0");
    // Each part keeps only its low eight bits: 256 becomes 0, -1 becomes 255, and 4294967298,
    // which is 2^32 + 2, becomes 2. Text after the fourth number is ignored, while fewer than four
    // numbers refuse the text.
    struct Row {
        const char* text;
        bool ok;
        unsigned value;
    } rows[] = {
        {"1.2.3.4", true, 0x01020304},
        {"1.2.3.4beta", true, 0x01020304},
        {"1.2.3", false, 0},
        {"256.1.1.1", true, 0x00010101},
        {"1.2.3.x", false, 0},
        {"", false, 0},
        {"1. 2.3.4", true, 0x01020304},
        {"4294967298.0.0.1", true, 0x02000001},
        {"-1.0.0.0", true, 0xFF000000},
    };
    for (const Row& r : rows) {
        // The 77 never survives: a refused text sets the version to 0, unlike s2i, which leaves
        // its argument alone.
        unsigned v = 77;
        EXPECT_EQ(SU::s2ver(r.text, v), r.ok) << r.text;
        EXPECT_EQ(v, r.value) << r.text;
    }
    // The comparison is strict, so a version is not before itself. Text that cannot be read does
    // not count as later than version 0.
    EXPECT_TRUE(SU::isVerBefore(0x01020304, "1.2.3.5"));
    EXPECT_FALSE(SU::isVerBefore(0x01020304, "1.2.3.4"));
    EXPECT_FALSE(SU::isVerBefore(0x01020304, "1.2.3.3"));
    EXPECT_FALSE(SU::isVerBefore(0, "not a version"));
}

TEST(StringUtilsTokens, Tokenize) {
    // tokenize appends to what the vector holds, so "kept" stays in front; that is why the vector
    // is cleared before each later call. Empty pieces between, before or after separators are
    // dropped.
    std::vector<std::string> tokens{"kept"};
    SU::tokenize(",,one,,two,", tokens, ",");
    EXPECT_EQ(tokens, (std::vector<std::string>{"kept", "one", "two"}));

    tokens.clear();
    SU::tokenize("/config//backup/", tokens, "/");
    EXPECT_EQ(tokens, (std::vector<std::string>{"config", "backup"}));

    tokens.clear();
    // Each character of the last argument is a separator by itself, not the two together as one.
    SU::tokenize("a b\tc", tokens, " \t");
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c"}));

    tokens.clear();
    SU::tokenize(",,,", tokens, ",");
    EXPECT_TRUE(tokens.empty());
}

TEST(StringUtilsTokens, TokenizeEscaped) {
    // A backslash takes the next character literally, so a\,b,c splits into "a,b" and "c", and a
    // doubled backslash gives one. A backslash at the very end has nothing to protect and
    // vanishes. Empty pieces are dropped, as in tokenize.
    struct Row {
        const char* text;
        std::vector<std::string> tokens;
    } rows[] = {
        {"a\\,b,c", {"a,b", "c"}},
        {",\\,,", {","}},
        {"x\\", {"x"}},
        {"\\\\,y", {"\\", "y"}},
        {",,a,,", {"a"}},
        {"", {}},
    };
    for (const Row& r : rows) {
        // Unlike tokenize, tokenizeEscaped replaces the contents: "stale" must be gone in each
        // row, even for the empty text.
        std::vector<std::string> tokens{"stale"};
        SU::tokenizeEscaped(r.text, tokens, ",");
        EXPECT_EQ(tokens, r.tokens) << r.text;
    }
}

TEST(StringUtilsTokens, Untokenize) {
    std::vector<std::string> parts{"config", "backup", "x"};
    // The separator goes only between elements of the half-open range, so one element gets none
    // and an empty range gives an empty text.
    EXPECT_EQ(SU::untokenize(parts.begin(), parts.end(), "/"), "config/backup/x");
    EXPECT_EQ(SU::untokenize(parts.begin(), parts.begin() + 1, "/"), "config");
    EXPECT_EQ(SU::untokenize(parts.begin(), parts.begin(), "/"), "");
}

TEST(StringUtilsTokens, LastElement) {
    // Only text after the last separator is replaced. With no separator, or nothing after it, the
    // text stays as it was.
    struct Change {
        const char* text;
        const char* result;
    } changes[] = {{"a/b/c", "a/b/x"}, {"abc", "abc"}, {"a/b/", "a/b/"}, {"/c", "/x"}};
    for (const Change& c : changes) {
        std::string t = c.text;
        SU::changeLastElem(t, '/', "x");
        EXPECT_EQ(t, c.result) << c.text;
    }

    // Success removes the separator along with the element, so "/c" becomes empty. On refusal the
    // text is unchanged.
    struct Remove {
        const char* text;
        bool ok;
        const char* rest;
    } removes[] = {{"a/b/c", true, "a/b"}, {"abc", false, "abc"}, {"a/b/", false, "a/b/"},
                   {"/c", true, ""}};
    for (const Remove& r : removes) {
        std::string t = r.text;
        EXPECT_EQ(SU::removeLastElem(t, '/'), r.ok) << r.text;
        EXPECT_EQ(t, r.rest) << r.text;
    }

    // The form with a third argument changes the text even when it returns false. "abc" moves
    // whole into last and leaves the text empty; "a/b/" loses its final separator and yields an
    // empty last. True therefore means that a separator was found and the element after it was not
    // empty.
    struct RemoveLast {
        const char* text;
        bool ok;
        const char* rest;
        const char* last;
    } lasts[] = {{"a/b/c", true, "a/b", "c"}, {"abc", false, "", "abc"},
                 {"a/b/", false, "a/b", ""}, {"", false, "", ""}};
    for (const RemoveLast& r : lasts) {
        std::string t = r.text;
        std::string last = "old";
        EXPECT_EQ(SU::removeLastElem(t, '/', last), r.ok) << r.text;
        EXPECT_EQ(t, r.rest) << r.text;
        EXPECT_EQ(last, r.last) << r.text;
    }
}

TEST(StringUtilsTokens, PrefixSuffixAndPaths) {
    EXPECT_TRUE(SU::startsWith("/config/x", "/config"));
    EXPECT_TRUE(SU::startsWith("abc", ""));
    EXPECT_FALSE(SU::startsWith("ab", "abc"));
    EXPECT_FALSE(SU::startsWith("Abc", "a"));
    EXPECT_TRUE(SU::endsWith("file.gz", ".gz"));
    EXPECT_TRUE(SU::endsWith("abc", ""));
    EXPECT_FALSE(SU::endsWith("gz", ".gz"));
    EXPECT_FALSE(SU::endsWith("file.GZ", ".gz"));

    // A null or empty directory adds no slash, so a relative name stays relative and does not turn
    // into a path from the root.
    EXPECT_EQ(SU::concatPath(nullptr, "n"), "n");
    EXPECT_EQ(SU::concatPath("", "n"), "n");
    EXPECT_EQ(SU::concatPath("/etc", "n"), "/etc/n");
    EXPECT_EQ(SU::concatPath("/etc/", "n"), "/etc/n");
}

// Builds count labels of the given length joined by dots, count * length + count - 1 characters in
// all: labels(4, 63) gives 252 + 3 = 255, the longest host accepted.
std::string labels(int count, int length) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i) out += '.';
        out += std::string(length, 'a');
    }
    return out;
}

TEST(StringUtilsValidators, Hosts) {
    std::string host255 = labels(4, 63);
    ASSERT_EQ(host255.size(), 255u);
    // Every label valid, only the length too much.
    std::string host256 = labels(3, 63) + "." + std::string(62, 'b') + ".c";
    ASSERT_EQ(host256.size(), 256u);

    // One trailing dot is allowed, and a lone dot passes, but an empty label inside the name is
    // refused. A label holds up to 63 characters, and a hyphen may stand neither first nor last in
    // it.
    struct Row {
        std::string text;
        bool ok;
    } rows[] = {
        {"portal.example.com", true},
        {"example.com.", true},
        {".", true},
        {"a-b.c1", true},
        {host255, true},
        {host256, false},
        {"a..b", false},
        {std::string(64, 'a') + ".com", false},
        {std::string(63, 'a') + ".com", true},
        {"-a.com", false},
        {"a-.com", false},
        {"a_b.com", false},
        {"", false},
    };
    for (const Row& r : rows) EXPECT_EQ(SU::isValidHost(r.text), r.ok) << r.text;

    // The second argument is the greatest length allowed, itself included.
    EXPECT_TRUE(SU::isValidLabel("abc", 3));
    EXPECT_FALSE(SU::isValidLabel("abcd", 3));
    EXPECT_FALSE(SU::isValidLabel("", 3));
}

TEST(StringUtilsValidators, Emails) {
    struct Row {
        std::string text;
        bool ok;
    } rows[] = {
        {"john.doe@example.com", true},
        {"john_doe-1@example.com", true},
        {"john@@example.com", true},
        {"@john@example.com@", true},
        {"john@exa@mple.com", false},
        {"john.example.com", false},
        {".john@example.com", false},
        {"john.@example.com", false},
        {"jo..hn@example.com", false},
        {"jo+hn@example.com", false},
        {std::string(64, 'j') + "@example.com", true},
        {std::string(65, 'j') + "@example.com", false},
        {"john@ex..com", false},
    };
    for (const Row& r : rows) EXPECT_EQ(SU::isValidEmail(r.text), r.ok) << r.text;
}

TEST(StringUtilsValidators, HostPortAndURLs) {
    // The port is optional, but a colon must be followed by digits alone. Their value is not
    // limited, so 99999 passes.
    struct Row {
        const char* text;
        bool ok;
    } hostPorts[] = {
        {"host", true},      {"host:80", true},  {"host:99999", true}, {":80", false},
        {"host:", false},    {"host:8x", false}, {"a..b:80", false},   {"h:1:2", false},
    };
    for (const Row& r : hostPorts) EXPECT_EQ(SU::isValidHostPort(r.text), r.ok) << r.text;

    Row urls[] = {
        {"https://portal.example.com:995/path/x?y", true},
        {"HTTP://host", true},
        {"http://host/", true},
        {"https:/host", false},
        {"ftp://host", false},
        {"https://", false},
        {"https:///path", false},
        {"://host", false},
        {"https", false},
        {"http://bad_host/", false},
        {"http://host:/", false},
    };
    for (const Row& r : urls) EXPECT_EQ(SU::isValidURL(r.text), r.ok) << r.text;

    EXPECT_TRUE(SU::isValidResourceType("hTtPs"));
    EXPECT_FALSE(SU::isValidResourceType("ftp"));
    EXPECT_TRUE(SU::isValidNumber("0123"));
    EXPECT_FALSE(SU::isValidNumber(""));
    EXPECT_FALSE(SU::isValidNumber("-1"));
}

TEST(StringUtilsValidators, NamesAndText) {
    const char* objForbidden = ";\":<>|*#?/\\%";
    for (const char* p = objForbidden; *p; ++p) {
        // The character sits inside the name, and canonizeObjName swaps it for one underscore, so
        // the length stays the same.
        std::string name = std::string("ab") + *p + "c";
        EXPECT_FALSE(SU::isValidObjName(name)) << name;
        EXPECT_EQ(SU::canonizeObjName(name), "ab_c") << name;
    }
    EXPECT_TRUE(SU::isValidObjName(""));
    EXPECT_TRUE(SU::isValidObjName("My Folder (1) & co"));
    EXPECT_EQ(SU::canonizeObjName("a/b:c"), "a_b_c");

    // This set differs from the one for object names: it adds ~ ' ` & and the parentheses but
    // lacks %. A RAID name also may not be empty or start with a digit, whereas an empty object
    // name is valid.
    const char* raidForbidden = "~'`&;\":<>|*#?/\\()";
    for (const char* p = raidForbidden; *p; ++p) {
        std::string name = std::string("vol") + *p;
        EXPECT_FALSE(SU::isValidRAIDName(name)) << name;
    }
    EXPECT_TRUE(SU::isValidRAIDName("Volume 1"));
    EXPECT_FALSE(SU::isValidRAIDName("1Volume"));
    EXPECT_FALSE(SU::isValidRAIDName(""));

    EXPECT_TRUE(SU::isValidQueryElement("name"));
    for (const char* bad : {"a%", "[", "]", "a_b", "a b"})
        EXPECT_FALSE(SU::isValidQueryElement(bad)) << bad;

    // Space and ~ are the two ends of the printable ASCII range. DEL, just above it, and the bytes
    // of a UTF-8 letter are refused, as is an empty text.
    EXPECT_TRUE(SU::isPrintable(" ~azAZ09"));
    EXPECT_FALSE(SU::isPrintable(""));
    EXPECT_FALSE(SU::isPrintable("a\tb"));
    EXPECT_FALSE(SU::isPrintable("a\x7f"));
    EXPECT_FALSE(SU::isPrintable("\xc3\xa9"));
}

TEST(StringUtilsEncodings, Base64) {
    // Three bytes make four characters, so lengths 0 to 6 cover each remainder and its padding:
    // one byte left over gives "==", two give "=".
    struct Row {
        const char* plain;
        const char* encoded;
    } rows[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(SU::base64Encode(r.plain, strlen(r.plain)), r.encoded) << r.plain;
        EXPECT_EQ(SU::base64Decode(r.encoded), r.plain) << r.encoded;
    }
    // Zero bytes at both ends show that the length, not a terminator, decides how much is encoded
    // and decoded.
    const char binary[] = {'\0', '\xff', '\x10', '\x80', '\0'};
    std::string enc = SU::base64Encode(binary, sizeof(binary));
    EXPECT_EQ(SU::base64Decode(enc), std::string(binary, sizeof(binary)));
    // The 16 bits split into 62, 63 and 60 (the last filled up with two zero bits), which reaches
    // the two signs of the alphabet, + and /.
    EXPECT_EQ(SU::base64Encode("\xfb\xff", 2), "+/8=");

    // Decoding ends at the first character outside the alphabet and keeps the whole bytes read so
    // far. In "Zm9 v" three characters carry 18 bits, enough for the two bytes "fo".
    EXPECT_EQ(SU::base64Decode("Zm9v\nYmFy"), "foo");
    EXPECT_EQ(SU::base64Decode("Zm9vY"), "foo");  // one leftover character gives nothing
    EXPECT_EQ(SU::base64Decode("Zm9v=YmFy"), "foo");
    EXPECT_EQ(SU::base64Decode("Zm9 v"), "fo");
    EXPECT_EQ(SU::base64Encode(nullptr, 4), "");
}

TEST(StringUtilsEncodings, Hex) {
    EXPECT_EQ(SU::hexEncode("\x01\xab\xff\x00", 4), "01abff00");
    EXPECT_EQ(SU::hexEncode("", 0), "");
}

TEST(StringUtilsArgv, BuildsAndFreesAVector) {
    std::vector<std::string> args{"/bin/echo", "", "two words"};
    char** argv = nullptr;
    // On success the caller owns the vector and gives it back through freeArgv. An empty argument
    // keeps its own slot, and a null pointer ends the vector, as the exec functions require.
    ASSERT_EQ(SU::toArgv(&argv, args), 0);
    ASSERT_NE(argv, nullptr);
    EXPECT_STREQ(argv[0], "/bin/echo");
    EXPECT_STREQ(argv[1], "");
    EXPECT_STREQ(argv[2], "two words");
    EXPECT_EQ(argv[3], nullptr);
    SU::freeArgv(argv);
    SU::freeArgv(nullptr);

    std::vector<std::string> none;
    // The pointer is reused only after the first vector was freed. An empty list still yields a
    // vector, holding just the closing null, and it needs freeing too.
    ASSERT_EQ(SU::toArgv(&argv, none), 0);
    EXPECT_EQ(argv[0], nullptr);
    SU::freeArgv(argv);
}

TEST(StringUtilsFormat, LimitAndCase) {
    // The first argument caps the length of the result, and 0 means no cap.
    EXPECT_EQ(SU::formatString(5, "%s-%d", "abcd", 123), "abcd-");
    EXPECT_EQ(SU::formatString(0, "%s-%d", "abcd", 123), "abcd-123");
    // The temporary string lives until the end of the full expression, so its c_str() stays valid
    // during the call.
    EXPECT_EQ(SU::formatString(0, "%s", std::string(5000, 'x').c_str()).size(), 5000u);
    EXPECT_EQ(SU::formatString(0, "%s", ""), "");

    // Units step by 1000, not 1024: 1500 is 1.50KB. TB is the largest, so greater amounts just
    // grow in number.
    EXPECT_EQ(SU::bytes2s(0), "0.00 bytes");
    EXPECT_EQ(SU::bytes2s(999), "999.00 bytes");
    EXPECT_EQ(SU::bytes2s(1500), "1.50KB");
    EXPECT_EQ(SU::bytes2s(2500000), "2.50MB");
    EXPECT_EQ(SU::bytes2s(7000000000ULL), "7.00GB");
    EXPECT_EQ(SU::bytes2s(5000000000000ULL), "5.00TB");
    EXPECT_EQ(SU::bytes2s(2000000000000000ULL), "2000.00TB");

    EXPECT_EQ(SU::replaceChar("a/b/c", '/', '_'), "a_b_c");
    EXPECT_EQ(SU::toLower("AbC-1"), "abc-1");
    EXPECT_EQ(SU::toUpper("AbC-1"), "ABC-1");
    EXPECT_EQ(SU::capitalize("hello World"), "Hello World");
    EXPECT_EQ(SU::capitalize(""), "");
    EXPECT_EQ(SU::toUpper("\xe9t\xe9"), "\xe9T\xe9");

    EXPECT_EQ(SU::trimSpaces("  a b \t\n"), "a b");
    EXPECT_EQ(SU::trimSpaces(" \t "), "");
    // The explicit length 7 brings the zero byte into the argument; the result ends before it, so
    // "cd" is lost.
    EXPECT_EQ(SU::trimSpaces(std::string(" ab\0cd ", 7)), "ab");
}

TEST(StringUtilsKeyValue, AddToString) {
    std::string text;
    bool first = true;
    // An empty value adds neither key nor separator and leaves first set, so the next pair still
    // starts without a space. The same flag has to be passed through all calls that build one
    // text.
    addToString(text, "a", "", first);
    EXPECT_TRUE(first);
    EXPECT_EQ(text, "");
    addToString(text, "a", "1", first);
    EXPECT_FALSE(first);
    addToString(text, "b", "", first);
    addToString(text, "c", "two words", first);
    EXPECT_EQ(text, "a:1 c:two words");
}

// Walks a text the way an event reader does: every key in order, calling
// again from the returned next index.
std::vector<std::string> readAll(const std::string& text, std::vector<std::string> keys) {
    // getFromString moves a char pointer through the text, so it works on a writable,
    // zero-terminated copy. Each value is copied into a string at once and does not depend on this
    // buffer after the return.
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    char* cursor = copy.data();
    // The marker tells a missing key from one that is present with an empty value.
    std::vector<std::string> values(keys.size(), "<absent>");
    int next = 0;
    for (int i = 0; i < static_cast<int>(keys.size()); ++i) {
        // next names the key that was found after the value just read. Keys before it are absent
        // and are passed over: with a, b, c and "a:1 c:two words", next is 2 after a, so b is
        // never asked for.
        if (i < next) continue;
        char* v = getFromString(cursor, &keys, i, next);
        if (v) values[i] = v;
    }
    return values;
}

TEST(StringUtilsKeyValue, GetFromStringSkipsAbsentKeys) {
    std::vector<std::string> keys{"a", "b", "c"};
    std::string text = "a:1 c:two words";
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    char* cursor = copy.data();
    int next = -1;
    char* a = getFromString(cursor, &keys, 0, next);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "1");
    EXPECT_EQ(next, 2);
    // The cursor now stands on the next key, past the space, ready for the following call.
    EXPECT_STREQ(cursor, "c:two words");
    char* c = getFromString(cursor, &keys, 2, next);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, "two words");
    // An index equal to the number of keys means that no further key follows.
    EXPECT_EQ(next, 3);
}

TEST(StringUtilsKeyValue, GetFromStringTable) {
    // A colon ends nothing unless a later key stands before it: b is no key, so path keeps "/a
    // b:c". A key with nothing after its colon gives an empty value, not an absent one.
    struct Row {
        const char* text;
        std::vector<std::string> values;
    } rows[] = {
        {"user:bob path:/a b:c size:10", {"bob", "/a b:c", "10"}},
        {"path:/x", {"<absent>", "/x", "<absent>"}},
        // The key order, not the position, decides where a value ends.
        {"user:bob size:1 path:/z", {"bob size:1", "/z", "<absent>"}},
        {"", {"<absent>", "<absent>", "<absent>"}},
        {"junk", {"<absent>", "<absent>", "<absent>"}},
        {"user: size:", {"", "<absent>", ""}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(readAll(r.text, {"user", "path", "size"}), r.values) << r.text;
}

TEST(StringUtilsKeyValue, GetFromStringRoundTrip) {
    // The empty object is never written, so it comes back as absent. A colon and a space inside a
    // value survive the trip.
    std::string text;
    bool first = true;
    addToString(text, "user", "jane doe", first);
    addToString(text, "object", "", first);
    addToString(text, "reason", "disk: full", first);
    EXPECT_EQ(readAll(text, {"user", "object", "reason"}),
              (std::vector<std::string>{"jane doe", "<absent>", "disk: full"}));
}

TEST(StringUtilsKeyValue, GetFromStringBadArguments) {
    std::vector<std::string> keys{"a"};
    char text[] = "a:1";
    char* cursor = text;
    int next = 0;
    EXPECT_EQ(getFromString(cursor, nullptr, 0, next), nullptr);
    EXPECT_EQ(next, 0);
    // An index beyond the list sets next to the number of keys, here 1, while the null list above
    // left it alone.
    EXPECT_EQ(getFromString(cursor, &keys, 5, next), nullptr);
    EXPECT_EQ(next, 1);
    char* nullCursor = nullptr;
    EXPECT_EQ(getFromString(nullCursor, &keys, 0, next), nullptr);
    EXPECT_EQ(next, 1);
}

}  // namespace
