// The cloud file-system client on a real TLS connection to the test portal,
// whose wire code is its own: the expected bytes are built here from the
// message tables with the portal's encoders.
#include "cloud/CloudFS.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "cloud/Chunk.h"
#include "cloud/ChunkMap.h"
#include "cloud/CloudMessages.h"
#include "cloud/CloudProtocol.h"
#include "nas/portal/tests/PortalLinkFixture.h"
#include "testportal/CloudStore.h"
#include "testsupport/Deadline.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempDir.h"

namespace {

using testportal::be16;
using testportal::be32;
using testportal::gzipPack;
using testportal::SyncAnswer;
using testportal::SyncRequest;
using testportal::tlvElement;

// Gives the raw digest bytes, not hex text, because the missing-chunks request ends in exactly
// these bytes after its records.
std::string md5(const std::string& data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(d), n);
}

// The portal's plain yes: an element with tag 0 and no content, enough for requests whose caller
// reads nothing from the reply.
std::string emptyReply() { return tlvElement(0, ""); }

// Gives each test a portal link, a folder with id 7 and a record of what the portal received. The
// handler runs on the portal's side while the test body reads the record, so both go through
// seenLock.
class CloudFSTest : public portaltest::PortalLinkFixture {
protected:
    CloudFSTest() {
        char key[32] = {0};
        // The id 7 comes back as be32(7) at the head of the expected request bodies.
        folder.init(7, false, false, key);
    }

    // Answers each request with reply(request) and keeps it.
    void answerWith(std::function<std::string(const SyncRequest&)> reply) {
        // reply is captured by value, since answerWith has returned long before the first request
        // arrives. What a test's own lambda captured by reference must still outlive the link's
        // use.
        portal.setSyncHandler([this, reply](const SyncRequest& r) {
            {
                std::lock_guard<std::mutex> lock(seenLock);
                seen.push_back(r);
            }
            // Called after the lock is released: a reply function may block, as the probe test's
            // does, and last() must still be able to read the record meanwhile.
            return SyncAnswer::reply(reply(r));
        });
    }
    // Returns a copy, so the caller holds no lock while comparing. It needs at least one recorded
    // request. A request is recorded before it is answered, so after an exchange has returned, its
    // own request is there.
    SyncRequest last() {
        std::lock_guard<std::mutex> lock(seenLock);
        return seen.back();
    }

    CloudFolder folder;
    std::mutex seenLock;
    // In order of arrival and guarded by seenLock. Tests that install their own handler instead of
    // using answerWith fill it themselves when they need it.
    std::vector<SyncRequest> seen;
};

