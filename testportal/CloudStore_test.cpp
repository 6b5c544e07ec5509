#include "testportal/CloudStore.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/Sanitizers.h"
#if defined(ZYLOR_UNDER_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

#include "testportal/FolderWatch.h"
#include "testportal/PackFiles.h"
#include "testsupport/Deadline.h"
#include "testsupport/MountNamespace.h"
#include "testsupport/TempDir.h"

namespace {

using namespace testportal;

const std::string kKey(32, '\x5a');
const std::string kIv(16, '\x11');

std::string md5(const std::string& d) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(d.data(), d.size(), out, &n, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string hmac(const std::string& d) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    HMAC(EVP_sha1(), kKey.data(), 32, reinterpret_cast<const unsigned char*>(d.data()), d.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string hexOf(const std::string& b) {
    static const char h[] = "0123456789abcdef";
    std::string o;
    for (unsigned char c : b) o += std::string(1, h[c >> 4]) + h[c & 15];
    return o;
}

// A chunk payload as the device makes it for a compressing, encrypting folder.
std::string payloadOf(const std::string& plain) {
    std::string gz = gzipPack(plain);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(gz.size() + 32, '\0');
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()),
                       reinterpret_cast<const unsigned char*>(kIv.data()));
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n1,
                      reinterpret_cast<const unsigned char*>(gz.data()), static_cast<int>(gz.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[n1]), &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return "\x01" + kIv + out;
}

std::string record(const std::string& plain) {
    size_t n = plain.size();
    return hmac(plain) + std::string{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

const std::string kMeta = "Uid=0\nGid=0\nStMode=33188\nSize=10\nWriteTime=5\nType=file\n";

// The requests of one file of two chunks, by hand.
struct FileRequests {
    std::string a = "first part", b = "second bit";
    std::string records = record(a) + record(b);
    std::string mapName = hexOf(hmac(hmac(a) + hmac(b)));
    std::string start(uint32_t folder) const {
        return tlvElement(50, be32(folder) + tlvElement(201, "share/dir") + tlvElement(200, "f.txt") + kMeta);
    }
    std::string missing(uint32_t folder, uint16_t tx) const {
        return tlvElement(60, be32(folder) + be16(tx) + be16(0) + tlvElement(201, mapName) +
                                  tlvElement(204, records) + md5(records));
    }
    std::string put(uint32_t folder, uint16_t tx, const std::string& plain) const {
        std::string p = payloadOf(plain);
        return tlvElement(30, be32(folder) + be16(tx) + hmac(plain) + tlvElement(204, p) + md5(p));
    }
};

// The content of a reply element, or "error CODE".
std::string answerOf(const SyncAnswer& a) {
    if (a.kind == SyncAnswer::ERROR) return "error " + std::to_string(a.code);
    int tag;
    std::string content, why;
    if (!parseTlvBody(a.wholeBody(), tag, content, why)) return "bad reply: " + why;
    return content;
}

std::string ask(CloudStore& s, const std::string& body) {
    SyncRequest r;
    std::string why;
    r.body = body;
    EXPECT_TRUE(parseTlvBody(body, r.tag, r.content, why)) << why;
    return answerOf(s.handle(r));
}

uint16_t u16(const std::string& s) { return getBe16(s, 0); }

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The snapshot id of a reply's element 202.
std::string getTlvContent(const std::string& s) { return TlvCursor(s).element(202); }

TEST(CloudStoreTest, ChecksEveryRequest) {
    TempDir dir("store");
    CloudStore s(dir.path());
    uint32_t folder = getBe32(ask(s, tlvElement(140, tlvElement(207, "f"))), 0);
    s.setFolderKey("f", {kKey, true, true});
    FileRequests f;
    EXPECT_EQ(ask(s, tlvElement(110, be32(folder))), tlvElement(202, ""));
    ask(s, tlvElement(90, be32(folder)));
    uint16_t tx = u16(ask(s, f.start(folder)));

    // Bad digests, a put before the chunk was reported missing, a commit
    // before every chunk is there, an unknown transaction.
    std::string badMap = f.missing(folder, tx);
    badMap[badMap.size() - 4] ^= 1;
    EXPECT_EQ(ask(s, badMap), "error 1002");
    EXPECT_EQ(ask(s, f.put(folder, tx, f.a)), "error 1004");
    EXPECT_EQ(ask(s, f.missing(folder, tx)), be32(0) + be16(2));
    std::string badPut = f.put(folder, tx, f.a);
    badPut[badPut.size() - 4] ^= 1;
    EXPECT_EQ(ask(s, badPut), "error 1002");
    EXPECT_EQ(ask(s, tlvElement(70, be32(folder) + be16(tx))), "error 1005");
    EXPECT_EQ(ask(s, f.put(folder, 999, f.a)), "error 1001");
    // A payload that is not the chunk it names.
    std::string p = payloadOf("other bytes");
    EXPECT_EQ(ask(s, tlvElement(30, be32(folder) + be16(tx) + hmac(f.a) + tlvElement(204, p) + md5(p))),
              "error 1003");
    EXPECT_EQ(ask(s, f.put(folder, tx, f.a)), "");
    EXPECT_EQ(ask(s, f.put(folder, tx, f.b)), "");
    EXPECT_EQ(ask(s, tlvElement(70, be32(folder) + be16(tx))), "");
    // Map records of a wrong size, a map name that isn't the ids' hash.
    uint16_t tx2 = u16(ask(s, f.start(folder)));
    std::string shortRecords = f.records.substr(1);
    EXPECT_EQ(ask(s, tlvElement(60, be32(folder) + be16(tx2) + be16(0) + tlvElement(201, f.mapName) +
                                     tlvElement(204, shortRecords) + md5(shortRecords))),
              "error 1000");
    EXPECT_EQ(ask(s, tlvElement(60, be32(folder) + be16(tx2) + be16(0) + tlvElement(201, "x") +
                                     tlvElement(204, f.records) + md5(f.records))),
              "error 1000");
    // Everything stored now: nothing missing.
    EXPECT_EQ(ask(s, f.missing(folder, tx2)), "");
    EXPECT_EQ(ask(s, tlvElement(110, be32(folder + 1))), "error 3");
}

// A batched store with a folder of a known key and a snapshot begun.
struct BatchedStore {
    TempDir dir{"store"};
    CloudStore s{dir.path()};
    uint32_t folder = 0;
    std::string snapshot;
    BatchedStore() {
        s.setBatched(true);
        folder = getBe32(ask(s, tlvElement(140, tlvElement(207, "f"))), 0);
        s.setFolderKey("f", {kKey, true, true});
        snapshot = getTlvContent(ask(s, tlvElement(90, be32(folder))));
    }
};

// Batched, what the requests stored is in the database for other readers
// once settled, and not before. A chunk one transaction was told is missing
// and another put lets the first commit; no temporary files stay behind.
TEST(CloudStoreTest, BatchedRequestsLastOnceSettled) {
    BatchedStore b;
    CloudStore& s = b.s;
    FileRequests f;
    uint16_t first = u16(ask(s, f.start(b.folder)));
    uint16_t second = u16(ask(s, f.start(b.folder)));
    EXPECT_EQ(ask(s, f.missing(b.folder, first)), be32(0) + be16(2));
    EXPECT_EQ(ask(s, f.missing(b.folder, second)), be32(0) + be16(2));
    EXPECT_EQ(ask(s, f.put(b.folder, second, f.a)), "");
    EXPECT_EQ(ask(s, f.put(b.folder, second, f.b)), "");
    EXPECT_EQ(ask(s, tlvElement(70, be32(b.folder) + be16(second))), "");
    EXPECT_EQ(ask(s, tlvElement(70, be32(b.folder) + be16(first))), "");

    CloudStore reader(b.dir.path());
    EXPECT_TRUE(reader.entries(static_cast<int>(b.folder), b.snapshot).empty());
    std::string records;
    EXPECT_FALSE(reader.block(static_cast<int>(b.folder), f.mapName, true, records));
    EXPECT_FALSE(reader.block(static_cast<int>(b.folder), hmac(f.a), false, records));
    EXPECT_EQ(CloudStore::storedPayloads(b.dir.path()), CloudStore::PayloadTotals());
    s.settle();
    EXPECT_TRUE(reader.block(static_cast<int>(b.folder), f.mapName, true, records));
    EXPECT_EQ(records, f.records);
    std::vector<CloudEntry> stored = reader.entries(static_cast<int>(b.folder), b.snapshot);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].fullName(), "share/dir/f.txt");

    std::string payload;
    EXPECT_TRUE(reader.block(static_cast<int>(b.folder), hmac(f.a), false, payload));
    EXPECT_EQ(payload.size(), payloadOf(f.a).size());
    CloudStore::PayloadTotals payloads = CloudStore::storedPayloads(b.dir.path());
    EXPECT_EQ(payloads.chunks, 2);
    EXPECT_EQ(payloads.bytes, static_cast<long long>(payloadOf(f.a).size() + payloadOf(f.b).size()));
    for (const auto& e : std::filesystem::recursive_directory_iterator(b.dir.path()))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// A transaction of the store that fails to commit is rolled back whole:
// its requests' settle() says so (also when another thread's settle() met
// the failure), the file transactions it touched are gone, and what it
// stored is not there. The file is sent again and goes through; the
// payload written twice is counted once.
TEST(CloudStoreTest, FailedCommitLeavesNothingAnswered) {
    BatchedStore b;
    CloudStore& s = b.s;
    FileRequests f;
    uint16_t tx = u16(ask(s, f.start(b.folder)));
    EXPECT_EQ(ask(s, f.missing(b.folder, tx)), be32(0) + be16(2));
    EXPECT_EQ(ask(s, f.put(b.folder, tx, f.a)), "");
    EXPECT_TRUE(s.settle());

    // The rest of the file in a transaction whose commit fails; its
    // requests came on another thread, which settles after this one.
    std::vector<std::string> answers;
    std::promise<void> handled, settledHere;
    bool lasted = true;
    std::thread other([&] {
        answers.push_back(ask(s, f.put(b.folder, tx, f.b)));
        answers.push_back(ask(s, tlvElement(70, be32(b.folder) + be16(tx))));
        handled.set_value();
        settledHere.get_future().wait();
        lasted = s.settle();
    });
    handled.get_future().wait();
    s.failNextCommit();
    EXPECT_TRUE(s.settle());  // nothing of this thread's was in it
    settledHere.set_value();
    other.join();
    EXPECT_EQ(answers, std::vector<std::string>({"", ""}));
    EXPECT_FALSE(lasted);
    std::vector<std::string> problems = s.problems();
    ASSERT_FALSE(problems.empty());
    EXPECT_NE(problems.back().find("commit of the store"), std::string::npos) << problems.back();

    CloudStore reader(b.dir.path());
    std::string bytes;
    EXPECT_TRUE(reader.entries(static_cast<int>(b.folder), b.snapshot).empty());
    EXPECT_TRUE(reader.block(static_cast<int>(b.folder), hmac(f.a), false, bytes));
    EXPECT_FALSE(reader.block(static_cast<int>(b.folder), hmac(f.b), false, bytes));
    EXPECT_FALSE(reader.block(static_cast<int>(b.folder), f.mapName, true, bytes));
    EXPECT_EQ(ask(s, tlvElement(70, be32(b.folder) + be16(tx))), "error 1001");

    uint16_t again = u16(ask(s, f.start(b.folder)));
    EXPECT_EQ(ask(s, f.missing(b.folder, again)), be32(1) + be16(1));
    EXPECT_EQ(ask(s, f.put(b.folder, again, f.b)), "");
    EXPECT_EQ(ask(s, tlvElement(70, be32(b.folder) + be16(again))), "");
    EXPECT_TRUE(s.settle());
    std::vector<CloudEntry> stored = reader.entries(static_cast<int>(b.folder), b.snapshot);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].fullName(), "share/dir/f.txt");
    EXPECT_TRUE(reader.block(static_cast<int>(b.folder), hmac(f.b), false, bytes));
    EXPECT_EQ(bytes, payloadOf(f.b));
    EXPECT_EQ(CloudStore::storedPayloads(b.dir.path()).chunks, 2);
}

