/*
 * Holds ShareDir's path helpers to one table in which a relative path is cut at its last slash, so
 * parentOf, leafOf, leafAt and parentIs must agree row by row.
 */
#include "cloud/ShareDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ShareDirTest, ParentAndLeafOfAPath) {
    const struct {
        const char* rel;
        const char* parent;
        const char* leaf;
    } cases[] = {
        {"a.txt", "", "a.txt"},
        {"d/a.txt", "d", "a.txt"},
        {"d/e/a.txt", "d/e", "a.txt"},
        {"d/", "d", ""},
        {"/a", "", "a"},
        {"", "", ""},
        {"d//a", "d/", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        EXPECT_EQ(ShareDir::parentOf(c.rel), c.parent);
        EXPECT_EQ(ShareDir::leafOf(c.rel), c.leaf);
        // leafAt must stay within the string even for an empty leaf: for d/ it is 2, the length,
        // where substr still gives an empty string.
        EXPECT_EQ(std::string(c.rel).substr(ShareDir::leafAt(c.rel)), c.leaf);
        EXPECT_TRUE(ShareDir::parentIs(c.rel, c.parent));
        EXPECT_FALSE(ShareDir::parentIs(c.rel, std::string(c.parent) + "x"));
    }
    EXPECT_FALSE(ShareDir::parentIs("d/e/a.txt", "d"));
    EXPECT_FALSE(ShareDir::parentIs("d/a.txt", "e"));
}

}  // namespace
