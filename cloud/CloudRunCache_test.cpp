// Cache check and rebuild, deletions and the cached listing in whole runs
// against the test portal.

#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "cloud/DeleteFilesTransaction.h"
#include "cloud/tests/CloudRunFixture.h"
#include "common/Clock.h"

namespace {

using cloudtest::CloudRunFixture;
using cloudtest::endingOf;
using cloudtest::RunEnding;
using cloudtest::RunProgress;
using cloudtest::RunResult;
using cloudtest::runCommand;

class CacheRunTest : public CloudRunFixture {
protected:
    void SetUp() override {
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
            root.write("storage/docs/" + std::string(name), std::string("docs ") + name);
        }
        mkdir((sharePath("docs") + "/sub").c_str(), 0755);
        root.write("storage/docs/sub/d.txt", "below");
        root.write("storage/media/m.txt", "media");
        startDevice();
        pinTimes();
        RunProgress prog;
        first = backup(prog);
        ASSERT_EQ(first.status, 0);
        clearSeen();
    }
    int rows(const std::string& share, const std::string& where = "1") {
        return std::stoi(cacheQuery(share, "SELECT count(*) FROM files WHERE " + where + ";"));
    }
    // The next backup of the unchanged tree after a rebuild sends no file.
    void expectNothingSent(const RunResult& r) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(count(50), 0);
        EXPECT_EQ(count(30), 0);
    }
    // Whether snapshot holds the entry of that full name.
    bool inSnapshot(const std::string& snapshot, const std::string& fullName) {
        for (const testportal::CloudEntry& e : store.entries(store.folderId(folderName), snapshot))
            if (e.fullName() == fullName) return true;
        return false;
    }
    std::string cacheFile(const std::string& share, const char* name = "cloudCache.db") {
        return sharePath(share) + "/.zylor/" + name;
    }
    RunResult first;
};

TEST_F(CacheRunTest, DeletedCacheIsRebuiltFromTheListingAndStamped) {
    stopDevice();
    ASSERT_EQ(unlink((sharePath("docs") + "/.zylor/cloudCache.db").c_str()), 0);
    startDevice();
    RunProgress prog;
    RunResult r = backup(prog);
    expectNothingSent(r);
    // The rebuild's listing of docs, and the top level for the shares.
    EXPECT_EQ(count(170), 2);
    EXPECT_EQ(cacheOf("docs")->getLastStartedSnapshot(), r.snapshot);
    EXPECT_EQ(rows("docs"), 6);
    // The rebuild reports its running total: four files, folders not counted.
    ASSERT_FALSE(prog.totals.empty());
    EXPECT_EQ(prog.totals[0], "Analyzing cloud files : 0 files");
    EXPECT_NE(std::find(prog.totals.begin(), prog.totals.end(), "Analyzing cloud files : 4 files"),
              prog.totals.end());
}

TEST_F(CacheRunTest, ChangedCurrentSnapshotRebuildsEveryCache) {
    // Another device's backup: the portal's current snapshot moves on.
    fs->StartSnapshotTransaction(folder, nullptr, nullptr);
    RunProgress prog;
    RunResult r = backup(prog);
    expectNothingSent(r);
    EXPECT_EQ(count(170), 2);
    EXPECT_EQ(cacheOf("media")->getLastStartedSnapshot(), r.snapshot);
    clearSeen();
    RunProgress again;
    expectNothingSent(backup(again));
    EXPECT_EQ(count(170), 1);
}

TEST_F(CacheRunTest, StopDuringTheRebuildLeavesNoStampAndRebuildsNextTime) {
    fs->StartSnapshotTransaction(folder, nullptr, nullptr);
    clearSeen();
    RunProgress stopped;
    stopped.onStatus = [](int) { return 1; };
    RunResult r = backup(stopped);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count(90), 0) << "no snapshot may start";
    // Refilled in part, it claims no snapshot.
    EXPECT_EQ(cacheOf("docs")->getLastStartedSnapshot(), "");
    clearSeen();
    RunProgress prog;
    RunResult next = backup(prog);
    expectNothingSent(next);
    EXPECT_EQ(count(170), 2);
    EXPECT_EQ(cacheOf("docs")->getLastStartedSnapshot(), next.snapshot);
}

