/*
 * Checks ChunkStream against a second chunker written as literally as possible. ReferenceRabin
 * computes the fingerprint bit by bit, referenceChunks applies the cutting and buffering rules to
 * it, and productChunks drains a real ChunkStream so that the two lists of lengths can be
 * compared. Several tests also join the chunks and compare them with the input, which catches lost
 * or doubled bytes. The tuning values are global, so a test that needs others makes a Tuning
 * object before its stream, and the rest rely on the defaults it restores.
 */
#include "cloud/ChunkStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "cloud/Chunk.h"
#include "cloud/FileStreams.h"
#include "cloud/LocalFS.h"
#include "cloud/tests/CloudTestSupport.h"
#include "common/BufferStream.h"
#include "common/tests/TestStreams.h"
#include "testsupport/TempDir.h"

namespace {

using cloudtest::randomBytes;

// A deliberately plain fingerprint: the last 48 bytes read as one polynomial
// over GF(2), reduced modulo P one bit at a time.
class ReferenceRabin {
public:
    // The window starts as 48 zero bytes, the same state ChunkStream sets up in its buffer. The
    // table holds what each byte value still contributes once 48 more bytes have been shifted in
    // behind it.
    ReferenceRabin() : mWindow(48, 0) {
        for (int v = 0; v < 256; ++v) {
            uint32_t fp = shiftIn(0, static_cast<uint8_t>(v));
            for (int i = 0; i < 48; ++i) fp = shiftIn(fp, 0);
            mOutgoing[v] = fp;  // v * x^(8*48) mod P
        }
    }
    // Shifts the new byte in, then removes the one that entered 48 steps earlier. Over GF(2)
    // subtraction is XOR, so one XOR with that byte's table entry takes it out of the remainder.
    uint32_t feed(uint8_t b) {
        mFp = shiftIn(mFp, b) ^ mOutgoing[mWindow.front()];
        mWindow.pop_front();
        mWindow.push_back(b);
        return mFp;
    }

private:
    static uint32_t shiftIn(uint32_t fp, uint8_t b) {
        for (int bit = 7; bit >= 0; --bit) {
            fp = (fp << 1) | ((b >> bit) & 1u);
            // The polynomial has bit 31 set itself, so the XOR clears that bit and the value stays
            // below 2^31 before the next shift.
            if (fp & 0x80000000u) fp ^= 0x800C8805u;
        }
        return fp;
    }
    std::deque<uint8_t> mWindow;
    uint32_t mOutgoing[256];
    uint32_t mFp = 0;
};

// The chunker as its rules read, byte by byte, with reads of up to readCap
// bytes into the 1024-byte buffer. Without the last-buffer rule every byte is
// tested, which is what the rule is shown against.
// With pauseEvery, every such read returns 0 as if the input had ended for
// a moment (a pipe, a growing file).
std::vector<int> referenceChunks(const std::string& data, int32_t mask, int32_t minSize,
                                 int readCap = 1024, bool lastBufferRule = true,
                                 int pauseEvery = 0) {
    const int kMax = 262144;
    std::vector<int> out;
    ReferenceRabin rabin;
    char in[1024];
    int pending = 0;
    size_t readPos = 0;
    std::string chunk;
    // Counting starts at 1 so that the pauses fall on the same reads as in PausingStream, which
    // increments before it tests.
    for (int reads = 1;; ++reads) {
        int want = std::min(1024 - pending, readCap);
        int got = static_cast<int>(std::min<size_t>(want, data.size() - readPos));
        if (pauseEvery > 0 && reads % pauseEvery == 0) got = 0;
        memcpy(in + pending, data.data() + readPos, got);
        readPos += got;
        if (got <= 0) {
            // A read of 0 with nothing held ends the run, even when it is a pause and data
            // remains.
            if (pending == 0 && chunk.empty()) return out;
            // The held bytes join the chunk without going through rabin.feed, so the fingerprint
            // carries on later as if they had never been there.
            int m = std::min(kMax - static_cast<int>(chunk.size()), pending);
            out.push_back(static_cast<int>(chunk.size()) + m);
            chunk.clear();
            memmove(in, in + m, pending - m);
            pending -= m;
            continue;
        }
        int n = pending + got;
        bool cut = false;
        for (int i = 0; i < n && !cut; ++i) {
            chunk += in[i];
            uint32_t fp = rabin.feed(static_cast<uint8_t>(in[i]));
            int length = static_cast<int>(chunk.size());
            // The mask applies to both sides. Under 0xFF the low byte must be 0x3D, while under
            // 0x1F the low five bits must be 0x1D.
            bool boundary = length >= minSize && (fp & static_cast<uint32_t>(mask)) ==
                                                     (static_cast<uint32_t>(mask) & 0x3Du);
            if (boundary || length >= kMax) {
                out.push_back(length);
                chunk.clear();
                // Bytes behind the cut stay in the buffer and shrink the next read: a cut after
                // byte 100 of 1024 leaves 924, so at most 100 more are asked for.
                pending = n - i - 1;
                memmove(in, in + i + 1, pending);
                cut = true;
                if (!lastBufferRule) {
                    // Scan the rest at once, as if no read came between.
                    readPos -= pending;
                    pending = 0;
                }
            }
        }
        // Without a cut all n bytes went into the chunk and the fingerprint, so none are carried
        // over.
        if (!cut) pending = 0;
    }
}

// Sets the tuning values for one test and restores the defaults.
class Tuning {
public:
    // Must be made before the ChunkStream it is meant for, since a stream copies both values in
    // its constructor.
    Tuning(int32_t mask, int32_t minSize) {
        gChunkStreamBoundaryMask = mask;
        gChunkStreamMinSize = minSize;
    }
    ~Tuning() {
        gChunkStreamBoundaryMask = 0xFFFF;
        gChunkStreamMinSize = 1024;
    }
};

const char kKey[33] = "0123456789abcdef0123456789abcdef";

// Drains the stream and returns the chunk lengths. A given buffer must hold
// ChunkStream::kBufferSize bytes; with null the stream allocates its own.
std::vector<int> productChunks(InputStream& in, std::string* joined = nullptr,
                               char* buffer = nullptr) {
    ChunkStream chunker(&in, buffer);
    Chunk chunk;
    std::vector<int> out;
    // The cap ends the loop if a faulty chunker never reports the end.
    for (int i = 0; i < 100000 && chunker.getNextChunk(kKey, 32, chunk) == 1; ++i) {
        out.push_back(chunk.getChunkLength());
        // Copied at once, because the chunk's bytes are valid only until the next getNextChunk.
        if (joined) joined->append(chunk.getChunkData(), chunk.getChunkLength());
    }
    return out;
}

std::string zeros(size_t n) { return std::string(n, '\0'); }

// Once the window holds nothing but 'a', the fingerprint stops changing, so from there on the
// boundary test gives the same answer at every position.
std::string halfAndHalf(size_t n) {
    std::string s = randomBytes(n / 2, 11);
    s += std::string(n - n / 2, 'a');
    return s;
}

struct Vector {
    const char* name;
    std::string data;
    int32_t mask;
    int32_t minSize;
    int readCap;
};

TEST(ChunkStreamTest, MatchesThePlainChunker) {
    // The settings cover the edges of the constructor's clamping: a minimum of 0 is raised to 1,
    // and 300000 is lowered to 262144. A mask of -1 compares all 32 bits, so only a fingerprint of
    // exactly 0x3D cuts. The same 1.5M input runs with full and with 333-byte reads.
    const Vector vectors[] = {
        {"empty", "", 0xFFFF, 1024, 1024},
        {"one byte", randomBytes(1, 1), 0xFFFF, 1024, 1024},
        {"below minimum", randomBytes(1023, 2), 0xFFFF, 1024, 1024},
        {"one buffer", randomBytes(1024, 3), 0xFFFF, 1024, 1024},
        {"random 300k", randomBytes(300000, 4), 0xFFFF, 1024, 1024},
        {"random 1.5M", randomBytes(1536 * 1024 + 77, 5), 0xFFFF, 1024, 1024},
        {"random 1.5M, short reads", randomBytes(1536 * 1024 + 77, 5), 0xFFFF, 1024, 333},
        {"zeros", zeros(600000), 0xFFFF, 1024, 1024},
        {"half random, half constant", halfAndHalf(900000), 0xFFFF, 1024, 1024},
        {"mask 0", randomBytes(10000, 6), 0, 1024, 1024},
        {"mask 0, minimum 1", randomBytes(3000, 6), 0, 1, 1024},
        {"small mask", randomBytes(200000, 7), 0xFF, 1024, 1024},
        {"minimum below 1024", randomBytes(50000, 8), 0x3F, 100, 1024},
        {"minimum 0", randomBytes(20000, 9), 0x3F, 0, 1024},
        {"minimum above the largest chunk", randomBytes(600000, 10), 0xFF, 300000, 1024},
        {"negative mask", randomBytes(200000, 12), -1, 1024, 1024},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.name);
        Tuning tuning(v.mask, v.minSize);
        std::vector<int> expected = referenceChunks(v.data, v.mask, v.minSize, v.readCap);
        teststreams::ChunkedInputStream in(v.data, v.readCap);
        std::string joined;
        EXPECT_EQ(productChunks(in, &joined), expected);
        EXPECT_EQ(joined, v.data);
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_LE(expected[i], 262144);
            // The last chunk may fall below the minimum, because it ends where the input does.
            if (i + 1 < expected.size()) {
                EXPECT_GE(expected[i], std::min(v.minSize, 262144));
            }
        }
    }
}

