#include "common/GzipMemberEncoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/GzipMemberDecoder.h"
#include "common/GzipStream.h"
#include "common/tests/TestStreams.h"
#include "common/tests/ZlibReference.h"
#include "testsupport/TempDir.h"

using namespace teststreams;

namespace {

using Backend = GzipMemberEncoder::Backend;
using Mode = GzipMemberEncoder::Mode;
using Method = GzipMemberEncoder::Method;

const size_t kMaxChunk = 0x40000;

std::string encode(GzipMemberEncoder& encoder, const std::string& data) {
    std::string out(GzipMemberEncoder::bound(data.size()), '\0');
    size_t n = encoder.encode(data.data(), data.size(), &out[0]);
    EXPECT_LE(n, out.size());
    out.resize(n);
    return out;
}

// The stream reader of this tree, the way restores read before.
std::string streamRead(const std::string& gz) {
    ChunkedInputStream source(gz, 7000);
    CompressedInputStream in;
    in.initializeStream(&source);
    std::string out = readAll(in, 65536);
    EXPECT_TRUE(in.eof());
    in.close();
    return out;
}

std::string randomData(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

std::string textData(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 977) + " of the folder\n";
    s.resize(n);
    return s;
}

struct Input {
    const char* name;
    std::string (*make)();
    // What Mode::Auto picks.
    Method method;
};

const Input kInputs[] = {
    {"empty", [] { return std::string(); }, Method::Deflated},
    {"oneByte", [] { return std::string("x"); }, Method::Deflated},
    {"incompressible", [] { return randomData(200000, 1); }, Method::Stored},
    {"text", [] { return textData(200000); }, Method::Deflated},
    {"maxChunkOfText", [] { return textData(kMaxChunk); }, Method::Deflated},
    {"maxChunkRandom", [] { return randomData(kMaxChunk, 2); }, Method::Stored},
    // Stored blocks hold at most 65535 bytes: one byte more needs two.
    // Small ones are judged by one sample.
    {"smallRandom", [] { return randomData(4000, 7); }, Method::Stored},
    {"smallText", [] { return textData(4000); }, Method::Deflated},
    // Too small to judge: deflated, which loses to stored blocks.
    {"tinyRandom", [] { return randomData(300, 8); }, Method::Stored},
    {"storedBlockEdge", [] { return randomData(65536, 3); }, Method::Stored},
    {"mixed", [] { return mixedData(150000, 4); }, Method::Deflated},
    {"randomThenText", [] { return randomData(60000, 5) + textData(60000); }, Method::Deflated},
};

struct Case {
    Input input;
    Backend backend;
    Mode mode;
};

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (const Input& input : kInputs)
        for (Backend b : {Backend::Fast, Backend::Zlib})
            for (Mode m : {Mode::Auto, Mode::StoredOnly, Mode::DeflateOnly})
                cases.push_back({input, b, m});
    return cases;
}

class GzipMemberRoundTrip : public ::testing::TestWithParam<Case> {};

// Every way of writing gives one gzip member that zlib, the gzip tool, the
// stream reader and both whole-buffer readers read back as it was.
TEST_P(GzipMemberRoundTrip, EveryReaderGetsTheDataBack) {
    const Case& c = GetParam();
    std::string data = c.input.make();
    GzipMemberEncoder encoder(c.backend, c.mode);
    std::string gz = encode(encoder, data);

    EXPECT_TRUE(zlibGunzip(gz) == data);
    EXPECT_TRUE(streamRead(gz) == data);
    for (auto b : {GzipMemberDecoder::Backend::Fast, GzipMemberDecoder::Backend::Zlib}) {
        GzipMemberDecoder decoder(b);
        std::string back(data.size() + 1, '\0');
        size_t used = 0;
        size_t n = decoder.decode(gz.data(), gz.size(), &back[0], back.size(), &used);
        EXPECT_EQ(used, gz.size());
        back.resize(n);
        EXPECT_TRUE(back == data);
    }
    Method expected = c.mode == Mode::StoredOnly ? Method::Stored : c.input.method;
    if (c.mode == Mode::DeflateOnly && c.input.method == Method::Stored) {
        // Deflate that does not beat stored blocks is dropped for them.
        expected = Method::Stored;
    }
    EXPECT_EQ(static_cast<int>(encoder.lastMethod()), static_cast<int>(expected));
    EXPECT_EQ(encoder.counters().plainBytes, data.size());
    EXPECT_EQ(encoder.counters().outputBytes, gz.size());
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    static const char* const kModes[] = {"Auto", "Stored", "Deflate"};
    return std::string(info.param.input.name) +
           (info.param.backend == Backend::Fast ? "Fast" : "Zlib") +
           kModes[static_cast<int>(info.param.mode)];
}