// A check against another snapshot than the cloud's current one (the
// stamp the caches hold) whose rebuild listing the portal refuses: the
// caches are left without a stamp, so the next backup, checked against the
// current snapshot, rebuilds them first. It sends nothing again and
// deletes what was deleted on the share.
TEST_F(CacheRunTest, RebuildThatFailsLeavesNoStampAndTheNextCheckRebuilds) {
    ASSERT_EQ(cacheOf("docs")->getLastStartedSnapshot(), first.snapshot);
    setFaults(script({"170:1:error=1500"}));
    {
        CloudTransaction t(shares, volumes, caches->getCloudCacheMap(), nullptr);
        EXPECT_THROW(fs->checkCache(folder, &t, nullptr, "1"), Exception);
    }
    for (const char* share : {"docs", "media"}) {
        EXPECT_EQ(rows(share), 0) << share;
        EXPECT_EQ(cacheOf(share)->getLastStartedSnapshot(), "") << share;
    }
    ASSERT_EQ(unlink((sharePath("docs") + "/a.txt").c_str()), 0);
    pinTimes();  // the folder's time as it was: only the deletion is new
    clearSeen();
    RunProgress prog;
    RunResult r = backup(prog);
    expectNothingSent(r);
    EXPECT_EQ(count(170), 2) << "the rebuild's listing, and the top level for the shares";
    EXPECT_FALSE(inSnapshot(r.snapshot, "docs/a.txt"));
    EXPECT_TRUE(inSnapshot(r.snapshot, "docs/b.txt"));
}

TEST_F(CacheRunTest, DeletionsGoInFullBatchesWithAGrowingTotal) {
    // Rows of 2499 files deleted locally since the cloud got them, and one more.
    CloudCache* docs = cacheOf("docs");
    docs->beginTransaction();
    for (int i = 0; i < 2499; ++i) {
        docs->insertFileCloudData("docs/old", "f" + std::to_string(i), first.snapshot, 1,
                                  "Type=file\n", "0123456789abcdef0123456789abcdef", 1);
    }
    docs->commitTransaction();
    ASSERT_EQ(unlink((sharePath("docs") + "/a.txt").c_str()), 0);
    RunProgress prog;
    RunResult r = backup(prog);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(batches(), (std::vector<int>{1000, 1000, 500}));
    EXPECT_EQ(prog.deleted, (std::vector<std::string>{"Cleaning deleted files : 1000 files",
                                                      "Cleaning deleted files : 2000 files",
                                                      "Cleaning deleted files : 2500 files"}));
    EXPECT_FALSE(inCloud("docs/a.txt"));
    EXPECT_TRUE(inCloud("docs/b.txt"));
    EXPECT_EQ(rows("docs", "path='docs/old' OR filename='a.txt'"), 0);
    // Nothing left to delete: no request at all.
    clearSeen();
    RunProgress again;
    EXPECT_EQ(backup(again).status, 0);
    EXPECT_EQ(count(190), 0);
    EXPECT_TRUE(again.deleted.empty());
}

TEST_F(CacheRunTest, FailedBatchKeepsItsRowsFailsTheRunAndTheNextCacheIsStillCleaned) {
    // A refused batch: the changed files still go, then the run fails (a
    // permanent refusal is not retried); its rows stay, the other cache's
    // deletions still go, and the next run sends the kept ones; its
    // snapshot restores without the deleted files.
    struct Case {
        const char* fault;
        bool permanent;
    };
    const Case cases[] = {{"error=1500", false}, {"error=500", true}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ++round;
        const std::string docsName = "gone" + std::to_string(round);
        const std::string mediaName = "went" + std::to_string(round);
        root.write("storage/docs/" + docsName, "to delete");
        root.write("storage/media/" + mediaName, "to delete too");
        RunProgress made;
        ASSERT_EQ(backup(made).status, 0);
        ASSERT_TRUE(inCloud("docs/" + docsName));
        ASSERT_EQ(unlink((sharePath("docs") + "/" + docsName).c_str()), 0);
        ASSERT_EQ(unlink((sharePath("media") + "/" + mediaName).c_str()), 0);
        const std::string newName = "new" + std::to_string(round);
        root.write("storage/docs/" + newName, "made while deletions are refused");
        clearSeen();
        setFaults(script({std::string("190:1:") + c.fault}));
        RunProgress prog;
        RunEnding e = endingOf([&] { backup(prog); });
        EXPECT_EQ(e.kind, c.permanent ? RunEnding::PERMANENT : RunEnding::PORTAL) << e.what;
        EXPECT_NE(e.what.find("Deleting files from the backup failed: "), std::string::npos) << e.what;
        EXPECT_TRUE(inCloud("docs/" + newName)) << "the changed files go all the same";
        EXPECT_EQ(count(190), 2) << "the media cache's batch still goes";
        EXPECT_TRUE(inCloud("docs/" + docsName));
        EXPECT_EQ(rows("docs", "filename='" + docsName + "'"), 1);
        EXPECT_FALSE(inCloud("media/" + mediaName));
        EXPECT_EQ(rows("media", "filename='" + mediaName + "'"), 0);
        // The kept rows go with the next backup.
        setFaults(script({}));
        clearSeen();
        RunProgress next;
        RunResult repaired = backup(next);
        EXPECT_EQ(repaired.status, 0);
        EXPECT_EQ(count(190), 1);
        EXPECT_FALSE(inCloud("docs/" + docsName));
        EXPECT_EQ(rows("docs", "filename='" + docsName + "'"), 0);
        // That snapshot restores as the shares are: the deleted files absent.
        runCommand("rm -rf '" + root.path() + "/copy' && mkdir '" + root.path() + "/copy' && cp -a '" +
                   storage + "/docs' '" + storage + "/media' '" + root.path() + "/copy/'");
        runCommand("find '" + storage + "' -mindepth 2 -maxdepth 2 ! -name .zylor -exec rm -rf {} +");
        RunProgress back;
        RunResult restored = restore(back, repaired.snapshot);
        EXPECT_EQ(restored.status, 0);
        EXPECT_EQ(restored.failed, 0);
        EXPECT_EQ(diffTrees(root.path() + "/copy", storage), "rc=0");
        pinTimes();
    }
}

