/*
 * Runs XmlText's UTF-8 check and its file loader on good and bad input, naming the failing case in
 * the message. The loader test works on a real file in a fresh directory under /tmp and compares
 * whole fault texts, so rewording a fault breaks it.
 */
#include "db/XmlText.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <tinyxml.h>

TEST(XmlText, Utf8IsCheckedStrictly) {
    // The text is a std::string because the NUL case needs its explicit length of 3; the bare
    // literal would end at "a" and pass.
    struct Case { std::string text; bool ok; } cases[] = {
        {"plain", true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // two, three and four bytes
        {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
        {std::string("a\0b", 3), false},
        {"\xE9", false},              // Latin-1
        {"\xC0\xBC", false},          // overlong '<'
        {"\xE0\x80\xBC", false},      // overlong '<'
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"\xF0\x9F\x98", false},      // cut short at the end
        {"\xC3<", false},             // cut short before markup
    };
    for (const auto& c : cases) EXPECT_EQ(XmlText::isUtf8(c.text), c.ok) << c.text;
}

TEST(XmlText, LoadFileReadsOnlyBoundedRegularFiles) {
    char pattern[] = "/tmp/xmltextXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string file = dir + "/a.xml";
    // The temporary stream closes as this statement ends, so all 11 bytes can be read below: a
    // limit of 11 passes, 10 fails.
    std::ofstream(file) << "<a>text</a>";

    std::string fault;
    TiXmlDocument doc;
    EXPECT_TRUE(XmlText::loadFile(doc, file, 11, 8, &fault)) << fault;
    EXPECT_STREQ(doc.FirstChildElement()->GetText(), "text");
    struct Case { std::string path; size_t max; const char* fault; } cases[] = {
        {file, 10, "larger than 10 bytes"},
        {dir, 1000, "not a regular file"},
        {"/dev/zero", 1000, "not a regular file"},
        {dir + "/none.xml", 1000, "No such file or directory"},
    };
    for (const auto& c : cases) {
        TiXmlDocument other;
        EXPECT_FALSE(XmlText::loadFile(other, c.path, c.max, 8, &fault)) << c.path;
        EXPECT_EQ(fault, c.fault) << c.path;
    }
    unlink(file.c_str());
    rmdir(dir.c_str());
}
