// Uploads through the device's classes to the test portal's store, which
// checks every message and writes the backed-up tree back out.
#include "cloud/FileSync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <functional>

#include "cloud/Chunk.h"
#include "cloud/ChunkStream.h"
#include "cloud/CloudFS.h"
#include "cloud/tests/FileSyncFixture.h"
#include "cloud/CloudFile.h"
#include "cloud/CloudProtocol.h"
#include "cloud/CloudUtils.h"
#include "cloud/LocalFS.h"
#include "cloud/RestorePlace.h"
#include "cloud/tests/CloudTestSupport.h"
#include "common/Exception.h"
#include "common/GzipMemberEncoder.h"
#include "nas/portal/tests/PortalLinkFixture.h"
#include "testportal/CloudStore.h"
#include "testsupport/ScopedEnv.h"
#include "testsupport/TempDir.h"

namespace {

using cloudtest::FileSyncTest;
using cloudtest::writeFile;
using testportal::SyncAnswer;
using testportal::SyncRequest;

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
    ASSERT_EQ(link((src.path() + "/big").c_str(), (src.path() + "/hard").c_str()), 0);
    {
        // A hole of a megabyte before a few bytes.
        std::string sparse = src.path() + "/sparse";
        writeFile(sparse, "");
        ASSERT_EQ(truncate(sparse.c_str(), 1 << 20), 0);
        std::ofstream out(sparse, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(1 << 20);
        out << "tail";
    }
    ASSERT_EQ(chmod((src.path() + "/-lead").c_str(), 0600), 0);
    pinTimes();
    for (const char* rel : {"big", "empty", "odd %_ name", "-lead", "\xff\xfe", "dir",
                            "dir/inner", "link", "hard", "sparse"}) {
        EXPECT_EQ(upload(rel), 0) << rel;
    }
    EXPECT_EQ(upload(std::string(250, 'n')), 0);
    expectWriteOutEqualsSource();

    TempDir dest("dest");
    downloadAll(dest.path());
    EXPECT_EQ(cloudtest::runCommand("diff -r --no-dereference '" + src.path() + "' '" +
                                    dest.path() + "' 2>&1; echo rc=$?"),
              "rc=0");
    EXPECT_EQ(describe(dest.path()), describe(src.path()));
    struct stat a, b;
    ASSERT_EQ(stat((dest.path() + "/hard").c_str(), &a), 0);
    ASSERT_EQ(stat((dest.path() + "/big").c_str(), &b), 0);
    EXPECT_NE(a.st_ino, b.st_ino);
    EXPECT_EQ(workFiles(), "0");
}

// A local file's chunks are reused: unchanged costs no chunk from the
// portal, one changed byte only its chunks; the overwrite modes.
TEST_F(FileSyncTest, DownloadReusesLocalChunksInEachMode) {
    start(true, true);
    std::string data = cloudtest::randomBytes(2 << 20, 8);
    writeFile(src.path() + "/f", data);
    pinTimes();
    ASSERT_EQ(upload("f"), 0);
    TempDir dest("dest");
    writeFile(dest.path() + "/f", data);
    FileSyncStatistics same;
    clearSeen();
    ASSERT_EQ(downloadOne(dest.path(), "f", OVERWRITE, same), 0);
    EXPECT_EQ(same.totalReqChunks, 0);
    EXPECT_EQ(same.totalChunksSize, static_cast<long long>(data.size()));
    EXPECT_EQ(count(cloudproto::kBlockGet), 1);  // the map only

    std::string changed = data;
    changed[changed.size() / 3] ^= 0x40;
    writeFile(dest.path() + "/f", changed);
    FileSyncStatistics one;
    ASSERT_EQ(downloadOne(dest.path(), "f", OVERWRITE, one), 0);
    EXPECT_GE(one.totalReqChunks, 1);
    EXPECT_LE(one.totalReqChunks, 3);
    EXPECT_EQ(describe(dest.path()), describe(src.path()));
    EXPECT_EQ(workFiles(), "0");

    // Skip: what is there stays, nothing is asked for.
    writeFile(dest.path() + "/f", "local");
    clearSeen();
    FileSyncStatistics skip;
    ASSERT_EQ(downloadOne(dest.path(), "f", SKIP, skip), 0);
    EXPECT_EQ(count(cloudproto::kBlockGet), 0);
    EXPECT_EQ(cloudtest::runCommand("cat '" + dest.path() + "/f'"), "local");

    // Keep both: the restored file beside it, stamped with the snapshot's
    // local time.
    ScopedEnv tz("TZ", "UTC");
    tzset();
    FileSyncStatistics both;
    ASSERT_EQ(downloadOne(dest.path(), "f", KEEP_BOTH, both), 0);
    EXPECT_EQ(cloudtest::runCommand("cat '" + dest.path() + "/f'"), "local");
    std::string stamped = FileSync::addTimeStamp("f", std::stoll(snapshot));
    EXPECT_EQ(cloudtest::runCommand("cmp '" + src.path() + "/f' '" + dest.path() + "/" +
                                    stamped + "' && echo same"),
              "same");
}

// A local file written to while a restore rebuilds it from its own chunks:
// what it no longer holds comes from the portal, and the file comes back as
// the snapshot has it, whenever the change comes. Small chunks, so that
// the chunker's first report, after its first hundred chunks, comes early in
// the file: a change there lands in chunks already cut. The local file's
// second megabyte differs, more chunks than the pipeline holds: a change
// at the portal's answer to the first of them comes before the restore goes
// past them.
TEST_F(FileSyncTest, LocalFileWrittenToWhileItsChunksAreReusedComesBackAsTheSnapshotHasIt) {
    struct SmallChunks {
        int32_t was = gChunkStreamBoundaryMask.exchange(0x3FF);
        ~SmallChunks() { gChunkStreamBoundaryMask = was; }
    } smallChunks;
    start(false, false);
    const size_t mib = 1 << 20;
    const std::string data = cloudtest::randomBytes(3 * mib, 9);
    writeFile(src.path() + "/f", data);
    pinTimes();
    ASSERT_EQ(upload("f"), 0);
    TempDir dest("dest");
    const std::string path = dest.path() + "/f";
    auto rewrite = [&](size_t at, size_t length) {
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(at));
        std::string other = cloudtest::randomBytes(length, 10);
        out.write(other.data(), static_cast<std::streamsize>(other.size()));
    };
    struct Case {
        const char* name;
        bool whileCut;  // at the chunker's first report, else at the first chunk fetched
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"rewritten in place while cut", true, [&] { rewrite(0, 50000); }},
        {"rewritten in place once cut", false, [&] { rewrite(2 * mib + 100000, mib - 200000); }},
        {"cut short once cut", false, [&] { EXPECT_EQ(truncate(path.c_str(), 2 * mib + 100000), 0); }},
    };
    struct FirstReport : SyncProgCallback {
        std::function<void()> act;
        int updateTotal(const std::string&, int, long long) override { return 0; }
        int updateTransferred(const std::string&, int, long long, long long) override {
            std::function<void()> now = std::move(act);
            act = nullptr;
            if (now) now();
            return 0;
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, data.substr(0, mib) + cloudtest::randomBytes(mib, 11) + data.substr(2 * mib));
        FirstReport progress;
        // The first Block Get is the map; the second the first chunk asked for.
        auto gets = std::make_shared<int>(0);
        if (c.whileCut) {
            progress.act = c.change;
        } else {
            setHook([&c, gets](const SyncRequest& r) {
                if (r.tag == cloudproto::kBlockGet && ++*gets == 2) c.change();
            });
        }
        FileSyncStatistics stats;
        EXPECT_EQ(downloadOne(dest.path(), "f", OVERWRITE, stats, &progress), 0) << stats.getErrMsg();
        setHook(nullptr);
        EXPECT_TRUE(c.whileCut ? !progress.act : *gets >= 2) << "the change was not made";
        EXPECT_EQ(cloudtest::runCommand("cmp '" + src.path() + "/f' '" + path + "' && echo same"), "same");
        EXPECT_EQ(workFiles(), "0");
    }
}