// A listing of the changed files that ends on a failed read of the cache
// fails the run, not only the files it gave; the other cache's files still
// go, and the files never listed go with a later backup.
TEST_F(CacheRunTest, ChangedFilesListingThatFailsFailsTheRun) {
    for (int i = 0; i < 20; ++i)
        root.write("storage/docs/" + std::string(120, 'n') + std::to_string(i), "new " + std::to_string(i));
    root.write("storage/media/n.txt", "new in media");
    // The damage comes once the changed files are counted, before they are
    // listed; the cache opened anew holds nothing of the file in memory.
    RunProgress prog;
    prog.onFirstChanged = [&] {
        CloudCache* docs = cacheOf("docs");
        docs->reopen();
        EXPECT_TRUE(cloudtest::damageRows(docs->getDBPath()));
    };
    RunEnding e = endingOf([&] { backup(prog); });
    EXPECT_EQ(e.kind, RunEnding::OTHER) << e.what;
    EXPECT_EQ(e.what.rfind("Backup failed: Not every changed file was sent: ", 0), 0u) << e.what;
    EXPECT_TRUE(inCloud("media/n.txt"));
    // The damaged cache is found and rebuilt by the next backups.
    RunResult r;
    for (int attempt = 0; attempt < 3 && r.status != 0; ++attempt) {
        RunProgress again;
        endingOf([&] { r = backup(again); });
    }
    EXPECT_EQ(r.status, 0);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(inCloud("docs/" + std::string(120, 'n') + std::to_string(i))) << i;
}

