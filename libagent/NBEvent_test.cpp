#include "libagent/NBEvent.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <set>
#include <thread>

namespace {

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(NBEventTest, SignalsMakeTheDescriptorReadableUntilConsumed) {
    NBEvent ev(false);
    ASSERT_GE(ev.getFD(), 0);
    EXPECT_TRUE(fcntl(ev.getFD(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(ev.getFD(), F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(readable(ev.getFD()));
    EXPECT_EQ(ev.wait(), -1);

    for (int i = 0; i < 10; ++i)
        ev.signal();
    EXPECT_TRUE(readable(ev.getFD()));
    EXPECT_EQ(ev.wait(), 1);  // eight of them
    EXPECT_TRUE(readable(ev.getFD()));
    EXPECT_EQ(ev.wait(), 1);  // the last two
    EXPECT_FALSE(readable(ev.getFD()));
    EXPECT_EQ(ev.wait(), -1);
}

TEST(NBEventTest, BlockingWaitReturnsWhenAnotherThreadSignals) {
    NBEvent ev(true);
    EXPECT_FALSE(fcntl(ev.getFD(), F_GETFL) & O_NONBLOCK);
    std::thread t([&] { ev.signal(); });
    EXPECT_EQ(ev.wait(), 1);
    t.join();
    ev.setBlockingMode(false);
    EXPECT_TRUE(fcntl(ev.getFD(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(ev.wait(), -1);
    ev.setBlockingMode(true);
    EXPECT_FALSE(fcntl(ev.getFD(), F_GETFL) & O_NONBLOCK);
}

TEST(NBEventTest, SignalOnAFullPipeIsHarmless) {
    NBEvent ev(false);
    for (int i = 0; i < 70000; ++i)  // beyond a pipe's 64 KiB
        ev.signal();
    int consumed = 0;
    while (ev.wait() == 1 && consumed < 100000)
        ++consumed;
    EXPECT_GT(consumed, 0);
    EXPECT_EQ(ev.wait(), -1);
}

// Its write end is the one descriptor it opened besides the read end.
int writeEndOf(const NBEvent& ev, const std::set<int>& before) {
    int found = -1;
    for (int fd = 0; fd < 1024; ++fd)
        if (!before.count(fd) && fcntl(fd, F_GETFD) != -1 && fd != ev.getFD())
            found = fd;
    return found;
}

std::set<int> openDescriptors() {
    std::set<int> fds;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) != -1)
            fds.insert(fd);
    return fds;
}

TEST(NBEventTest, WaitAfterTheWriteEndClosedReportsTheEnd) {
    std::set<int> before = openDescriptors();
    NBEvent ev(false);
    int writeEnd = writeEndOf(ev, before);
    ASSERT_GE(writeEnd, 0);
    // Put another descriptor in its place: the pipe's write end is closed,
    // and the event still has a descriptor of its own to close.
    int other[2];
    ASSERT_EQ(pipe(other), 0);
    ASSERT_EQ(dup2(other[0], writeEnd), writeEnd);
    close(other[0]);
    close(other[1]);
    EXPECT_EQ(ev.wait(), -2);
}

TEST(NBEventTest, WithoutAPipeItFailsQuietly) {
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 3;  // only 0, 1 and 2: no room for a pipe
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    NBEvent ev(false);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(ev.getFD(), -1);
    ev.signal();
    ev.setBlockingMode(true);
    EXPECT_EQ(ev.wait(), -2);
}

}  // namespace
