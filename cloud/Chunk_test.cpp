/*
 * Checks chunk ids, the chunk list, the encoded chunk map and a folder's key schedules, mostly
 * against results worked out a second way. Data is written to a temporary directory so that the
 * expected HMAC or plain text comes from the file rather than from the classes under test. Ids
 * made by Chunk go into both a ChunkList and a MapName; the list is encoded to records, and
 * reading those back needs the same key and the finished name. Random inputs come from numbered
 * calls, and each test builds its own objects.
 */
#include "cloud/Chunk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/ChunkMap.h"
#include "cloud/ChunkStream.h"
#include "cloud/CloudFolder.h"
#include "cloud/tests/CloudTestSupport.h"
#include "common/AesStream.h"
#include "common/BufferStream.h"
#include "common/Exception.h"
#include "common/tests/TestStreams.h"
#include "libagent/tests/LogCapture.h"

namespace {

using cloudtest::hex;
using cloudtest::randomBytes;

// An id is 20 raw bytes that may include zeros, so the length is given instead of relying on a
// terminator. The copy also stays valid when the chunk is set again.
std::string idOf(const Chunk& chunk) { return std::string(chunk.getChunkId(), 20); }

TEST(ChunkTest, IdIsTheHmacThatOpensslComputes) {
    teststreams::TempDir dir;
    const std::string key = randomBytes(32, 1);
    struct Case {
        const char* name;
        std::string data;
        std::string key;
    };
    const Case cases[] = {
        {"random chunk", randomBytes(70000, 2), key},
        {"largest chunk", randomBytes(262144, 3), key},
        {"one byte", "x", key},
        {"folder without encryption", randomBytes(5000, 4), std::string(32, '\0')},
    };
    Chunk chunk;  // reused across keys, as an upload does
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        teststreams::writeFile(dir.path("chunk"), c.data);
        // One object goes from 262144 bytes to a single byte and then to another key, so a length
        // or key state left from the previous case would give a wrong id here.
        chunk.setChunk(c.data.data(), static_cast<int>(c.data.size()), c.key.data(), 32);
        EXPECT_EQ(hex(idOf(chunk)), cloudtest::opensslHmacSha1(dir.path("chunk"), c.key));
        EXPECT_EQ(chunk.getChunkId()[20], '\0');
        EXPECT_EQ(chunk.getChunkLength(), static_cast<int>(c.data.size()));
        // This compares addresses: the chunk points into the caller's buffer, which must therefore
        // outlive its use.
        EXPECT_EQ(chunk.getChunkData(), c.data.data());
    }

    // The same bytes under two folder keys are two different chunks.
    std::string data = randomBytes(1000, 5);
    Chunk a(data.data(), 1000, key.data(), 32);
    std::string other = randomBytes(32, 6);
    Chunk b(data.data(), 1000, other.data(), 32);
    EXPECT_NE(idOf(a), idOf(b));
}

TEST(ChunkTest, ListSharesOneEntryPerId) {
    ChunkList list;
    std::string idA(20, 'a'), idB(20, 'b');
    idB[0] = static_cast<char>(0xF0);  // orders after 'a' only as an unsigned byte
    list.addChunk(ChunkData(idB.data(), 10, 0, false));
    list.addChunk(ChunkData(idA.data(), 20, 10, false));
    list.addChunk(ChunkData(idB.data(), 99, 30, true));  // repeat: first entry kept
    // Size counts positions, repeats included, while the distinct count is of ids: B, A, B gives 3
    // and 2.
    ASSERT_EQ(list.getChunkSize(), 3);
    EXPECT_EQ(list.getDistinctCount(), 2);
    EXPECT_EQ(list.findChunkByIndex(-1), nullptr);
    EXPECT_EQ(list.findChunkByIndex(3), nullptr);
    ChunkData* first = list.findChunkByIndex(0);
    ChunkData* third = list.findChunkByIndex(2);
    ASSERT_EQ(first, third);
    EXPECT_EQ(third->getLength(), 10);
    EXPECT_EQ(third->getOffset(), 0);
    EXPECT_FALSE(third->isSent());
    // Positions 0 and 2 are one object, so a mark set through either shows at both.
    first->setSent(true);
    EXPECT_TRUE(list.findChunkByIndex(2)->isSent());
    EXPECT_EQ(list.findChunkByKey(idA.data()), list.findChunkByIndex(1));
    EXPECT_EQ(list.findChunkByKey(std::string(20, 'c').data()), nullptr);

    // The first byte decides: 'a' is 97 and 0xF0 is 240, but as a signed char 0xF0 would be -16
    // and the order would flip.
    cmp_str less;
    EXPECT_TRUE(less(*list.findChunkByKey(idA.data()), *first));
    EXPECT_FALSE(less(*first, *list.findChunkByKey(idA.data())));

    // Both ways in must be emptied, the order by index and the lookup by id.
    list.clearChunkList();
    EXPECT_EQ(list.getChunkSize(), 0);
    EXPECT_EQ(list.findChunkByKey(idA.data()), nullptr);
}

