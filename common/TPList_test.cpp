/*
 * Checks that TPList keeps its pointers in order and only links and unlinks them. The items are
 * locals of each test, and reading one after its removal shows that the list did not touch it.
 */
#include "common/TPList.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Item {
    int value;
};

// Flattens a list to its numbers so that one comparison covers order and length; -1 stands for a
// null pointer.
std::vector<int> values(TPList<Item>& list) {
    std::vector<int> out;
    for (TPList<Item>::iterator it = list.begin(); it != list.end(); ++it)
        out.push_back(*it ? (*it)->value : -1);
    return out;
}

TEST(TPListTest, PushPopAndOrder) {
    Item a{1}, b{2}, c{3};
    TPList<Item> list;
    EXPECT_TRUE(list.empty());
    list.push_back(&b);
    list.push_front(&a);
    list.push_back(&c);
    list.push_back(nullptr);
    EXPECT_EQ(list.size(), 4);
    EXPECT_EQ(values(list), (std::vector<int>{1, 2, 3, -1}));
    EXPECT_EQ(list.front(), &a);
    list.pop_front();
    EXPECT_EQ(list.front(), &b);
    EXPECT_EQ(a.value, 1);  // unlinked, not destroyed
}

TEST(TPListTest, EraseReturnsTheFollowingPosition) {
    Item items[5] = {{0}, {1}, {2}, {3}, {4}};
    TPList<Item> list;
    for (Item& i : items) list.push_back(&i);

    // Erasing every second element while walking visits each once.
    std::vector<int> visited;
    // The header has no increment because erasing invalidates the iterator: the walk continues
    // from what erase returns.
    for (TPList<Item>::iterator it = list.begin(); it != list.end();) {
        visited.push_back((*it)->value);
        if ((*it)->value % 2 == 0)
            it = list.erase(it);
        else
            it++;
    }
    EXPECT_EQ(visited, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(values(list), (std::vector<int>{1, 3}));

    TPList<Item>::iterator last = list.begin();
    ++last;
    // Erasing the last element returns end(), so a loop like the one above stops.
    EXPECT_TRUE(list.erase(last) == list.end());
    EXPECT_EQ(values(list), (std::vector<int>{1}));
    EXPECT_EQ(items[4].value, 4);
}

TEST(TPListTest, RemoveUnlinksEveryOccurrence) {
    Item a{1}, b{2};
    TPList<Item> list;
    list.push_back(&a);
    list.push_back(&b);
    list.push_back(&a);
    list.remove(&a);
    EXPECT_EQ(values(list), (std::vector<int>{2}));
    // Removing a pointer that is no longer in the list does nothing.
    list.remove(&a);
    EXPECT_EQ(list.size(), 1);
    EXPECT_EQ(a.value, 1);
}

}  // namespace
