/*
 * Checks the element writer and reader against hand-written bytes and against each other. The
 * writer tests compare exact output and count the writes that reach the stream below. The reader
 * tests feed hex strings, with segments split in odd places, broken off or carrying error blocks,
 * and look at the content or the exception that comes out. Round trips then join both sides
 * through nested and compressed elements. In the hex strings, adjacent literals separate tags,
 * lengths and content for the eye only.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/Exception.h"
#include "common/GzipStream.h"
#include "common/tests/TestStreams.h"
#include "nas/portal/TLVInputStream.h"
#include "nas/portal/TLVOutputStream.h"

using teststreams::ChunkedInputStream;
using teststreams::fromHex;
using teststreams::StringOutputStream;
using teststreams::toHex;

namespace {

// The bytes of an element written by build, which gets the open element.
template <class F>
std::string element(int tag, F build) {
    StringOutputStream out;
    {
        TLVOutputStream tlv(tag, 1, &out, false);
        build(tlv);
        // Closed explicitly so that a failure reaches the test. The destructor then finds the
        // element closed and adds no second end.
        tlv.close();
    }
    return out.mData;
}

void put(TLVOutputStream& tlv, const std::string& s) { tlv.write(const_cast<char*>(s.data()), s.size()); }

std::string readAll(TLVInputStream& in) { return teststreams::readAll(in, 1000); }

TEST(TLVOutputStreamTest, ExactBytes) {
    std::string full(16384, 'x');
    // Tag 50 is 0x32. In the nested case the inner element takes 1 + 2 + 3 + 2 = 8 bytes, which is
    // the outer length 0008; the first 0000 ends the inner element and the second the outer one.
    struct Case {
        const char* name;
        std::string bytes;
        std::string hex;
    } cases[] = {
        {"empty element", element(50, [](TLVOutputStream&) {}), "320000"},
        {"one segment", element(50, [](TLVOutputStream& t) { put(t, "ab"); }), "3200026162" "0000"},
        {"nested tag", element(10, [](TLVOutputStream& t) { t.writeTag(200, "abc"); }),
         "0a0008" "c80003616263" "0000" "0000"},
        {"raw integers", element(10, [](TLVOutputStream& t) {
             TLVOutputStream::writeInt(7, &t);
             TLVOutputStream::writeShort(-2, &t);
         }),
         "0a0006" "00000007" "fffe" "0000"},
    };
    for (const Case& c : cases) EXPECT_EQ(toHex(c.bytes), c.hex) << c.name;

    // 16384 is 0x4000. The full segment leaves during write(), so close() adds just the end and no
    // extra empty segment.
    std::string exact = element(50, [&](TLVOutputStream& t) { put(t, full); });
    EXPECT_EQ(exact, fromHex("324000") + full + fromHex("0000"));
    // One byte more opens a second segment, which has a length but no tag.
    std::string over = element(50, [&](TLVOutputStream& t) { put(t, full + "y"); });
    EXPECT_EQ(over, fromHex("324000") + full + fromHex("0001") + "y" + fromHex("0000"));
}

TEST(TLVOutputStreamTest, WholeSegmentsInOneWriteEach) {
    StringOutputStream out;
    TLVOutputStream tlv(60, 1, &out, false);
    std::string data(3 * 16384 + 5, 'q');
    // Pieces of 1000 do not line up with segments: the one starting at 16000 puts 384 bytes into
    // the first segment and 616 into the second.
    for (size_t i = 0; i < data.size(); i += 1000) put(tlv, data.substr(i, 1000));
    EXPECT_EQ(out.mWrites, 3);  // nothing before a segment is full
    // Three lengths but a single tag. The last 5 bytes are still in the buffer.
    EXPECT_EQ(out.mData.size(), 3u * (16384 + 2) + 1);
    tlv.close();
    EXPECT_EQ(out.mWrites, 5);  // the short segment, then the end
    EXPECT_EQ(out.mCloses, 0);  // out is not the element's
}

// Closing a compressed nested element closes its parent through the gzip
// filter; the parent closed once more then carries a second end.
TEST(TLVOutputStreamTest, CompressedNestedElementEndsItsParent) {
    StringOutputStream out;
    TLVOutputStream msg(190, 1, &out, false);
    TLVOutputStream::writeShort(1, &msg);
    std::unique_ptr<TLVOutputStream> list(msg.writeTagStream(216, true));
    list->writeTag(201, "a/b");
    list->writeTag(200, "c");
    list->close();
    // Deleting the closed writer must not add output, so the size is taken after this.
    list.reset();
    size_t once = out.mData.size();
    ASSERT_GE(once, 4u);
    EXPECT_EQ(toHex(out.mData.substr(once - 2)), "0000");
    msg.close();
    EXPECT_EQ(out.mData.size(), once + 2);
    EXPECT_EQ(toHex(out.mData.substr(once)), "0000");

    ChunkedInputStream in(out.mData, 7);
    TLVInputStream reader(1, &in, false);
    EXPECT_EQ(reader.getMsgType(), 190);
    EXPECT_EQ(reader.readShort(), 1);
    // The reader mirrors the writer: tag 216 itself lies inside the compressed data, so the
    // decompressor is put under the nested reader.
    std::unique_ptr<InputStream> names(reader.readMsg(216, true));
    ASSERT_TRUE(names);
    EXPECT_EQ(names->readTag(201, false), "a/b");
    EXPECT_EQ(names->readTag(200, false), "c");
    EXPECT_TRUE(names->eof());
}

TEST(TLVOutputStreamTest, FailuresOfTheStreamBelowAreNamed) {
    StringOutputStream out;
    out.close();  // refuses every write
    TLVOutputStream tlv(1, 1, &out, false);
    try {
        TLVOutputStream::writeShort(1, &out);
        ADD_FAILURE();
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Write short failed");
    }
    try {
        // Nothing is buffered, so the failing write is the one for the end segment. Two wrappers
        // result: writeSegment() names its own failure and close() adds the outer one.
        tlv.close();
        ADD_FAILURE();
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "close message output stream");
        ASSERT_TRUE(e.cause());
        EXPECT_STREQ(e.cause()->what(), "Write segment failed");
    }
}

TEST(TLVInputStreamTest, SegmentBoundariesCarryNoMeaning) {
    // The same nine letters, once in segments of 3, 1 and 5 bytes and once in a single segment.
    std::string split = fromHex("33" "0003616263" "000164" "00056566676869" "0000");
    std::string whole = fromHex("33" "0009616263646566676869" "0000");
    for (const std::string& bytes : {split, whole}) {
        for (int chunk : {1, 2, 100}) {
            ChunkedInputStream in(bytes, chunk);
            TLVInputStream tlv(4, &in, false);
            EXPECT_EQ(tlv.getMsgType(), 0x33);
            EXPECT_EQ(readAll(tlv), "abcdefghi");
            EXPECT_TRUE(tlv.eof());
        }
    }
}

TEST(TLVInputStreamTest, RoundTripOfNestedAndCompressedElements) {
    // Larger than a segment on purpose: 100000 bytes are six full segments and one of 1696, so the
    // element crosses segment borders at its own level and in its parents.
    std::string big = teststreams::mixedData(100000);
    std::string bytes = element(170, [&](TLVOutputStream& t) {
        TLVOutputStream::writeInt(0xA1B2C3D4, &t);
        // The writer keeps the low 16 bits, so this matches writing -2. It has to be read back
        // unsigned to give 0xFFFE.
        TLVOutputStream::writeShort(0xFFFE, &t);
        t.writeTag(202, "snap");
        std::unique_ptr<TLVOutputStream> entries(t.writeTagStream(216, true));
        for (int i = 0; i < 3; ++i) {
            std::unique_ptr<TLVOutputStream> entry(entries->writeTagStream(204, false));
            entry->writeTag(201, "dir" + std::to_string(i));
            entry->writeTag(212, i == 1 ? big : "meta");
            // Each entry is ended before the next one starts, since both write into the same
            // parent.
            entry->close();
        }
        // This also ends the outer element through the compressor. The close in element() then
        // adds a second end, which the reader below does not touch.
        entries->close();
    });
    ChunkedInputStream in(bytes, 333);
    TLVInputStream reader(9, &in, false);
    EXPECT_EQ(reader.readUnsignedInt(), 0xA1B2C3D4u);
    EXPECT_EQ(reader.readUnsignedShort(), 0xFFFE);
    EXPECT_EQ(reader.readTag(202, false), "snap");
    std::unique_ptr<InputStream> entries(reader.readMsg(216, true));
    ASSERT_TRUE(entries);
    for (int i = 0; i < 3; ++i) {
        // Works in a loop because the previous entry was read to its end, which leaves the parent
        // at the next entry's tag.
        std::unique_ptr<InputStream> entry(entries->readMsg(204, false));
        ASSERT_TRUE(entry) << i;
        EXPECT_EQ(entry->readTag(201, false), "dir" + std::to_string(i));
        EXPECT_EQ(entry->readTag(212, false), i == 1 ? big : "meta");
        // Reading the inner element's end takes the entry's last content byte, and the entry then
        // fetches its own end at once.
        EXPECT_TRUE(entry->eof());
    }
    EXPECT_TRUE(entries->eof());
}

TEST(TLVInputStreamTest, ContentCompressedInsideAnElement) {
    std::string text(5000, 'z');
    std::string gz = element(1, [&](TLVOutputStream& t) {
        // Unlike writeTagStream with compression, element 204 keeps a plain tag and lengths and
        // only its content is compressed. That is the form readTag() expects when asked to
        // decompress.
        std::unique_ptr<TLVOutputStream> n(t.writeTagStream(204, false));
        CompressedOutputStream g;
        g.initializeStream(n.get());
        g.write(&text[0], text.size());
        g.close();  // the gzip trailer, then the end of element 204
    });
    ChunkedInputStream in(gz, 50);
    TLVInputStream reader(1, &in, false);
    EXPECT_EQ(reader.readTag(204, true), text);
    // Holds only if readTag() consumed element 204 up to its end, whatever the decompressor had
    // taken by itself.
    EXPECT_TRUE(reader.eof());
}

TEST(TLVInputStreamTest, ReadTagOfAnotherTagConsumesOnlyItsTagAndLength) {
    ChunkedInputStream in(fromHex("010008" "c80003616263" "0000" "0000"));
    TLVInputStream reader(1, &in, false);
    EXPECT_EQ(reader.readTag(201, false), "");
    char rest[5];
    // Of the 8 content bytes, c8 00 03 are gone: the tag and the first length. The other 5 are the
    // text and the nested end.
    ASSERT_EQ(reader.read(rest, 5), 5);
    EXPECT_EQ(toHex(std::string(rest, 5)), "6162630000");
    EXPECT_TRUE(reader.eof());
}

TEST(TLVInputStreamTest, ErrorBlocks) {
    // The first two blocks stop right after the text element with no end segment, so a reader that
    // looked ahead would fail on them. Code 03e9 is 1001 and replaces the text sent. The fourth
    // block has its code and its text in separate segments, and in the last one ffd6 is -42.
    struct Case {
        const char* hex;  // after the element's tag
        int code;
        const char* text;
    } cases[] = {
        {"ffff" "0005" "0001d00000", 1, "Out of quota"},
        {"ffff" "0005" "0005d00000", 5, "Unknown error"},
        {"ffff" "0009" "03e9d0000268690000" "0000", 1001, "Invalid transaction ID"},
        {"ffff" "0002" "0005" "0009" "d000046469736b0000", 5, "disk"},
        {"ffff" "0008" "ffd6d00001780000" "0000", -42, "x"},
    };
    for (const Case& c : cases) {
        ChunkedInputStream in(fromHex(std::string("32") + c.hex), 3);
        try {
            // The marker stands in place of the first length, so the constructor itself throws.
            TLVInputStream reader(1, &in, false);
            ADD_FAILURE() << c.hex;
        } catch (const MsgException& e) {
            EXPECT_EQ(e.getMsgErrorTagID(), c.code) << c.hex;
            EXPECT_EQ(std::string(e.what()), c.text) << c.hex;
        } catch (const Exception& e) {
            ADD_FAILURE() << c.hex << ": " << e.details();
        }
    }
}

// Behind content and inside nested readers the error still arrives as the
// portal's error, not as a broken stream.
TEST(TLVInputStreamTest, ErrorBlockPassesThroughEveryLayer) {
    // The outer segment holds 0x10 = 16 bytes: two letters, tag c8, the marker, the length 0009
    // and nine bytes with code 9 and the text "ok". The marker belongs to the nested element, so
    // the first two bytes still read normally.
    ChunkedInputStream in(fromHex("32" "0010" "6162" "c8" "ffff" "0009" "0009d000026f6b0000" "0000"), 2);
    TLVInputStream reader(1, &in, false);
    char ab[2];
    ASSERT_EQ(reader.read(ab, 2), 2);
    try {
        std::unique_ptr<InputStream> nested(reader.readMsg(200, false));
        ADD_FAILURE();
    } catch (const MsgException& e) {
        EXPECT_EQ(e.getMsgErrorTagID(), 9);
        EXPECT_STREQ(e.what(), "ok");
    }
}

TEST(TLVInputStreamTest, MalformedInputIsAnIOException) {
    const char* cases[] = {
        "32" "0005" "6162",        // the stream ends inside a segment
        "32" "0002" "6162",        // ... before the end marker
        "32" "00",                 // ... inside the first length
        "32" "8000" "61",          // a length no writer makes
        "32" "ffff" "ffff" "0000", // an error block inside an error block
        "32" "ffff" "0001" "00",   // an error code cut short
    };
    for (const char* hex : cases) {
        ChunkedInputStream in(fromHex(hex));
        try {
            TLVInputStream reader(1, &in, false);
            // The first two cases have a valid tag and first length and fail only once content is
            // read. The others already fail in the constructor.
            teststreams::readAll(reader, 100);
            ADD_FAILURE() << hex;
        } catch (const MsgException& e) {
            // A MsgException here would mean that a damaged block was taken for a real error from
            // the portal.
            ADD_FAILURE() << hex << ": " << e.what();
        } catch (const IOException&) {
        }
    }
}

TEST(TLVInputStreamTest, RawIntegersNeedTheirBytes) {
    ChunkedInputStream in(fromHex("32" "0003" "000102" "0000"));
    TLVInputStream reader(1, &in, false);
    EXPECT_EQ(reader.readShort(), 1);
    // One byte is left where two are needed, and a short count is an error, not a value.
    EXPECT_THROW(reader.readUnsignedShort(), IOException);
}

TEST(TLVInputStreamTest, StreamAlreadyAtItsEnd) {
    ChunkedInputStream in("");
    TLVInputStream reader(1, &in, false);
    EXPECT_EQ(reader.getMsgType(), 0);
    EXPECT_TRUE(reader.eof());
    char b;
    // The missing element counts as ended, so read() returns 0 and does not go looking for a
    // length.
    EXPECT_EQ(reader.read(&b, 1), 0);
}

TEST(TLVInputStreamTest, OwnedStreamIsDeletedEvenWhenConstructionFails) {
    // The sanitizer build reports a leak otherwise.
    EXPECT_THROW(TLVInputStream(1, new ChunkedInputStream(fromHex("3200")), true), IOException);
    // Here construction succeeds and the destructor does the deleting. The first length is 0, so
    // the reader is at its end from the start.
    TLVInputStream owned(1, new ChunkedInputStream(fromHex("320000")), true);
    EXPECT_TRUE(owned.eof());
}

}  // namespace