TEST(ChunkStreamTest, StreamsTakingTurnsInOneBufferCutAsFreshOnes) {
    // What one stream leaves in the buffer (a chunk, a window) must not
    // reach the next one's fingerprint.
    std::vector<char> buffer(ChunkStream::kBufferSize, '\xAB');
    // Long and short inputs alternate so that each stream finds another's leftovers, and the 0xAB
    // fill gives even the first one a window that is not zero.
    const std::string inputs[] = {randomBytes(700000, 21), randomBytes(3000, 22), zeros(300000),
                                  halfAndHalf(500000), randomBytes(100, 23)};
    // The second round puts the long random input behind the 100-byte one, an order the first
    // round lacks.
    for (int round = 0; round < 2; ++round) {
        for (const std::string& data : inputs) {
            SCOPED_TRACE(std::to_string(round) + " " + std::to_string(data.size()));
            teststreams::ChunkedInputStream in(data, 1024);
            std::string joined;
            EXPECT_EQ(productChunks(in, &joined, buffer.data()),
                      referenceChunks(data, 0xFFFF, 1024, 1024));
            EXPECT_EQ(joined, data);
        }
    }
}

// Returns 0 on every pauseEvery-th read, then goes on.
class PausingStream : public teststreams::ChunkedInputStream {
public:
    PausingStream(std::string data, int readCap, int pauseEvery)
        : ChunkedInputStream(std::move(data), readCap), mPauseEvery(pauseEvery) {}
    int read(char* buf, int len) override {
        // The pause takes nothing from the data, so the next read goes on where the last one
        // stopped.
        if (++mCalls % mPauseEvery == 0) return 0;
        return ChunkedInputStream::read(buf, len);
    }

private:
    int mPauseEvery;
    int mCalls = 0;
};