TEST(FileSyncNames, TimeStampAndSafeNames) {
    ScopedEnv tz("TZ", "UTC");
    tzset();
    // 2009-05-01 12:30:00 UTC
    EXPECT_EQ(FileSync::addTimeStamp("docs/a.txt", 1241181000123LL),
              "docs/a.2009-05-01T12-30-00.txt");
    EXPECT_EQ(FileSync::addTimeStamp("docs/README", 1241181000000LL),
              "docs/README.2009-05-01T12-30-00");
    // Only the file's own name takes the stamp: a dot in a folder's name
    // is no extension.
    EXPECT_EQ(FileSync::addTimeStamp("docs.v1/README", 1241181000000LL),
              "docs.v1/README.2009-05-01T12-30-00");
    EXPECT_EQ(FileSync::addTimeStamp("a.b/c.d/notes.tar.gz", 1241181000000LL),
              "a.b/c.d/notes.tar.2009-05-01T12-30-00.gz");
    EXPECT_EQ(FileSync::addTimeStamp("README", 1241181000000LL), "README.2009-05-01T12-30-00");
    for (const char* bad : {"a//b", "../x", "a/./b", "a/..", "/abs", "a/"}) {
        EXPECT_FALSE(FileSync::isSafeCloudPath(bad)) << bad;
    }
    EXPECT_FALSE(FileSync::isSafeCloudPath(std::string("a\0b", 3)));
    EXPECT_TRUE(FileSync::isSafeCloudPath("share/d e/%_-x"));
    EXPECT_TRUE(FileSync::isSafeCloudPath(""));
    for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(FileSync::isSafeCloudName(bad));
}

