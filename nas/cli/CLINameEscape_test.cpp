#include "nas/cli/CLINameEscape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nas/cli/CLIEngine.h"

namespace {

struct Shown {
    std::string name;
    std::string shown;
};

// Every byte from 0 to 255 alone and between letters, the escape's own
// characters among them: shown, tokenized as one word and read back.
TEST(CLINameEscapeTest, EveryByteReadsBackAsItWasShown) {
    std::vector<std::string> names;
    for (int b = 1; b < 256; ++b) {
        names.push_back(std::string(1, static_cast<char>(b)));
        names.push_back("a" + std::string(1, static_cast<char>(b)) + "b");
    }
    for (const char* odd : {"\\x41", "\\\\", "a\\", "\\x", "\\x4", "\\xzz", "x0a\\\\x0a"}) names.push_back(odd);
    for (const std::string& name : names) {
        const std::string shown = CLINameEscape::escape(name);
        EXPECT_EQ(CLINameEscape::unescape(shown), name) << shown;
        for (char c : shown) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << shown;
        // Quoted as a listing's reader types a name with a blank.
        if (shown.find_first_of("'\"") != std::string::npos) continue;
        std::vector<std::string> words;
        ASSERT_EQ(cli_parse_line(("cloud file 1 docs '" + shown + "' /tmp").c_str(), words, CLI_MAX_WORDS), 6)
            << shown;
        EXPECT_EQ(CLINameEscape::unescape(words[4]), name) << shown;
    }
}

TEST(CLINameEscapeTest, ControlCharactersAndBackslashesAreShownEscapedAndNothingElse) {
    const Shown cases[] = {
        {"report.txt", "report.txt"},
        {"my file \xC3\xA9\xE2\x9C\x93.txt", "my file \xC3\xA9\xE2\x9C\x93.txt"},
        {"bad-\xFF\xFE-utf8.txt", "bad-\xFF\xFE-utf8.txt"},
        {"two\nlines.txt", "two\\x0alines.txt"},
        {"tab\there\r\x1B[0m\x7F", "tab\\x09here\\x0d\\x1b[0m\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"docs/sub dir/a\x01", "docs/sub dir/a\\x01"},
    };
    for (const Shown& c : cases) EXPECT_EQ(CLINameEscape::escape(c.name), c.shown) << c.name;
}

// A word typed as names were typed before names were shown escaped names
// what it named, unless it holds \\ or \xHH.
TEST(CLINameEscapeTest, ABackslashThatEscapesNothingStandsForItself) {
    const Shown cases[] = {
        {"a\\b.txt", "a\\b.txt"},       {"C:\\dir\\", "C:\\dir\\"}, {"\\x0", "\\x0"},
        {"\\xg1", "\\xg1"},             {"\\x00", "\\x00"},         {"\\X41", "\\X41"},
        {"\\x41\\X\\x4A", "A\\XJ"},     {"\\\\x41", "\\x41"},       {"end\\", "end\\"},
    };
    for (const Shown& c : cases) EXPECT_EQ(CLINameEscape::unescape(c.name), c.shown) << c.name;
}

}  // namespace
