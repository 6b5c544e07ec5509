/*
 * Runs the same decoding checks against both backends, so that they agree on data, sizes and error
 * texts. Members come from this tree's encoder, from zlib, or from hex written by hand, and the
 * local decode helper turns a refusal into text that can be compared. Damaged members are listed
 * in the table kBad, one defect to a row, and one test walks through it.
 */
#include "common/GzipMemberDecoder.h"

#include <gtest/gtest.h>

#include <string>

#include "common/Exception.h"
#include "common/GzipMemberEncoder.h"
#include "common/tests/TestStreams.h"
#include "common/tests/ZlibReference.h"

using namespace teststreams;

namespace {

using Backend = GzipMemberDecoder::Backend;

std::string ourMember(const std::string& data) {
    GzipMemberEncoder encoder;
    // The encoder needs bound() bytes to write into; the string is then cut to the size it
    // returns.
    std::string out(GzipMemberEncoder::bound(data.size()), '\0');
    out.resize(encoder.encode(data.data(), data.size(), &out[0]));
    return out;
}

// The plain data, or the text of the refusal.
std::string decode(Backend backend, const std::string& gz, size_t room = 1 << 18,
                   size_t* used = nullptr) {
    // A new decoder for each call keeps one case's stream state from reaching the next.
    GzipMemberDecoder decoder(backend);
    std::string out(room, '\0');
    try {
        out.resize(decoder.decode(gz.data(), gz.size(), &out[0], room, used));
        return out;
    } catch (const Exception& e) {
        return std::string("refused: ") + e.what();
    }
}

class GzipMemberDecoderTest : public ::testing::TestWithParam<Backend> {};

TEST_P(GzipMemberDecoderTest, ReadsZlibMembersWithEveryHeaderField) {
    std::string data = mixedData(100000, 3);
    std::string gz = zlibGzipWithEveryHeaderField(data);
    // 0x1e is 0x02, 0x04, 0x08 and 0x10 together. This guards the test data: without all four bits
    // the test would pass while skipping less than it claims.
    ASSERT_EQ(gz[3] & 0x1e, 0x1e);
    EXPECT_TRUE(decode(GetParam(), gz) == data);
}

// Bytes behind the member stay unread; the size of the member is told.
TEST_P(GzipMemberDecoderTest, StopsAtTheEndOfTheMember) {
    std::string gz = ourMember("first");
    size_t used = 0;
    EXPECT_EQ(decode(GetParam(), gz + ourMember("second"), 100, &used), "first");
    EXPECT_EQ(used, gz.size());
}

// The length field must be there, but a careless value is accepted, as by
// the stream reader.
TEST_P(GzipMemberDecoderTest, LengthFieldIsNotCompared) {
    std::string gz = ourMember("some data");
    // The length is the last four bytes, lowest first, so this turns 9 into 92 and leaves the CRC
    // alone.
    gz[gz.size() - 4] ^= 0x55;
    EXPECT_EQ(decode(GetParam(), gz), "some data");
}

struct Bad {
    const char* name;
    // A plain function pointer: the lambdas in the table capture nothing, and the data are built
    // only when the test calls it.
    std::string (*make)();
    size_t room;
    const char* message;
};

std::string good() { return ourMember(mixedData(50000, 1)); }

// The damage is placed to get past the earlier checks. Cutting 8 bytes removes the whole trailer
// and fails at the CRC, while cutting 2 leaves the CRC intact and half the length. A room of 40000
// is too small for the 50000 bytes of good().
const Bad kBad[] = {
    {"empty", [] { return std::string(); }, 1 << 18, "check header failed"},
    {"badMagic", [] { std::string g = good(); g[1] = 'x'; return g; }, 1 << 18, "magic is wrong"},
    {"reservedFlag", [] { std::string g = good(); g[3] = '\x20'; return g; }, 1 << 18,
     "method or flags are wrong"},
    {"notDeflate", [] { std::string g = good(); g[2] = 7; return g; }, 1 << 18,
     "method or flags are wrong"},
    {"nameNeverEnds", [] { return fromHex("1f8b0808000000000003") + "name"; }, 1 << 18,
     "check header failed"},
    {"extraCutShort", [] { return fromHex("1f8b08040000000000030900ab"); }, 1 << 18,
     "check header failed"},
    {"deflateCutShort", [] { std::string g = good(); return g.substr(0, g.size() / 2); },
     1 << 18, "Failed to read compressed file (3)"},
    {"crcWrong", [] { std::string g = good(); g[g.size() - 8] ^= 1; return g; }, 1 << 18,
     "crc error"},
    {"noCrc", [] { std::string g = good(); return g.substr(0, g.size() - 8); }, 1 << 18,
     "crc error"},
    {"noLength", [] { std::string g = good(); return g.substr(0, g.size() - 2); }, 1 << 18,
     "length error"},
    {"longerThanRoom", good, 40000, "data too long"},
    {"garbageData", [] { return fromHex("1f8b0800000000000003") + std::string(40, '\xff'); },
     1 << 18, "Failed to read compressed file (3)"},
};

TEST_P(GzipMemberDecoderTest, RefusesBadMembersClearly) {
    for (const Bad& bad : kBad) {
        std::string got = decode(GetParam(), bad.make(), bad.room);
        // "refused: " is 9 characters long; the prefix shows that the text came from an exception
        // and not from decoded data.
        EXPECT_EQ(got.compare(0, 9, "refused: "), 0) << bad.name;
        EXPECT_NE(got.find(bad.message), std::string::npos) << bad.name << ": " << got;
    }
}

// In a build without libdeflate both values run the zlib path.
INSTANTIATE_TEST_SUITE_P(Backends, GzipMemberDecoderTest,
                         ::testing::Values(Backend::Fast, Backend::Zlib),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return std::string(info.param == Backend::Fast ? "Fast" : "Zlib");
                         });

}  // namespace