// A link comes back as the link it was, whatever its target: absolute,
// relative, out of the share, dangling or its own parent. Its target is
// never followed: what it points at outside stays as it was, and a link
// that stands where a file of the snapshot belongs is replaced by the file,
// not written through. Keep-both puts the link beside what is there.
TEST_F(FileSyncTest, LinksComeBackWithTheirTargetsWhateverTheyAre) {
    start(true, false);
    TempDir outside("outside");
    writeFile(outside.path() + "/precious", "precious");
    ASSERT_EQ(mkdir((src.path() + "/d").c_str(), 0755), 0);
    const std::vector<std::pair<std::string, std::string>> links = {
        {"abs", "/usr/share/man/man1/ls.1.gz"},
        {"abs-out", outside.path() + "/precious"},
        {"rel", "d/../plain"},
        {"d/up", "../../../../etc/passwd"},
        {"d/parent", ".."},
        {"dangling", "no such file"},
        {"d/dangling-abs", "/no/such/" + std::string(200, 'x')},
    };
    writeFile(src.path() + "/plain", "plain");
    for (const auto& l : links) {
        ASSERT_EQ(symlink(l.second.c_str(), (src.path() + "/" + l.first).c_str()), 0) << l.first;
    }
    pinTimes();
    for (const auto& l : links) ASSERT_EQ(upload(l.first), 0) << l.first;
    ASSERT_EQ(upload("plain"), 0);
    ASSERT_EQ(upload("d"), 0);

    TempDir dest("dest");
    downloadAll(dest.path());
    EXPECT_EQ(describe(dest.path()), describe(src.path()));
    for (const auto& l : links) {
        char text[4096];
        ssize_t n = readlink((dest.path() + "/" + l.first).c_str(), text, sizeof(text));
        ASSERT_GT(n, 0) << l.first;
        EXPECT_EQ(std::string(text, static_cast<size_t>(n)), l.second);
    }
    EXPECT_EQ(workFiles(), "0");

    // Over a link to the precious file: overwritten, the link gives way
    // to the link; kept both, the new one goes beside it.
    ASSERT_EQ(unlink((dest.path() + "/abs-out").c_str()), 0);
    ASSERT_EQ(unlink((dest.path() + "/plain").c_str()), 0);
    ASSERT_EQ(symlink((outside.path() + "/precious").c_str(), (dest.path() + "/plain").c_str()), 0);
    FileSyncStatistics over;
    ASSERT_EQ(downloadOne(dest.path(), "plain", OVERWRITE, over), 0);
    EXPECT_EQ(cloudtest::runCommand("cat '" + outside.path() + "/precious'"), "precious");
    EXPECT_EQ(cloudtest::runCommand("cat '" + dest.path() + "/plain'"), "plain");
    ASSERT_EQ(symlink("elsewhere", (dest.path() + "/abs-out").c_str()), 0);
    FileSyncStatistics both;
    ASSERT_EQ(downloadOne(dest.path(), "abs-out", KEEP_BOTH, both), 0);
    EXPECT_EQ(cloudtest::runCommand("find '" + dest.path() + "' -maxdepth 1 -name 'abs-out*' "
                                    "-printf '%l\\n' | sort"),
              outside.path() + "/precious\nelsewhere");
    EXPECT_EQ(cloudtest::runCommand("cat '" + outside.path() + "/precious'"), "precious");
}

// A chunk or map that comes back altered fails the file: nothing left in the
// work folder, the old file as it was. A refused name fails the file.
TEST_F(FileSyncTest, CorruptedBlocksAndBadNamesFailTheFile) {
    start(false, false);
    writeFile(src.path() + "/f", cloudtest::randomBytes(300000, 9));
    ASSERT_EQ(upload("f"), 0);
    TempDir dest("dest");
    for (bool map : {false, true}) {
        writeFile(dest.path() + "/f", "old contents");
        // The map's few records are short; chunks are long.
        setAlter([map](const SyncRequest& r, SyncAnswer& a) {
            if (r.tag != cloudproto::kBlockGet || a.body.size() < 10) return;
            if ((a.body.size() < 1000) == map) a.body[a.body.size() / 2] ^= 1;
        });
        FileSyncStatistics stats;
        try {
            downloadOne(dest.path(), "f", OVERWRITE, stats);
            ADD_FAILURE() << "altered block taken, map " << map;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Failed to download file");
            ASSERT_NE(e.cause(), nullptr);
            EXPECT_NE(e.details().find(map ? "Map file data is incorrect"
                                           : "Received an invalid chunk"),
                      std::string::npos)
                << e.details();
        }
        EXPECT_EQ(cloudtest::runCommand("cat '" + dest.path() + "/f'"), "old contents");
        EXPECT_EQ(workFiles(), "0");
    }
    setAlter(nullptr);
    // The connection still serves: the next download is right.
    FileSyncStatistics ok;
    ASSERT_EQ(downloadOne(dest.path(), "f", OVERWRITE, ok), 0);
    EXPECT_EQ(cloudtest::runCommand("cmp '" + src.path() + "/f' '" + dest.path() + "/f' && echo same"),
              "same");

    LocalFS share(dest.path());
    LocalFS work(workDir.path());
    for (const char* name : {"..", ".", ""}) {
        CloudFile f = listing().front();
        f.name = name;
        FileSyncStatistics stats;
        // A refused name fails the file (counted failed, not skipped).
        EXPECT_THROW(sync->DownloadFile(folder, std::string("x/") + name, &f, &share, &work,
                                        nullptr, stats, snapshot, OVERWRITE),
                     Exception);
        EXPECT_FALSE(stats.getErrMsg().empty());
    }
}