TEST(ChunkStreamTest, InputThatPausesCutsAsThePlainChunker) {
    // A read of 0 while bytes are pending ends a chunk without fingerprinting
    // them; the next read goes on from the window of the bytes fed before.
    // Short reads put the pause anywhere in the buffer and chunk.
    struct Case {
        int32_t mask;
        int32_t minSize;
        int readCap;
        int pauseEvery;
    };
    // In the case with mask 0, minimum 500 and a pause on every second read, the first read of
    // 1024 is cut at 500. The pause then sends out the other 524 bytes whole, and the lengths go
    // on as 500, 524, 500, 524 until the data runs short.
    const Case cases[] = {{0xFFFF, 1024, 1024, 7},  {0xFF, 64, 1024, 3},  {0xFF, 64, 333, 5},
                          {0x3F, 100, 100, 4},      {0x1F, 1, 7, 3},      {0, 500, 1024, 2},
                          {0xFFFF, 1024, 1000, 300}};
    std::string data = halfAndHalf(700000);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mask) + " " + std::to_string(c.readCap) + " " +
                     std::to_string(c.pauseEvery));
        Tuning tuning(c.mask, c.minSize);
        std::vector<int> expected =
            referenceChunks(data, c.mask, c.minSize, c.readCap, true, c.pauseEvery);
        PausingStream in(data, c.readCap, c.pauseEvery);
        std::string joined;
        std::vector<int> got = productChunks(in, &joined);
        EXPECT_EQ(got, expected);
        // A pause that meets an empty buffer looks like the end and stops productChunks, so the
        // joined bytes may be just the beginning of data.
        ASSERT_LE(joined.size(), data.size());
        EXPECT_EQ(joined, data.substr(0, joined.size()));
        // Guards against a case that stops so early that it compares next to nothing.
        EXPECT_GT(got.size(), 3u);
    }
}