// A store that can't be opened, or is no database once open, throws and
// leaves nothing behind: LeakSanitizer tells, at the check below and at the
// end of the program.
TEST(CloudStoreTest, StoreThatFailsToOpenLeaksNothing) {
    struct Case {
        const char* what;
        std::function<void(const std::string& dir)> make;
    };
    const Case cases[] = {
        {"the database a folder", [](const std::string& dir) { mkdir((dir + "/cloud.db").c_str(), 0700); }},
        {"the database not one",
         [](const std::string& dir) { std::ofstream(dir + "/cloud.db") << std::string(4096, 'x'); }},
    };
    for (const Case& c : cases) {
        TempDir dir("store");
        c.make(dir.path());
        EXPECT_THROW(CloudStore s(dir.path()), std::runtime_error) << c.what;
        // The reading of a store's totals opens it the same way.
        EXPECT_THROW(CloudStore::storedPayloads(dir.path()), std::runtime_error) << c.what;
    }
#if defined(ZYLOR_UNDER_ASAN)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST(CloudStoreTest, ListingsSnapshotsAndDeletion) {
    TempDir dir("store");
    CloudStore s(dir.path());
    uint32_t folder = getBe32(ask(s, tlvElement(140, tlvElement(207, "f"))), 0);
    std::string dirMeta = "Uid=0\nGid=0\nStMode=16877\nSize=0\nWriteTime=5\nType=Directory\n";
    auto commitEntry = [&](const std::string& path, const std::string& name, const std::string& meta) {
        uint16_t tx = u16(ask(s, tlvElement(50, be32(folder) + tlvElement(201, path) + tlvElement(200, name) + meta)));
        EXPECT_EQ(ask(s, tlvElement(70, be32(folder) + be16(tx))), "");
    };
    std::string first = getTlvContent(ask(s, tlvElement(90, be32(folder))));
    commitEntry("", "share", dirMeta);
    commitEntry("share", "b", kMeta);
    commitEntry("share", "a", dirMeta);
    commitEntry("share/a", "x", kMeta);
    commitEntry("share2", "y", kMeta);
    std::string second = getTlvContent(ask(s, tlvElement(90, be32(folder))));
    EXPECT_GT(second, first);
    EXPECT_EQ(ask(s, tlvElement(150, be32(folder))), tlvElement(202, first) + tlvElement(202, second));

    auto names = [&](const std::string& request) {
        std::string gz = ask(s, request), list, why, out;
        size_t used = 0;
        EXPECT_TRUE(gzipUnpack(gz, list, used, why)) << why;
        TlvCursor all(TlvCursor(list).element(216));
        while (all.ok() && !all.atEnd()) {
            TlvCursor e(all.element(204));
            std::string path = e.element(201), name = e.element(200), md5text = e.element(203);
            EXPECT_EQ(md5text.size(), 32u);
            out += (path.empty() ? "" : path + "/") + name + " ";
        }
        return out;
    };
    EXPECT_EQ(names(tlvElement(180, be32(folder) + tlvElement(201, "share") + tlvElement(202, second) + be16(1))),
              "share/a share/a/x share/b ");
    EXPECT_EQ(names(tlvElement(180, be32(folder) + tlvElement(201, "share") + tlvElement(202, second) + be16(0))),
              "share/a share/b ");
    EXPECT_EQ(names(tlvElement(170, be32(folder) + tlvElement(215, tlvElement(201, "share/a")) +
                                         tlvElement(216, tlvElement(200, "share2/y")) + tlvElement(202, second) +
                                         be16(1))),
              "share/a share/a/x share2/y ");
    EXPECT_EQ(names(tlvElement(180, be32(folder) + tlvElement(201, "") + tlvElement(202, "") + be16(1))), "");

    // Deleting a directory takes its subtree, in the current snapshot only.
    std::string del = tlvElement(190, be32(folder) + be16(1) +
                                          gzipPack(tlvElement(216, tlvElement(201, "share") + tlvElement(200, "a"))));
    ask(s, del + std::string(2, '\0'));
    EXPECT_EQ(names(tlvElement(180, be32(folder) + tlvElement(201, "") + tlvElement(202, second) + be16(1))),
              "share share/b share2/y ");
    EXPECT_EQ(names(tlvElement(180, be32(folder) + tlvElement(201, "") + tlvElement(202, first) + be16(1))),
              "share share/a share/a/x share/b share2/y ");
}