// A one-chunk file's messages, built here from the wire rules with OpenSSL
// and zlib called directly.
TEST_F(FileSyncTest, BytesOfASmallFilesMessages) {
    std::vector<SyncRequest> puts, queries;
    setHook([&](const SyncRequest& r) {
        if (r.tag == cloudproto::kBlockPut) puts.push_back(r);
        if (r.tag == cloudproto::kGetMissingChunks) queries.push_back(r);
    });
    start(false, false);
    const std::string plain = "a small file of a single chunk\n";
    writeFile(src.path() + "/s", plain);
    ASSERT_EQ(upload("s"), 0);
    std::lock_guard<std::mutex> lock(seenLock);
    ASSERT_EQ(puts.size(), 1u);
    ASSERT_EQ(queries.size(), 1u);

    std::string zeroKey(32, '\0');
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned macLength = 0;
    HMAC(EVP_sha1(), zeroKey.data(), 32, reinterpret_cast<const unsigned char*>(plain.data()),
         plain.size(), mac, &macLength);
    std::string id(reinterpret_cast<char*>(mac), macLength);
    HMAC(EVP_sha1(), zeroKey.data(), 32, mac, 20, mac, &macLength);
    std::string mapName = cloudtest::hex(std::string(reinterpret_cast<char*>(mac), macLength));
    std::string record = id + std::string("\0\0", 2) + static_cast<char>(plain.size());
    std::string payload = "\x01" + plain;
    auto md5 = [](const std::string& d) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_Digest(d.data(), d.size(), out, &n, EVP_md5(), nullptr);
        return std::string(reinterpret_cast<char*>(out), n);
    };
    using testportal::be16;
    using testportal::be32;
    using testportal::tlvElement;
    // The transaction id is the portal's choice: after the element's head
    // and the folder id.
    std::string tx = puts[0].body.substr(3 + 4, 2);
    EXPECT_EQ(queries[0].body,
              tlvElement(60, be32(folder.getFolderID()) + tx + be16(0) +
                                 tlvElement(201, cloudtest::lower(mapName)) +
                                 tlvElement(204, record) + md5(record)));
    EXPECT_EQ(puts[0].body, tlvElement(30, be32(folder.getFolderID()) + tx + id +
                                               tlvElement(204, payload) + md5(payload)));
}

// An encrypted, compressed payload opens with the openssl and gzip tools.
TEST_F(FileSyncTest, PayloadOpensWithTheStandardTools) {
    std::vector<SyncRequest> puts;
    setHook([&](const SyncRequest& r) {
        if (r.tag == cloudproto::kBlockPut) puts.push_back(r);
    });
    start(true, true);
    const std::string plain = cloudtest::randomBytes(3000, 12) + std::string(3000, 'z');
    writeFile(src.path() + "/p", plain);
    ASSERT_EQ(upload("p"), 0);
    std::lock_guard<std::mutex> lock(seenLock);
    ASSERT_EQ(puts.size(), 1u);
    size_t pos = 0;
    int tag;
    std::string content, inner, why;
    ASSERT_TRUE(testportal::parseTlv(puts[0].body, pos, tag, content, true, why)) << why;
    size_t at = 4 + 2 + 20;
    ASSERT_TRUE(testportal::parseTlv(content, at, tag, inner, true, why)) << why;
    EXPECT_EQ(tag, 204);
    std::string trailer = content.substr(at);
    ASSERT_EQ(inner[0], '\x01');
    std::string iv = inner.substr(1, 16);
    writeFile(workDir.path() + "/payload", inner);
    writeFile(workDir.path() + "/cipher", inner.substr(17));
    std::string key(32, '\x5a');
    std::string opened = cloudtest::runCommand(
        "openssl enc -d -aes-256-cbc -K " + cloudtest::hex(key) + " -iv " + cloudtest::hex(iv) +
        " -in '" + workDir.path() + "/cipher' | gzip -dc | cmp - '" + src.path() +
        "/p' && echo same");
    EXPECT_EQ(opened, "same");
    EXPECT_EQ(cloudtest::runCommand("md5sum < '" + workDir.path() + "/payload' | cut -c1-32"),
              cloudtest::lower(cloudtest::hex(trailer)));
}