TEST(ChunkStreamTest, ShapesOfKnownInputs) {
    {
        // All zero: the fingerprint stays 0 and never matches 0x3D.
        BufferInputStream in(zeros(600000).data(), 600000);
        EXPECT_EQ(productChunks(in), (std::vector<int>{262144, 262144, 75712}));
    }
    {
        Tuning tuning(0, 1024);
        std::string data = randomBytes(5000, 3);
        BufferInputStream in(data.data(), static_cast<int>(data.size()));
        // Mask 0 matches at every position, so each chunk ends at the minimum: four times 1024 is
        // 4096, and 904 of the 5000 bytes are left.
        EXPECT_EQ(productChunks(in), (std::vector<int>{1024, 1024, 1024, 1024, 904}));
    }
    {
        BufferInputStream in("", 0);
        EXPECT_TRUE(productChunks(in).empty());
    }
}

TEST(ChunkStreamTest, LastBufferIsOneChunkWhenTheMinimumIsSmall) {
    // After a cut in the input's last buffer, the rest of that buffer goes
    // out whole even where a boundary would have fallen.
    Tuning tuning(0x1F, 64);
    bool shown = false;
    // Not every input has a boundary in its last buffer, so seeds are tried until the results with
    // and without the rule differ. The final check fails if none of the 20 shows a difference.
    for (unsigned seed = 1; seed <= 20 && !shown; ++seed) {
        std::string data = randomBytes(8 * 1024 + 500, seed);
        std::vector<int> withRule = referenceChunks(data, 0x1F, 64);
        std::vector<int> without = referenceChunks(data, 0x1F, 64, 1024, false);
        BufferInputStream in(data.data(), static_cast<int>(data.size()));
        ASSERT_EQ(productChunks(in), withRule);
        shown = withRule != without;
        if (shown) {
            EXPECT_GT(withRule.back(), 64);
        }
    }
    EXPECT_TRUE(shown);
}

TEST(ChunkStreamTest, BoundaryExactlyAtTheMinimumIsTaken) {
    std::string data = randomBytes(20000, 21);
    ReferenceRabin rabin;
    int at = 0;
    // Finds the first length of at least 200 whose fingerprint ends in 0x3D. That length then
    // becomes the minimum, so the first position the stream tests is a match, and testing one byte
    // too late would miss it.
    for (int i = 0; i < static_cast<int>(data.size()) && !at; ++i)
        if ((rabin.feed(static_cast<uint8_t>(data[i])) & 0xFF) == 0x3D && i + 1 >= 200) at = i + 1;
    ASSERT_GT(at, 0);
    Tuning tuning(0xFF, at);
    BufferInputStream in(data.data(), static_cast<int>(data.size()));
    ChunkStream chunker(&in);
    Chunk chunk;
    ASSERT_EQ(chunker.getNextChunk(kKey, 32, chunk), 1);
    EXPECT_EQ(chunk.getChunkLength(), at);
}

TEST(ChunkStreamTest, TuningIsTakenOnceWhenTheStreamIsMade) {
    std::string data = randomBytes(10000, 4);
    BufferInputStream in(data.data(), static_cast<int>(data.size()));
    // Its destructor also undoes the direct store of 3000 below.
    Tuning tuning(0, 1000);
    ChunkStream chunker(&in);
    gChunkStreamMinSize = 3000;  // too late for this stream
    Chunk chunk;
    // With mask 0 the minimum alone sets the length. Five chunks use 5000 of the 10000 bytes, so
    // the end of the input plays no part.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(chunker.getNextChunk(kKey, 32, chunk), 1);
        EXPECT_EQ(chunk.getChunkLength(), 1000);
    }
}

TEST(ChunkStreamTest, ReadsAFileThroughFileInputStream) {
    TempDir dir;
    std::string data = halfAndHalf(700000);
    writeFile(dir.file("f"), data);
    LocalFS fs(dir.file(""));
    File file("f", &fs);
    // The test takes ownership of the opened stream, as ChunkStream neither owns nor closes its
    // input.
    std::unique_ptr<FileInputStream> in(file.getInputFile());
    ASSERT_TRUE(in);
    std::string joined;
    EXPECT_EQ(productChunks(*in, &joined), referenceChunks(data, 0xFFFF, 1024));
    EXPECT_EQ(joined, data);
}

// A read failure passes through unchanged.
class FailingStream : public InputStream {
public:
    int read(char*, int) override { throw IOException("disk gone"); }
    void close() override {}
    bool eof() override { return false; }
};

TEST(ChunkStreamTest, ReadFailurePassesThrough) {
    FailingStream in;
    ChunkStream chunker(&in);
    Chunk chunk;
    // nextChunk catches nothing, so the exception arrives with its own type. The throw comes
    // before any count is updated for that read.
    EXPECT_THROW(chunker.getNextChunk(kKey, 32, chunk), IOException);
}

}  // namespace
