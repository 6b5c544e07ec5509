/*
 * Checks the gzip streams against exact bytes, against each other, and against the gzip tool and
 * zlib helpers. Most tests pass data through compress and decompress, which also check that the
 * next stream is closed exactly once. Damaged input goes through expectFailure, which turns the
 * exception into its message so that a table of cases can be compared. The remaining tests drive a
 * stream by hand to look at its state between calls.
 */
#include "common/GzipStream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "common/Exception.h"
#include "common/tests/TestStreams.h"
#include "common/tests/ZlibReference.h"

using namespace teststreams;

namespace {

// Feeds data in pieces of writeSize bytes; empty data makes no write call at all, only a start and
// a close. The copy is there because write takes a non-const pointer.
std::string compress(const std::string& data, int writeSize = 4096) {
    StringOutputStream sink;
    CompressedOutputStream out;
    out.initializeStream(&sink);
    std::string copy = data;
    for (size_t pos = 0; pos < copy.size(); pos += writeSize) {
        int n = static_cast<int>(std::min<size_t>(writeSize, copy.size() - pos));
        out.write(&copy[pos], n);
    }
    out.close();
    EXPECT_EQ(sink.mCloses, 1);
    return sink.mData;
}

// chunk sets how the source hands out its bytes and readSize how they are asked for, so the two
// can be varied independently. The huge default chunk does not split inputs of the sizes used
// here.
std::string decompress(const std::string& gz, int chunk = 1 << 30, int readSize = 4096) {
    ChunkedInputStream source(gz, chunk);
    CompressedInputStream in;
    in.initializeStream(&source);
    std::string out = readAll(in, readSize);
    EXPECT_TRUE(in.eof());
    in.close();
    EXPECT_EQ(source.mCloses, 1);
    return out;
}

// Starting the stream is inside the try because header faults are thrown there, while data and
// trailer faults come from the reads. The fallback text equals none of the expected messages, so
// an accepted input fails the comparison.
std::string expectFailure(const std::string& gz, int readSize = 4096) {
    ChunkedInputStream source(gz);
    CompressedInputStream in;
    try {
        in.initializeStream(&source);
        readAll(in, readSize);
    } catch (const Exception& e) {
        return e.what();
    }
    return "no failure";
}

// The 20 bytes are the 10-byte header, an empty final deflate block (03 00), and a CRC and length
// that are both 0 for no data. Reading them back gives 0 at the first read, with eof already true.
TEST(CompressedOutputStreamTest, EmptyInputIsHeaderEndBlockAndZeroTrailer) {
    std::string gz = compress("");
    EXPECT_EQ(toHex(gz), "1f8b0800000000000003" "0300" "00000000" "00000000");
    ChunkedInputStream source(gz);
    CompressedInputStream in;
    in.initializeStream(&source);
    char buf[16];
    EXPECT_EQ(in.read(buf, sizeof buf), 0);
    EXPECT_TRUE(in.eof());
}

TEST(CompressedOutputStreamTest, HeaderAndTrailerBytes) {
    StringOutputStream sink;
    CompressedOutputStream out;
    out.initializeStream(&sink);
    EXPECT_EQ(sink.mWrites, 1);  // the header in one write
    EXPECT_EQ(toHex(sink.mData), "1f8b0800000000000003");
    char hello[] = "hello";
    out.write(hello, 5);
    out.flush();
    // The five bytes are still held by deflate or the stream's buffer, so the sink has just the
    // header.
    EXPECT_EQ(sink.mData.size(), 10u) << "flush must write nothing";
    EXPECT_EQ(sink.mFlushes, 0);
    out.close();
    // CRC-32 of "hello" is 0x3610a686, then the length 5, least significant first.
    EXPECT_EQ(toHex(sink.mData.substr(sink.mData.size() - 8)), "86a61036" "05000000");
    EXPECT_EQ(sink.mCloses, 1);
    out.close();  // a second close changes nothing
    EXPECT_EQ(sink.mCloses, 1);
    EXPECT_EQ(decompress(sink.mData), "hello");
}

TEST(CompressedOutputStreamTest, OutputReachesNextInFullBuffers) {
    StringOutputStream sink;
    CompressedOutputStream out;
    out.initializeStream(&sink);
    std::string data = mixedData(1 << 20);
    // One write of 1,048,576 bytes, so the output buffer has to be emptied in the middle of a
    // call.
    out.write(&data[0], data.size());
    // Until close, only the header and whole 64 KiB buffers have gone out.
    EXPECT_EQ((sink.mData.size() - 10) % 65536, 0u);
    // Without this the remainder check above would also pass with nothing but the header written,
    // as 0 is a multiple of 65536.
    EXPECT_GT(sink.mData.size(), 10u);
    out.close();
    EXPECT_EQ(decompress(sink.mData), mixedData(1 << 20));
}

// Covers both ways to have no next stream: never started, and closed, since close clears the
// pointer.
TEST(CompressedOutputStreamTest, UnsetOrClosedStreamRefusesWrites) {
    CompressedOutputStream out;
    char data[] = "x";
    try {
        out.write(data, 1);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "write: Output stream is not set in CompressedOutputStream");
    }
    StringOutputStream sink;
    out.initializeStream(&sink);
    out.close();
    EXPECT_THROW(out.write(data, 1), Exception);
}