TEST(ChunkTest, MapOfRepeatedChunks) {
    // All-zero data: two equal 256 KiB chunks and a shorter last one.
    teststreams::TempDir dir;
    const std::string key = randomBytes(32, 7);
    // 600000 = 2 * 262144 + 75712, hence three chunks.
    std::string data(600000, '\0');
    BufferInputStream in(data.data(), static_cast<int>(data.size()));
    ChunkStream chunker(&in);
    Chunk chunk;
    ChunkList list;
    MapName name(key.data(), 32);
    std::string ids;
    long long offset = 0;
    // The limit of 10 ends the loop even if the chunker never reports the end of its input.
    for (int i = 0; i < 10 && chunker.getNextChunk(key.data(), 32, chunk); ++i) {
        list.addChunk(ChunkData(chunk.getChunkId(), chunk.getChunkLength(), offset, false));
        name.addId(chunk.getChunkId());
        // The repeated id is appended again: the name covers every position in order, 60 bytes
        // here, not just the distinct ids.
        ids += idOf(chunk);
        offset += chunk.getChunkLength();
    }
    ASSERT_EQ(list.getChunkSize(), 3);
    EXPECT_EQ(list.getDistinctCount(), 2);
    // 40 hex digits and the terminator.
    char mapName[41];
    name.finish(mapName);
    teststreams::writeFile(dir.path("ids"), ids);
    EXPECT_EQ(std::string(mapName), cloudtest::opensslHmacSha1(dir.path("ids"), key));

    std::string records = ChunkMap::encode(list);
    // A record is the 20-byte id and a 3-byte length, high byte first: 262144 is 0x040000.
    ASSERT_EQ(records.size(), 3u * 23);
    EXPECT_EQ(records.substr(0, 20), ids.substr(0, 20));
    EXPECT_EQ(hex(records.substr(20, 3)), "040000");
    EXPECT_EQ(records.substr(23, 23), records.substr(0, 23));
    // The third record starts at 46, so its length is at 46 + 20 = 66.
    EXPECT_EQ(hex(records.substr(66, 3)), "0127c0");  // 75,712

    // Read back and checked against its name.
    ChunkList back;
    ChunkMap::read(records, key.data(), 32, mapName, back);
    EXPECT_EQ(ChunkMap::encode(back), records);
    EXPECT_EQ(back.findChunkByIndex(2)->getOffset(), 0);

    // A map without chunks is named by the HMAC of the empty message.
    teststreams::writeFile(dir.path("empty"), "");
    MapName empty(key.data(), 32);
    EXPECT_EQ(empty.finish(), cloudtest::opensslHmacSha1(dir.path("empty"), key));
}

