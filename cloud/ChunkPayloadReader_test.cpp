/*
 * Builds payloads with the stream filters and reads them back with ChunkPayloadReader, once for
 * each mix of compression and encryption. streamPayload writes a payload under a folder's
 * settings, idOf computes the id it should match, and the fixture's decode turns the outcome into
 * a string, either the length or the refusal, so one comparison covers both. The reader lives in
 * the fixture, so calls within one test share its payload buffer and key state.
 */
#include "cloud/ChunkPayloadReader.h"

#include <gtest/gtest.h>

#include <memory>
#include <cstring>
#include <string>

#include "cloud/Chunk.h"
#include "cloud/ChunkFormat.h"
#include "cloud/CloudFolder.h"
#include "cloud/tests/CloudTestSupport.h"
#include "common/AesStream.h"
#include "common/BufferStream.h"
#include "common/Exception.h"
#include "common/GzipStream.h"
#include "common/StringOutputStream.h"

namespace {

const char kKey[33] = "key-of-the-folder-for-32-bytes!!";
char kIv[17] = "iv-of-sixteen-by";

// Filled by position in the parameter list, so the order of the two fields matters.
struct Mode {
    bool compress, encrypt;
};

// A payload the way the stream filters have always written it: flag byte,
// then gzip and AES streams written in small pieces.
std::string streamPayload(CloudFolder& folder, const std::string& plain) {
    std::string bytes;
    StringOutputStream sink(bytes);
    EncryptedOutputStream encrypt;
    CompressedOutputStream compress;
    OutputStream* top = &sink;
    // The encrypting filter sits next to the sink and the compressing one on top, so data is
    // compressed first and encrypted second. decodeBody undoes them in the opposite order.
    if (folder.getAesEncryptKey() != nullptr) {
        encrypt.initializeStream(top, folder.getAesEncryptKey(), kIv);
        top = &encrypt;
    }
    if (folder.shouldCompress()) {
        compress.initializeStream(top);
        top = &compress;
    }
    std::string copy = plain;
    for (size_t at = 0; at < copy.size(); at += 1000)
        top->write(&copy[at], static_cast<int>(std::min<size_t>(1000, copy.size() - at)));
    // The close comes before bytes is used, because both filters still have an ending to write:
    // the gzip trailer and the last cipher block.
    top->close();
    return "\x01" + bytes;
}

class ChunkPayloadReaderTest : public ::testing::TestWithParam<Mode> {
protected:
    ChunkPayloadReaderTest() : buffer(new char[ChunkFormat::kMaxChunkSize]) {
        folder.init(1, GetParam().compress, GetParam().encrypt, kKey);
    }

    // The id depends on this folder's share key, so it fits only payloads meant for this folder.
    std::string idOf(const std::string& plain) {
        Chunk chunk(plain.data(), static_cast<int>(plain.size()), folder.getShareKey(),
                    ChunkFormat::kFolderKeySize);
        return std::string(chunk.getChunkId(), ChunkFormat::kIdSize);
    }

    // The length read, or the text of the refusal with its cause.
    std::string decode(const std::string& payload, const std::string& id, int expected = -1) {
        BufferInputStream in(payload.data(), static_cast<int>(payload.size()));
        try {
            int n = reader.decode(folder, id.data(), &in, buffer.get(), expected);
            return std::to_string(n);
        } catch (const Exception& e) {
            return e.details();
        }
    }

