// A restore from a broken or hostile portal: chunks that are not what was
// asked for and replies of impossible sizes fail the file they belong to
// (counted and reported), leave the local file as it was and no work file
// behind, and the link stays in step for the next restore.

#include <memory>
#include <vector>

#include "cloud/ChunkFormat.h"
#include "cloud/CloudMessages.h"
#include "cloud/CloudProtocol.h"
#include "cloud/tests/CloudRunFixture.h"
#include "testportal/HostileAnswers.h"
#include "testportal/Wire.h"

namespace {

using cloudtest::CloudRunFixture;
using cloudtest::endingOf;
using cloudtest::RunEnding;
using cloudtest::RunProgress;
using cloudtest::RunResult;
using cloudtest::runCommand;
using testportal::HostileAnswers;
using testportal::SyncAnswer;
using testportal::SyncRequest;
namespace hostile = testportal::hostile;

const int kData = cloudproto::kBlockData;
const int kMap = cloudproto::kBlockMap;

// A forge for the first Block Get of a block type, and what it proves.
struct ForgeCase {
    const char* proves;
    int blockType;
    HostileAnswers::Forge forge;
};

class HostileChunkRestoreTest : public CloudRunFixture {
protected:
    void SetUp() override {
        root.write("storage/docs/a.bin", cloudtest::randomBytes(1 << 20, 5));
        root.write("storage/docs/b.txt", "bee");
        root.write("storage/media/m.txt", "media");
        startDevice();
        pinTimes();
        RunProgress prog;
        snapshot = backup(prog).snapshot;
        ASSERT_FALSE(snapshot.empty());
        aBin = readFile(sharePath("docs") + "/a.bin");
    }

    // The folder's key and modes, as the device's folder has them.
    testportal::CloudFolderKey folderKey() const { return {key(), true, true}; }

    // Answers from here on: through hostile when given, else the store's.
    // A connection takes the portal's handler when it is made: a new one.
    void serve(std::shared_ptr<HostileAnswers> hostile) {
        testportal::SyncHandler honest = [this](const SyncRequest& q) { return store.handle(q); };
        // The handler keeps the forges alive as long as a connection uses it.
        if (hostile) {
            testportal::SyncHandler forged = hostile->wrap(honest);
            portal.setSyncHandler([hostile, forged](const SyncRequest& r) { return forged(r); });
        } else {
            portal.setSyncHandler(honest);
        }
        reconnect();
    }

    // A local file that differs from the snapshot's, so a restore fetches it.
    void changeLocally(const std::string& name, const std::string& content) {
        std::string path = sharePath("docs") + "/" + name;
        ASSERT_TRUE(writeFile(path, content));
        runCommand("touch -d @1500000000 '" + path + "'");
    }

    // Work files of a download left anywhere below the storage.
    std::string leftovers() {
        return runCommand("find '" + storage + "' -name '*.tmp' -o -name '*.backup'");
    }

    // The restore through hostile fails exactly one file, named and
    // reported, and keeps the local file as it was; then a restore from
    // the honest portal brings the snapshot's file back over the same link.
    void expectFileRefused(const std::string& name, const std::string& local,
                           const std::string& restored, std::shared_ptr<HostileAnswers> hostile) {
        serve(hostile);
        RunProgress prog;
        RunResult r = restore(prog, snapshot);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, 1);
        EXPECT_EQ(hostile->forged(), 1);
        ASSERT_EQ(prog.endedWith(3), 1);
        for (const RunProgress::Ended& e : prog.ended) {
            if (e.status != 3) continue;
            EXPECT_EQ(e.name, name);
            EXPECT_NE(e.msg, "");
        }
        EXPECT_EQ(readFile(sharePath("docs") + "/" + name), local);
        EXPECT_EQ(leftovers(), "");

        serve(nullptr);
        RunProgress again;
        RunResult clean = restore(again, snapshot);
        EXPECT_EQ(clean.status, 0);
        EXPECT_EQ(clean.failed, 0);
        EXPECT_EQ(readFile(sharePath("docs") + "/" + name), restored);
        EXPECT_EQ(leftovers(), "");
    }

    // Each case's forge fails b.txt alone and keeps its local version.
    void expectEachRefused(const std::vector<ForgeCase>& cases) {
        for (const ForgeCase& c : cases) {
            SCOPED_TRACE(c.proves);
            ASSERT_NO_FATAL_FAILURE(changeLocally("b.txt", "local b"));
            auto h = std::make_shared<HostileAnswers>();
            h->add(cloudproto::kBlockGet, 1, c.forge, c.blockType);
            expectFileRefused("b.txt", "local b", "bee", h);
        }
    }

    std::string snapshot;
    std::string aBin;
};