TEST(ChunkTest, BadMapsAreRefused) {
    const std::string key = randomBytes(32, 8);
    const std::string id = randomBytes(20, 9);
    const std::string id2 = randomBytes(20, 10);
    // Builds one 23-byte record by hand. Each cast keeps the low 8 bits, so only lengths up to
    // 0xFFFFFF come out whole.
    auto record = [&](uint32_t length, const std::string& which = std::string()) {
        std::string r = which.empty() ? id : which;
        r += static_cast<char>(length >> 16);
        r += static_cast<char>(length >> 8);
        r += static_cast<char>(length);
        return r;
    };
    // Uses both ends of the accepted range, 1 and 262144, and repeats an id with the same length,
    // which is allowed.
    std::string good = record(1) + record(262144, id2) + record(1);
    MapName goodName(key.data(), 32);
    goodName.addId(id.data());
    goodName.addId(id2.data());
    goodName.addId(id.data());
    const std::string name = goodName.finish();

    struct Case {
        const char* what;
        std::string bytes;
        std::string name;
    };
    // The limits are passed by the smallest step, 0 and 262145; the partial record makes 3 * 23 +
    // 3 = 72 bytes.
    const Case cases[] = {
        {"length 0", record(0), name},
        {"above the largest chunk", record(262145), name},
        {"largest 24-bit length", record(0xFFFFFF), name},
        {"trailing partial record", good + "abc", name},
        {"one id, two lengths", record(5) + record(6), name},
        {"one byte", "x", name},
        {"wrong name", good, std::string(40, '0')},
        {"name of other ids", record(5), name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        ChunkList list;
        // An entry already present tells "nothing added" (1) from a list that was cleared on
        // failure (0).
        list.addChunk(ChunkData(std::string(20, 'z').data(), 7, 0, false));
        try {
            ChunkMap::read(c.bytes, key.data(), 32, c.name, list);
            ADD_FAILURE() << "accepted";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Map file data is incorrect");
        }
        EXPECT_EQ(list.getChunkSize(), 1);  // nothing of the bad map added
    }
    {
        LogCapture log;
        ChunkList list;
        EXPECT_THROW(ChunkMap::read(good, key.data(), 32, std::string(40, 'f'), list), Exception);
        // The exception's text is the same for the bad maps above; the particular reason goes to
        // the log.
        EXPECT_TRUE(log.contains("Compare received map name with the requested failed"));
    }
    ChunkList list;
    // The bytes refused above under a wrong name are accepted under their own.
    ChunkMap::read(good, key.data(), 32, name, list);
    EXPECT_EQ(list.getChunkSize(), 3);
    EXPECT_EQ(list.getDistinctCount(), 2);
    EXPECT_EQ(list.findChunkByIndex(1)->getLength(), 262144);
    EXPECT_EQ(list.findChunkByIndex(0), list.findChunkByIndex(2));
}

TEST(CloudFolderTest, KeysAndSchedules) {
    CloudFolder plain;
    EXPECT_FALSE(plain.isInitialized());
    plain.init(17, true, false, nullptr);
    EXPECT_TRUE(plain.isInitialized());
    EXPECT_EQ(plain.getFolderID(), 17);
    EXPECT_TRUE(plain.shouldCompress());
    EXPECT_EQ(plain.getAesEncryptKey(), nullptr);
    EXPECT_EQ(plain.getAesDecryptKey(), nullptr);
    EXPECT_EQ(std::string(plain.getShareKey(), 32), std::string(32, '\0'));

    std::string key = randomBytes(32, 10);
    CloudFolder secret;
    secret.init(5, false, true, key.data());
    ASSERT_NE(secret.getAesEncryptKey(), nullptr);
    ASSERT_NE(secret.getAesDecryptKey(), nullptr);
    EXPECT_EQ(std::string(secret.getShareKey(), 32), key);

    // A copy is independent of the original's later term and init.
    CloudFolder copy = secret;
    // term() ends the initialized state but keeps the folder id.
    secret.term();
    EXPECT_FALSE(secret.isInitialized());
    EXPECT_EQ(secret.getFolderID(), 5);
    // Another id and no key: anything the copy still shared with the original would now show in
    // the checks below.
    secret.init(6, false, false, nullptr);
    EXPECT_TRUE(copy.isInitialized());
    EXPECT_EQ(copy.getFolderID(), 5);
    EXPECT_EQ(std::string(copy.getShareKey(), 32), key);
    ASSERT_NE(copy.getAesEncryptKey(), nullptr);

    // The copy's schedule encrypts as AES-256-CBC under the folder key.
    teststreams::TempDir dir;
    teststreams::StringOutputStream sink;
    EncryptedOutputStream enc;
    // The openssl command reads this buffer again after encryption, so it relies on the stream
    // leaving it unchanged.
    char iv[17] = "0123456789abcdef";
    enc.initializeStream(&sink, copy.getAesEncryptKey(), iv);
    std::string plainText = randomBytes(1000, 11);
    // The stream works on a second copy, so the final comparison holds whether or not write()
    // alters its buffer.
    std::string work = plainText;
    enc.write(&work[0], static_cast<int>(work.size()));
    // Must come before the sink is read: 1000 bytes fill 62 blocks and leave 8, and padding
    // completes the last block to 1008.
    enc.close();
    // The stream puts 16 bytes ahead of the ciphertext; openssl gets the IV as an argument, so
    // they are cut off.
    teststreams::writeFile(dir.path("cipher"), sink.mData.substr(16));
    std::string command = "openssl enc -d -aes-256-cbc -K " + hex(key) + " -iv " +
                          hex(std::string(iv, 16)) + " -in '" + dir.path("cipher") + "' -out '" +
                          dir.path("plain") + "'";
    ASSERT_TRUE(teststreams::run(command));
    EXPECT_EQ(teststreams::readFile(dir.path("plain")), plainText);

    // Asking for encryption without a key throws and leaves the folder uninitialized.
    CloudFolder bad;
    EXPECT_THROW(bad.init(1, false, true, nullptr), Exception);
    EXPECT_FALSE(bad.isInitialized());
}

}  // namespace