INSTANTIATE_TEST_SUITE_P(InputsBackendsModes, GzipMemberRoundTrip, ::testing::ValuesIn(allCases()),
                         caseName);

TEST(GzipMemberEncoderTest, GzipToolReadsEachKindOfMember) {
    TempDir dir;
    std::string data = randomData(70000, 6) + textData(70000);
    for (Mode m : {Mode::StoredOnly, Mode::DeflateOnly}) {
        GzipMemberEncoder encoder(Backend::Fast, m);
        writeFile(dir.file("in.gz"), encode(encoder, data));
        ASSERT_TRUE(run("gzip -t '" + dir.file("in.gz") + "' && gzip -dc '" + dir.file("in.gz") +
                        "' > '" + dir.file("out") + "'"));
        EXPECT_TRUE(readFile(dir.file("out")) == data);
    }
}

// Chunks of mixed data (stretches of random bytes and of text, and chunks
// of both) cost within 3 % of zlib level 6, and deciding costs a small part
// of the input.
TEST(GzipMemberEncoderTest, MixedChunksStayNearZlibLevelSix) {
    std::string data;
    for (unsigned i = 0; i < 8; ++i) data += randomData(300000, i) + mixedData(200000, i);
    GzipMemberEncoder fast;
    GzipMemberEncoder zlib(Backend::Zlib, Mode::DeflateOnly);
    size_t ours = 0, reference = 0;
    for (size_t at = 0; at < data.size(); at += 65536) {
        std::string piece = data.substr(at, 65536);
        ours += encode(fast, piece).size();
        reference += encode(zlib, piece).size();
    }
    EXPECT_LE(ours, reference * 103 / 100);
    EXPECT_GT(fast.counters().storedMembers, 0u);
    EXPECT_GT(fast.counters().deflatedMembers, 0u);
    EXPECT_LT(fast.counters().sampledBytes, data.size() / 5);
}

// A chunk no larger than one sample is compressed once, its sample being
// its body: the bytes are those of judging and then deflating or storing.
TEST(GzipMemberEncoderTest, ChunkOfOneSampleIsCompressedOnce) {
    GzipMemberEncoder automatic;
    GzipMemberEncoder deflated(Backend::Fast, Mode::DeflateOnly);
    GzipMemberEncoder stored(Backend::Fast, Mode::StoredOnly);
    size_t ofEach[2] = {0, 0};
    for (size_t n : {size_t(511), size_t(512), size_t(1000), size_t(2047), size_t(2048), size_t(2049)}) {
        for (const std::string& data : {randomData(n, static_cast<unsigned>(n)), textData(n),
                                        randomData(n / 2, 9) + textData(n - n / 2)}) {
            std::string got = encode(automatic, data);
            bool isDeflated = automatic.lastMethod() == Method::Deflated;
            ++ofEach[isDeflated ? 1 : 0];
            EXPECT_TRUE(got == encode(isDeflated ? deflated : stored, data)) << n;
            EXPECT_TRUE(zlibGunzip(got) == data);
        }
    }
    EXPECT_GT(ofEach[0], 0u);
    EXPECT_GT(ofEach[1], 0u);
    // Only the chunks of 2049 bytes were judged by a sample apart.
    if (automatic.usesFastBackend()) {
        EXPECT_EQ(automatic.counters().sampledBytes, 3u * 2048);
    }
}

TEST(GzipMemberEncoderTest, HeaderAndTrailerAreTheStreamWritersOnes) {
    GzipMemberEncoder encoder;
    std::string gz = encode(encoder, "abc");
    EXPECT_EQ(toHex(gz.substr(0, 10)), "1f8b0800000000000003");
    // CRC-32 of "abc" and the length, least significant byte first.
    EXPECT_EQ(toHex(gz.substr(gz.size() - 8)), "c2412435" "03000000");
}

TEST(GzipMemberEncoderTest, FastBackendIsUsedWhenBuilt) {
    GzipMemberEncoder fast(Backend::Fast);
    GzipMemberEncoder zlib(Backend::Zlib);
    EXPECT_EQ(fast.usesFastBackend(), GzipMemberEncoder::haveFastBackend());
    EXPECT_FALSE(zlib.usesFastBackend());
}

}  // namespace