TEST_F(CloudFSTest, MessagesOnTheWire) {
    const std::string meta = "Uid=0\nGid=0\nStMode=33188\nSize=5\nWriteTime=1\nType=file\n";
    answerWith([&](const SyncRequest& r) -> std::string {
        switch (r.tag) {
            case cloudproto::kStartFileTransaction:
                return tlvElement(0, be16(42));
            case cloudproto::kGetMissingChunks:
                // Missing chunks come as runs, a 32-bit first position and a 16-bit count. Here
                // (0, 1) and (2, 1) stand for positions 0 and 2 of a map of three.
                return tlvElement(0, be32(0) + be16(1) + be32(2) + be16(1));
            case cloudproto::kGZipFullList:
                // One listed entry: a 204 element inside a 216 element, the whole packed with
                // gzip. The entry has no element for the size, so the 5 checked below can come
                // only from the Size line of its metadata.
                return tlvElement(
                    0, gzipPack(tlvElement(
                           216, tlvElement(204, tlvElement(201, "share/dir") +
                                                    tlvElement(200, "a.txt") +
                                                    tlvElement(203, "0123") +
                                                    tlvElement(212, meta)))));
            default:
                return emptyReply();
        }
    });
    connect();
    CloudFS fs(d, 100, nullptr);

    // Starts at a value the portal never sends here, so a reply that was not read can't pass for
    // the 42.
    int tx = -1;
    fs.exchange(
        false,
        [&](OutputStream* out, int seq) {
            CloudMessages::writeStartFileTransaction(out, seq, folder.getFolderID(), "share/dir",
                                                     "a.txt", meta);
        },
        [&](TLVInputStream& in) { tx = CloudMessages::readTransactionId(in); });
    EXPECT_EQ(tx, 42);
    // The metadata follows the name bare, without a tag and length of its own, so it has to be the
    // last part of the element.
    EXPECT_EQ(last().body, tlvElement(50, be32(7) + tlvElement(201, "share/dir") +
                                              tlvElement(200, "a.txt") + meta));

    // Each record is a 20-byte chunk id and a 3-byte length, high byte first: 00 00 05 is 5 and 04
    // 00 00 is 262144. The explicit count of 3 is needed because a plain literal would end at its
    // first zero byte.
    std::string records = std::string(20, 'a') + std::string("\x00\x00\x05", 3) + std::string(20, 'b') +
                          std::string("\x04\x00\x00", 3) + std::string(20, 'a') +
                          std::string("\x00\x00\x05", 3);
    std::vector<int> missing;
    fs.exchange(
        true,
        [&](OutputStream* out, int seq) {
            CloudMessages::writeGetMissingChunks(out, seq, 7, tx, 0, "mapname", records);
        },
        [&](TLVInputStream& in) { CloudMessages::readMissingChunks(in, 3, missing); });
    // The two runs are spread out into positions. The chunk 'a' stands at both 0 and 2, and each
    // position is reported for itself.
    EXPECT_EQ(missing, (std::vector<int>{0, 2}));
    // The digest covers the records alone, without the ids and the map name before them, and
    // follows their element without a tag.
    EXPECT_EQ(last().body, tlvElement(60, be32(7) + be16(42) + be16(0) + tlvElement(201, "mapname") +
                                              tlvElement(204, records) + md5(records)));

    std::unique_ptr<CloudFilesIterator> it(new CloudFS::FilesIterator(fs.request([&](OutputStream* out, int seq) {
        // The paths and the name are given with slashes at their ends on purpose: "/share/dir/"
        // has to go out as "share/dir", "/" as an empty path and "a.txt/" as "a.txt".
        CloudMessages::writeGZipFullList(out, seq, 7, {"/share/dir/", "/"}, {"a.txt/"}, "1700", true);
    })));
    EXPECT_EQ(last().body,
              tlvElement(170, be32(7) +
                                  tlvElement(215, tlvElement(201, "share/dir") + tlvElement(201, "")) +
                                  tlvElement(216, tlvElement(200, "a.txt")) +
                                  tlvElement(202, "1700") + be16(1)));
    CloudFile* f = it->next();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->getFileFullName(), "share/dir/a.txt");
    EXPECT_EQ(f->md5, "0123");
    EXPECT_EQ(f->info.size, 5u);
    EXPECT_EQ(it->next(), nullptr);
    it.reset();

    fs.exchange(false, [&](OutputStream* out, int seq) {
        CloudMessages::writeDeleteFilesList(out, seq, 7, false, {{"share", "x"}, {"share/d", "y"}});
    });
    // The element, then one more empty segment; its list is one gzip member.
    std::string body = last().body;
    // parseTlv moves pos past the element it read, so what is left of body from pos on is what the
    // device sent after it.
    size_t pos = 0;
    int tag;
    std::string content, why;
    ASSERT_TRUE(testportal::parseTlv(body, pos, tag, content, true, why)) << why;
    EXPECT_EQ(tag, 190);
    EXPECT_EQ(body.substr(pos), std::string(2, '\0'));
    // Four bytes of folder id and two for the false flag. The gzip member starts right after these
    // 6 bytes.
    EXPECT_EQ(content.substr(0, 6), be32(7) + be16(0));
    std::string list;
    size_t used = 0;
    ASSERT_TRUE(testportal::gzipUnpack(content.substr(6), list, used, why)) << why;
    // The member has to fill the element to its last byte: nothing may follow the list inside it.
    EXPECT_EQ(used, content.size() - 6);
    // Paths and names alternate in one element without a wrapper for each file, so their order
    // alone tells which name belongs to which path.
    EXPECT_EQ(list, tlvElement(216, tlvElement(201, "share") + tlvElement(200, "x") +
                                        tlvElement(201, "share/d") + tlvElement(200, "y")));
    EXPECT_TRUE(portal.violations().empty());
}

