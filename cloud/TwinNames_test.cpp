#include "cloud/TwinNames.h"

#include <gtest/gtest.h>

namespace {

// Names a case-folding or normalising volume takes for one share a key;
// names it keeps apart mostly don't, so that few are looked at on the disk.
TEST(TwinNamesTest, NamesOneOnAFoldingVolumeShareAKey) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"README", "Readme", true},
        {"Photo.JPG", "photo.jpg", true},
        {"Caf\xC3\xA9", "Cafe\xCC\x81", true},            // é made and joined
        {"\xCE\x91\xCE\x92", "\xCE\xB1\xCE\xB2", true},  // ΑΒ and αβ
        {"\xD0\x94\xD0\x9E\xD0\x9C", "\xD0\xB4\xD0\xBE\xD0\xBC", true},  // ДОМ and дом
        {"a.txt", "b.txt", false},
        {"README", "READ ME", false},
        {"report-1", "report-2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(twinnames::key(c.a) == twinnames::key(c.b), c.same);
    }
}

}  // namespace

namespace {

// Names of scripts the key leaves as they are share one bucket with every
// other name that is not plain ASCII, so that the disk decides for them.
TEST(TwinNamesTest, NamesBeyondTheKeyShareOneBucket) {
    EXPECT_EQ(twinnames::bucket("README"), twinnames::bucket("Readme"));
    EXPECT_NE(twinnames::bucket("a.txt"), twinnames::bucket("b.txt"));
    EXPECT_EQ(twinnames::bucket("\xD4\xB1.txt"), twinnames::bucket("\xD5\xA1.txt"));  // Ա and ա
    EXPECT_EQ(twinnames::bucket("Caf\xC3\xA9"), twinnames::bucket("\xE6\x97\xA5"));
    EXPECT_NE(twinnames::bucket("Cafe"), twinnames::bucket("Caf\xC3\xA9"));
}

}  // namespace

namespace {

// Plain ASCII names that differ in case alone are twins by their names;
// anything else (another letter, another length, a byte beyond ASCII) is
// left to the disk.
TEST(TwinNamesTest, AsciiNamesThatDifferInCaseAloneAreTwinsByName) {
    struct Case {
        const char* a;
        const char* b;
        bool twins;
    };
    const Case cases[] = {{"Photo.JPG", "photo.jpg", true},  {"Dir", "dir", true},
                          {"same", "same", true},            {"Photo.JPG", "Photos", false},
                          {"a.txt", "b.txt", false},         {"\xD4\xB1.txt", "\xD5\xA1.txt", false},
                          {"Caf\xC3\xA9", "caf\xC3\xA9", false}, {"", "", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(twinnames::asciiCaseTwins(c.a, c.b), c.twins);
    }
}

}  // namespace
