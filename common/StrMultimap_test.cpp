/*
 * Checks the duplicate rule, the order within a key and the exact value matching of StrMultimap,
 * then the comparator its map is built on. The range helper copies the entries of one key into a
 * vector, so that order and stored key spelling are compared together.
 */
#include "common/StrMultimap.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

typedef std::vector<std::pair<std::string, std::string>> Pairs;

Pairs range(StrMultimap& map, const std::string& key) {
    Pairs out;
    auto r = map.equal_range(key);
    for (auto it = r.first; it != r.second; ++it) out.emplace_back(it->first, it->second);
    return out;
}

TEST(StrMultimapTest, RefusesPairsEqualIgnoringKeyCase) {
    StrMultimap map;
    EXPECT_EQ(map.insert("foo", "x"), 1);
    // Refused, because the keys differ only in case and the values are the same.
    EXPECT_EQ(map.insert("Foo", "x"), 0);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.insert("foo", "X"), 1);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.insert("Foo", "y"), 1);
    EXPECT_EQ(map.insert("bar", "x"), 1);

    // One key, in the order of insertion.
    EXPECT_EQ(range(map, "FOO"), (Pairs{{"foo", "x"}, {"foo", "X"}, {"Foo", "y"}}));
    EXPECT_TRUE(range(map, "baz").empty());
}

TEST(StrMultimapTest, FindAndEraseMatchTheValueExactly) {
    StrMultimap map;
    map.insert("foo", "x");
    map.insert("foo", "X");
    map.insert("foo", "y");

    StrMultimap::iterator it = map.find("FOO", "X");
    ASSERT_TRUE(it != map.end());
    EXPECT_EQ(it->second, "X");
    EXPECT_TRUE(map.find("foo", "z") == map.end());

    map.erase("foo", "x");
    EXPECT_EQ(range(map, "foo"), (Pairs{{"foo", "X"}, {"foo", "y"}}));
    map.erase("foo", "x");  // absent: nothing goes
    EXPECT_EQ(map.size(), 2u);

    // The iterator overload hands its argument straight to the map, so it needs a real hit; end()
    // must not be passed.
    map.erase(map.find("foo", "y"));
    EXPECT_EQ(range(map, "foo"), (Pairs{{"foo", "X"}}));
}

TEST(CaseInsensitiveLessTest, Ordering) {
    case_insensitive_less less;
    // Neither order is less, which is how a map takes two keys as equal.
    EXPECT_FALSE(less("abc", "ABC"));
    EXPECT_FALSE(less("ABC", "abc"));
    EXPECT_TRUE(less("abc", "abd"));
    EXPECT_TRUE(less("ABC", "abd"));
    EXPECT_FALSE(less("abd", "ABC"));
    EXPECT_TRUE(less("ab", "abc"));
    // Compares up to the first NUL only.
    EXPECT_FALSE(less(std::string("ab\0x", 4), std::string("AB\0y", 4)));

    std::map<std::string, int, case_insensitive_less> byName;
    byName["Config"] = 1;
    // Reaches the entry made as Config and overwrites its value; the first spelling stays as the
    // key.
    byName["CONFIG"] = 2;
    EXPECT_EQ(byName.size(), 1u);
    EXPECT_EQ(byName["config"], 2);
}

}  // namespace