    CloudFolder folder;
    ChunkPayloadReader reader;
    std::unique_ptr<char[]> buffer;
};

// What the stream filters wrote is read back by the whole-payload reader:
// chunks stored before the change restore as they were.
TEST_P(ChunkPayloadReaderTest, ReadsWhatTheStreamFiltersWrote) {
    // The empty chunk must come back as length 0. The 70000 random bytes hardly compress and so
    // need more than one 65536-byte piece in readAll, and the last input fills the output buffer
    // to its end.
    for (const std::string& plain :
         {std::string(), std::string("1"), cloudtest::randomBytes(70000, 1),
          cloudtest::mixedData(ChunkFormat::kMaxChunkSize)}) {
        EXPECT_EQ(decode(streamPayload(folder, plain), idOf(plain)), std::to_string(plain.size()));
        EXPECT_TRUE(std::string(buffer.get(), plain.size()) == plain);
    }
}

TEST_P(ChunkPayloadReaderTest, RefusesWrongPayloads) {
    const std::string plain = cloudtest::mixedData(5000);
    const std::string good = streamPayload(folder, plain);
    // 262145 bytes, one more than the output buffer holds. Compressed, it is a small payload that
    // is refused while inflating; uncompressed, the size check in decodeBody refuses it.
    const std::string tooLong = std::string(ChunkFormat::kMaxChunkSize + 1, 'x');
    // Without filters a shorter payload is only a shorter chunk.
    const bool filtered = GetParam().compress || GetParam().encrypt;
    // A cut of 9 bytes takes the whole 8-byte gzip trailer and one byte before it. With no filter
    // the remaining 4991 bytes decode without trouble and fail on the id instead.
    const struct {
        const char* name;
        std::string payload;
        std::string id;
        int expected;
        const char* message;
    } cases[] = {
        {"noFlag", "", idOf(plain), -1, "Received an invalid chunk"},
        {"wrongId", good, idOf("other"), -1, "Received an invalid chunk"},
        {"wrongLength", good, idOf(plain), 4999, "Received an invalid chunk"},
        {"cutShort", good.substr(0, good.size() - 9), idOf(plain), -1,
         filtered ? "Failed to get chunk from peer" : "Received an invalid chunk"},
        {"longerThanAnyPayload", "\x01" + std::string(ChunkPayloadReader::kMaxPayloadSize + 1, 'p'),
         idOf(plain), -1, "Failed to get chunk from peer"},
        {"longerThanAnyChunk", streamPayload(folder, tooLong), idOf(tooLong), -1,
         "Failed to get chunk from peer"},
    };
    for (const auto& c : cases) {
        std::string got = decode(c.payload, c.id, c.expected);
        // Only the start is compared, since details may add the cause behind the message.
        EXPECT_EQ(got.compare(0, strlen(c.message), c.message), 0) << c.name << ": " << got;
    }
}

// One reader serves the chunks of folders with other keys in any order: a
// chunk is never decrypted with the key of the folder before.
TEST_P(ChunkPayloadReaderTest, ServesFoldersOfOtherKeysInTurn) {
    CloudFolder other;
    other.init(2, GetParam().compress, GetParam().encrypt, "another-key-of-32-bytes-for-this");
    const std::string plain = cloudtest::mixedData(9000);
    const std::string mine = streamPayload(folder, plain);
    const std::string theirs = streamPayload(other, plain);
    Chunk otherChunk(plain.data(), static_cast<int>(plain.size()), other.getShareKey(),
                     ChunkFormat::kFolderKeySize);
    const std::string otherId(otherChunk.getChunkId(), ChunkFormat::kIdSize);
    // The second round makes the first folder follow the other one, so the key changes in both
    // directions. The ids are keyed per folder as well, which makes the id check switch keys along
    // with the decryption.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(decode(mine, idOf(plain)), "9000") << round;
        BufferInputStream in(theirs.data(), static_cast<int>(theirs.size()));
        EXPECT_EQ(reader.decode(other, otherId.data(), &in, buffer.get(), 9000), 9000) << round;
        EXPECT_TRUE(std::string(buffer.get(), plain.size()) == plain) << round;
    }
    EXPECT_EQ(decode(mine, idOf(plain)), "9000");
}

// The four modes together take each path through decodeBody: copy, inflate, decrypt and copy,
// decrypt and inflate.
INSTANTIATE_TEST_SUITE_P(Modes, ChunkPayloadReaderTest,
                         ::testing::Values(Mode{false, false}, Mode{true, false},
                                           Mode{false, true}, Mode{true, true}));

}  // namespace