TEST_F(CloudFSTest, RepliesAreCheckedBeforeUse) {
    answerWith([](const SyncRequest& r) -> std::string {
        // A run of 5 from position 2 covers 2 to 6, while the map asked about has only positions 0
        // to 2.
        if (r.tag == cloudproto::kGetMissingChunks) return tlvElement(0, be32(2) + be16(5));
        // The two listing requests differ only in their path: the one for "x" falls through to the
        // answer that is no gzip data, the other gets valid gzip with an unexpected tag inside.
        if (r.tag == cloudproto::kGZipList && r.content.find(tlvElement(201, "x")) == std::string::npos)
            return tlvElement(0, gzipPack(tlvElement(99, "")));
        return tlvElement(0, "not gzip");
    });
    connect();
    CloudFS fs(d, 100, nullptr);
    std::vector<int> missing;
    // A malformed reply fails the request; it is no lost link (IOException)
    // that would have the run wait and ask again.
    try {
        // Caught by hand, as IOException is an Exception too: a check for Exception alone would
        // also pass for a failure reported as a lost link. Its handler has to stand first for the
        // same reason.
        fs.exchange(
            true,
            [&](OutputStream* out, int seq) {
                CloudMessages::writeGetMissingChunks(out, seq, 7, 1, 0, "m",
                                                     std::string(23 * 3, 'a'));
            },
            [&](TLVInputStream& in) { CloudMessages::readMissingChunks(in, 3, missing); });
        ADD_FAILURE() << "no exception";
    } catch (const IOException& e) {
        ADD_FAILURE() << "taken for a lost link: " << e.details();
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid reply from the portal");
    }
    // Position 2 of the bad run would have been valid, yet it must not be handed out: a caller
    // sees either the whole answer or nothing.
    EXPECT_TRUE(missing.empty());
    // Another tag than 216: an empty listing; no gzip member: a failure.
    CloudFS::FilesIterator other(fs.request([](OutputStream* out, int seq) {
        CloudMessages::writeGZipList(out, seq, 7, "/", "s", false);
    }));
    EXPECT_EQ(other.next(), nullptr);
    EXPECT_THROW(CloudFS::FilesIterator(fs.request([](OutputStream* out, int seq) {
                     CloudMessages::writeGZipList(out, seq, 7, "x", "s", false);
                 })),
                 Exception);
}

// Block Puts with every reply held: when the k-th put (from 0) arrives, at
// least k - depth + 1 replies must have been let go.
TEST_F(CloudFSTest, PipelineDepthBoundsBlockPutsInFlight) {
    // How many replies the test has let go in this round. The portal's handler reads it while the
    // test thread counts it up, hence atomic.
    std::atomic<int> released{0};
    std::mutex lock;
    std::vector<int> releasedAtArrival;
    portal.setSyncHandler([&](const SyncRequest& r) {
        if (r.tag == cloudproto::kBlockPut) {
            std::lock_guard<std::mutex> g(lock);
            releasedAtArrival.push_back(released.load());
        }
        // The reply is left to the test, which sends it later by its sequence number. Without this
        // the portal would answer at once and the depth would never be reached.
        return SyncAnswer::hold();
    });
    connect();
    // Depth 1 means a put waits for its own reply before the next goes, 3 is an ordinary window,
    // and 100 needs 102 puts to be exceeded.
    for (int depth : {1, 3, 100}) {
        SCOPED_TRACE(depth);
        {
            std::lock_guard<std::mutex> g(lock);
            releasedAtArrival.clear();
        }
        released = 0;
        // Two more than fit in the pipeline, so that the device has to wait with puts still to
        // send: with depth 3, puts 3 and 4 can leave only after replies came in.
        const int puts = depth + 2;
        CloudFS fs(d, depth, nullptr);
        std::string error;
        // The puts need a thread of their own: BlockPut blocks once the pipeline is full, and the
        // replies that free it come from the test thread.
        std::thread device([&] {
            try {
                char data[4] = {'d', 'a', 't', 'a'};
                for (int i = 0; i < puts; ++i) {
                    fs.BlockPut(folder, 1, std::string(20, static_cast<char>('a' + i % 26)), data,
                                4, nullptr);
                }
                fs.resetRequests();
            } catch (const Exception& e) {
                // An exception that left the thread's function would end the process, so it is
                // kept as text and checked after the join.
                error = e.what();
            }
        });
        std::vector<uint16_t> seqs;
        for (int i = 0; i < puts; ++i) {
            SyncRequest r;
            ASSERT_TRUE(conn->awaitSyncRequest(r, 10000));
            seqs.push_back(r.seq);
            // The device waits for the reply of put i + 1 - depth now.
            if (i + 1 >= depth) {
                // Counted before the reply is sent. The other way round, the device could send its
                // next put and have it recorded with the old count, and the check below would fail
                // by chance.
                ++released;
                conn->reply(seqs[i + 1 - depth], emptyReply());
            }
        }
        // The rest are drained by resetRequests.
        for (int i = std::max(0, puts - depth + 1); i < puts; ++i) conn->reply(seqs[i], emptyReply());
        device.join();
        EXPECT_EQ(error, "");
        std::lock_guard<std::mutex> g(lock);
        ASSERT_EQ(static_cast<int>(releasedAtArrival.size()), puts);
        // The first depth puts may leave without any reply, so the check starts after them. With
        // depth 3, put 3 needs at least 1 reply let go and put 4 at least 2, which keeps no more
        // than 3 in flight.
        for (int k = depth; k < puts; ++k) EXPECT_GE(releasedAtArrival[k], k - depth + 1) << k;
    }
}

