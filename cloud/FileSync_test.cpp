// Uploads through the device's classes to the test portal's store, which
// checks every message and writes the backed-up tree back out.
#include "cloud/FileSync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "cloud/Chunk.h"
#include "cloud/CloudFS.h"
#include "cloud/CloudFile.h"
#include "cloud/CloudProtocol.h"
#include "cloud/CloudUtils.h"
#include "cloud/LocalFS.h"
#include "cloud/tests/CloudTestSupport.h"
#include "nas/portal/tests/PortalLinkFixture.h"
#include "testportal/CloudStore.h"
#include "testsupport/TempDir.h"

namespace {

using testportal::SyncAnswer;
using testportal::SyncRequest;

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

class FileSyncTest : public portaltest::PortalLinkFixture {
protected:
    FileSyncTest() : storeDir("store"), src("src"), store(storeDir.path()) {}

    // Connects with the folder in the given mode and starts a snapshot.
    void start(bool compress, bool encrypt, int depth = 4) {
        // A folder that doesn't encrypt keys its ids with zeros.
        std::string key(32, encrypt ? '\x5a' : '\0');
        store.setFolderKey("f", {key, compress, encrypt});
        portal.setSyncHandler([this](const SyncRequest& r) {
            {
                std::lock_guard<std::mutex> lock(seenLock);
                tags.push_back(r.tag);
            }
            if (hook) hook(r);
            if (faults) return faults->wrap([this](const SyncRequest& q) { return store.handle(q); })(r);
            return store.handle(r);
        });
        connect();
        fs.reset(new CloudFS(d, depth, nullptr));
        sync.reset(new FileSync(fs.get()));
        int id = fs->SetFolder("f");
        folder.init(id, compress, encrypt, key.data());
        fs->StartSnapshotTransaction(folder, nullptr, nullptr);
        snapshot = fs->GetCurrentSnapshot(folder);
    }

    int count(int tag) {
        std::lock_guard<std::mutex> lock(seenLock);
        int n = 0;
        for (int t : tags) n += t == tag;
        return n;
    }
    void clearSeen() {
        std::lock_guard<std::mutex> lock(seenLock);
        tags.clear();
    }

    // Uploads src/<rel> as share/<rel>.
    int upload(const std::string& rel, FileSyncStatistics* stats = nullptr) {
        FileSyncStatistics local;
        CloudFile file;
        std::string full = src.path() + "/" + rel;
        EXPECT_TRUE(FSUtils::getFileInfo(full.c_str(), file.info)) << rel;
        size_t slash = rel.rfind('/');
        file.path = slash == std::string::npos ? "share" : "share/" + rel.substr(0, slash);
        file.name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        file.metadata = CloudUtils::toString(file.info);
        LocalFS share(src.path());
        return sync->UploadFile(folder, rel, &file, &share, nullptr, nullptr,
                                stats != nullptr ? *stats : local);
    }

    void expectWriteOutEqualsSource() {
        EXPECT_TRUE(store.problems().empty()) << store.problems().front();
        TempDir out("out");
        std::string why;
        ASSERT_TRUE(store.writeSnapshot(folder.getFolderID(), snapshot, out.path(), why)) << why;
        std::string diff = cloudtest::runCommand("diff -r --no-dereference '" + src.path() +
                                                 "' '" + out.path() + "/share' 2>&1; echo rc=$?");
        EXPECT_EQ(diff, "rc=0");
    }

    TempDir storeDir;
    TempDir src;
    testportal::CloudStore store;
    std::unique_ptr<testportal::FaultScript> faults;
    std::function<void(const SyncRequest&)> hook;
    std::mutex seenLock;
    std::vector<int> tags;
    std::unique_ptr<CloudFS> fs;
    std::unique_ptr<FileSync> sync;
    CloudFolder folder;
    std::string snapshot;
};

struct Mode {
    bool compress, encrypt;
};

class FileSyncModeTest : public FileSyncTest, public ::testing::WithParamInterface<Mode> {};

// A tree uploaded entry by entry passes the store's checks (digests,
// payload shape, decoded ids) and comes back out equal.
TEST_P(FileSyncModeTest, TreeUploadedFileByFileWritesOutEqual) {
    start(GetParam().compress, GetParam().encrypt);
    // Text compresses, random bytes don't: both kinds in one file.
    std::string big = cloudtest::randomBytes(700000, 1);
    for (int i = 0; i < 2000; ++i) big += "line of text " + std::to_string(i) + "\n";
    writeFile(src.path() + "/big", big);
    writeFile(src.path() + "/empty", "");
    writeFile(src.path() + "/odd %_ name", "blanks");
    writeFile(src.path() + "/-lead", "dash");
    writeFile(src.path() + "/\xff\xfe", "not utf-8");
    // The store writes out through "<name>.tmp": 250 bytes leave it room.
    writeFile(src.path() + "/" + std::string(250, 'n'), "long name");
    ASSERT_EQ(mkdir((src.path() + "/dir").c_str(), 0755), 0);
    writeFile(src.path() + "/dir/inner", cloudtest::randomBytes(5000, 2));
    ASSERT_EQ(symlink("big", (src.path() + "/link").c_str()), 0);
    for (const char* rel : {"big", "empty", "odd %_ name", "-lead", "\xff\xfe", "dir",
                            "dir/inner", "link"}) {
        EXPECT_EQ(upload(rel), 0) << rel;
    }
    EXPECT_EQ(upload(std::string(250, 'n')), 0);
    expectWriteOutEqualsSource();
}

TEST_F(FileSyncTest, NameOfTheLongestLength) {
    start(true, true);
    std::string name(255, 'n');
    writeFile(src.path() + "/" + name, "long name");
    EXPECT_EQ(upload(name), 0);
    EXPECT_TRUE(store.problems().empty()) << store.problems().front();
    std::vector<testportal::CloudEntry> entries = store.entries(folder.getFolderID(), snapshot);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, name);
}

