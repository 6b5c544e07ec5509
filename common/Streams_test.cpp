/*
 * Shows over a real socket pair that eof() stays false even after the peer has closed, and that
 * operations left alone answer with their defaults.
 */
#include "common/Streams.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A stream over one end of a socket pair; it supplies only read and close.
class PairInputStream : public SocketInputStream {
public:
    explicit PairInputStream(int fd) : mFd(fd) {}
    int read(char* buf, int len) override { return static_cast<int>(::read(mFd, buf, len)); }
    void close() override {}

private:
    int mFd;
};

TEST(SocketInputStreamTest, TheEndShowsOnlyAsAReadOfZero) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    PairInputStream in(fds[0]);
    // The two bytes are queued before the peer closes, so the first read gives 2 and only the next
    // gives 0.
    ASSERT_EQ(write(fds[1], "ab", 2), 2);
    ::close(fds[1]);
    EXPECT_FALSE(in.eof());
    char buf[8];
    EXPECT_EQ(in.read(buf, sizeof buf), 2);
    EXPECT_FALSE(in.eof());
    EXPECT_EQ(in.read(buf, sizeof buf), 0);
    EXPECT_FALSE(in.eof());
    EXPECT_EQ(in.seekg(5), 0);
    EXPECT_EQ(in.readMsg(1, true), nullptr);
    ::close(fds[0]);
}

}  // namespace