// The latest snapshot reads as End Snapshot ended it, and the last success
// is only ever a snapshot that ended completed.
TEST(CloudStoreTest, LatestSnapshotIsAsEndSnapshotEndedIt) {
    TempDir dir("store");
    CloudStore s(dir.path());
    uint32_t folder = getBe32(ask(s, tlvElement(140, tlvElement(207, "f"))), 0);
    CloudStore::SnapshotSummary last;
    EXPECT_FALSE(s.latestSnapshot(static_cast<int>(folder), last));
    auto end = [&](const std::string& rc, const std::string& msg) {
        EXPECT_EQ(ask(s, tlvElement(100, be32(folder) + tlvElement(213, rc) + tlvElement(214, msg))), "");
    };
    struct Step {
        const char* rc;   // null: the snapshot is not ended
        const char* msg;
        bool completed;
    } steps[] = {
        {"OK", "Completed successfully", true},
        {"Failed", "Canceled by user", false},
        {nullptr, nullptr, false},
        {"CompletedWithSkippedFiles", "Completed successfully [ 1 files were skipped ]", true},
        {"TransientError", "configuration changed", false},
    };
    long long completedEnd = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.rc ? step.rc : "not ended");
        const long long before = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        std::string id = getTlvContent(ask(s, tlvElement(90, be32(folder))));
        if (step.rc) end(step.rc, step.msg);
        ASSERT_TRUE(s.latestSnapshot(static_cast<int>(folder), last));
        EXPECT_EQ(last.id, id);
        EXPECT_EQ(last.result, step.rc ? step.rc : "");
        EXPECT_EQ(last.message, step.msg ? step.msg : "");
        if (step.rc) EXPECT_GE(last.endedMs, before);
        else EXPECT_EQ(last.endedMs, 0);
        if (step.completed) completedEnd = last.endedMs;
        EXPECT_EQ(last.completedEndedMs, completedEnd);
    }
}