TEST(CompressedOutputStreamTest, PutLongWritesFourBytesOneByOne) {
    StringOutputStream sink;
    CompressedOutputStream out;
    out.initializeStream(&sink);
    int before = sink.mWrites;
    out.putLong(0x01020304UL);
    EXPECT_EQ(sink.mWrites - before, 4);
    // Skips the 10 header bytes. Nothing was compressed, so the four bytes follow them directly.
    EXPECT_EQ(toHex(sink.mData.substr(10)), "04030201");
}

// An empty write or read, even with no buffer at all, must leave the
// running checksum alone.
TEST(CompressedStreamsTest, EmptyWritesAndReadsKeepTheChecksum) {
    std::string data = mixedData(5000, 11);
    StringOutputStream sink;
    CompressedOutputStream out;
    out.initializeStream(&sink);
    out.write(&data[0], 2000);
    // Falls between two real writes, so a checksum reset here would lose the first 2000 bytes and
    // the trailer would not match.
    out.write(nullptr, 0);
    out.write(&data[2000], static_cast<int>(data.size()) - 2000);
    out.close();
    EXPECT_TRUE(zlibGunzip(sink.mData) == data);

    ChunkedInputStream source(sink.mData);
    CompressedInputStream in;
    in.initializeStream(&source);
    char buf[1000];
    std::string got;
    // 5000 bytes at 1000 a read need five reads and one more that returns 0; the bound of 100 only
    // stops a reader that never ends.
    for (int i = 0; i < 100; ++i) {
        // Returns 0 in mid-stream as well, so the loop takes the end from the second read only.
        EXPECT_EQ(in.read(nullptr, 0), 0);
        int n = in.read(buf, sizeof buf);
        if (n == 0)
            break;
        got.append(buf, n);
    }
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(in.eof());
}

struct InteropCase {
    const char* name;
    size_t size;
};

class GzipInteropTest : public ::testing::TestWithParam<InteropCase> {};

// Pieces of 100000 bytes are larger than the 64 KiB output buffer; the 10 MB case takes 105 of
// them. The run is an ASSERT because the file read next exists only if the command worked.
TEST_P(GzipInteropTest, GzipToolAndZlibReadOurOutputByteForByte) {
    std::string data = mixedData(GetParam().size);
    std::string gz = compress(data, 100000);
    TempDir dir;
    writeFile(dir.file("in.gz"), gz);
    ASSERT_TRUE(run("gzip -dc '" + dir.file("in.gz") + "' > '" + dir.file("out") + "'"));
    EXPECT_TRUE(readFile(dir.file("out")) == data);
    EXPECT_TRUE(zlibGunzip(gz) == data);
    EXPECT_TRUE(decompress(gz, 1 << 30, 65536) == data);
}

