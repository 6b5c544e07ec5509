/*
 * Drives the non-blocking descriptor streams over a real pipe, and over a socket pair for the
 * vanished peer, checking both the return value and err for each outcome. The fixture opens a
 * fresh pipe for each test and afterwards closes the ends still open. err often starts at -7, a
 * value the streams don't use, so a call that left it unset would show.
 */
#include "common/FdStream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <vector>

namespace {

class FdStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(mFds, O_NONBLOCK | O_CLOEXEC), 0);
    }
    void TearDown() override {
        for (int fd : mFds)
            if (fd >= 0)
                close(fd);
    }
    void closeEnd(int i) {
        close(mFds[i]);
        // The -1 tells TearDown to pass over this end; closing the number twice could hit a
        // descriptor opened since.
        mFds[i] = -1;
    }
    int mFds[2] = {-1, -1};
};

TEST_F(FdStreamTest, BytesTravelThroughThePipe) {
    AsyncFDOStream out(mFds[1]);
    AsyncFDIStream in(mFds[0]);
    EXPECT_EQ(out.getFD(), mFds[1]);
    EXPECT_EQ(in.getFD(), mFds[0]);
    int err = -7;
    char msg[] = "hello";
    EXPECT_EQ(out.write(msg, 5, err), 5);
    EXPECT_EQ(err, 0);
    char buf[16];
    err = -7;
    EXPECT_EQ(in.read(buf, sizeof buf, err), 5);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST_F(FdStreamTest, EmptyPipeAsksToWaitForReading) {
    AsyncFDIStream in(mFds[0]);
    char buf[4];
    int err = 0;
    EXPECT_EQ(in.read(buf, sizeof buf, err), -1);
    EXPECT_EQ(err, 1);
}

TEST_F(FdStreamTest, ClosedWriterIsTheEnd) {
    AsyncFDIStream in(mFds[0]);
    closeEnd(1);
    char buf[4];
    int err = -7;
    EXPECT_EQ(in.read(buf, sizeof buf, err), 0);
    EXPECT_EQ(err, 0);
}

TEST_F(FdStreamTest, FullPipeAsksToWaitForWriting) {
    AsyncFDOStream out(mFds[1]);
    std::vector<char> chunk(65536, 'x');
    int err = 0;
    int rc = 0;
    // A short write keeps the loop going; only a negative result ends it early. The cap allows up
    // to 1000 x 65536 bytes, far beyond a pipe's default 64 KiB, so the pipe fills long before it.
    for (int i = 0; i < 1000 && rc >= 0; ++i)
        rc = out.write(chunk.data(), chunk.size(), err);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, 2);
}

TEST_F(FdStreamTest, OtherFailuresAreMinusTwo) {
    AsyncFDIStream in(-1);
    AsyncFDOStream out(mFds[0]);  // the read end cannot be written
    char buf[4] = "abc";
    int err = -7;
    EXPECT_EQ(in.read(buf, sizeof buf, err), -2);
    EXPECT_EQ(err, 0);
    // A pipe is no socket, so write first gets ENOTSOCK from send and falls back to a plain write,
    // which the read end refuses with EBADF.
    EXPECT_EQ(out.write(buf, 3, err), -2);
    EXPECT_EQ(err, 0);
}

// The daemon's API sockets: a client gone before its answer must fail the
// write, with SIGPIPE left at its default (which would end the process).
TEST(AsyncFDOStreamSocketTest, ClosedPeerFailsTheWriteWithoutSignal) {
    struct sigaction old;
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    // The old handling is kept and put back at the end, as signal actions belong to the whole
    // process.
    sigaction(SIGPIPE, &dfl, &old);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    close(fds[1]);
    AsyncFDOStream out(fds[0]);
    char buf[4] = "abc";
    int err = -7;
    EXPECT_EQ(out.write(buf, 3, err), -2);
    EXPECT_EQ(err, 0);
    close(fds[0]);
    sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(FdStreamTest, DestroyingTheStreamLeavesTheDescriptorOpen) {
    {
        AsyncFDIStream in(mFds[0]);
        AsyncFDOStream out(mFds[1]);
    }
    // F_GETFD fails on a closed descriptor, so any other answer means it is still open.
    EXPECT_NE(fcntl(mFds[0], F_GETFD), -1);
    EXPECT_NE(fcntl(mFds[1], F_GETFD), -1);
}

TEST(AsyncStreamDefaultsTest, NoDescriptorByDefault) {
    struct NullIn : AsyncIStream {
        int read(void*, unsigned, int& err) override { err = 0; return 0; }
    } in;
    struct NullOut : AsyncOStream {
        int write(void*, unsigned len, int& err) override { err = 0; return static_cast<int>(len); }
    } out;
    EXPECT_EQ(in.getFD(), -1);
    EXPECT_EQ(out.getFD(), -1);
}

}  // namespace