// The first 4 KiB of a cache overwritten (a disk error), met first at one
// step of a backup, with files deleted and one made since the last backup:
// a cache the check finds damaged is rebuilt from the cloud and the run
// goes on; one that starts anew later fails the run, and the next backup
// rebuilds it. The snapshot of a run that ends well holds no deleted file.
TEST_F(CacheRunTest, CacheDamagedAtAStepOfABackupIsRebuiltOrFailsTheRun) {
    struct Case {
        const char* step;
        int tag;  // damaged when the portal gets the nth request of this type
        int nth;
        bool fails;
    };
    const Case cases[] = {
        {"the check (current snapshot)", 110, 1, false},
        {"the stamp of the new snapshot", 90, 1, true},
        {"the count of changed files (media's deletions)", 190, 2, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        const std::string n = std::to_string(++round);
        root.write("storage/docs/gone" + n, "to delete");
        root.write("storage/media/gone" + n, "to delete too");
        RunProgress made;
        ASSERT_EQ(backup(made).status, 0);
        ASSERT_EQ(unlink((sharePath("docs") + "/gone" + n).c_str()), 0);
        ASSERT_EQ(unlink((sharePath("media") + "/gone" + n).c_str()), 0);
        root.write("storage/docs/new" + n, "made since");
        // Set on the portal's thread.
        std::atomic<int> seen{0};
        std::atomic<bool> damaged{false};
        setOnRequest([&](int tag) {
            if (tag == c.tag && ++seen == c.nth) damaged = cloudtest::damageHead(cacheFile("docs"));
        });
        RunProgress prog;
        RunResult r;
        RunEnding e = endingOf([&] { r = backup(prog); });
        setOnRequest(nullptr);
        ASSERT_TRUE(damaged);
        if (c.fails) {
            EXPECT_EQ(e.kind, RunEnding::OTHER) << e.what;
            EXPECT_NE(e.what.find("The cloud cache was damaged and started anew"), std::string::npos) << e.what;
            RunProgress next;
            e = endingOf([&] { r = backup(next); });
        }
        ASSERT_EQ(e.kind, RunEnding::NONE) << e.what;
        ASSERT_EQ(r.status, 0);
        EXPECT_FALSE(inSnapshot(r.snapshot, "docs/gone" + n));
        EXPECT_FALSE(inSnapshot(r.snapshot, "media/gone" + n));
        EXPECT_TRUE(inSnapshot(r.snapshot, "docs/new" + n));
        EXPECT_TRUE(inSnapshot(r.snapshot, "docs/sub/d.txt"));
        EXPECT_EQ(cacheOf("docs")->getLastStartedSnapshot(), r.snapshot);
        EXPECT_EQ(rows("docs", "cloudmd5!='' AND filename LIKE 'gone%'"), 0);
    }
}

// A restore whose cache is damaged once the local files are scanned, and
// so starts anew when the files to fetch are counted, fails: it does not
// restore nothing from it and call that complete.
TEST_F(CacheRunTest, RestoreWhoseCacheStartsAnewFails) {
    // Still time: the scan reports at its first entry and at its end only.
    ManualClock clock;
    ScopedClock installed(&clock);
    ASSERT_EQ(unlink((sharePath("docs") + "/a.txt").c_str()), 0);
    int scanReports = 0;
    bool damaged = false;
    RunProgress prog;
    prog.onTotal = [&] {
        if (prog.totals.back().rfind("Analyzing local files : ", 0) == 0 && ++scanReports == 2)
            damaged = cloudtest::damageHead(cacheFile("docs", "cloudCache.db.restore"));
    };
    RunResult r;
    RunEnding e = endingOf([&] { r = restore(prog, first.snapshot); });
    ASSERT_TRUE(damaged);
    EXPECT_EQ(e.kind, RunEnding::OTHER) << e.what << " status " << r.status;
    EXPECT_NE(e.what.find("The cloud cache was damaged and started anew"), std::string::npos) << e.what;
    RunProgress again;
    r = restore(again, first.snapshot);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(readFile(sharePath("docs") + "/a.txt"), "docs a.txt");
}

TEST_F(CacheRunTest, SharesGoneLocallyAreDeletedFromTheCloudByExactName) {
    RunProgress prog;
    std::string snapshot = fs->GetCurrentSnapshot(folder);
    EXPECT_EQ(fs->removeDeletedShares(folder, snapshot, {"docs", "media"}, &prog), 0);
    EXPECT_EQ(count(190), 0);
    EXPECT_EQ(fs->removeDeletedShares(folder, snapshot, {"docs", "MEDIA"}, &prog), 0);
    EXPECT_EQ(batches(), std::vector<int>{1});
    EXPECT_EQ(prog.deleted, std::vector<std::string>{"Cleaning deleted directories : 1 directories"});
    // One element, its list one gzip member, then one more empty segment.
    std::string body;
    {
        std::lock_guard<std::mutex> lock(seenLock);
        body = lastDeleteBody;
    }
    size_t pos = 0;
    int tag = 0;
    std::string content, why, list;
    ASSERT_TRUE(testportal::parseTlv(body, pos, tag, content, true, why)) << why;
    EXPECT_EQ(tag, 190);
    EXPECT_EQ(body.substr(pos), std::string(2, '\0'));
    EXPECT_EQ(content.substr(0, 6), testportal::be32(folder.getFolderID()) + testportal::be16(1));
    size_t used = 0;
    ASSERT_TRUE(testportal::gzipUnpack(content.substr(6), list, used, why)) << why;
    EXPECT_EQ(list, testportal::tlvElement(216, testportal::tlvElement(201, "") +
                                                    testportal::tlvElement(200, "media")));
    EXPECT_FALSE(inCloud("media"));
    EXPECT_FALSE(inCloud("media/m.txt"));
    EXPECT_TRUE(inCloud("docs/sub/d.txt"));
}

// Records the closing lock around each step; closed when told.
class Handle : public SyncHandle {
public:
    bool isClosed() override { return closed; }
    void lockClosed() override { ++locks; }
    void unLockClosed() override { --locks; }
    bool closed = false;
    int locks = 0;
};

class ListingTest : public CloudRunFixture {
protected:
    void SetUp() override {
        // A volume between the two that no share uses: its cache stays empty.
        volumes["empty"] = root.makeDir("storage/empty");
        root.write("storage/docs/a.txt", "a");
        root.write("storage/media/m.txt", "m");
        startDevice();
        RunProgress prog;
        snapshot = backup(prog).snapshot;
        ASSERT_FALSE(snapshot.empty());
    }
    CloudFilesIterator* listing(const std::string& path = "") {
        auto* t = new CloudTransaction(&handle, shares, volumes, caches->getCloudCacheMap(),
                                       nullptr);
        return fs->GZipListCache(folder, path, true, t, snapshot);
    }
    Handle handle;
    std::string snapshot;
};

TEST_F(ListingTest, CachedListingComesVolumeByVolumeInNameOrder) {
    std::unique_ptr<CloudFilesIterator> it(listing());
    std::vector<std::string> names;
    for (CloudFile* f = it->next(); f != nullptr && names.size() < 100; f = it->next()) {
        names.push_back(f->getFileFullName());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"docs", "docs/a.txt", "media", "media/m.txt"}));
    EXPECT_EQ(handle.locks, 0);
    std::unique_ptr<CloudFilesIterator> below(listing("docs"));
    CloudFile* f = below->next();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, "a.txt");
    EXPECT_EQ(below->next(), nullptr);
}