// The link drops while chunks are in flight: the file fails cleanly, the old
// one intact; on a new connection the next download is right.
TEST_F(FileSyncTest, LinkDroppedMidDownload) {
    start(false, false);
    std::string data = cloudtest::randomBytes(1 << 20, 13);
    writeFile(src.path() + "/f", data);
    ASSERT_EQ(upload("f"), 0);
    TempDir dest("dest");
    writeFile(dest.path() + "/f", "old contents");
    auto script = std::make_shared<testportal::FaultScript>();
    ASSERT_TRUE(script->add("40:3:drop"));
    setFaults(script);
    FileSyncStatistics stats;
    EXPECT_THROW(downloadOne(dest.path(), "f", OVERWRITE, stats), Exception);
    EXPECT_EQ(cloudtest::runCommand("cat '" + dest.path() + "/f'"), "old contents");
    EXPECT_EQ(workFiles(), "0");

    setFaults(nullptr);
    tearDown();
    d = new SyncDispatcher;
    connect();
    fs->setSyncDispatcher(d);
    FileSyncStatistics again;
    ASSERT_EQ(downloadOne(dest.path(), "f", OVERWRITE, again), 0);
    EXPECT_EQ(cloudtest::runCommand("cmp '" + src.path() + "/f' '" + dest.path() + "/f' && echo same"),
              "same");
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
    // Its work files fit beside it, and it comes back.
    TempDir dest("dest");
    writeFile(dest.path() + "/" + name, "old");
    FileSyncStatistics stats;
    ASSERT_EQ(downloadOne(dest.path(), name, OVERWRITE, stats), 0) << stats.getErrMsg();
    EXPECT_EQ(cloudtest::runCommand("cat '" + dest.path() + "/" + name + "'"), "long name");
    EXPECT_EQ(workFiles(), "0");
}

// Files of each kind the payload encoder treats its own way (stored blocks,
// deflate, empty and largest chunks) pass the store's own decoding and
// checks and come back equal, in each folder mode; both ways are taken.
TEST_P(FileSyncModeTest, EachKindOfChunkRoundTrips) {
    start(GetParam().compress, GetParam().encrypt);
    std::string text;
    for (int i = 0; text.size() < 300000; ++i) text += "entry " + std::to_string(i) + " kept\n";
    const struct {
        const char* name;
        std::string data;
    } files[] = {
        {"empty", ""},
        {"one", "1"},
        {"random", cloudtest::randomBytes(300000, 21)},
        {"text", text},
        // Zero bytes never match the boundary: chunks of the largest size.
        {"zeros", std::string(2 * 262144 + 1, '\0')},
        {"mixed", cloudtest::mixedData(2 << 20)},
    };
    for (const auto& f : files) {
        writeFile(src.path() + "/" + f.name, f.data);
        EXPECT_EQ(upload(f.name), 0) << f.name;
    }
    expectWriteOutEqualsSource();
    TempDir dest("dest");
    downloadAll(dest.path());
    for (const auto& f : files) {
        EXPECT_TRUE(readFile(dest.path() + "/" + f.name) == f.data) << f.name;
    }
    const GzipMemberEncoder::Counters& c = fs->payloadEncoder().counters();
    if (GetParam().compress) {
        EXPECT_GT(c.storedMembers, 0u);
        EXPECT_GT(c.deflatedMembers, 0u);
    } else {
        EXPECT_EQ(c.storedMembers + c.deflatedMembers, 0u);
    }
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

    // Back whole over every map, then with one byte changed only the
    // chunks around it and the ones a shifted map boundary moves travel.
    TempDir dest("dest");
    FileSyncStatistics all;
    ASSERT_EQ(downloadOne(dest.path(), "m", OVERWRITE, all), 0);
    EXPECT_EQ(all.totalReqChunks, stats.totalChunks);
    std::string cmp = "cmp '" + src.path() + "/m' '" + dest.path() + "/m' && echo same";
    EXPECT_EQ(cloudtest::runCommand(cmp), "same");
    std::string changed = cloudtest::randomBytes(1 << 20, 5);
    changed[1000] ^= 1;
    writeFile(dest.path() + "/m", changed);
    FileSyncStatistics some;
    ASSERT_EQ(downloadOne(dest.path(), "m", OVERWRITE, some), 0);
    EXPECT_GE(some.totalReqChunks, 1);
    EXPECT_LT(some.totalReqChunks, stats.totalChunks / 2);
    EXPECT_EQ(cloudtest::runCommand(cmp), "same");
}