TEST_F(HostileChunkRestoreTest, ChunkThatIsNotTheOneAskedForFailsTheFileAndKeepsTheLocalOne) {
    const testportal::CloudFolderKey k = folderKey();
    const std::vector<ForgeCase> cases = {
        {"a payload changed after it was stored, which its MD5 guarded", kData,
         [](const SyncRequest&, const SyncAnswer& real) {
             return hostile::reply(hostile::flipMiddle(hostile::replyContent(real)));
         }},
        {"a payload that does not unpad after decryption", kData,
         [k](const SyncRequest&, const SyncAnswer&) {
             return hostile::reply(hostile::badPaddingPayload(k));
         }},
        {"a payload cut in half, which does not decrypt", kData,
         [](const SyncRequest&, const SyncAnswer& real) {
             std::string c = hostile::replyContent(real);
             return hostile::reply(c.substr(0, c.size() / 2));
         }},
        {"a payload that inflates past the largest chunk", kData,
         [k](const SyncRequest&, const SyncAnswer&) {
             return hostile::reply(
                 hostile::chunkPayload(k, std::string(ChunkFormat::kMaxChunkSize + 1, 'z')));
         }},
        {"a well-formed chunk whose plain bytes are another chunk's", kData,
         [k](const SyncRequest&, const SyncAnswer&) {
             return hostile::reply(hostile::chunkPayload(k, "not the chunk that was asked for"));
         }},
        {"an empty payload without its flag byte", kData,
         [](const SyncRequest&, const SyncAnswer&) { return hostile::reply(""); }},
    };
    expectEachRefused(cases);
}

TEST_F(HostileChunkRestoreTest, BadChunkAmongPipelinedOnesFailsOnlyItsFile) {
    // a.bin has several chunks in flight at once; the third is forged.
    const std::string local = cloudtest::randomBytes(1 << 20, 6);
    ASSERT_NO_FATAL_FAILURE(changeLocally("a.bin", local));
    auto h = std::make_shared<HostileAnswers>();
    h->add(cloudproto::kBlockGet, 3,
           [](const SyncRequest&, const SyncAnswer& real) {
               return hostile::reply(hostile::flipMiddle(hostile::replyContent(real)));
           },
           kData);
    expectFileRefused("a.bin", local, aBin, h);
}

TEST_F(HostileChunkRestoreTest, RepliesOfImpossibleSizesFailTheFile) {
    // A map record naming a chunk longer than any: id, then 24 bits of length.
    const std::string hugeRecord = std::string(20, 'i') + std::string("\xff\xff\xff", 3);
    const std::vector<ForgeCase> cases = {
        {"a map that is not a whole number of records", kMap,
         [](const SyncRequest&, const SyncAnswer& real) {
             std::string c = hostile::replyContent(real);
             return hostile::reply(c.substr(0, c.size() - 1));
         }},
        {"a map record longer than the largest chunk", kMap,
         [hugeRecord](const SyncRequest&, const SyncAnswer&) { return hostile::reply(hugeRecord); }},
        {"a chunk reply whose segment claims more bytes than the reply holds", kData,
         [](const SyncRequest&, const SyncAnswer&) {
             return SyncAnswer::reply(std::string("\x00\xff\xfe\x01xyz", 7));
         }},
    };
    expectEachRefused(cases);
    {
        SCOPED_TRACE("a metadata key without its value");
        ASSERT_NO_FATAL_FAILURE(changeLocally("b.txt", "local b"));
        auto h = std::make_shared<HostileAnswers>();
        // Its own: the files standing as the snapshot has them are asked
        // for theirs too, to be checked where they stand.
        h->addHolding(cloudproto::kGetMetadata, "b.txt", 1, [](const SyncRequest&, const SyncAnswer&) {
            return hostile::reply(testportal::tlvElement(cloudproto::kTagMetadataKey, "MapFileName"));
        });
        expectFileRefused("b.txt", "local b", "bee", h);
    }
}

TEST_F(HostileChunkRestoreTest, ListingOfImpossibleSizesEndsTheRestoreAndTouchesNothing) {
    struct Case {
        const char* proves;
        HostileAnswers::Forge forge;
    };
    const Case cases[] = {
        {"a listing whose gzip member is cut short",
         [](const SyncRequest&, const SyncAnswer& real) {
             std::string c = hostile::replyContent(real);
             return hostile::reply(c.substr(0, c.size() - 9));
         }},
        {"a listing entry whose segment claims more than the listing holds",
         [](const SyncRequest&, const SyncAnswer&) {
             std::string entry = std::string("\xcc\x40\x00", 3) + "short";
             return hostile::reply(testportal::gzipPack(
                 testportal::tlvElement(cloudproto::kTagNameList, entry)));
         }},
        {"a listing field that inflates past the largest field",
         [](const SyncRequest&, const SyncAnswer&) {
             std::string name(CloudMessages::kMaxListingField + 1, 'n');
             std::string entry = testportal::tlvElement(
                 cloudproto::kTagData, testportal::tlvElement(cloudproto::kTagPath, "docs") +
                                           testportal::tlvElement(cloudproto::kTagName, name));
             return hostile::reply(testportal::gzipPack(
                 testportal::tlvElement(cloudproto::kTagNameList, entry)));
         }},
    };
    const std::string before = describeTree(sharePath("docs"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proves);
        auto h = std::make_shared<HostileAnswers>();
        h->add(cloudproto::kGZipFullList, 1, c.forge);
        serve(h);
        RunProgress prog;
        int status = 0;
        RunEnding e = endingOf([&] { status = restore(prog, snapshot).status; });
        EXPECT_TRUE(status != 0 || e.kind != RunEnding::NONE);
        EXPECT_EQ(h->forged(), 1);
        EXPECT_EQ(describeTree(sharePath("docs")), before);
        EXPECT_EQ(leftovers(), "");
    }
    // The link is still in step.
    serve(nullptr);
    RunProgress prog;
    EXPECT_EQ(restore(prog, snapshot).status, 0);
}

}  // namespace
