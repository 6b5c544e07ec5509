#include "common/UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, OwnsMovesAndReleases) {
    UniqueFd r, w;
    ASSERT_TRUE(makeCloexecPipe(r, w));
    EXPECT_TRUE(fcntl(r.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(w.get(), F_GETFD) & FD_CLOEXEC);
    const int rfd = r.get();
    const int wfd = w.get();

    UniqueFd moved(std::move(r));
    EXPECT_FALSE(r.valid());
    EXPECT_EQ(moved.get(), rfd);
    UniqueFd& same = moved;
    moved = std::move(same);  // self-move keeps it
    EXPECT_EQ(moved.get(), rfd);

    int released = w.release();
    EXPECT_EQ(released, wfd);
    EXPECT_FALSE(w.valid());
    EXPECT_TRUE(isOpen(wfd));  // no longer owned: still open
    close(released);

    {
        UniqueFd scoped(std::move(moved));
    }
    EXPECT_FALSE(isOpen(rfd));  // closed with its owner

    UniqueFd a, b;
    ASSERT_TRUE(makeCloexecPipe(a, b));
    const int old = a.get();
    a = std::move(b);  // the old read end is closed, the write end taken over
    EXPECT_FALSE(isOpen(old));
    EXPECT_TRUE(a.valid());
    EXPECT_EQ(a.reset(), 0);
    EXPECT_FALSE(a.valid());
    UniqueFd none(-5);
    EXPECT_EQ(none.get(), -1);
}

}  // namespace