// Cut short, a listing ends with an error, never as a shorter listing.
TEST_F(ListingTest, ListingEndsOnceTheModuleIsClosedOrItsCachesAreGone) {
    std::unique_ptr<CloudFilesIterator> it(listing());
    ASSERT_NE(it->next(), nullptr);
    handle.closed = true;
    EXPECT_THROW(it->next(), Exception);
    handle.closed = false;
    int locks = handle.locks;
    EXPECT_THROW(it->next(), Exception) << "a closed module is not asked again";
    EXPECT_EQ(handle.locks, locks);
    EXPECT_EQ(handle.locks, 0);

    std::unique_ptr<CloudFilesIterator> outlives(listing());
    ASSERT_NE(outlives->next(), nullptr);
    caches.reset();
    EXPECT_THROW(outlives->next(), Exception);
    EXPECT_THROW(outlives->next(), Exception);
    // Deleting it deletes its transaction (the leak check sees the rest).
    outlives.reset();
}

// A failed read of a cache, or the cache opened again under the listing,
// ends it with an error; the entries before came as they are.
TEST_F(ListingTest, ListingCutShortByTheCacheSaysSo) {
    for (int i = 0; i < 200; ++i)
        root.write("storage/docs/" + std::string(120, 'l') + std::to_string(i), "l");
    RunProgress prog;
    snapshot = backup(prog).snapshot;
    ASSERT_FALSE(snapshot.empty());
    auto readAll = [](CloudFilesIterator* it, int& read) {
        for (read = 0; read < 1000; ++read)
            if (it->next() == nullptr) return;
    };
    {
        SCOPED_TRACE("opened again under it");
        std::unique_ptr<CloudFilesIterator> it(listing());
        ASSERT_NE(it->next(), nullptr);
        cacheOf("docs")->reopen();
        int read = 0;
        EXPECT_THROW(readAll(it.get(), read), Exception);
    }
    {
        SCOPED_TRACE("a read that fails");
        // Opened anew, the cache holds nothing of the file in memory.
        cacheOf("docs")->reopen();
        std::unique_ptr<CloudFilesIterator> it(listing());
        ASSERT_NE(it->next(), nullptr);
        ASSERT_TRUE(cloudtest::damageRows(cacheOf("docs")->getDBPath()));
        int read = 0;
        EXPECT_THROW(readAll(it.get(), read), Exception);
        EXPECT_LT(read, 200);
    }
}