TEST(CloudStoreTest, ScriptedFaults) {
    FaultScript script;
    ASSERT_TRUE(script.add("110:2:error=1500"));
    ASSERT_TRUE(script.add("110:3:hold"));
    ASSERT_TRUE(script.add("110:4:drop"));
    ASSERT_TRUE(script.add("110:6:corrupt"));
    EXPECT_FALSE(script.add("110:x:hold"));
    SyncHandler h = script.wrap([](const SyncRequest&) { return SyncAnswer::reply(tlvElement(0, "ok")); });
    SyncRequest r;
    r.tag = 110;
    EXPECT_EQ(h(r).kind, SyncAnswer::REPLY);
    SyncAnswer second = h(r);
    EXPECT_EQ(second.kind, SyncAnswer::ERROR);
    EXPECT_EQ(second.code, 1500);
    EXPECT_EQ(h(r).kind, SyncAnswer::HOLD);
    EXPECT_EQ(h(r).kind, SyncAnswer::DROP);
    EXPECT_EQ(h(r).kind, SyncAnswer::REPLY);
    // The middle byte of the content changed, the element kept.
    SyncAnswer corrupt = h(r);
    EXPECT_EQ(corrupt.kind, SyncAnswer::REPLY);
    EXPECT_EQ(corrupt.body, tlvElement(0, std::string("o") + static_cast<char>('k' ^ 0x5a)));
    r.tag = 120;
    EXPECT_EQ(h(r).kind, SyncAnswer::REPLY);
}