TEST_F(CloudFSTest, ErrorsOfPipelinedPutsComeAfterAllAreRead) {
    struct Case {
        std::vector<int> failing;  // puts (from 1) answered with an error
        // The number of the put is added to it, so the code tells which put an error belongs to:
        // base 1500 and put 3 give 1503.
        int code;
    };
    // The second case fails twice, with 40001 and 40004, and the first is the one to be reported.
    // Its codes are also too large for a signed 16-bit number.
    const Case cases[] = {{{3}, 1500}, {{1, 4}, 40000}};
    std::atomic<int> nth{0};
    std::atomic<const Case*> current{nullptr};
    portal.setSyncHandler([&](const SyncRequest& r) {
        // Other requests are answered without being counted, so that n stays the number of the
        // put.
        if (r.tag != cloudproto::kBlockPut) return SyncAnswer::reply(emptyReply());
        int n = ++nth;
        const Case* c = current.load();
        for (int f : c->failing) {
            if (f == n) return SyncAnswer::error(static_cast<int16_t>(c->code + n), "refused");
        }
        return SyncAnswer::reply(emptyReply());
    });
    connect();
    for (const Case& c : cases) {
        // Set between rounds, when no put is under way: resetRequests has read every reply of the
        // case before.
        current = &c;
        nth = 0;
        // With a depth of 100 the five puts never fill the pipeline, so no reply has to be waited
        // for before resetRequests and the error comes from there.
        CloudFS fs(d, 100, nullptr);
        LogCapture log(4 | 0x4000);
        char data[1] = {'x'};
        for (int i = 0; i < 5; ++i) fs.BlockPut(folder, 1, std::string(20, 'c'), data, 1, nullptr);
        try {
            fs.resetRequests();
            FAIL() << "no error";
        } catch (const MsgException& e) {
            // Compared by the low 16 bits: 40001 goes through int16_t and may come back as -25535,
            // which is the same code on the wire.
            EXPECT_EQ(e.getMsgErrorTagID() & 0xFFFF, (c.code + c.failing[0]) & 0xFFFF);
            EXPECT_STREQ(e.what(), "refused");
        }
        // The error of put 1 or 3 must not stop the reading: all five replies are taken, or the
        // later ones would stay behind on the link.
        EXPECT_EQ(log.count("RESP END - * - seq="), 5);
        // The client goes on: nothing of the drained puts is left over.
        fs.resetRequests();
    }
    // 41504 read as a signed 16-bit number is -24032. Such a code must not count as permanent,
    // while the small code 3 does.
    EXPECT_FALSE(cloudproto::isPermanentError(41504 - 65536));
    EXPECT_TRUE(cloudproto::isPermanentError(3));
}

// A put whose reply never comes (here a stop ends the wait) leaves its
// file uncommitted: the commit would claim a chunk the portal may lack.
TEST_F(CloudFSTest, PutWithoutItsReplyIsNotCommitted) {
    std::atomic<int> commits{0};
    portal.setSyncHandler([&](const SyncRequest& r) {
        if (r.tag == cloudproto::kBlockPut) return SyncAnswer::hold();
        if (r.tag == cloudproto::kCommitFileTransaction) ++commits;
        return SyncAnswer::reply(emptyReply());
    });
    connect();
    CloudFS fs(d, 100, nullptr);
    fs.setStopCheck([] { return true; });
    char data[1] = {'x'};
    fs.BlockPut(folder, 1, std::string(20, 'c'), data, 1, nullptr);
    // The commit first waits for the put's reply. The stop check ends that wait at once, and the
    // failure has to come before the commit is sent.
    EXPECT_THROW(fs.SendCommitTransaction(folder, 1), IOException);
    // The link still works, and nothing was committed.
    fs.setStopCheck(nullptr);
    // Needs the stop check gone, or its own wait would end as well. Since it is answered after
    // anything sent before it, a count of 1 shows that the commit of transaction 1 never went out.
    fs.CommitTransaction(folder, 2);
    EXPECT_EQ(commits.load(), 1);
}