// A listing whose own check meets a cache damaged while idle lists what the
// cloud holds, rebuilt, not the empty cache; a cache that starts anew while
// the listing goes through another one ends it with an error.
TEST_F(ListingTest, ListingNeverListsACacheStartedAnewAsWhole) {
    auto readAll = [](CloudFilesIterator* it) {
        std::vector<std::string> names;
        for (CloudFile* f = it->next(); f != nullptr && names.size() < 100; f = it->next())
            names.push_back(f->getFileFullName());
        return names;
    };
    const std::vector<std::string> all = {"docs", "docs/a.txt", "media", "media/m.txt"};
    ASSERT_TRUE(cloudtest::damageHead(cacheOf("docs")->getDBPath()));
    {
        std::unique_ptr<CloudFilesIterator> it(listing());
        EXPECT_EQ(readAll(it.get()), all);
    }
    EXPECT_EQ(cacheOf("docs")->getLastStartedSnapshot(), snapshot);

    std::unique_ptr<CloudFilesIterator> it(listing());
    ASSERT_NE(it->next(), nullptr);
    ASSERT_TRUE(cloudtest::damageHead(cacheOf("media")->getDBPath()));
    EXPECT_THROW(cacheOf("media")->getLastStartedSnapshot(), Exception);
    EXPECT_THROW(readAll(it.get()), Exception);
}

}  // namespace

namespace {

// A batch cut short by a failure other than the link is still finished:
// the portal gets a whole request, its reply is read (or left to the
// dispatcher) and the connection goes on.
TEST_F(CacheRunTest, AbandonedBatchIsFinishedAndTheLinkGoesOn) {
    {
        DeleteFilesTransaction batch(folder, fs.get(), nullptr, false);
        batch.deleteFile("docs", "a.txt");
        batch.deleteFile("docs", "b.txt");
        batch.abandon(true);
    }
    EXPECT_EQ(batches(), std::vector<int>{2});
    EXPECT_FALSE(inCloud("docs/a.txt"));
    EXPECT_FALSE(fs->GetCurrentSnapshot(folder).empty());
    {
        DeleteFilesTransaction dropped(folder, fs.get(), nullptr, false);
        dropped.deleteFile("docs", "c.txt");
    }
    EXPECT_FALSE(fs->GetCurrentSnapshot(folder).empty());
    EXPECT_EQ(batches(), (std::vector<int>{2, 1}));
    EXPECT_TRUE(inCloud("docs/sub/d.txt"));
}

}  // namespace

// A row of docs in media's cache (a cache copied with a folder, or gone
// wrong): media's deletion pass never deletes it from the backup. The run
// fails naming both, and the next backup, media's cache rebuilt, completes.
TEST_F(CacheRunTest, ACacheNeverDeletesTheEntriesOfAnotherShare) {
    cacheOf("media")->insertFileCloudData("docs", "a.txt", first.snapshot, FSUtils::FT_FILE, "Size=10\n", "x", 10);
    RunProgress prog;
    try {
        backup(prog);
        ADD_FAILURE() << "the run ended well";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("The cloud cache of share media held entries of share docs"),
                  std::string::npos)
            << e.what();
    }
    const std::string snapshot = store.currentSnapshot(store.folderId(folderName));
    EXPECT_NE(snapshot, first.snapshot);
    EXPECT_TRUE(inSnapshot(snapshot, "docs/a.txt"));
    EXPECT_EQ(cacheOf("media")->getLastStartedSnapshot(), "0");

    RunProgress again;
    RunResult r = backup(again);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(inSnapshot(r.snapshot, "docs/a.txt"));
    EXPECT_EQ(rows("media", "path='docs'"), 0);
}

// The cloud's current snapshot lacks media while every cache says it holds
// it (a fault of an older release left such caches): the run fails naming
// media, and the next one, its cache rebuilt, stores it again.
TEST_F(CacheRunTest, AShareTheCachesSayIsStoredAndTheSnapshotLacksFailsTheRun) {
    fs->StartSnapshotTransaction(folder, nullptr, nullptr);
    fs->DeleteFile(folder, "", "media");
    const std::string lost = store.currentSnapshot(store.folderId(folderName));
    ASSERT_FALSE(inSnapshot(lost, "media/m.txt"));
    for (const char* share : {"docs", "media"}) cacheOf(share)->setLastStartedSnapshot(lost);
    RunProgress prog;
    try {
        backup(prog);
        ADD_FAILURE() << "the run ended well";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Backup failed: The share media is not in the snapshot though its cache said it was stored: its "
                  "cache is rebuilt at the next backup");
    }
    EXPECT_EQ(cacheOf("media")->getLastStartedSnapshot(), "0");
    EXPECT_EQ(cacheOf("docs")->getLastStartedSnapshot(), store.currentSnapshot(store.folderId(folderName)));

    RunProgress again;
    RunResult r = backup(again);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(inSnapshot(r.snapshot, "media/m.txt"));
    EXPECT_TRUE(inSnapshot(r.snapshot, "docs/sub/d.txt"));
}
