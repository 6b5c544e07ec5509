#include "common/SkbList.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Buffers left in the list are freed by it; LeakSanitizer reports any that
// are not.
TEST(SkbListTest, DestructionDeletesHeldBuffers) {
    auto list = std::make_unique<SkbList>();
    for (int i = 0; i < 3; ++i) list->getList().push_back(alloc_uskb(64, 8));
    list->getList().push_back(nullptr);
    EXPECT_EQ(list->getList().size(), 4);
    list.reset();
}

TEST(SkbListTest, ClearEmptiesAndPoppedBuffersBelongToThePopper) {
    SkbList list;
    uskb* kept = alloc_uskb(16, 0);
    list.getList().push_back(kept);
    list.getList().push_back(alloc_uskb(16, 0));

    std::unique_ptr<uskb> popped(list.getList().front());
    list.getList().pop_front();
    EXPECT_EQ(popped.get(), kept);

    list.clear();
    EXPECT_TRUE(list.getList().empty());
    popped->put(16);  // still alive after the clear
    EXPECT_EQ(popped->len(), 16);
    list.clear();
}

}  // namespace