// Puts whose link was replaced before their replies came may not be
// stored: the next put, or the commit, fails instead of going on as if.
TEST_F(CloudFSTest, PutsInFlightOnAReplacedLinkFailTheirFile) {
    std::atomic<int> commits{0};
    portal.setSyncHandler([&](const SyncRequest& r) {
        if (r.tag == cloudproto::kCommitFileTransaction) ++commits;
        return SyncAnswer::reply(emptyReply());
    });
    connect();
    CloudFS fs(d, 100, nullptr);
    char data[1] = {'x'};
    fs.BlockPut(folder, 1, std::string(20, 'c'), data, 1, nullptr);
    // Setting a dispatcher counts as a new link even when it is the same one, so the test can have
    // the replacement without a second connection.
    fs.setSyncDispatcher(d);
    EXPECT_THROW(fs.SendCommitTransaction(folder, 1), IOException);

    fs.BlockPut(folder, 2, std::string(20, 'c'), data, 1, nullptr);
    fs.setSyncDispatcher(d);
    // The same loss, met by the next put instead of the commit: the file fails here already,
    // before more of its chunks are sent.
    EXPECT_THROW(fs.BlockPut(folder, 2, std::string(20, 'd'), data, 1, nullptr), IOException);
    // Said once: the link serves the next file.
    fs.BlockPut(folder, 3, std::string(20, 'c'), data, 1, nullptr);
    fs.CommitTransaction(folder, 3);
    // Only transaction 3 was committed; neither of the two files that lost a put reached the
    // portal with a commit.
    EXPECT_EQ(commits.load(), 1);
}

TEST_F(CloudFSTest, BlockGetPipelineAndNoDispatcher) {
    std::atomic<int> answered{0};
    answerWith([&answered](const SyncRequest& r) {
        ++answered;
        // Sends back the request's content without the 4 bytes of folder id, so each get receives
        // an answer made from its own request.
        return tlvElement(0, r.content.substr(4));
    });
    connect();
    CloudFS fs(d, 3, nullptr);
    RestoreChunkData record;
    // With a depth of 3 the first two gets only go into the pipeline and return null: there is no
    // reply to hand out yet.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(fs.BlockGet(folder, std::string(20, static_cast<char>('a' + i)), 0, i * 10,
                              false, &record),
                  nullptr);
    }
    std::unique_ptr<Reply> first(
        fs.BlockGet(folder, std::string(20, 'c'), 0, 20, false, &record));
    ASSERT_NE(first, nullptr);
    // The reply returned is that of the oldest get, and the record describes that one: position 0
    // and id 'a', not the 20 and 'c' just asked for. A caller must place the data by the record,
    // not by its own arguments.
    EXPECT_EQ(record.mPosition, 0);
    EXPECT_EQ(std::string(record.mChunkId, 20), std::string(20, 'a'));
    first.reset();
    EXPECT_EQ(fs.getRestoreReqSize(), 2);
    // A new connection forgets the outstanding gets, and their reader
    // learns that their replies are lost, once.
    fs.setSyncDispatcher(d);
    // Both outstanding gets are dropped with the old link. The loss is thrown once so that the
    // reader can ask again; after that a null says nothing is outstanding.
    EXPECT_EQ(fs.getRestoreReqSize(), 0);
    EXPECT_THROW(fs.readBlockGetReply(&record), IOException);
    EXPECT_EQ(fs.readBlockGetReply(&record), nullptr);

    // The portal records what the device sent on its own thread: count only
    // the device's frames, once all three gets have been read whole.
    ASSERT_TRUE(waitUntil([&] { return answered == 3; }, std::chrono::seconds(10)));
    auto sentByDevice = [this] {
        auto t = conn->transcript();
        return std::count_if(t.begin(), t.end(),
                             [](const testportal::TranscriptEntry& e) { return e.fromDevice; });
    };
    const auto before = sentByDevice();
    fs.unsetSyncDispatcher();
    try {
        // Without a dispatcher the request has to fail when its stream is created, before a byte
        // is written; the frame count below confirms it.
        fs.exchange(false, [](OutputStream* out, int seq) {
            CloudMessages::writeGetCurrentSnapshot(out, seq, 7);
        });
        FAIL() << "sent";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Failed to create request stream - syncDispatcher NULL");
    }
    EXPECT_THROW(fs.createSyncReply(1), Exception);
    EXPECT_EQ(sentByDevice(), before);
}