// The names become part of the test names, where googletest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Sizes, GzipInteropTest,
                         ::testing::Values(InteropCase{"empty", 0}, InteropCase{"small", 1000},
                                           InteropCase{"mixed10MB", 10 << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CompressedInputStreamTest, ReadsAFileOfTheGzipToolWithItsStoredName) {
    TempDir dir;
    std::string data = mixedData(300000, 3);
    writeFile(dir.file("notes.txt"), data);
    ASSERT_TRUE(run("gzip -9 -N '" + dir.file("notes.txt") + "'"));
    std::string gz = readFile(dir.file("notes.txt.gz"));
    // Byte 3 holds the header flags and 0x08 marks a stored name. Without it the test would pass
    // without the name ever being skipped.
    ASSERT_EQ(gz[3] & 0x08, 0x08) << "the tool stored no name";
    // Short reads from the next stream and odd read sizes on top.
    EXPECT_TRUE(decompress(gz, 7, 333) == data);
    EXPECT_TRUE(decompress(gz, 1 << 30, 1) == data);
}

TEST(CompressedInputStreamTest, ReadsZlibOutputWithHeaderCrcNameCommentAndExtra) {
    std::string data = mixedData(200000, 5);
    std::string gz = zlibGzipWithEveryHeaderField(data);
    // 0x1e is 0x02 + 0x04 + 0x08 + 0x10: header CRC, extra field, name and comment all present.
    ASSERT_EQ(gz[3] & 0x1e, 0x1e);
    EXPECT_TRUE(decompress(gz, 5, 1000) == data);
}

TEST(CompressedInputStreamTest, EofStaysFalseWhileDataRemain) {
    std::string data = mixedData(200000, 9);
    ChunkedInputStream source(compress(data));
    CompressedInputStream in;
    in.initializeStream(&source);
    char buf[1000];
    std::string got;
    // 200 full reads are enough for the data; the bound keeps a reader that never returns 0 from
    // hanging the test.
    for (int i = 0; i < 10000; ++i) {
        int n = in.read(buf, sizeof buf);
        if (n == 0)
            break;
        got.append(buf, n);
        // Checked only while data are missing, because the read that delivers the last byte may or
        // may not see the end of the stream.
        if (got.size() < data.size()) {
            ASSERT_FALSE(in.eof()) << got.size();
        }
    }
    EXPECT_TRUE(source.mEnded || source.mPos == source.mData.size());
    EXPECT_TRUE(in.eof());
    EXPECT_TRUE(got == data);
}

// Once the first trailer has been checked, read returns 0 without looking at the bytes that
// follow.
TEST(CompressedInputStreamTest, MemberAfterTheTrailerIsNotRead) {
    std::string gz = compress("first") + compress("second");
    EXPECT_EQ(decompress(gz), "first");
}

// make is a plain function pointer, so the lambdas capture nothing and the input is built when the
// test runs, not when the table is initialized.
struct BadCase {
    const char* name;
    std::string (*make)();
    const char* message;
};

// fromEnd counts from 1 for the last byte. The trailer is 8 bytes, so 8 hits the first CRC byte
// and 4 the first length byte; in a 20-byte image, 8 means index 12.
std::string altered(std::string gz, size_t fromEnd, char x) {
    gz[gz.size() - fromEnd] ^= x;
    return gz;
}

TEST(CompressedInputStreamTest, StoredLengthValueIsNotCompared) {
    std::string data = mixedData(50000);
    EXPECT_TRUE(decompress(altered(compress(data), 4, 1)) == data);
}

// The literal inputs give their length explicitly because they contain zero bytes, which would end
// a C string early. The extra field case announces ff 00, that is 255 bytes, but only two follow.
const BadCase kBadCases[] = {
    {"crc", [] { return altered(compress(mixedData(50000)), 8, 1); },
     "Failed to read compressed: crc error"},
    {"lengthCut",
     [] {
         std::string gz = compress(mixedData(50000));
         // Leaves the CRC whole and one of the four length bytes, so the CRC passes and the length
         // read fails.
         return gz.substr(0, gz.size() - 3);
     },
     "Failed to read compressed: length error"},
    {"truncatedMiddle",
     [] {
         std::string gz = compress(mixedData(200000));
         // Reads succeed until the decoded data run out; the one after that reports the
         // truncation.
         return gz.substr(0, gz.size() / 2);
     },
     "Failed to read compressed file (3)"},
    {"truncatedTrailer",
     [] {
         std::string gz = compress(mixedData(1000));
         // Leaves two bytes of the CRC, so the failure is reported as a CRC error before the
         // length is reached.
         return gz.substr(0, gz.size() - 6);
     },
     "Failed to read compressed: crc error"},
    {"magic", [] { return std::string("\x1f\x8c\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00", 12); },
     "Failed to decompress stream: magic is wrong"},
    {"empty", [] { return std::string(); }, "Failed to decompress stream: magic is wrong"},
    {"method", [] { return std::string("\x1f\x8b\x07\x00\x00\x00\x00\x00\x00\x03\x03\x00", 12); },
     "Failed to decompress stream: method or flags are wrong"},
    {"reservedFlag",
     [] { return std::string("\x1f\x8b\x08\x20\x00\x00\x00\x00\x00\x03\x03\x00", 12); },
     "Failed to decompress stream: method or flags are wrong"},
    {"extraLongerThanData",
     [] { return std::string("\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\x03\xff\x00\x01\x02", 14); },
     "Failed to decompress stream: check header failed"},
    {"nameWithoutEnd",
     [] { return std::string("\x1f\x8b\x08\x08\x00\x00\x00\x00\x00\x03name", 14); },
     "Failed to decompress stream: check header failed"},
    {"shortHeader", [] { return std::string("\x1f\x8b\x08\x00\x00\x00", 6); },
     "Failed to decompress stream: check header failed"},
    {"corruptDeflate",
     [] { return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xff\xff\xff\xff", 14); },
     "Failed to read compressed file (3)"},
};

class GzipBadInputTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(GzipBadInputTest, FailsWithItsMessage) {
    EXPECT_EQ(expectFailure(GetParam().make()), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Cases, GzipBadInputTest, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The flipped CRC byte is noticed only after all the data were decoded. From then on the failure
// sticks: eof stays false although the deflate data ended, read gives a different message, and
// close throws before it reaches the next stream, hence no close on the source.
TEST(CompressedInputStreamTest, AFailedStreamKeepsFailingAndCloseReportsIt) {
    std::string gz = altered(compress(mixedData(50000)), 8, 1);
    ChunkedInputStream source(gz);
    CompressedInputStream in;
    in.initializeStream(&source);
    EXPECT_THROW(readAll(in, 4096), Exception);
    EXPECT_FALSE(in.eof());
    char buf[16];
    try {
        in.read(buf, sizeof buf);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Failed to read compressed file (1)");
    }
    try {
        in.close();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Failed to read compressed file - error in close");
    }
    EXPECT_EQ(source.mCloses, 0);
}

TEST(CompressedInputStreamTest, UnsetStreamRefusesReads) {
    CompressedInputStream in;
    char buf[4];
    try {
        in.read(buf, 4);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "read: Input stream is not set in CompressedInputStream");
    }
    EXPECT_THROW(in.getByte(), Exception);
    // getLong has no check of its own; the exception comes from its first getByte.
    EXPECT_THROW(in.getLong(), Exception);
}

// The framing helpers are public too: without a stream they throw rather
// than write through a null pointer.
TEST(CompressedOutputStreamTest, FramingHelpersNeedAStream) {
    CompressedOutputStream out;
    EXPECT_THROW(out.putLong(1), Exception);
    EXPECT_THROW(out.doFlush(Z_FINISH), Exception);
    StringOutputStream sink;
    out.initializeStream(&sink);
    out.close();
    // After close both helpers meet the cleared next pointer, the same state as before the start.
    EXPECT_THROW(out.doFlush(Z_FINISH), Exception);
    EXPECT_THROW(out.putLong(1), Exception);
}

}  // namespace