// Faults a test sets while the portal runs: once each, the next request or
// the nth since the start; the cut reply carries the answer's body. With a
// watch of the folder, caught up before each request as the program does,
// a file written just before a request is taken by it all the same.
TEST(CloudStoreTest, FaultFilesAreTakenOnce) {
    for (bool watched : {false, true}) {
        SCOPED_TRACE(watched ? "watched" : "looked for");
        TempDir dir("faults");
        FolderWatch watch(dir.path(), "fault");
        FaultScript script;
        script.takeFaultFilesFrom(dir.path(), watched ? &watch : nullptr);
        SyncHandler inner = script.wrap([](const SyncRequest&) { return SyncAnswer::reply("whole"); });
        SyncHandler h = [&](const SyncRequest& r) {
            watch.catchUp();
            return inner(r);
        };
        SyncRequest r;
        r.tag = 70;
        dir.write("fault.70", "error=1001\n");
        SyncAnswer a = h(r);
        EXPECT_EQ(a.kind, SyncAnswer::ERROR);
        EXPECT_EQ(a.code, 1001);
        EXPECT_EQ(access(dir.file("fault.70").c_str(), F_OK), -1);
        EXPECT_EQ(h(r).kind, SyncAnswer::REPLY);
        // The 4th request of the type since the start; the 3rd passes.
        dir.write("fault.70", "4:cut\n");
        EXPECT_EQ(h(r).kind, SyncAnswer::REPLY);
        SyncAnswer cut = h(r);
        EXPECT_EQ(cut.kind, SyncAnswer::CUT);
        EXPECT_EQ(cut.body, "whole");
        EXPECT_EQ(h(r).kind, SyncAnswer::REPLY);
        // Another type's file waits for its type; nonsense is no fault.
        dir.write("fault.30", "hold\n");
        EXPECT_EQ(h(r).kind, SyncAnswer::REPLY);
        r.tag = 30;
        EXPECT_EQ(h(r).kind, SyncAnswer::HOLD);
        dir.write("fault.30", "bite\n");
        EXPECT_EQ(h(r).kind, SyncAnswer::REPLY);
        // Moved into place, as a careful tool writes it.
        dir.write("fault.tmp", "drop\n");
        ASSERT_EQ(rename(dir.file("fault.tmp").c_str(), dir.file("fault.30").c_str()), 0);
        EXPECT_EQ(h(r).kind, SyncAnswer::DROP);
        // A reply past what a device keeps, told by its length only.
        dir.write("fault.30", "oversized\n");
        SyncAnswer big = h(r);
        EXPECT_EQ(big.kind, SyncAnswer::OVERSIZED);
        EXPECT_EQ(big.bytes, kOversizedReply);
        EXPECT_TRUE(big.body.empty());
    }
}

// A gate holds the answer until the test makes its file, which goes as the
// answer does; the program's stop opens the gates still shut. A name with a
// folder in it, or none, is no rule.
TEST(CloudStoreTest, GateHoldsTheAnswerUntilItsFileIsMade) {
    TempDir dir("gates");
    FaultScript script;
    script.takeFaultFilesFrom(dir.path());
    std::atomic<bool> opened{false};
    std::atomic<bool> answeredShut{false};
    SyncHandler h = script.wrap([&](const SyncRequest&) {
        if (!opened) answeredShut = true;
        return SyncAnswer::reply("late");
    });
    SyncRequest r;
    r.tag = 70;
    dir.write("fault.70", "gate=open.70\n");
    std::future<SyncAnswer> answer = std::async(std::launch::async, [&] { return h(r); });
    // Taken: the request waits at the gate.
    ASSERT_TRUE(waitUntil([&] { return access(dir.file("fault.70").c_str(), F_OK) != 0; },
                          std::chrono::seconds(60)));
    opened = true;
    dir.write("open.70", "");
    SyncAnswer a = answer.get();
    EXPECT_FALSE(answeredShut);
    EXPECT_EQ(a.kind, SyncAnswer::REPLY);
    EXPECT_EQ(a.body, "late");
    EXPECT_NE(access(dir.file("open.70").c_str(), F_OK), 0);
    EXPECT_EQ(h(r).kind, SyncAnswer::REPLY);  // used once

    dir.write("fault.70", "gate=never\n");
    answer = std::async(std::launch::async, [&] { return h(r); });
    ASSERT_TRUE(waitUntil([&] { return access(dir.file("fault.70").c_str(), F_OK) != 0; },
                          std::chrono::seconds(60)));
    script.openGates();
    EXPECT_EQ(answer.get().kind, SyncAnswer::REPLY);

    EXPECT_FALSE(script.add("70:1:gate="));
    EXPECT_FALSE(script.add("70:1:gate=../x"));
}

// Payloads go one after another into a pack until the next would pass its
// size, then into the next pack; a payload larger than that fills a pack of
// its own. Opened again, the store's packs go on from the highest; bytes a
// place claims and the pack lacks are not read.
TEST(CloudStoreTest, PacksFillInTurn) {
    TempDir dir("packs");
    struct Put {
        std::string data;
        uint32_t pack;
        uint64_t offset;
    } puts[] = {
        {"0123456789", 0, 0}, {"abcdef", 0, 10}, {"ghijk", 1, 0},  // 16 + 5 passes 20
        {std::string(25, 'L'), 2, 0},                               // larger than a pack
        {"", 3, 0},                                                 // a full one takes none
        {"m", 3, 0},
    };
    std::vector<PackFiles::Place> places;
    {
        PackFiles packs(dir.path(), 20);
        for (const Put& p : puts) {
            places.push_back(packs.append(4, p.data));
            EXPECT_EQ(places.back().pack, p.pack) << p.data;
            EXPECT_EQ(places.back().offset, p.offset) << p.data;
            EXPECT_EQ(places.back().length, p.data.size());
        }
        packs.flush();
    }
    PackFiles again(dir.path(), 20);
    std::string out;
    for (size_t i = 0; i < places.size(); ++i) {
        ASSERT_TRUE(again.read(4, places[i], out)) << i;
        EXPECT_EQ(out, puts[i].data);
    }
    PackFiles::Place next = again.append(4, "n");
    EXPECT_EQ(next.pack, 3u);
    EXPECT_EQ(next.offset, 1u);
    PackFiles::Place past = places[1];
    past.offset = 15;
    EXPECT_FALSE(again.read(4, past, out));
    past.pack = 9;
    EXPECT_FALSE(again.read(4, past, out));
    EXPECT_FALSE(again.read(5, places[0], out));
    EXPECT_EQ(fileText(dir.file(PackFiles::relativePath(4, 2))), puts[3].data);
}

