#include "common/SignalSafeText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SignalSafeTextTest, SetCutAndClear) {
    SignalSafeText t;
    EXPECT_TRUE(t.empty());
    EXPECT_STREQ(t.c_str(), "");
    t.set("get ", "/config/backup");
    EXPECT_FALSE(t.empty());
    EXPECT_STREQ(t.c_str(), "get /config/backup");
    t.set("executing ", std::string(2000, 'm'));
    EXPECT_EQ(std::string(t.c_str()), "executing " + std::string(SignalSafeText::kCapacity - 11, 'm'));
    t.clear();
    EXPECT_TRUE(t.empty());
    EXPECT_STREQ(t.c_str(), "");
}

// A reader that took the text just before a change (a signal handler that
// interrupted the writer) keeps reading it whole: a change never writes into
// the text that is published.
TEST(SignalSafeTextTest, AChangeNeverWritesIntoThePublishedText) {
    SignalSafeText t;
    t.set("get ", "/a");
    const char* seen = t.c_str();
    t.set("get ", "/bbbbbbbb");
    EXPECT_STREQ(seen, "get /a");
    EXPECT_STREQ(t.c_str(), "get /bbbbbbbb");
    const char* second = t.c_str();
    t.set("executing ", "m");
    EXPECT_STREQ(second, "get /bbbbbbbb");
    EXPECT_STREQ(t.c_str(), "executing m");
}

}  // namespace
