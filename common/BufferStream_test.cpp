/*
 * Drives both memory streams through their limits: reading past the end, seeking, bad lengths and
 * a full output buffer. The input tests watch the position through what the next read returns and
 * through eof(). The output tests compare the target array and used() after a refused write, to
 * show that nothing was stored.
 */
#include "common/BufferStream.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/Exception.h"

namespace {

TEST(BufferInputStreamTest, ReadsInPiecesThenReportsTheEnd) {
    const char data[] = "0123456789";
    BufferInputStream in(data, 10);
    char buf[4];
    std::string got;
    // Ten bytes in pieces of four: two full reads, a short one, then 0 at the end.
    const int expected[] = {4, 4, 2, 0};
    for (int i = 0; i < 4; ++i) {
        int n = in.read(buf, 4);
        EXPECT_EQ(n, expected[i]) << i;
        got.append(buf, n > 0 ? n : 0);
        // The third read (i = 2) takes the position to 10, so eof() turns true right then, without
        // an empty read first.
        EXPECT_EQ(in.eof(), i >= 2) << i;
    }
    EXPECT_EQ(got, "0123456789");
}

TEST(BufferInputStreamTest, KeepsItsOwnCopy) {
    char data[] = "abc";
    BufferInputStream in(data, 3);
    // Changing the source after construction must not show in what is read.
    data[0] = 'X';
    char buf[3];
    ASSERT_EQ(in.read(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(BufferInputStreamTest, SeekBackToTheStartRereadsEverything) {
    BufferInputStream in("hello", 5);
    char buf[8];
    ASSERT_EQ(in.read(buf, 8), 5);
    ASSERT_TRUE(in.eof());
    EXPECT_EQ(in.seekg(0), 0);
    EXPECT_FALSE(in.eof());
    ASSERT_EQ(in.read(buf, 8), 5);
    // Seeking to the size itself is allowed and means the end.
    EXPECT_EQ(in.seekg(5), 0);
    EXPECT_TRUE(in.eof());
    EXPECT_EQ(in.seekg(2), 0);
    ASSERT_EQ(in.read(buf, 8), 3);
    EXPECT_EQ(std::string(buf, 3), "llo");
}

TEST(BufferInputStreamTest, RefusesPositionsOutsideTheBuffer) {
    BufferInputStream in("hello", 5);
    char buf[8];
    ASSERT_EQ(in.read(buf, 2), 2);
    // The last two values cut to 32 bits would be 0 and 2, both valid positions, so they catch a
    // range check made after narrowing.
    for (long long pos : {-1LL, 6LL, 0x100000000LL, 0x100000002LL})
        EXPECT_THROW(in.seekg(pos), IOException) << pos;
    // A refused seek leaves the position where it was.
    ASSERT_EQ(in.read(buf, 8), 3);
    EXPECT_EQ(std::string(buf, 3), "llo");
}

TEST(BufferInputStreamTest, RefusesBadLengths) {
    EXPECT_THROW(BufferInputStream(nullptr, 3), IOException);
    EXPECT_THROW(BufferInputStream("x", -1), IOException);
    BufferInputStream in("abc", 3);
    char buf[1];
    EXPECT_THROW(in.read(buf, -1), IOException);
    // A null pointer is accepted when the size is 0.
    BufferInputStream empty(nullptr, 0);
    EXPECT_TRUE(empty.eof());
    EXPECT_EQ(empty.read(buf, 1), 0);
}

TEST(BufferInputStreamTest, DefaultTlvOperations) {
    BufferInputStream in("abc", 3);
    // BufferInputStream defines neither call, so the inherited versions answer here.
    EXPECT_EQ(in.readMsg(1, false), nullptr);
    EXPECT_THROW(in.readTag(1, false), std::logic_error);
}

TEST(BufferOutputStreamTest, FillsExactlyThenRefusesEvenEmptyWrites) {
    char buffer[8];
    BufferOutputStream out(buffer, 8);
    char five[] = "abcde";
    char three[] = "fgh";
    char one[] = "i";
    out.write(five, 5);
    // 5 + 3 bytes use the capacity of 8 exactly, which must still succeed.
    out.write(three, 3);
    EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
    EXPECT_THROW(out.write(one, 1), Exception);
    try {
        out.write(one, 0);
        FAIL() << "a write into a full buffer must throw";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Failed to write data - buffer is full");
    }
    EXPECT_EQ(out.used(), 8);
    EXPECT_EQ(out.getCounter(), 0u);
}

TEST(BufferOutputStreamTest, AnOversizedFirstWriteWritesNothing) {
    // Eight dots and the terminator; the stream is told of 8 only, so nine bytes are one too many.
    char buffer[9] = "........";
    BufferOutputStream out(buffer, 8);
    char nine[] = "123456789";
    EXPECT_THROW(out.write(nine, 9), Exception);
    EXPECT_EQ(out.used(), 0);
    EXPECT_EQ(std::string(buffer, 8), "........");
    EXPECT_THROW(out.write(nine, -1), IOException);
}

}  // namespace
