// The cache database's file on a volume that share users write to, and on a
// volume that fills up or turns read-only: a link at its name or in its
// folder's place is refused, never followed; a journal stays while its
// database does; a full or read-only volume is told as such, and the sound
// database on it is kept with what its last commit held.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "cloud/CloudCache.h"
#include "cloud/CloudTransaction.h"
#include "cloud/tests/CloudTestSupport.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "testsupport/MountNamespace.h"
#include "testsupport/TempDir.h"

namespace {

const char kDb[] = "cloudCache.db";

// Uses lstat, so a link counts by itself even when its target is gone. A failure of any kind reads
// as absent.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A file that can't be opened reads as empty, the same as an empty one.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Looks through a second connection, so it sees only what is committed. Errors come back in the
// text and fail the comparison. The statement stands in double quotes for the shell, so it may
// hold single quotes but no double ones.
std::string shell(const std::string& db, const std::string& sql) {
    return cloudtest::runCommand("sqlite3 -readonly '" + db + "' \"" + sql + "\" 2>&1");
}

// Describes the local side only: the row's cloudmd5 stays empty until the file is marked as sent.
// Outside a transaction each call commits by itself.
void localRow(CloudCache& c, const std::string& full) {
    c.insertFileLocalData(full, "S1", FSUtils::FT_FILE, "Size=10\n", "md5-" + full, 10);
}

// Writes into folder until its volume takes no more; true when it ended so.
bool fill(const std::string& folder) {
    int fd = open((folder + "/fill").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    bool full = false;
    // The bound keeps a volume that is larger than expected from being filled: 100000 blocks of
    // 4096 bytes are about 400 MB, after which the answer is false.
    for (int i = 0; i < 100000 && !full; ++i) {
        ssize_t n = write(fd, block.data(), block.size());
        // Only ENOSPC counts as full. A short write is still progress: the next one meets the
        // error.
        if (n < 0 && errno != ENOSPC) break;
        full = n < 0;
    }
    close(fd);
    return full;
}

// A small tmpfs of this test's own, taken away at the end.
class SmallVolume {
public:
    SmallVolume() : mDir("volume") {}
    // Runs before mDir is destroyed, so the tmpfs is off the folder by then. A cache declared
    // after the volume is destroyed first and holds no file open here.
    ~SmallVolume() {
        if (mMounted) mountns::unmount(mDir.path());
    }
    // False means the test can't run here, and why tells the reason for the skip. The caller
    // passes why in empty, since text left in it reads as a failure.
    bool mount(std::string& why) {
        if (geteuid() != 0) {
            why = "a tmpfs of our own needs root";
            return false;
        }
        mMounted = mountns::mountTmpfsPrivately(mDir.path(), 512 * 1024, why);
        // When mkdir fails mMounted stays true, so the destructor still unmounts although the
        // caller is told false.
        if (mMounted && mkdir(cacheFolder().c_str(), 0771) != 0) why = "no cache folder: errno " + std::to_string(errno);
        return mMounted && why.empty();
    }
    std::string cacheFolder() const { return mDir.path() + "/.zylor"; }
    std::string db() const { return cacheFolder() + "/" + kDb; }
    std::string root() const { return mDir.path(); }

private:
    TempDir mDir;
    bool mMounted = false;
};

}  // namespace

TEST(CloudCacheFileTest, ALinkAtTheDatabaseNameIsRefusedNeverFollowed) {
    struct Case {
        const char* name;
        bool temporary;
        bool journal;    // a journal beside the link: the link goes, an empty cache comes
        bool opens;
    };
    const Case cases[] = {
        {"persistent", false, false, false},
        {"persistent with a journal", false, true, true},
        {"restore cache", true, false, true},
    };
    // Each case gets a fresh folder with a link at the database's name. Whether the cache opens or
    // refuses, the link's target must keep its bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("cache");
        const std::string folder = dir.path() + "/.zylor";
        ASSERT_EQ(mkdir(folder.c_str(), 0771), 0);
        const std::string elsewhere = dir.path() + "/elsewhere";
        ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
        // Another volume's cache, say.
        {
            // Closed at the end of this scope, so the bytes read next are final and a later
            // difference can only come from the cache under test.
            CloudCache other(elsewhere, "target", false, "p2");
            localRow(other, "p2/theirs.txt");
        }
        const std::string target = slurp(elsewhere + "/target");
        ASSERT_EQ(symlink((elsewhere + "/target").c_str(), (folder + "/" + kDb).c_str()), 0);
        if (c.journal) std::ofstream(folder + "/" + kDb + "-journal") << "";
        // Held by pointer because the constructor may throw, and the checks after the try need to
        // know whether it did.
        std::unique_ptr<CloudCache> cache;
        try {
            cache.reset(new CloudCache(folder, kDb, c.temporary, "p1"));
        } catch (const Exception& e) {
            EXPECT_FALSE(c.opens) << e.what();
            EXPECT_EQ(std::string(e.what()), "The cloud cache " + folder + "/" + kDb + " is a symbolic link: refused");
        }
        EXPECT_EQ(cache != nullptr, c.opens);
        if (cache) {
            // A write that would land in the target if the link were still there.
            localRow(*cache, "p1/a.txt");
            struct stat st;
            // stat would follow a link and report a regular file; lstat shows what stands at the
            // name itself.
            ASSERT_EQ(lstat((folder + "/" + kDb).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
        }
        // Compared inside EXPECT_TRUE so that a failure does not print two binary databases.
        EXPECT_TRUE(slurp(elsewhere + "/target") == target) << "the link's target was written";
        EXPECT_EQ(cloudtest::runCommand("ls -A '" + elsewhere + "'"), "target");
    }
}

TEST(CloudCacheFileTest, ACacheFolderSwappedForALinkAfterItsOpeningIsNotFollowed) {
    TempDir dir("cache");
    const std::string folder = dir.path() + "/.zylor";
    ASSERT_EQ(mkdir(folder.c_str(), 0771), 0);
    CloudCache cache(folder, kDb, false, "p1");
    localRow(cache, "p1/a.txt");
    // Another cache elsewhere, and the folder made a link to it.
    const std::string elsewhere = dir.path() + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    { CloudCache other(elsewhere, kDb, false, "p2"); }
    const std::string before = slurp(elsewhere + "/" + kDb);
    // The open connection keeps its file, now under moved, while the old path leads to a sound
    // database of the same name. Opening by path alone would take that one.
    ASSERT_EQ(rename(folder.c_str(), (dir.path() + "/moved").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);
    EXPECT_TRUE(cache.fileReplaced());
    EXPECT_THROW(cache.reopen(), Exception);
    EXPECT_TRUE(slurp(elsewhere + "/" + kDb) == before) << "the other cache was written";
    EXPECT_EQ(cloudtest::runCommand("ls -A '" + elsewhere + "'"), kDb);
}

TEST(CloudCacheFileTest, AJournalStaysWhileItsDatabaseCanNotBeRemoved) {
    TempDir dir("cache");
    // A folder at the database's name: no file removal takes it, and SQLite
    // can't open it.
    ASSERT_EQ(mkdir(dir.file(kDb).c_str(), 0755), 0);
    // With a file inside, the folder can't be removed by rmdir either.
    std::ofstream(dir.file(kDb) + "/inside") << "kept\n";
    std::ofstream(dir.file(std::string(kDb) + "-journal")) << "what rolls it back\n";
    EXPECT_THROW(CloudCache(dir.path(), kDb, false, "p1"), Exception);
    // A journal is what undoes a half-written transaction, so losing it while the database stays
    // would make that damage permanent.
    EXPECT_EQ(slurp(dir.file(std::string(kDb) + "-journal")), "what rolls it back\n");
    EXPECT_EQ(slurp(dir.file(kDb) + "/inside"), "kept\n");
}

TEST(CloudCacheFileTest, AFullVolumeIsToldAndItsSoundCacheKeptWithItsLastCommit) {
    SmallVolume volume;
    std::string why;
    if (!volume.mount(why)) GTEST_SKIP() << why;
    CloudCache cache(volume.cacheFolder(), kDb, false, "p3");
    cache.setLastStartedSnapshot("S1");
    cache.beginTransaction();
    localRow(cache, "p3/kept.txt");
    for (int i = 0; i < 300; ++i) localRow(cache, "p3/sent " + std::to_string(i) + ".txt");
    cache.commitTransaction();
    ASSERT_TRUE(fill(volume.root()));

    // The probe runs outside a transaction, as checkWritable returns at once inside one. Its
    // insert finds no room, and the refusal sets volumeProblem.
    EXPECT_THROW(cache.checkWritable(), CloudCache::VolumeUnusable);
    EXPECT_EQ(cache.volumeProblem(), "The volume of share p3 is full");
    // A scan's transaction that runs out of room rolls back whole.
    cache.beginTransaction();
    // Room may run out at an insert, when SQLite spills pages, or only at the commit, so both
    // stand inside the try.
    try {
        for (int i = 0; i < 2000; ++i) localRow(cache, "p3/new " + std::to_string(i) + ".txt");
        cache.commitTransaction();
        FAIL() << "a full volume took 2000 rows";
    } catch (const CloudCache::VolumeUnusable& e) {
        EXPECT_EQ(std::string(e.what()), "The volume of share p3 is full");
    }
    // The 1 kept row and the 300 sent ones; none of the 2000 new ones stayed.
    EXPECT_EQ(shell(volume.db(), "SELECT count(*) FROM files;"), "301");
    // Marks of sent files that a full volume loses leave the cache stale,
    // not emptied.
    EXPECT_EQ(cache.getLastStartedSnapshot(), "S1");
    // Neither limit is meant to be reached by 300 marks, so they share one transaction and are
    // lost together.
    cache.beginBatch(1000, 60000);
    try {
        for (int i = 0; i < 300; ++i) cache.markSent("p3", "sent " + std::to_string(i) + ".txt");
        cache.endBatch();
        FAIL() << "a full volume took 300 marks";
    } catch (const CloudCache::MarkFailed& e) {
        EXPECT_EQ(std::string(e.what()), "The volume of share p3 is full");
    }
    // The cache already answers "0" while the file still says S1, because the full volume can't
    // take the new stamp. The refusal inside the batch noted the lost marks.
    EXPECT_EQ(cache.getLastStartedSnapshot(), "0");
    EXPECT_EQ(shell(volume.db(), "SELECT count(*) FROM files WHERE cloudmd5 = '';"), "301");
    EXPECT_EQ(shell(volume.db(), "SELECT snapshotid FROM lastsnapshotid;"), "S1");
    EXPECT_FALSE(exists(volume.db() + "-journal"));

    // Room again: the stale stamp is written, and the cache takes writes.
    ASSERT_EQ(unlink((volume.root() + "/fill").c_str()), 0);
    // The probe passes now, so the lost marks make checkWritable store "0" before it clears the
    // volume's problem.
    cache.checkWritable();
    EXPECT_EQ(cache.volumeProblem(), "");
    EXPECT_EQ(shell(volume.db(), "SELECT snapshotid FROM lastsnapshotid;"), "0");
    localRow(cache, "p3/later.txt");
    EXPECT_EQ(shell(volume.db(), "SELECT count(*) FROM files;"), "302");
}

TEST(CloudCacheFileTest, ANewCacheOnAFullVolumeIsToldAsSuchNotAsDamage) {
    SmallVolume volume;
    std::string why;
    if (!volume.mount(why)) GTEST_SKIP() << why;
    // A restore cache can't even be made on a full volume: told, not a damage.
    ASSERT_TRUE(fill(volume.root()));
    try {
        // The volume was filled before any database existed, so the constructor itself has to
        // throw, and with the volume's own exception type.
        CloudCache restoreCache(volume.cacheFolder(), "cloudCache.db.restore", true, "p4");
        FAIL() << "a full volume took a new cache";
    } catch (const CloudCache::VolumeUnusable& e) {
        EXPECT_EQ(std::string(e.what()), "The volume of share p4 is full");
    }
}

TEST(CloudCacheFileTest, AReadOnlyVolumeIsToldAndItsCacheKept) {
    SmallVolume volume;
    std::string why;
    if (!volume.mount(why)) GTEST_SKIP() << why;
    {
        // Closed before the remount: Linux refuses to turn a volume read-only while a file on it
        // is open for writing.
        CloudCache cache(volume.cacheFolder(), kDb, false, "p5");
        localRow(cache, "p5/kept.txt");
    }
    ASSERT_EQ(mount(nullptr, volume.root().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << errno;
    // Opening succeeds on the read-only volume; it is the writes that are refused.
    CloudCache cache(volume.cacheFolder(), kDb, false, "p5");
    try {
        cache.checkWritable();
        FAIL() << "a read-only volume took a write";
    } catch (const CloudCache::VolumeUnusable& e) {
        EXPECT_EQ(std::string(e.what()), "The volume of share p5 is read-only");
    }
    // An ordinary write meets the same exception type as the probe, so callers need not probe
    // first to tell the cause.
    EXPECT_THROW(localRow(cache, "p5/new.txt"), CloudCache::VolumeUnusable);
    EXPECT_EQ(shell(volume.db(), "SELECT path||'/'||filename FROM files;"), "p5/kept.txt");
}

TEST(CloudCacheFileTest, AListingLeavesAShareWhoseVolumeRefusedAWriteToThePortal) {
    SmallVolume volume;
    std::string why;
    if (!volume.mount(why)) GTEST_SKIP() << why;
    TempDir other("other");
    ASSERT_EQ(mkdir((other.path() + "/.zylor").c_str(), 0771), 0);
    CloudCache full(volume.cacheFolder(), kDb, false, "p3");
    CloudCache roomy(other.path() + "/.zylor", kDb, false, "docs");
    ShareDataMap shares{{"p3", ShareData(volume.root(), "p3")}, {"docs", ShareData(other.path(), "docs")}};
    CloudTransaction::CacheMap caches{{"p3", &full}, {"docs", &roomy}};
    {
        // The control: with room on both volumes the share is listed from its cache, so the later
        // false comes from the refusal.
        CloudTransaction before(nullptr, shares, SharePathMap(), caches, nullptr);
        EXPECT_TRUE(before.cachesHoldAllOf("p3/a"));
    }
    ASSERT_TRUE(fill(volume.root()));
    // Filling the volume tells the cache nothing. This refused probe records the problem that the
    // next transaction finds.
    EXPECT_THROW(full.checkWritable(), CloudCache::VolumeUnusable);
    // Built from the same map, which still holds p3, so it is the transaction that leaves the
    // share out. The other share is unaffected.
    CloudTransaction listing(nullptr, shares, SharePathMap(), caches, nullptr);
    EXPECT_FALSE(listing.cachesHoldAllOf("p3/a"));
    EXPECT_TRUE(listing.cachesHoldAllOf("docs/a"));
    EXPECT_EQ(listing.getCloudCacheMap().count("p3"), 0u);
    EXPECT_EQ(listing.whyNotInRun("p3"), "The volume of share p3 is full");
}