INSTANTIATE_TEST_SUITE_P(Modes, FileSyncModeTest,
                         ::testing::Values(Mode{false, false}, Mode{true, false},
                                           Mode{false, true}, Mode{true, true}));

TEST_F(FileSyncTest, OnlyChunksThePortalLacksTravel) {
    start(true, true);
    std::string data = cloudtest::randomBytes(3 << 20, 3);
    writeFile(src.path() + "/a", data);
    FileSyncStatistics first;
    ASSERT_EQ(upload("a", &first), 0);
    EXPECT_GT(first.totalChunks, 3);
    EXPECT_EQ(count(cloudproto::kBlockPut), first.totalReqChunks);

    // The same bytes under a new name: nothing to send.
    clearSeen();
    writeFile(src.path() + "/copy", data);
    FileSyncStatistics copy;
    ASSERT_EQ(upload("copy", &copy), 0);
    EXPECT_EQ(count(cloudproto::kBlockPut), 0);
    EXPECT_EQ(copy.totalReqChunks, 0);
    EXPECT_EQ(copy.totalChunksSize, static_cast<long long>(data.size()));

    // One byte changed: only the chunks around it.
    clearSeen();
    data[data.size() / 2] ^= 1;
    writeFile(src.path() + "/a", data);
    ASSERT_EQ(upload("a"), 0);
    EXPECT_GE(count(cloudproto::kBlockPut), 1);
    EXPECT_LE(count(cloudproto::kBlockPut), 3);

    // The same bytes over and over cut into the same chunks: each goes once.
    clearSeen();
    std::string block = cloudtest::randomBytes(100000, 4);
    std::string repeated;
    for (int i = 0; i < 10; ++i) repeated += block;
    writeFile(src.path() + "/rep", repeated);
    FileSyncStatistics rep;
    ASSERT_EQ(upload("rep", &rep), 0);
    EXPECT_GT(rep.totalChunks, 1);
    EXPECT_EQ(count(cloudproto::kBlockPut), rep.totalReqChunks);
    EXPECT_LT(rep.totalReqChunks, rep.totalChunks);
    expectWriteOutEqualsSource();
}

TEST_F(FileSyncTest, ManyChunksTravelAsSeveralMaps) {
    start(false, false);
    sync->setChunksPerMap(3);
    writeFile(src.path() + "/m", cloudtest::randomBytes(1 << 20, 5));
    FileSyncStatistics stats;
    ASSERT_EQ(upload("m", &stats), 0);
    EXPECT_GT(stats.totalChunks, 6);
    EXPECT_EQ(count(cloudproto::kGetMissingChunks), (stats.totalChunks + 2) / 3);
    std::vector<testportal::CloudEntry> entries = store.entries(folder.getFolderID(), snapshot);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].maps.size(), static_cast<size_t>((stats.totalChunks + 2) / 3));
    expectWriteOutEqualsSource();
}

// A file cut short between chunking and sending is skipped, never
// committed; a refused Block Put is thrown with its code, never committed.
TEST_F(FileSyncTest, NoCommitAfterTruncationOrRefusedChunk) {
    start(false, false);
    std::string path = src.path() + "/t";
    writeFile(path, cloudtest::randomBytes(1 << 20, 6));
    hook = [&](const SyncRequest& r) {
        if (r.tag == cloudproto::kGetMissingChunks) {
            EXPECT_EQ(truncate(path.c_str(), 1000), 0);
        }
    };
    FileSyncStatistics stats;
    EXPECT_EQ(upload("t", &stats), RS_SYNC_SKIPPED);
    EXPECT_EQ(stats.getErrMsg().rfind("File changed during processing", 0), 0u)
        << stats.getErrMsg();
    EXPECT_EQ(count(cloudproto::kCommitFileTransaction), 0);
    hook = nullptr;

    faults.reset(new testportal::FaultScript);
    ASSERT_TRUE(faults->add("30:1:error=1003"));
    writeFile(src.path() + "/u", cloudtest::randomBytes(200000, 7));
    try {
        upload("u");
        FAIL() << "a refused chunk passed";
    } catch (const MsgException& e) {
        EXPECT_EQ(e.getMsgErrorTagID(), 1003) << e.what();
    }
    EXPECT_EQ(count(cloudproto::kCommitFileTransaction), 0);
    // The connection serves the next file.
    faults.reset();
    writeFile(src.path() + "/v", "next");
    EXPECT_EQ(upload("v"), 0);
}

TEST_F(FileSyncTest, LinkTargetTravelsWholeOrNotAtAll) {
    start(false, false);
    std::string longTarget(300, 'x');
    ASSERT_EQ(symlink(longTarget.c_str(), (src.path() + "/l300").c_str()), 0);
    EXPECT_EQ(upload("l300"), 0);
    std::string tooLong(FileSync::kMaxLinkTarget + 1, 'y');
    ASSERT_EQ(symlink(tooLong.c_str(), (src.path() + "/lbig").c_str()), 0);
    FileSyncStatistics stats;
    clearSeen();
    EXPECT_EQ(upload("lbig", &stats), RS_SYNC_SKIPPED);
    EXPECT_FALSE(stats.getErrMsg().empty());
    EXPECT_EQ(count(cloudproto::kStartFileTransaction), 0);
    unlink((src.path() + "/lbig").c_str());
    expectWriteOutEqualsSource();
}

}  // namespace
