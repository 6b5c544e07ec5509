/*
 * Checks the read-ahead stream over in-memory streams that limit or fail the reads below. One test
 * counts those reads while comparing all bytes, one mixes read and take to show that they share a
 * position, and one makes the first read below fail and then reads on through the same object.
 */
#include "nas/portal/ReadAheadInputStream.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Exception.h"
#include "common/tests/TestStreams.h"

using teststreams::ChunkedInputStream;

namespace {

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // The term i * 7 alone repeats every 256 bytes as a char; i / 251 shifts each repeat, so bytes
    // served from the wrong place show up.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

// Reads below fail or time out once, as the script says, then serve.
class FailingOnce : public InputStream {
public:
    // A result of 1 makes the first read throw a time-out, 0 means no failure, and another value
    // is returned as it is.
    FailingOnce(std::string data, int result) : mIn(std::move(data)), mResult(result) {}
    int read(char* buf, int len) override {
        if (mResult == 0) return mIn.read(buf, len);
        int r = mResult;
        // Cleared before the throw, so the next read reaches the data.
        mResult = 0;
        if (r == 1) throw TimeoutIOException("Connection failure");
        return r;
    }
    void close() override {}
    bool eof() override { return false; }

    ChunkedInputStream mIn;
    int mResult;
};

TEST(ReadAheadInputStreamTest, SmallReadsAreServedFromOneReadBelow) {
    const int kBuf = ReadAheadInputStream::kBufferSize;
    struct Case {
        const char* name;
        size_t size;   // bytes below
        int chunk;     // the most one read below yields
        int readLen;   // what the user asks each time
        int readsBelow;
    };
    // Each count includes the last read, which returns 0: 600 bytes in pieces of 100 take 6 + 1,
    // and 16394 bytes take 16384, then 10, then 0, so 3.
    const std::vector<Case> cases = {
        {"headers from one record", 600, 1 << 30, 6, 2},  // the last read below sees the end
        {"records of 100 bytes", 600, 100, 6, 7},
        {"across the buffer's end", kBuf + 10, 1 << 30, 4, 3},
        {"large reads go straight below", 3 * kBuf, 1 << 30, kBuf, 4},
    };
    for (const Case& c : cases) {
        std::string data = pattern(c.size);
        ChunkedInputStream below(data, c.chunk);
        ReadAheadInputStream ahead(&below);
        std::string got;
        std::vector<char> buf(c.readLen);
        for (int i = 0; i < 100000; ++i) {
            int n = ahead.read(buf.data(), c.readLen);
            if (n == 0) break;
            ASSERT_GT(n, 0) << c.name;
            got.append(buf.data(), n);
        }
        EXPECT_EQ(got, data) << c.name;
        EXPECT_EQ(below.mReads, c.readsBelow) << c.name;
    }
}

TEST(ReadAheadInputStreamTest, TakeShowsBufferedBytesInPlace) {
    std::string data = pattern(300);
    ChunkedInputStream below(data, 200);
    ReadAheadInputStream ahead(&below);
    char head[6];
    ASSERT_EQ(ahead.read(head, 6), 6);
    int got = 0;
    // 6 of the 200 buffered bytes are gone, so 194 come back although 1000 were asked: take does
    // not read below while bytes are buffered.
    const char* at = ahead.take(1000, &got);
    EXPECT_EQ(std::string(at, got), data.substr(6, 194));  // what the first read brought
    // The buffer is empty now, so this call fetches the last 100 bytes and hands out 50, leaving
    // 50 for the next.
    at = ahead.take(50, &got);
    EXPECT_EQ(std::string(at, got), data.substr(200, 50));
    at = ahead.take(1000, &got);
    EXPECT_EQ(std::string(at, got), data.substr(250));
    ahead.take(1000, &got);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(ahead.read(head, 6), 0);
}

TEST(ReadAheadInputStreamTest, FailuresBelowPassOnAndReadingResumes) {
    {
        FailingOnce below("abcdef", -1);
        ReadAheadInputStream ahead(&below);
        char b[4];
        EXPECT_EQ(ahead.read(b, 4), -1);
        int got = 0;
        ahead.take(4, &got);
        EXPECT_EQ(got, 4);  // the next read below serves
    }
    {
        FailingOnce below("abcdef", -1);
        ReadAheadInputStream ahead(&below);
        int got = 0;
        ahead.take(4, &got);
        EXPECT_EQ(got, -1);
    }
    {
        FailingOnce below("abcdef", 1);
        ReadAheadInputStream ahead(&below);
        char b[6];
        EXPECT_THROW(ahead.read(b, 6), TimeoutIOException);
        ASSERT_EQ(ahead.read(b, 6), 6);
        EXPECT_EQ(std::string(b, 6), "abcdef");
    }
}

}  // namespace