// A file cut short between chunking and sending is skipped, never
// committed; a refused Block Put is thrown with its code, never committed.
TEST_F(FileSyncTest, NoCommitAfterTruncationOrRefusedChunk) {
    start(false, false);
    std::string path = src.path() + "/t";
    writeFile(path, cloudtest::randomBytes(1 << 20, 6));
    setHook([&](const SyncRequest& r) {
        if (r.tag == cloudproto::kGetMissingChunks) {
            EXPECT_EQ(truncate(path.c_str(), 1000), 0);
        }
    });
    FileSyncStatistics stats;
    EXPECT_EQ(upload("t", &stats), RS_SYNC_SKIPPED);
    EXPECT_EQ(stats.getErrMsg().rfind("File changed during processing", 0), 0u)
        << stats.getErrMsg();
    EXPECT_EQ(count(cloudproto::kCommitFileTransaction), 0);
    setHook(nullptr);

    auto script = std::make_shared<testportal::FaultScript>();
    ASSERT_TRUE(script->add("30:1:error=1003"));
    setFaults(script);
    writeFile(src.path() + "/u", cloudtest::randomBytes(200000, 7));
    try {
        upload("u");
        FAIL() << "a refused chunk passed";
    } catch (const MsgException& e) {
        EXPECT_EQ(e.getMsgErrorTagID(), 1003) << e.what();
    }
    EXPECT_EQ(count(cloudproto::kCommitFileTransaction), 0);
    // The connection serves the next file.
    setFaults(nullptr);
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

// A fresh place taken while its file downloads (here by a link to a file
// outside): the restored file replaces the link, nothing goes through it,
// and no work file stays behind.
TEST_F(FileSyncTest, FreshPlaceTakenMidDownloadIsReplacedNeverFollowed) {
    start(false, false);
    writeFile(src.path() + "/f", "restored contents");
    ASSERT_EQ(upload("f"), 0);
    TempDir dest("dest");
    TempDir outside("outside");
    writeFile(outside.path() + "/target", "outside");
    std::string place = dest.path() + "/f", target = outside.path() + "/target";
    setHook([place, target](const SyncRequest& r) {
        if (r.tag == cloudproto::kBlockGet) symlink(target.c_str(), place.c_str());
    });
    FileSyncStatistics stats;
    ASSERT_EQ(downloadOne(dest.path(), "f", OVERWRITE, stats), 0) << stats.getErrMsg();
    setHook(nullptr);
    struct stat st;
    ASSERT_EQ(lstat(place.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(cloudtest::runCommand("cat '" + place + "'"), "restored contents");
    EXPECT_EQ(cloudtest::runCommand("cat '" + target + "'"), "outside");
    EXPECT_EQ(workFiles(), "0");
}

// A file that comes at a free place while the restored one downloads is the
// user's: skip leaves it, keep both puts the restored one beside it.
TEST_F(FileSyncTest, FileThatComesMidDownloadIsKeptUnlessOverwriting) {
    start(false, false);
    writeFile(src.path() + "/f", "restored contents");
    ASSERT_EQ(upload("f"), 0);
    ScopedEnv tz("TZ", "UTC");
    tzset();
    struct Case {
        eOverwriteMode mode;
        const char* atPlace;
        bool stamped;
    } cases[] = {{SKIP, "user's own", false},
                 {KEEP_BOTH, "user's own", true},
                 {OVERWRITE, "restored contents", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dest("dest");
        std::string place = dest.path() + "/f";
        setHook([place](const SyncRequest& r) {
            if (r.tag == cloudproto::kBlockGet && access(place.c_str(), F_OK) != 0)
                writeFile(place, "user's own");
        });
        FileSyncStatistics stats;
        ASSERT_EQ(downloadOne(dest.path(), "f", c.mode, stats), 0) << stats.getErrMsg();
        setHook(nullptr);
        EXPECT_EQ(cloudtest::runCommand("cat '" + place + "'"), c.atPlace);
        std::string stamped = dest.path() + "/" + FileSync::addTimeStamp("f", std::stoll(snapshot));
        EXPECT_EQ(cloudtest::runCommand("cat '" + stamped + "' 2>/dev/null"),
                  c.stamped ? "restored contents" : "");
        EXPECT_EQ(cloudtest::runCommand("ls -A '" + dest.path() + "' | wc -l"),
                  c.stamped ? "2" : "1");
        EXPECT_EQ(workFiles(), "0");
    }
}

namespace {

// The details of what a download threw; empty when it returned.
std::string downloadFailure(const std::function<int()>& download) {
    try {
        download();
    } catch (const Exception& e) {
        return e.details();
    }
    return "";
}

using cloudtest::keepsHoles;
using cloudtest::linkText;

}  // namespace

// An overwrite never moves a folder that holds anything out of sight: the
// file fails with the reason and the folder stays as it was; an empty
// folder gives way.
TEST_F(FileSyncTest, OverwriteLeavesAFolderThatHoldsAnythingInPlace) {
    start(false, false);
    writeFile(src.path() + "/f", "restored contents");
    ASSERT_EQ(upload("f"), 0);
    TempDir dest("dest");
    ASSERT_EQ(mkdir((dest.path() + "/f").c_str(), 0755), 0);
    writeFile(dest.path() + "/f/mine", "the user's own");
    FileSyncStatistics stats;
    std::string why = downloadFailure([&] { return downloadOne(dest.path(), "f", OVERWRITE, stats); });
    EXPECT_NE(why.find("a folder stands in its place"), std::string::npos) << why;
    EXPECT_EQ(cloudtest::runCommand("cat '" + dest.path() + "/f/mine'"), "the user's own");
    EXPECT_EQ(cloudtest::runCommand("find '" + workDir.path() + "' ! -type d | wc -l"), "0");
    EXPECT_EQ(cloudtest::runCommand("find '" + workDir.path() + "' -name '*.backup' | wc -l"), "0");

    ASSERT_EQ(unlink((dest.path() + "/f/mine").c_str()), 0);
    FileSyncStatistics empty;
    ASSERT_EQ(downloadOne(dest.path(), "f", OVERWRITE, empty), 0) << empty.getErrMsg();
    EXPECT_EQ(cloudtest::runCommand("cat '" + dest.path() + "/f'"), "restored contents");
}

// A link restored over a link, a folder that holds a file and an empty
// folder, in each mode: only an overwrite replaces, never a folder that
// holds anything, and keep both puts it beside whatever stands there.
TEST_F(FileSyncTest, LinkOverALinkOrAFolderInEachMode) {
    start(false, false);
    ASSERT_EQ(symlink("restored target", (src.path() + "/l").c_str()), 0);
    ASSERT_EQ(upload("l"), 0);
    ScopedEnv tz("TZ", "UTC");
    tzset();
    enum Standing { LINK, FULL_FOLDER, EMPTY_FOLDER };
    struct Case {
        Standing there;
        eOverwriteMode mode;
        bool fails;       // "a folder stands in its place"
        bool replaced;    // the restored link at the place
        bool beside;      // the restored link under the stamped name
    } cases[] = {
        {LINK, OVERWRITE, false, true, false},
        {LINK, KEEP_BOTH, false, false, true},
        {LINK, SKIP, false, false, false},
        {FULL_FOLDER, OVERWRITE, true, false, false},
        {FULL_FOLDER, KEEP_BOTH, false, false, true},
        {FULL_FOLDER, SKIP, false, false, false},
        {EMPTY_FOLDER, OVERWRITE, false, true, false},
        {EMPTY_FOLDER, KEEP_BOTH, false, false, true},
        {EMPTY_FOLDER, SKIP, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.there) + " mode " + std::to_string(c.mode));
        TempDir dest("dest");
        std::string place = dest.path() + "/l";
        if (c.there == LINK) {
            ASSERT_EQ(symlink("user's target", place.c_str()), 0);
        } else {
            ASSERT_EQ(mkdir(place.c_str(), 0755), 0);
            if (c.there == FULL_FOLDER) writeFile(place + "/mine", "the user's own");
        }
        FileSyncStatistics stats;
        std::string why =
            downloadFailure([&] { return downloadOne(dest.path(), "l", c.mode, stats); });
        EXPECT_EQ(why.find("a folder stands in its place") != std::string::npos, c.fails) << why;
        EXPECT_EQ(why.empty(), !c.fails) << why;
        struct stat st;
        ASSERT_EQ(lstat(place.c_str(), &st), 0);
        if (c.replaced) {
            EXPECT_EQ(linkText(place), "restored target");
        } else if (c.there == LINK) {
            EXPECT_EQ(linkText(place), "user's target");
        } else {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            if (c.there == FULL_FOLDER) {
                EXPECT_EQ(cloudtest::runCommand("cat '" + place + "/mine'"), "the user's own");
            }
        }
        std::string stamped = dest.path() + "/" + FileSync::addTimeStamp("l", std::stoll(snapshot));
        EXPECT_EQ(linkText(stamped), c.beside ? "restored target" : "");
        EXPECT_EQ(cloudtest::runCommand("ls -A '" + dest.path() + "' | wc -l"), c.beside ? "2" : "1");
        EXPECT_EQ(cloudtest::runCommand("find '" + workDir.path() + "' ! -type d | wc -l"), "0");
    }
}

// Keep both never removes what stands at the stamped name: a copy an
// earlier restore made and the user edited since, a folder there. The new
// copy takes the next free name, a counter after the stamp.
TEST_F(FileSyncTest, KeepBothNeverRemovesWhatStandsAtTheStampedName) {
    start(false, false);
    writeFile(src.path() + "/a.txt", "restored contents");
    ASSERT_EQ(upload("a.txt"), 0);
    ScopedEnv tz("TZ", "UTC");
    tzset();
    TempDir dest("dest");
    writeFile(dest.path() + "/a.txt", "local");
    long long when = std::stoll(snapshot);
    std::string first = FileSync::addTimeStamp("a.txt", when);
    EXPECT_EQ(first, RestorePlace::besideName("a.txt", when, 0));
    FileSyncStatistics stats;
    ASSERT_EQ(downloadOne(dest.path(), "a.txt", KEEP_BOTH, stats), 0);
    EXPECT_EQ(cloudtest::runCommand("cat '" + dest.path() + "/" + first + "'"), "restored contents");

    writeFile(dest.path() + "/" + first, "edited since");
    std::string second = RestorePlace::besideName("a.txt", when, 1);
    EXPECT_NE(second, first);
    EXPECT_EQ(second.substr(second.size() - 4), ".txt");
    ASSERT_EQ(mkdir((dest.path() + "/" + second).c_str(), 0755), 0);
    writeFile(dest.path() + "/" + second + "/mine", "the user's own");
    FileSyncStatistics again;
    ASSERT_EQ(downloadOne(dest.path(), "a.txt", KEEP_BOTH, again), 0) << again.getErrMsg();
    std::string third = RestorePlace::besideName("a.txt", when, 2);
    EXPECT_EQ(cloudtest::runCommand("cat '" + dest.path() + "/a.txt'"), "local");
    EXPECT_EQ(cloudtest::runCommand("cat '" + dest.path() + "/" + first + "'"), "edited since");
    EXPECT_EQ(cloudtest::runCommand("cat '" + dest.path() + "/" + second + "/mine'"),
              "the user's own");
    EXPECT_EQ(cloudtest::runCommand("cat '" + dest.path() + "/" + third + "'"), "restored contents");
    EXPECT_EQ(cloudtest::runCommand("ls -A '" + dest.path() + "' | wc -l"), "4");
    // A name without a dot takes its stamp and counter at the end.
    EXPECT_EQ(RestorePlace::besideName("d.x/README", 0, 3), "d.x/README.1970-01-01T00-00-00.3");
}

// A sparse file comes back sparse and byte for byte the same, whether it
// takes a free place or replaces a file: runs of zeros stay holes, and a
// file ending in zeros gets its size.
TEST_F(FileSyncTest, SparseFileComesBackSparse) {
    start(true, false);
    const off_t size = 24 << 20;
    {
        std::string sparse = src.path() + "/sparse";
        writeFile(sparse, "");
        ASSERT_EQ(truncate(sparse.c_str(), size), 0);
        std::ofstream out(sparse, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(3 << 20);
        out << cloudtest::randomBytes(5000, 3);
        out.seekp(9 << 20);
        out << "in the middle";
    }
    pinTimes();
    ASSERT_EQ(upload("sparse"), 0);
    TempDir dest("dest");
    if (!keepsHoles(dest.path())) GTEST_SKIP() << "no holes on " << dest.path();
    for (bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "over a file" : "at a free place");
        if (replacing) writeFile(dest.path() + "/sparse", "a small local file");
        FileSyncStatistics stats;
        ASSERT_EQ(downloadOne(dest.path(), "sparse", OVERWRITE, stats), 0) << stats.getErrMsg();
        struct stat st;
        ASSERT_EQ(stat((dest.path() + "/sparse").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, size);
        EXPECT_LT(st.st_blocks * 512, 1 << 20);
        EXPECT_EQ(cloudtest::runCommand("cmp '" + src.path() + "/sparse' '" + dest.path() +
                                        "/sparse' && echo same"),
                  "same");
        EXPECT_EQ(describe(dest.path()), describe(src.path()));
    }
}

// A link comes back with its owner, set on the link itself and never on
// what it points at.
TEST_F(FileSyncTest, LinkComesBackWithItsOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "owners are set as root only";
    start(false, false);
    writeFile(src.path() + "/target", "target");
    ASSERT_EQ(symlink("target", (src.path() + "/owned").c_str()), 0);
    ASSERT_EQ(lchown((src.path() + "/owned").c_str(), 1234, 2345), 0);
    ASSERT_EQ(upload("owned"), 0);
    TempDir dest("dest");
    writeFile(dest.path() + "/target", "target");
    // At a free place, then over the link the first round made.
    for (int round = 0; round < 2; ++round) {
        FileSyncStatistics stats;
        ASSERT_EQ(downloadOne(dest.path(), "owned", OVERWRITE, stats), 0) << stats.getErrMsg();
        struct stat st;
        ASSERT_EQ(lstat((dest.path() + "/owned").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 2345u);
        ASSERT_EQ(stat((dest.path() + "/target").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
    }
}