// Payloads are held until flush() and read back while held; a pack that
// holds its limit writes before it takes more. A flush that can't write
// (the disk is full) drops what was held, and the next payload takes its
// place. The disk is a small tmpfs of this test's own mount namespace.
TEST(CloudStoreTest, HeldPayloadsWrittenByFlushOrDropped) {
    if (geteuid() != 0) GTEST_SKIP() << "a tmpfs of our own needs root";
    TempDir dir("held");
    std::string why;
    if (!mountns::mountTmpfsPrivately(dir.path(), 4 << 20, why)) GTEST_SKIP() << why;
    struct Unmount {
        std::string at;
        ~Unmount() { mountns::unmount(at); }
    } unmount{dir.path()};

    PackFiles packs(dir.path());
    const std::string file = dir.file(PackFiles::relativePath(4, 0));
    std::string out;
    PackFiles::Place first = packs.append(4, "first");
    ASSERT_TRUE(packs.read(4, first, out));
    EXPECT_EQ(out, "first");
    EXPECT_EQ(fileText(file), "");
    packs.flush();
    EXPECT_EQ(fileText(file), "first");

    const std::string most(PackFiles::kHeldBytes - 100, 'm');
    packs.append(4, most);
    EXPECT_EQ(fileText(file).size(), 5u);
    PackFiles::Place past = packs.append(4, std::string(200, 'p'));
    EXPECT_EQ(fileText(file), "first" + most);
    ASSERT_TRUE(packs.read(4, past, out));
    EXPECT_EQ(out, std::string(200, 'p'));
    packs.flush();
    const uint64_t written = past.offset + past.length;

    // Leave less room than the next payload needs.
    struct statvfs fs;
    ASSERT_EQ(statvfs(dir.path().c_str(), &fs), 0);
    const long long room = static_cast<long long>(fs.f_bavail) * fs.f_frsize;
    const int filler = open(dir.file("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(filler, 0);
    ASSERT_EQ(posix_fallocate(filler, 0, static_cast<off_t>(room - (16 << 10))), 0);
    close(filler);
    PackFiles::Place lost = packs.append(4, std::string(64 << 10, 'l'));
    EXPECT_THROW(packs.flush(), std::runtime_error);
    EXPECT_FALSE(packs.read(4, lost, out));
    EXPECT_EQ(fileText(file).size(), written);

    ASSERT_EQ(unlink(dir.file("filler").c_str()), 0);
    PackFiles::Place next = packs.append(4, "next");
    EXPECT_EQ(next.offset, lost.offset);
    packs.flush();
    PackFiles again(dir.path());
    ASSERT_TRUE(again.read(4, next, out));
    EXPECT_EQ(out, "next");
    EXPECT_EQ(fileText(file).size(), written + 4);
}

// A store written before the packs, every payload a file directly in
// chunks/ and maps/ or spread over folders "00" to "ff", is moved into the
// packs and the database when it opens: each payload read as it was, the
// files gone, and a move cut short (files still there whose payloads moved)
// taken up again without a second copy.
TEST(CloudStoreTest, OldPayloadFilesMovedIntoPacks) {
    TempDir dir("payloads");
    const std::string flat(20, '\x42'), spread(20, '\x43'), flatMap = "0123abcd", spreadMap = "4567ef01";
    for (const char* d : {"f7", "f7/chunks", "f7/chunks/3c", "f7/maps", "f9", "f9/maps", "f9/maps/a0"})
        dir.makeDir(d);
    dir.write("f7/chunks/" + hexOf(flat), "old chunk");
    dir.write("f7/chunks/3c/" + hexOf(spread), "spread chunk");
    dir.write("f7/chunks/" + hexOf(flat) + ".tmp", "a cut write");
    dir.write("f7/maps/" + hexOf(flatMap), "old map");
    dir.write("f9/maps/a0/" + hexOf(spreadMap), "spread map");
    auto expectAll = [&] {
        CloudStore store(dir.path());
        std::string out;
        EXPECT_TRUE(store.block(7, flat, false, out));
        EXPECT_EQ(out, "old chunk");
        EXPECT_TRUE(store.block(7, spread, false, out));
        EXPECT_EQ(out, "spread chunk");
        EXPECT_TRUE(store.block(7, flatMap, true, out));
        EXPECT_EQ(out, "old map");
        EXPECT_TRUE(store.block(9, spreadMap, true, out));
        EXPECT_EQ(out, "spread map");
        EXPECT_FALSE(store.block(7, spreadMap, true, out));
        EXPECT_FALSE(store.block(9, flat, false, out));
        for (const char* gone : {"f7/chunks", "f7/maps", "f9/maps"})
            EXPECT_NE(access(dir.file(gone).c_str(), F_OK), 0) << gone;
        CloudStore::PayloadTotals stored = CloudStore::storedPayloads(dir.path());
        EXPECT_EQ(stored.chunks, 2);
        EXPECT_EQ(stored.bytes, 21);
    };
    expectAll();
    const std::string pack = dir.file(PackFiles::relativePath(7, 0));
    const std::string packed = fileText(pack);
    EXPECT_EQ(packed.size(), 21u);
    dir.makeDir("f7/chunks");
    dir.write("f7/chunks/" + hexOf(flat), "old chunk");
    expectAll();
    EXPECT_EQ(fileText(pack), packed);
}

// A listing longer than one TLV segment, compressed as it goes, holds every
// entry once, parents first and siblings in byte order with '/' lowest, and
// the reverse when children come first.
TEST(CloudStoreTest, LongListingsInOrder) {
    TempDir dir("store");
    CloudStore s(dir.path());
    uint32_t folder = getBe32(ask(s, tlvElement(140, tlvElement(207, "f"))), 0);
    std::string snapshot = getTlvContent(ask(s, tlvElement(90, be32(folder))));
    const std::string meta = kMeta + "Padding=" + std::string(100, 'x') + "\n";
    std::vector<std::string> expected;
    for (const char* top : {"a-b", "a", "a.b", "b"}) {
        for (int i = 0; i < 60; ++i) {
            std::string name = "n" + std::to_string(i);
            uint16_t tx = u16(ask(s, tlvElement(50, be32(folder) + tlvElement(201, top) + tlvElement(200, name) + meta)));
            ASSERT_EQ(ask(s, tlvElement(70, be32(folder) + be16(tx))), "");
            expected.push_back(std::string(top) + "/" + name);
        }
    }
    std::sort(expected.begin(), expected.end(), [](std::string x, std::string y) {
        std::replace(x.begin(), x.end(), '/', '\x01');
        std::replace(y.begin(), y.end(), '/', '\x01');
        return x < y;
    });
    // Also with the reply spooled to a file from its first byte on.
    for (int round = 0; round < 4; ++round) {
        const bool childrenFirst = round % 2 == 1;
        s.setChildrenFirst(childrenFirst);
        s.setListingsSpooledFrom(round < 2 ? size_t(1) << 20 : 1);
        std::string gz = ask(s, tlvElement(180, be32(folder) + tlvElement(201, "") + tlvElement(202, snapshot) + be16(1)));
        std::string list, why;
        size_t used = 0;
        ASSERT_TRUE(gzipUnpack(gz, list, used, why)) << why;
        EXPECT_GT(list.size(), 2 * kMaxTlvSegment);
        std::vector<std::string> got;
        TlvCursor all(TlvCursor(list).element(216));
        while (all.ok() && !all.atEnd()) {
            TlvCursor e(all.element(204));
            std::string path = e.element(201), name = e.element(200);
            e.element(203);
            EXPECT_EQ(e.element(212), meta);
            got.push_back(path + "/" + name);
        }
        EXPECT_TRUE(all.ok()) << all.error();
        std::vector<std::string> want = expected;
        if (childrenFirst) std::reverse(want.begin(), want.end());
        EXPECT_EQ(got, want) << round;
    }
}

}  // namespace

#include "testportal/tests/PortalProgram.h"

namespace {

std::string content(const std::string& replyBody) {
    int tag;
    std::string c, why;
    return parseTlvBody(replyBody, tag, c, why) ? c : "bad: " + why;
}

// The code of an error reply; -1 for any other.
int errorOf(const std::string& replyBody) {
    // The tag, the error marker, the block's segment length, then the code.
    if (replyBody.size() < 7 || replyBody.compare(1, 2, "\xff\xff") != 0) return -1;
    return static_cast<int16_t>(getBe16(replyBody, 5));
}

// The test file of a snapshot, as the program writes it out into out
// (args: the folder option and its value first).
std::string writtenFile(const std::string& state, const std::vector<std::string>& args,
                        const std::string& snapshot, const std::string& out) {
    portalprogram::Program write(state, {args[0], args[1], "--write-snapshot", "f", snapshot, out},
                                  buildpaths::testPortal());
    int status = write.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return portalprogram::slurp(out + "/share/dir/f.txt");
}

// A file put by hand survives a restart of the program, comes back by Get
// Metadata and Block Get, and the program writes the snapshot out. What was
// answered as stored is there after the program is killed as well.
TEST(CloudStoreProgram, BackupSurvivesRestart) {
    TempDir dir("portalstate");
    std::string state = dir.file("state");
    std::vector<std::string> args = {"--folder", "f:" + hexOf(kKey) + ":compress:encrypt", "--fault",
                                     "110:2:error=1500"};
    FileRequests f, later;
    later.a = "third part";
    later.b = "fourth bit";
    later.records = record(later.a) + record(later.b);
    later.mapName = hexOf(hmac(hmac(later.a) + hmac(later.b)));
    std::string snapshot;
    uint32_t folder = 0;
    {
        portalprogram::Program program(state, args, buildpaths::testPortal());
        ASSERT_NE(program.port(), 0);
        portalprogram::Client c(program.port(), state + "/trustedCAs.pem");
        ASSERT_TRUE(c.up());
        folder = getBe32(content(c.request(tlvElement(140, tlvElement(207, "f")))), 0);
        snapshot = getTlvContent(content(c.request(tlvElement(90, be32(folder)))));
        uint16_t tx = u16(content(c.request(f.start(folder))));
        EXPECT_EQ(content(c.request(f.missing(folder, tx))), be32(0) + be16(2));
        EXPECT_EQ(content(c.request(f.put(folder, tx, f.a))), "");
        EXPECT_EQ(content(c.request(f.put(folder, tx, f.b))), "");
        EXPECT_EQ(content(c.request(tlvElement(70, be32(folder) + be16(tx)))), "");
        EXPECT_EQ(program.stop(), 0);
    }
    {
        portalprogram::Program program(state, args, buildpaths::testPortal());
        portalprogram::Client c(program.port(), state + "/trustedCAs.pem");
        ASSERT_TRUE(c.up());
        EXPECT_EQ(content(c.request(tlvElement(110, be32(folder)))), tlvElement(202, snapshot));
        // The script fails the second Get Current Snapshot of this run.
        EXPECT_EQ(c.request(tlvElement(110, be32(folder))), tlvErrorElement(110, 1500, "Scripted failure"));
        std::string meta = content(c.request(tlvElement(
            130, be32(folder) + tlvElement(201, "share/dir") + tlvElement(200, "f.txt") + tlvElement(202, snapshot))));
        EXPECT_NE(meta.find(tlvElement(205, "MapFileName") + tlvElement(206, f.mapName)), std::string::npos);
        EXPECT_EQ(content(c.request(tlvElement(40, be32(folder) + be16(1) + f.mapName))), f.records);
        std::string payload = content(c.request(tlvElement(40, be32(folder) + be16(0) + hmac(f.b))));
        EXPECT_EQ(payload, payloadOf(f.b));
        uint16_t tx = u16(content(c.request(later.start(folder))));
        EXPECT_EQ(content(c.request(later.missing(folder, tx))), be32(0) + be16(2));
        EXPECT_EQ(content(c.request(later.put(folder, tx, later.a))), "");
        EXPECT_EQ(content(c.request(later.put(folder, tx, later.b))), "");
        EXPECT_EQ(content(c.request(tlvElement(70, be32(folder) + be16(tx)))), "");
        ASSERT_EQ(kill(program.pid(), SIGKILL), 0);
        EXPECT_TRUE(WIFSIGNALED(program.stop()));
    }
    EXPECT_EQ(writtenFile(state, args, snapshot, dir.file("out")), later.a + later.b);
}

// A read whose store commit fails gets no answer: the link drops, as a
// broken link would. The chunk answered before is there, the one of the
// failed read is asked for again, and the file goes through.
TEST(CloudStoreProgram, FailedStoreCommitIsNotAnswered) {
    TempDir dir("portalstate");
    std::string state = dir.file("state");
    std::vector<std::string> args = {"--folder", "f:" + hexOf(kKey) + ":compress:encrypt", "--fault",
                                     "30:2:failcommit"};
    FileRequests f;
    std::string snapshot;
    uint32_t folder = 0;
    portalprogram::Program program(state, args, buildpaths::testPortal());
    ASSERT_NE(program.port(), 0);
    uint16_t tx = 0;
    {
        portalprogram::Client c(program.port(), state + "/trustedCAs.pem");
        ASSERT_TRUE(c.up());
        folder = getBe32(content(c.request(tlvElement(140, tlvElement(207, "f")))), 0);
        snapshot = getTlvContent(content(c.request(tlvElement(90, be32(folder)))));
        tx = u16(content(c.request(f.start(folder))));
        EXPECT_EQ(content(c.request(f.missing(folder, tx))), be32(0) + be16(2));
        EXPECT_EQ(content(c.request(f.put(folder, tx, f.a))), "");
        // The connection ends without a reply.
        EXPECT_EQ(c.request(f.put(folder, tx, f.b)), "");
    }
    portalprogram::Client c(program.port(), state + "/trustedCAs.pem");
    ASSERT_TRUE(c.up());
    EXPECT_EQ(content(c.request(tlvElement(40, be32(folder) + be16(0) + hmac(f.a)))), payloadOf(f.a));
    EXPECT_EQ(errorOf(c.request(tlvElement(40, be32(folder) + be16(0) + hmac(f.b)))), 1006);
    EXPECT_EQ(errorOf(c.request(tlvElement(70, be32(folder) + be16(tx)))), 1001);
    uint16_t again = u16(content(c.request(f.start(folder))));
    EXPECT_EQ(content(c.request(f.missing(folder, again))), be32(1) + be16(1));
    EXPECT_EQ(content(c.request(f.put(folder, again, f.b))), "");
    EXPECT_EQ(content(c.request(tlvElement(70, be32(folder) + be16(again)))), "");
    EXPECT_EQ(program.stop(), 0);
    EXPECT_EQ(writtenFile(state, args, snapshot, dir.file("out")), f.a + f.b);
}

}  // namespace