// A probe of a silent portal never waits for it: it returns while the
// portal holds its answer, having gone out on the wire. Its answer is then
// dropped, and the link serves the next request with that request's reply.
TEST_F(CloudFSTest, AProbeGoesOutWithoutWaitingAndItsAnswerIsDropped) {
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> asked{0};
    answerWith([&](const SyncRequest& r) {
        // Only the first request, the probe, is held. asked is counted up before the wait, so the
        // test can see that the probe arrived while its answer is still held back.
        if (++asked == 1) {
            std::unique_lock<std::mutex> lock(gate);
            // The condition is tested under the lock, so opening the gate before the handler gets
            // here is not missed.
            opened.wait(lock, [&] { return open; });
            return tlvElement(0, tlvElement(cloudproto::kTagSnapshotId, "probed"));
        }
        return tlvElement(0, tlvElement(cloudproto::kTagSnapshotId, "asked " + std::to_string(r.tag)));
    });
    connect();
    CloudFS fs(d, 3, nullptr);
    // Has to return while the gate is shut, as the gate is opened only further down: a probe that
    // waited for its reply would hang here.
    fs.SendProbe(folder);
    // Nothing has waited for a reply yet, which is what otherwise pushes buffered requests out, so
    // its arrival shows that the probe sends itself.
    ASSERT_TRUE(waitUntil([&] { return asked == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(last().tag, cloudproto::kGetCurrentSnapshot);
    {
        std::lock_guard<std::mutex> lock(gate);
        open = true;
    }
    opened.notify_all();
    // The probe and this request carry the same tag, so a mix-up would give a plausible snapshot
    // id: "probed" here would mean the late answer was taken for this one.
    EXPECT_EQ(fs.GetCurrentSnapshot(folder), "asked 110");
}

// One file through the real filters to the portal's store, which decrypts,
// inflates and re-hashes every chunk, and back by metadata, listing and get.
TEST_F(CloudFSTest, FileRoundTripThroughThePortalStore) {
    TempDir dir("store");
    testportal::CloudStore store(dir.path());
    std::string key(32, '\x42');
    // The key and both flags must match those given to photos.init below, as the store undoes what
    // the client's filters did to each chunk.
    store.setFolderKey("photos", {key, true, true});
    portal.setSyncHandler([&](const SyncRequest& r) { return store.handle(r); });
    connect();
    CloudFS fs(d, 2, nullptr);
    unsigned id = 0;
    fs.exchange(
        false, [](OutputStream* out, int seq) { CloudMessages::writeSetFolder(out, seq, "photos"); },
        [&](TLVInputStream& in) { id = CloudMessages::readFolderId(in); });
    CloudFolder photos;
    photos.init(static_cast<int>(id), true, true, key.data());
    std::string snapshot;
    fs.exchange(
        false, [&](OutputStream* out, int seq) { CloudMessages::writeStartSnapshot(out, seq, id); },
        [&](TLVInputStream& in) { snapshot = CloudMessages::readSnapshotId(in); });
    const std::string meta = "Uid=0\nGid=0\nStMode=33188\nSize=12\nWriteTime=1\nType=file\n";
    int tx = 0;
    fs.exchange(
        false,
        [&](OutputStream* out, int seq) {
            CloudMessages::writeStartFileTransaction(out, seq, id, "share", "p.jpg", meta);
        },
        [&](TLVInputStream& in) { tx = CloudMessages::readTransactionId(in); });
    std::vector<std::string> parts = {"chunk one...", "chunk two!!", "chunk one..."};
    std::string records;
    // The map's name is built with the key from the chunk ids in file order, the repeated one
    // included, so it has to be fed in the same loop that writes the records.
    MapName name(key.data(), 32);
    for (const std::string& p : parts) {
        Chunk c(p.data(), static_cast<int>(p.size()), key.data(), 32);
        name.addId(c.getChunkId());
        // Writing only the last of the three length bytes is enough because the parts are short,
        // 11 or 12 bytes.
        records += std::string(c.getChunkId(), 20) + std::string{'\0', '\0', static_cast<char>(p.size())};
    }
    std::string mapName = name.finish();
    std::vector<int> missing;
    fs.exchange(
        true,
        [&](OutputStream* out, int seq) {
            CloudMessages::writeGetMissingChunks(out, seq, id, tx, 0, mapName, records);
        },
        [&](TLVInputStream& in) { CloudMessages::readMissingChunks(in, 3, missing); });
    // Position 2 repeats the chunk of position 0 and is still listed, since nothing is stored yet.
    EXPECT_EQ(missing, (std::vector<int>{0, 1, 2}));
    char iv[16] = {7};
    // Two puts serve three positions: the third part has the same content and so the same id as
    // the first.
    for (int i : {0, 1}) {
        std::string data = parts[i];
        Chunk c(data.data(), static_cast<int>(data.size()), key.data(), 32);
        fs.BlockPut(photos, tx, std::string(c.getChunkId(), 20), &data[0], static_cast<int>(data.size()), iv);
    }
    // The commit below is written directly, without the operation that would read the puts'
    // replies first, so they have to be drained here for a refused chunk to show before it.
    fs.resetRequests();
    fs.exchange(false, [&](OutputStream* out, int seq) {
        CloudMessages::writeCommitFileTransaction(out, seq, id, tx);
    });
    // The message after << is evaluated only if the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(store.problems().empty()) << store.problems().front();

    std::vector<std::pair<std::string, std::string>> pairs;
    fs.exchange(
        false,
        [&](OutputStream* out, int seq) {
            CloudMessages::writeGetMetadata(out, seq, id, "share", "p.jpg", snapshot);
        },
        [&](TLVInputStream& in) { CloudMessages::readMetadataPairs(in, pairs); });
    ASSERT_FALSE(pairs.empty());
    EXPECT_EQ(pairs.back(), std::make_pair(std::string("MapFileName"), mapName));
    CloudFS::FilesIterator list(fs.request([&](OutputStream* out, int seq) {
        CloudMessages::writeGZipList(out, seq, id, "/share/", snapshot, true);
    }));
    CloudFile* f = list.next();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->getFileFullName(), "share/p.jpg");
    EXPECT_EQ(f->metadata, meta);
    // With true and no record, the get returns its own reply at once instead of queuing, as no
    // other get is outstanding.
    std::unique_ptr<Reply> map(fs.BlockGet(photos, mapName, cloudproto::kBlockMap, 0, true, nullptr));
    TLVInputStream mapIn(map->getSeq(), map->getInputStream(), false);
    char buf[100];
    // Three records of 20 + 3 bytes make 69. The larger buffer shows that nothing follows them.
    EXPECT_EQ(mapIn.read(buf, sizeof(buf)), 69);
    EXPECT_EQ(std::string(buf, 69), records);
}

// The operations one by one against the portal's store: a snapshot, one
// file's transaction with a repeated chunk, listing, metadata and delete.
TEST_F(CloudFSTest, OperationsAgainstThePortalStore) {
    TempDir dir("store");
    testportal::CloudStore store(dir.path());
    std::string key(32, '\x11');
    store.setFolderKey("docs", {key, false, false});
    portal.setSyncHandler([&](const SyncRequest& r) {
        {
            std::lock_guard<std::mutex> lock(seenLock);
            seen.push_back(r);
        }
        return store.handle(r);
    });
    connect();
    CloudFS fs(d, 3, nullptr);
    int id = fs.SetFolder("docs");
    EXPECT_EQ(id, store.folderId("docs"));
    CloudFolder docs;
    docs.init(id, false, false, key.data());

    EXPECT_EQ(fs.StartSnapshotTransaction(docs, nullptr, nullptr), 0);
    std::string snapshot = fs.GetCurrentSnapshot(docs);
    EXPECT_FALSE(snapshot.empty());
    EXPECT_EQ(snapshot, store.currentSnapshot(id));
    // Filled beforehand to show that the ids found are appended and what the caller already had
    // stays.
    std::vector<std::string> ids = {"kept"};
    fs.GetListSnapshots(docs, ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"kept", snapshot}));

    const std::string meta = "Uid=0\nGid=0\nStMode=33188\nSize=22\nWriteTime=1\nType=file\n";
    int tx = fs.StartTransaction(docs, "share/d", "f.txt", meta);
    std::vector<std::string> parts = {"first chunk", "other part", "first chunk"};
    ChunkList list;
    MapName name(key.data(), 32);
    for (const std::string& p : parts) {
        Chunk c(p.data(), static_cast<int>(p.size()), key.data(), 32);
        name.addId(c.getChunkId());
        list.addChunk(ChunkData(c.getChunkId(), c.getChunkLength(), 0, false));
    }
    std::string mapName = name.finish();
    std::vector<int> missing = {99};
    fs.GetMissingChunks(docs, tx, 0, mapName, &list, &missing);
    // Both positions of the repeated chunk are asked about.
    EXPECT_EQ(missing, (std::vector<int>{99, 0, 1, 2}));
    // The client encodes the chunk list itself here, so the request is compared with the encoder's
    // own result.
    EXPECT_NE(last().body.find(tlvElement(204, ChunkMap::encode(list))), std::string::npos);
    char iv[16] = {0};
    for (int i : {0, 1}) {
        std::string data = parts[i];
        Chunk c(data.data(), static_cast<int>(data.size()), key.data(), 32);
        EXPECT_EQ(fs.BlockPut(docs, tx, std::string(c.getChunkId(), 20), &data[0],
                              static_cast<int>(data.size()), iv),
                  0);
    }
    // No reset is needed before it: this operation reads the outstanding replies of the puts
    // itself, and a refused one would fail it.
    EXPECT_EQ(fs.CommitTransaction(docs, tx), 0);
    EXPECT_TRUE(store.problems().empty()) << store.problems().front();

    std::unique_ptr<CloudFilesIterator> it(fs.GZipList(docs, "/", snapshot, true));
    CloudFile* f = it->next();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->getFileFullName(), "share/d/f.txt");
    EXPECT_EQ(f->info.size, 22u);
    EXPECT_EQ(it->next(), nullptr);
    it.reset(fs.GZipFullList(docs, {"/share/d/"}, {"f.txt"}, snapshot, false));
    ASSERT_NE(it->next(), nullptr);
    it.reset();

    std::unique_ptr<Reply> reply(fs.GetMapFileName(docs, "share/d", "f.txt", snapshot));
    std::vector<std::pair<std::string, std::string>> pairs;
    {
        // The stream reads from the reply, so it lives in a block of its own and is gone before
        // the reply is closed.
        TLVInputStream in(reply->getSeq(), reply->getInputStream(), false);
        CloudMessages::readMetadataPairs(in, pairs);
    }
    reply->close();
    ASSERT_FALSE(pairs.empty());
    EXPECT_EQ(pairs.back().second, mapName);

    eRSSyncStatus status = static_cast<eRSSyncStatus>(3);
    // The status is handed back unchanged and is not sent: the body checked next holds only the
    // folder id and the two texts.
    EXPECT_EQ(fs.EndSnapshotTransaction(docs, nullptr, nullptr, status, "OK", "done"), status);
    EXPECT_EQ(last().body, tlvElement(100, be32(id) + tlvElement(213, "OK") + tlvElement(214, "done")));
    EXPECT_EQ(fs.DeleteFile(docs, "share/d", "f.txt"), 0);
    EXPECT_TRUE(store.problems().empty()) << store.problems().front();
}

// A refused chunk fails the commit before it is sent; a missing-chunk run
// outside the map fails the file; a listing error throws from the call.
TEST_F(CloudFSTest, FailuresOfTheFileTransaction) {
    portal.setSyncHandler([this](const SyncRequest& r) {
        {
            std::lock_guard<std::mutex> lock(seenLock);
            seen.push_back(r);
        }
        if (r.tag == cloudproto::kBlockPut) return SyncAnswer::error(1001, "Invalid transaction ID");
        if (r.tag == cloudproto::kGZipList) return SyncAnswer::error(5, "no such snapshot");
        if (r.tag == cloudproto::kGetMissingChunks) {
            // A run of 5 from position 1 reaches position 5, but the list below has only positions
            // 0 and 1.
            return SyncAnswer::reply(tlvElement(0, be32(1) + be16(5)));
        }
        return SyncAnswer::reply(emptyReply());
    });
    connect();
    CloudFS fs(d, 4, nullptr);
    std::string data = "payload";
    char iv[16] = {0};
    // The put itself doesn't throw: with a depth of 4 its reply is not read yet, and the refusal
    // waits for the commit.
    fs.BlockPut(folder, 3, std::string(20, 'x'), &data[0], 7, iv);
    try {
        fs.CommitTransaction(folder, 3);
        FAIL() << "commit after a refused chunk";
    } catch (const MsgException& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid transaction ID"), std::string::npos);
    }
    {
        std::lock_guard<std::mutex> lock(seenLock);
        // The commit must not just fail but never be sent, or the portal could take a file that
        // lacks the refused chunk.
        for (const SyncRequest& r : seen) EXPECT_NE(r.tag, cloudproto::kCommitFileTransaction);
    }
    ChunkList list;
    list.addChunk(ChunkData(std::string(20, 'a').data(), 4, 0, false));
    list.addChunk(ChunkData(std::string(20, 'b').data(), 4, 4, false));
    std::vector<int> missing;
    EXPECT_THROW(fs.GetMissingChunks(folder, 3, 0, "map", &list, &missing), Exception);
    EXPECT_TRUE(missing.empty());
    // The error has to come from the call itself, not from a later next(). The delete only matters
    // if no exception comes, when it frees the iterator.
    EXPECT_THROW(delete fs.GZipList(folder, "/share", "1", true), MsgException);
    // The connection still serves after each failure.
    EXPECT_EQ(fs.DeleteFile(folder, "share", "x"), 0);
}

// At most one slash goes from each end: "a//" keeps one, and a lone "/" becomes empty, the path of
// the whole folder.
TEST(RemoveDirSeperatorTest, OneSlashAtEachEnd) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"/", ""}, {"/a/b/", "a/b"}, {"a//", "a/"}, {"//a", "/a"}, {"a", "a"}};
    for (const auto& c : cases) {
        // A copy, because the function changes its argument in place as well as returning the
        // result; both are checked.
        std::string path = c.first;
        EXPECT_EQ(CloudFS::removeDirSeperator(path), c.second) << c.first;
        EXPECT_EQ(path, c.second);
    }
}

}  // namespace
