#include "cloud/CloudCache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <set>
#include <thread>

#include "cloud/tests/CloudTestSupport.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "testsupport/TempDir.h"

namespace {

bool exists(const std::string& path) {
    FSUtils::FileInfo info;
    return FSUtils::getFileInfo(path.c_str(), info);
}

// The sqlite3 shell's answer to sql on db, without its last line end.
std::string shell(const std::string& db, const std::string& sql) {
    return cloudtest::runCommand("sqlite3 '" + db + "' \"" + sql + "\" 2>&1");
}

std::set<std::string> names(CloudFilesIterator* it) {
    std::unique_ptr<CloudFilesIterator> owner(it);
    std::set<std::string> out;
    for (int i = 0; i < 1000; ++i) {
        CloudFile* f = it->next();
        if (f == nullptr) break;
        out.insert(f->path + "|" + f->name);
    }
    return out;
}

void cloudRow(CloudCache& c, const std::string& path, const std::string& name,
              int type = FSUtils::FT_FILE, long long size = 10) {
    c.insertFileCloudData(path, name, "s1", type, "Size=10\n", "md5-" + name, size);
}

TEST(CloudCacheTest, TablesAndRowsAsTheShellReadsThem) {
    TempDir dir("cache");
    {
        CloudCache c(dir.path(), "cloudCache.db", false);
        EXPECT_EQ(c.getLastStartedSnapshot(), "");
        EXPECT_TRUE(c.isEmpty());
        c.setLastStartedSnapshot("0");
        EXPECT_FALSE(c.isEmpty());
        c.setLastStartedSnapshot("1700000000000");
        c.beginTransaction();
        c.insertFileLocalData("/share/dir/a.txt", "1700000000000", FSUtils::FT_FILE, "Uid=1\n",
                              "aaaa", 5);
        c.insertFileLocalData("share/dir", "1700000000000", FSUtils::FT_DIR, "Uid=1\n", "dddd",
                              0);
        c.commitTransaction();
    }
    std::string db = dir.file("cloudCache.db");
    EXPECT_EQ(shell(db, "SELECT * FROM lastsnapshotid;"), "0|1700000000000");
    EXPECT_EQ(shell(db,
                    "SELECT path,filename,snapshotid,localfiletype,localmd5,localfilesize,"
                    "cloudfiletype,cloudmd5,cloudfilesize,istouched FROM files ORDER BY filename;"),
              "share/dir|a.txt|1700000000000|file|aaaa|5|||0|1\n"
              "share|dir|1700000000000|Directory|dddd|0|||0|1");
    std::string schema = shell(db, ".schema files");
    EXPECT_NE(schema.find("UNIQUE (path, filename) ON CONFLICT REPLACE"), std::string::npos)
        << schema;
}

TEST(CloudCacheTest, LocalAndCloudSidesAndTotals) {
    TempDir dir("cache");
    CloudCache c(dir.path(), "cloudCache.db", false);
    cloudRow(c, "share", "a");
    c.insertFileLocalData("share/a", "S", FSUtils::FT_FILE, "Size=7\n", "new", 7);
    c.insertFileLocalData("share/b", "S", FSUtils::FT_FILE, "Size=3\n", "bb", 3);
    c.insertFileLocalData("share/d", "S", FSUtils::FT_DIR, "", "dd", 0);
    long long size = -1;
    int count = -1;
    c.getChangedFilesDetails("S", size, count);
    EXPECT_EQ(size, 10);
    EXPECT_EQ(count, 2);
    // The cloud side stayed when the local side was recorded.
    std::unique_ptr<CloudFilesIterator> all(c.list("", true));
    CloudFile* f = all->next();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->md5, "md5-a");
    EXPECT_EQ(f->info.size, 10u);
    all.reset();

    c.updateFileCloudData("share", "a");
    c.getChangedFilesDetails("S", size, count);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(names(c.listUpdatedFile("S")), (std::set<std::string>{"share|b", "share|d"}));
    c.getTotalFilesDetails("S", size, count);
    EXPECT_EQ(size, 10);
    EXPECT_EQ(count, 2);
    c.getTotalFilesDetails("none", size, count);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(count, 0);

    // Recording from the cloud replaces the row and empties the local side.
    cloudRow(c, "share", "b");
    c.getChangedFilesDetails("S", size, count);
    EXPECT_EQ(count, 0);
}

TEST(CloudCacheTest, ListingsSelectTheFolderAndBelowLiterally) {
    TempDir dir("cache");
    CloudCache c(dir.path(), "cloudCache.db", false);
    cloudRow(c, "", "share", FSUtils::FT_DIR, 0);
    cloudRow(c, "", "share2", FSUtils::FT_DIR, 0);
    cloudRow(c, "share", "x");
    cloudRow(c, "share/sub", "y");
    cloudRow(c, "share2", "sibling");
    cloudRow(c, "sha_e", "underscore");
    cloudRow(c, "Share", "upper");
    cloudRow(c, "share%", "percent");
    c.insertFileLocalData("share/local", "S", FSUtils::FT_FILE, "", "l", 1);

    EXPECT_EQ(names(c.list("", false)), (std::set<std::string>{"|share", "|share2"}));
    EXPECT_EQ(names(c.list("/", false)), (std::set<std::string>{"|share", "|share2"}));
    EXPECT_EQ(names(c.list("share", false)), (std::set<std::string>{"|x"}));
    EXPECT_EQ(names(c.list("/share", true)), (std::set<std::string>{"|x", "sub|y"}));
    EXPECT_EQ(names(c.list("sha_e", true)), (std::set<std::string>{"|underscore"}));
    EXPECT_EQ(names(c.list("share%", true)), (std::set<std::string>{"|percent"}));
    EXPECT_EQ(names(c.list("", true)).size(), 8u);
}

TEST(CloudCacheTest, DeletionPassAndRestoreSelection) {
    TempDir dir("cache");
    CloudCache c(dir.path(), "cloudCache.db", false);
    cloudRow(c, "share", "gone");                                         // in the cloud only
    c.insertFileLocalData("share/never", "old", FSUtils::FT_FILE, "", "n", 1);  // never sent
    c.insertFileLocalData("share/kept", "S", FSUtils::FT_FILE, "", "k", 1);
    c.deleteLocalFilesBySnapshotID("S");
    c.deleteFileBySnapshotID("S");
    std::string path, name;
    ASSERT_TRUE(c.getNextDeletedFile(path, name));
    EXPECT_EQ(path + "/" + name, "share/gone");
    c.deleteFile(path, name);
    EXPECT_FALSE(c.getNextDeletedFile(path, name));
    EXPECT_EQ(names(c.list("", true)), std::set<std::string>{});
    EXPECT_EQ(shell(dir.file("cloudCache.db"), "SELECT filename FROM files;"), "kept");

    // Restore: cloud entries missing locally or differing are fetched.
    cloudRow(c, "share", "r1");
    cloudRow(c, "share", "r2");
    c.insertFileLocalData("share/r2", "S", FSUtils::FT_FILE, "", "md5-r2", 10);
    EXPECT_EQ(names(c.listRestoreFiles()), (std::set<std::string>{"share|r1"}));
    long long size;
    int count;
    c.getRestoredFilesDetails(size, count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(size, 10);
    // Overwrite and keep both take the files described alike too, marked
    // so: their content is checked where they stand. A folder comes in any
    // mode, alike or not: a file restored into it changes its time, which
    // the restore sets back. It counts as no file.
    cloudRow(c, "share", "dir", FSUtils::FT_DIR);
    c.insertFileLocalData("share/dir", "S", FSUtils::FT_DIR, "", "md5-dir", 10);
    EXPECT_EQ(names(c.listRestoreFiles()), (std::set<std::string>{"share|r1", "share|dir"}));
    std::map<std::string, bool> alike;
    {
        std::unique_ptr<CloudFilesIterator> it(c.listRestoreFiles(true));
        for (CloudFile* f = it->next(); f != nullptr && alike.size() < 100; f = it->next())
            alike[f->path + "|" + f->name] = f->localAlike;
    }
    EXPECT_EQ(alike, (std::map<std::string, bool>{{"share|dir", true}, {"share|r1", false}, {"share|r2", true}}));
    c.getRestoredFilesDetails(size, count, true);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(size, 20);
    c.deleteFile("share", "dir");
    c.resetIsTouched();
    EXPECT_EQ(names(c.listRestoreFiles()), (std::set<std::string>{"share|r1", "share|r2"}));
}

TEST(CloudCacheTest, NullColumnsReadAsEmptyAndIteratorOutlivesCache) {
    TempDir dir("cache");
    auto c = std::make_unique<CloudCache>(dir.path(), "cloudCache.db", false);
    shell(dir.file("cloudCache.db"),
          "INSERT INTO files (path,filename,cloudmd5) VALUES (NULL,'n','x');");
    std::unique_ptr<CloudFilesIterator> it(c->list("", true));
    CloudFile* f = it->next();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->path, "");
    EXPECT_EQ(f->metadata, "");
    it.reset(c->list("", true));
    c.reset();
    EXPECT_THROW(it->next(), Exception) << "a listing cut short says so";
}

TEST(CloudCacheTest, RestoreCacheStartsEmptyAndLeavesNothing) {
    TempDir dir("cache");
    dir.write("cloudCache.db.restore", "left by a crashed run");
    dir.write("cloudCache.db.restore-journal", "x");
    {
        CloudCache c(dir.path(), "cloudCache.db.restore", true);
        EXPECT_TRUE(c.isEmpty());
        cloudRow(c, "share", "a");
        EXPECT_EQ(names(c.list("share", false)).size(), 1u);
    }
    EXPECT_FALSE(exists(dir.file("cloudCache.db.restore")));
    EXPECT_FALSE(exists(dir.file("cloudCache.db.restore-journal")));
    // No process-wide temporary folder was set.
    EXPECT_EQ(sqlite3_temp_directory, nullptr);
}

TEST(CloudCacheTest, CorruptionIsReplacedUnlessDebugMode) {
    for (bool debug : {true, false}) {
        SCOPED_TRACE(debug);
        TempDir dir("cache");
        {
            CloudCache c(dir.path(), "cloudCache.db", false);
            for (int i = 0; i < 50; ++i) cloudRow(c, "share", "f" + std::to_string(i));
        }
        ASSERT_TRUE(cloudtest::damageRows(dir.file("cloudCache.db")));
        CloudCache c(dir.path(), "cloudCache.db", false);
        c.setDebugMode(debug);
        long long size;
        int count;
        EXPECT_THROW(c.getRestoredFilesDetails(size, count), Exception);
        if (debug) {
            EXPECT_THROW(c.getRestoredFilesDetails(size, count), Exception);
        } else {
            c.getRestoredFilesDetails(size, count);
            EXPECT_EQ(count, 0);
            cloudRow(c, "share", "again");
            EXPECT_EQ(names(c.list("share", false)).size(), 1u);
        }
    }
}

// What a scan could not read is kept with what lies below it, literally:
// a sibling sharing its name's start is not; a row the scan saw keeps its
// local side; a row the cloud never held is not kept.
TEST(CloudCacheTest, KeepUnseenKeepsTheEntryAndWhatLiesBelowIt) {
    TempDir dir("cache");
    CloudCache c(dir.path(), "cloudCache.db", false);
    cloudRow(c, "share", "closed", FSUtils::FT_DIR);
    cloudRow(c, "share/closed", "a");
    cloudRow(c, "share/closed/d", "b");
    cloudRow(c, "share/closed2", "c");
    cloudRow(c, "share", "other");
    cloudRow(c, "share/closed", "seen");
    c.insertFileLocalData("share/closed/seen", "s2", FSUtils::FT_FILE, "Size=11\n", "changed", 11);
    c.insertFileLocalData("share/closed/new", "s1", FSUtils::FT_FILE, "Size=1\n", "fresh", 1);
    c.keepUnseen("share/closed", "s2");
    EXPECT_EQ(shell(dir.file("cloudCache.db"),
                    "SELECT path||'/'||filename||' '||localmd5 FROM files WHERE snapshotid='s2' ORDER BY 1;"),
              "share/closed md5-closed\nshare/closed/a md5-a\nshare/closed/d/b md5-b\n"
              "share/closed/seen changed");
    // Nothing kept is sent again.
    EXPECT_EQ(names(c.listUpdatedFile("s2")), (std::set<std::string>{"share/closed|seen"}));
}

// A listing of the changed files that a failed step or a rebuild of the
// database cuts short says so.
TEST(CloudCacheTest, ChangedFilesListingCutShortThrows) {
    TempDir dir("cache");
    {
        CloudCache c(dir.path(), "cloudCache.db", false);
        c.beginTransaction();
        for (int i = 0; i < 200; ++i)
            c.insertFileLocalData("share/" + std::string(100, 'f') + std::to_string(i), "S", FSUtils::FT_FILE,
                                  "Size=1\n", "m" + std::to_string(i), 1);
        c.commitTransaction();
    }
    {
        // Opened afresh, nothing of the file is held in memory.
        CloudCache c(dir.path(), "cloudCache.db", false);
        c.setDebugMode(true);
        ASSERT_TRUE(cloudtest::damageRows(dir.file("cloudCache.db")));
        std::unique_ptr<CloudFilesIterator> changed(c.listUpdatedFile("S"));
        EXPECT_THROW(changed->next(), Exception);
    }
    TempDir other("cache2");
    CloudCache c(other.path(), "cloudCache.db", false);
    c.insertFileLocalData("share/a", "S", FSUtils::FT_FILE, "Size=1\n", "m1", 1);
    c.insertFileLocalData("share/b", "S", FSUtils::FT_FILE, "Size=1\n", "m2", 1);
    std::unique_ptr<CloudFilesIterator> changed(c.listUpdatedFile("S"));
    ASSERT_NE(changed->next(), nullptr);
    c.reopen();
    EXPECT_THROW(changed->next(), Exception);
}

}  // namespace

namespace {

// 200 rows the cloud holds, of snapshot S, on several pages.
void fillCloudRows(const std::string& dir) {
    CloudCache c(dir, "cloudCache.db", false);
    c.beginTransaction();
    for (int i = 0; i < 200; ++i)
        c.insertFileCloudData("share", std::string(100, 'f') + std::to_string(i), "S", FSUtils::FT_FILE, "Size=1\n",
                              "m" + std::to_string(i), 1);
    c.commitTransaction();
}

}  // namespace

// Every listing of the cache, not only the changed files', says so when a
// failed step or a rebuild of the database cuts it short.
TEST(CloudCacheTest, EveryListingCutShortThrows) {
    struct Kind {
        const char* name;
        std::function<CloudFilesIterator*(CloudCache&)> list;
    } kinds[] = {
        {"all", [](CloudCache& c) { return c.list("", true); }},
        {"a folder", [](CloudCache& c) { return c.list("/share", false); }},
        {"below a folder", [](CloudCache& c) { return c.list("share", true); }},
        {"to restore", [](CloudCache& c) { return c.listRestoreFiles(); }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        TempDir dir("cache");
        fillCloudRows(dir.path());
        {
            // Opened afresh, nothing of the file is held in memory; the
            // first row is read before the damage.
            CloudCache c(dir.path(), "cloudCache.db", false);
            std::unique_ptr<CloudFilesIterator> it(kind.list(c));
            ASSERT_NE(it->next(), nullptr);
            ASSERT_TRUE(cloudtest::damageRows(dir.file("cloudCache.db")));
            bool threw = false;
            for (int i = 0; i < 300 && !threw; ++i) {
                try {
                    if (it->next() == nullptr) break;
                } catch (const Exception&) {
                    threw = true;
                }
            }
            EXPECT_TRUE(threw);
        }
        TempDir other("cache2");
        fillCloudRows(other.path());
        CloudCache c(other.path(), "cloudCache.db", false);
        std::unique_ptr<CloudFilesIterator> it(kind.list(c));
        ASSERT_NE(it->next(), nullptr);
        c.reopen();
        EXPECT_THROW(it->next(), Exception);
    }
}

// The rows a deletion pass is handed end with an error, not as fewer rows,
// when a step fails: the deletions of the rest would not go.
TEST(CloudCacheTest, DeletionPassCutShortThrows) {
    TempDir dir("cache");
    fillCloudRows(dir.path());
    // Opened afresh, nothing of the file is held in memory.
    CloudCache c(dir.path(), "cloudCache.db", false);
    c.deleteFileBySnapshotID("T");
    std::string path, name;
    ASSERT_TRUE(c.getNextDeletedFile(path, name));
    ASSERT_TRUE(cloudtest::damageRows(dir.file("cloudCache.db")));
    int rows = 1;
    bool threw = false;
    try {
        while (rows < 300 && c.getNextDeletedFile(path, name)) ++rows;
    } catch (const Exception&) {
        threw = true;
    }
    EXPECT_TRUE(threw) << rows << " rows";
    EXPECT_LT(rows, 200);
}

namespace {

std::string head(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text(16, '\0');
    in.read(&text[0], 16);
    return in ? text : std::string();
}

// Empty, whole on disk, without a journal, and taking rows.
void expectStartedAnew(CloudCache& c, TempDir& dir) {
    EXPECT_TRUE(c.isEmpty());
    EXPECT_TRUE(names(c.list("", true)).empty());
    EXPECT_FALSE(exists(dir.file("cloudCache.db-journal")));
    EXPECT_EQ(shell(dir.file("cloudCache.db"), "PRAGMA integrity_check"), "ok");
    cloudRow(c, "share", "again");
    EXPECT_EQ(names(c.list("share", false)).size(), 1u);
}

const char kOtherShape[] = "CREATE TABLE files (path TEXT, name TEXT); INSERT INTO files VALUES ('a', 'b');";

}  // namespace

// What opening a cache does with what it finds at its path: a file that is
// damaged or no database starts anew, empty, and the next backup rebuilds
// it; anything else that can't be opened is left as it is and thrown.
TEST(CloudCacheTest, OpeningStartsADamagedFileAnewAndKeepsWhatIsNotDamage) {
    struct Case {
        const char* name;
        std::function<void(TempDir&)> make;
        bool opens;
    };
    const Case cases[] = {
        {"head overwritten",
         [](TempDir& dir) {
             fillCloudRows(dir.path());
             ASSERT_TRUE(cloudtest::damageHead(dir.file("cloudCache.db")));
         },
         true},
        {"never a database", [](TempDir& dir) { dir.write("cloudCache.db", std::string(8192, 'j')); }, true},
        {"never a database, a journal beside it",
         [](TempDir& dir) {
             dir.write("cloudCache.db", std::string(8192, 'j'));
             dir.write("cloudCache.db-journal", "j");
         },
         true},
        {"a database of another shape", [](TempDir& dir) { shell(dir.file("cloudCache.db"), kOtherShape); }, false},
        {"a folder", [](TempDir& dir) { dir.makeDir("cloudCache.db"); }, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir("cache");
        k.make(dir);
        const std::string before = head(dir.file("cloudCache.db"));
        if (k.opens) {
            CloudCache c(dir.path(), "cloudCache.db", false);
            expectStartedAnew(c, dir);
        } else {
            EXPECT_THROW(CloudCache(dir.path(), "cloudCache.db", false), Exception);
            EXPECT_EQ(head(dir.file("cloudCache.db")), before);
        }
    }
}

// Opened anew over a file damaged since: the cache starts anew and its
// generation moves, unless debug mode keeps the file; a database of
// another shape is kept and thrown.
TEST(CloudCacheTest, ReopeningOverADamagedFileStartsAnewUnlessDebugMode) {
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        TempDir dir("cache");
        fillCloudRows(dir.path());
        CloudCache c(dir.path(), "cloudCache.db", false);
        c.setDebugMode(debug);
        c.setLastStartedSnapshot("S");
        const unsigned before = c.generation();
        ASSERT_TRUE(cloudtest::damageHead(dir.file("cloudCache.db")));
        if (debug) {
            EXPECT_THROW(c.reopen(), Exception);
            EXPECT_EQ(head(dir.file("cloudCache.db")), std::string(16, 'x'));
        } else {
            c.reopen();
            expectStartedAnew(c, dir);
        }
        EXPECT_NE(c.generation(), before);
    }
    TempDir dir("cache");
    CloudCache c(dir.path(), "cloudCache.db", false);
    ASSERT_EQ(unlink(dir.file("cloudCache.db").c_str()), 0);
    shell(dir.file("cloudCache.db"), kOtherShape);
    EXPECT_THROW(c.reopen(), Exception);
    EXPECT_EQ(shell(dir.file("cloudCache.db"), "SELECT * FROM files"), "a|b");
}

// A damaged database replaced by an empty one, and one opened anew, move
// the cache's generation on; a failure that replaces nothing does not.
TEST(CloudCacheTest, GenerationMovesWhenTheDatabaseStartsAnew) {
    for (bool debug : {true, false}) {
        SCOPED_TRACE(debug);
        TempDir dir("cache");
        fillCloudRows(dir.path());
        CloudCache c(dir.path(), "cloudCache.db", false);
        c.setDebugMode(debug);
        const unsigned opened = c.generation();
        c.reopen();
        const unsigned before = c.generation();
        EXPECT_NE(before, opened);
        ASSERT_TRUE(cloudtest::damageHead(dir.file("cloudCache.db")));
        EXPECT_THROW(c.getLastStartedSnapshot(), Exception);
        EXPECT_EQ(c.generation() != before, !debug);
    }
}

// The command line lists the running backup's snapshot from the cache the
// backup thread writes: one connection, each use by one thread at a time.
// SQLite is not instrumented, so the cache's own count of clashes tells.
TEST(CloudCacheTest, ABackupWritingAndAListingReadingTakeTurnsOnTheConnection) {
    TempDir dir("cache");
    CloudCache c(dir.path(), "cloudCache.db", false);
    c.setLastStartedSnapshot("s1");
    const int kRows = 1000;
    std::atomic<bool> written{false};
    std::string failure;
    std::thread backup([&] {
        try {
            c.beginBatch(50, 1000);
            for (int i = 0; i < kRows; ++i) {
                c.insertFileLocalData("share/dir/f" + std::to_string(i), "s1", FSUtils::FT_FILE,
                                      "Size=1\n", "md5", 1);
                c.commit();
            }
            c.endBatch();
        } catch (const Exception& e) {
            failure = e.details();
        }
        written = true;
    });
    int rounds = 0;
    long long size = 0;
    int count = 0;
    // Until the writer is done, and a few rounds at least.
    for (; rounds < 1000000 && (!written || rounds < 20); ++rounds) {
        std::unique_ptr<CloudFilesIterator> it(c.list("share/dir", false));
        for (int i = 0; i <= kRows && it->next() != nullptr; ++i) {
        }
        c.getTotalFilesDetails("s1", size, count);
    }
    backup.join();
    EXPECT_EQ(failure, "");
    EXPECT_GE(rounds, 20);
    EXPECT_EQ(c.clashes(), 0u);
    c.getTotalFilesDetails("s1", size, count);
    EXPECT_EQ(count, kRows);
}

// Cleared, a cache claims no snapshot: its rows and its stamp go in one
// transaction, which a caller's own rolls back whole.
TEST(CloudCacheTest, ClearTakesTheStampWithTheRows) {
    TempDir dir("cache");
    CloudCache c(dir.path(), "cloudCache.db", false);
    c.setLastStartedSnapshot("1700000000000");
    cloudRow(c, "share", "a.txt");
    c.beginTransaction();
    c.clear();
    c.rollbackTransaction();
    EXPECT_EQ(c.getLastStartedSnapshot(), "1700000000000");
    EXPECT_EQ(names(c.list("share", false)), std::set<std::string>{"|a.txt"});

    c.clear();
    EXPECT_TRUE(c.isEmpty());
    EXPECT_EQ(names(c.list("share", false)), std::set<std::string>{});
    const std::string db = dir.file("cloudCache.db");
    EXPECT_EQ(shell(db, "SELECT count(*) FROM lastsnapshotid;"), "0");
    EXPECT_EQ(shell(db, "SELECT count(*) FROM files;"), "0");
}

namespace {

// An entry stored as the scan stores it: in one step where its row shows it
// as the cloud took it; whether it did.
bool store(CloudCache& c, const std::string& fullPath, const std::string& snapshot, int type,
           const std::string& attr, const std::string& md5, long long size, const std::string& stamp) {
    if (c.touchAsCloud(fullPath, snapshot, type, attr, md5, size, stamp)) return true;
    c.insertFileLocalData(fullPath, snapshot, type, attr, md5, size, stamp);
    return false;
}

}  // namespace

// A file whose description is the cloud's but whose change stamp moved since
// the cloud took it is listed and counted as changed until it is sent again;
// a folder has no stamp, and what the scan could not read is not sent. Only
// an entry that is not listed is stored in one step.
TEST(CloudCacheTest, AMovedChangeStampListsAFileDescribedAsBefore) {
    TempDir dir("cache");
    CloudCache c(dir.path(), "cloudCache.db", false);
    auto changed = [&](const std::string& snapshot) {
        long long size = -1;
        int count = -1;
        c.getChangedFilesDetails(snapshot, size, count);
        std::set<std::string> listed = names(c.listUpdatedFile(snapshot));
        EXPECT_EQ(static_cast<size_t>(count), listed.size() - listed.count("share|d"));
        return listed;
    };
    // Whether a was stored in one step.
    auto scan = [&](const std::string& snapshot, const std::string& stampA) {
        bool asCloud = store(c, "share/a", snapshot, FSUtils::FT_FILE, "Size=10\n", "m", 10, stampA);
        store(c, "share/b", snapshot, FSUtils::FT_FILE, "Size=10\n", "m", 10, "7:100.000000000");
        store(c, "share/d", snapshot, FSUtils::FT_DIR, "", "dm", 0, "");
        return asCloud;
    };
    scan("S1", "5:100.000000000");
    for (const char* name : {"a", "b", "d"}) c.updateFileCloudData("share", name);
    EXPECT_EQ(changed("S1"), std::set<std::string>{});

    struct Case {
        const char* what;
        const char* stamp;
        bool listed;
    };
    const Case cases[] = {
        {"as before", "5:100.000000000", false},
        {"a write whose times were put back", "5:100.000000001", true},
        {"a new file renamed over it", "6:100.000000000", true},
        {"then as it was sent", "5:100.000000000", false},
    };
    int snapshot = 2;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string s = "S" + std::to_string(snapshot++);
        EXPECT_EQ(scan(s, k.stamp), !k.listed);
        EXPECT_EQ(changed(s), k.listed ? std::set<std::string>{"share|a"} : std::set<std::string>{});
    }

    // Sent, settled or not: the cloud's stamp is the one the scan saw.
    scan("S9", "8:200.000000000");
    c.updateFileCloudData("share", "a", false);
    EXPECT_EQ(changed("S9"), std::set<std::string>{"share|a"}) << "unsettled stays changed";
    c.updateFileCloudData("share", "a");
    EXPECT_EQ(changed("S9"), std::set<std::string>{});

    // Unseen by the next scan: its cloud side stands, stamp included.
    scan("S10", "9:300.000000000");
    c.keepUnseen("share/a", "S11");
    c.insertFileLocalData("share/b", "S11", FSUtils::FT_FILE, "Size=10\n", "m", 10, "7:100.000000000");
    c.insertFileLocalData("share/d", "S11", FSUtils::FT_DIR, "", "dm", 0);
    EXPECT_EQ(changed("S11"), std::set<std::string>{});

    // Rebuilt from the cloud: nothing tells the disk holds what the cloud
    // does. Described as the cloud's, it is unchecked, not changed, until
    // its content was compared; the same content takes the scan's stamp,
    // and a later move of it tells.
    cloudRow(c, "share", "b");
    cloudRow(c, "share", "c");
    EXPECT_FALSE(store(c, "share/b", "S12", FSUtils::FT_FILE, "Size=10\n", "md5-b", 10, "7:100.000000000"));
    EXPECT_FALSE(store(c, "share/c", "S12", FSUtils::FT_FILE, "Size=10\n", "md5-c", 10, "8:100.000000000"));
    EXPECT_EQ(changed("S12"), std::set<std::string>{});
    std::vector<CloudFile> unchecked;
    c.takeUnchecked("S12", 1, unchecked);
    EXPECT_EQ(unchecked.size(), 1u) << "at most as many as asked for";
    unchecked.clear();
    c.takeUnchecked("S12", 10, unchecked);
    ASSERT_EQ(unchecked.size(), 2u);
    EXPECT_EQ(unchecked[0].metadata, "Size=10\n");
    c.settleChecked("share", "b", true);
    c.settleChecked("share", "c", false);
    unchecked.clear();
    c.takeUnchecked("S12", 10, unchecked);
    EXPECT_TRUE(unchecked.empty());
    EXPECT_EQ(changed("S12"), std::set<std::string>{"share|c"}) << "other content is sent";
    c.updateFileCloudData("share", "c");
    EXPECT_TRUE(store(c, "share/b", "S13", FSUtils::FT_FILE, "Size=10\n", "md5-b", 10, "7:100.000000000"));
    EXPECT_TRUE(store(c, "share/c", "S13", FSUtils::FT_FILE, "Size=10\n", "md5-c", 10, "8:100.000000000"));
    EXPECT_EQ(changed("S13"), std::set<std::string>{});
    EXPECT_FALSE(store(c, "share/b", "S13", FSUtils::FT_FILE, "Size=10\n", "md5-b", 10, "7:101.000000000"));
    EXPECT_EQ(changed("S13"), std::set<std::string>{"share|b"});
    // Described otherwise than the cloud took it, stamp or not.
    EXPECT_FALSE(store(c, "share/b", "S14", FSUtils::FT_FILE, "Size=11\n", "md5-b2", 11, "7:101.000000000"));
    EXPECT_FALSE(store(c, "share/new", "S14", FSUtils::FT_FILE, "Size=1\n", "md5-n", 1, "9:1.000000000"));
    EXPECT_EQ(changed("S14"), (std::set<std::string>{"share|b", "share|new"}));
}

// A cache file from before the change stamps opens with its rows, gains
// the columns, and lists each file once (no stamp to compare) until sent.
TEST(CloudCacheTest, ACacheWithoutChangeStampsGainsThemAndReadsItsFilesOnce) {
    TempDir dir("cache");
    const std::string db = dir.file("cloudCache.db");
    shell(db,
          "CREATE TABLE files (path TEXT, filename TEXT , snapshotid TEXT, localfiletype TEXT, "
          "localfileattr TEXT, localmd5 TEXT, localfilesize INTEGER, cloudfiletype TEXT, "
          "cloudfileattr TEXT, cloudmd5 TEXT, cloudfilesize INTEGER, istouched BOOLEAN default 0, "
          "UNIQUE (path, filename) ON CONFLICT REPLACE);"
          "CREATE TABLE lastsnapshotid (id INTEGER PRIMARY KEY ON CONFLICT REPLACE, snapshotid TEXT);"
          "INSERT INTO lastsnapshotid VALUES (0,'S1');"
          "INSERT INTO files VALUES ('share','a','S1','file','Size=10\n','m',10,'file','Size=10\n','m',10,0);"
          "INSERT INTO files VALUES ('','share','S1','Directory','','dm',0,'Directory','','dm',0,0);");
    ASSERT_EQ(shell(db, "SELECT count(*) FROM files;"), "2");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        CloudCache c(dir.path(), "cloudCache.db", false);
        EXPECT_EQ(c.getLastStartedSnapshot(), "S1");
        const std::string s = "S" + std::to_string(round + 2);
        c.insertFileLocalData("share", s, FSUtils::FT_DIR, "", "dm", 0);
        EXPECT_EQ(store(c, "share/a", s, FSUtils::FT_FILE, "Size=10\n", "m", 10, "5:100.000000000"),
                  round == 1);
        std::set<std::string> listed = names(c.listUpdatedFile(s));
        EXPECT_EQ(listed, round == 0 ? std::set<std::string>{"share|a"} : std::set<std::string>{});
        c.updateFileCloudData("share", "a");
    }
    EXPECT_EQ(shell(db, "SELECT filename,localstamp,cloudstamp FROM files ORDER BY filename;"),
              "a|5:100.000000000|5:100.000000000\nshare||");
}

// An empty folder at a share's place is taken for a share that lost its
// disk only while its cache knows nothing a scan of that disk told: a
// listing that filled a new cache from the cloud tells nothing of the disk.
TEST(CloudCacheTest, ACacheKnowsOfTheDiskOnlyWhatAScanOfItTold) {
    TempDir dir("cache");
    CloudCache c(dir.path(), "cloudCache.db", false);
    EXPECT_TRUE(c.knowsNothingOfTheDisk()) << "new";
    cloudRow(c, "share", "a");
    cloudRow(c, "share", "d", FSUtils::FT_DIR, 0);
    c.setLastStartedSnapshot("s1");
    EXPECT_FALSE(c.isEmpty());
    EXPECT_TRUE(c.knowsNothingOfTheDisk()) << "filled by a listing";
    store(c, "share/b", "s2", FSUtils::FT_FILE, "Size=10\n", "md5-b", 10, "7:100.000000000");
    c.updateFileCloudData("share", "b");
    EXPECT_FALSE(c.knowsNothingOfTheDisk()) << "a file a backup sent";
}

// What a share lacks of its backup is kept, but never below a name the
// scan saw as no folder: a snapshot holds one entry at a name, and what
// is on the disk wins. The rows left out go with the deletion pass.
TEST(CloudCacheTest, WhatAShareLacksIsKeptButNeverBelowANameSeenAsAFile) {
    TempDir dir("cache");
    CloudCache c(dir.path(), "cloudCache.db", false);
    cloudRow(c, "", "media", FSUtils::FT_DIR);
    cloudRow(c, "media", "photos", FSUtils::FT_DIR);
    cloudRow(c, "media/photos", "p0.jpg");
    cloudRow(c, "media/photos", "p1.jpg");
    cloudRow(c, "media/photos/deep", "p2.jpg");  // its folder's row not listed
    cloudRow(c, "media", "link", FSUtils::FT_DIR);
    cloudRow(c, "media/link", "l.txt");
    cloudRow(c, "media", "notes.txt");
    cloudRow(c, "media", "kept", FSUtils::FT_DIR);
    cloudRow(c, "media/kept", "k.txt");
    cloudRow(c, "media/kept/photos", "not-below.jpg");
    c.insertFileLocalData("media", "S", FSUtils::FT_DIR, "", "m", 0);
    c.insertFileLocalData("media/photos", "S", FSUtils::FT_FILE, "Size=30\n", "users", 30);
    c.insertFileLocalData("media/link", "S", FSUtils::FT_SYMLINK, "", "l", 5);
    c.insertFileLocalData("media/new", "S", FSUtils::FT_DIR, "", "n", 0);
    EXPECT_EQ(c.countLacking("media", "S"), 8);

    CloudCache::Lacking lacking = c.keepLacking("media", "S");
    EXPECT_EQ(lacking.kept, 4);
    EXPECT_EQ(lacking.dropped, 4);
    EXPECT_EQ(std::set<std::string>(lacking.files.begin(), lacking.files.end()),
              (std::set<std::string>{"media/photos", "media/link"}));
    const std::string db = dir.path() + "/cloudCache.db";
    EXPECT_EQ(shell(db, "SELECT path||'/'||filename FROM files WHERE snapshotid='S' ORDER BY 1;"),
              "/media\nmedia/kept\nmedia/kept/k.txt\nmedia/kept/photos/not-below.jpg\nmedia/link\nmedia/new\n"
              "media/notes.txt\nmedia/photos");
    // The deletion pass takes what was left out from the snapshot.
    c.deleteLocalFilesBySnapshotID("S");
    c.deleteFileBySnapshotID("S");
    std::set<std::string> deleted;
    std::string path, name;
    while (c.getNextDeletedFile(path, name)) {
        deleted.insert(path + "/" + name);
        c.deleteFile(path, name);
    }
    EXPECT_EQ(deleted, (std::set<std::string>{"media/photos/p0.jpg", "media/photos/p1.jpg",
                                              "media/photos/deep/p2.jpg", "media/link/l.txt"}));
    // Nothing lacking is left to keep, nor anything left out again.
    lacking = c.keepLacking("media", "S");
    EXPECT_EQ(lacking.kept, 0);
    EXPECT_EQ(lacking.dropped, 0);
}

TEST(CloudCacheTest, HoldsAsFileAsTheCloudHoldsIt) {
    TempDir dir("cache");
    CloudCache c(dir.path(), "cloudCache.db", false);
    cloudRow(c, "media", "photos");
    cloudRow(c, "media", "dir", FSUtils::FT_DIR);
    c.insertFileCloudData("media", "link", "s1", FSUtils::FT_SYMLINK, "Type=symLink\n", "md5-link", 5);
    c.insertFileLocalData("media/local", "S", FSUtils::FT_FILE, "", "l", 1);
    EXPECT_FALSE(c.holdsAsFile("media/link"));
    EXPECT_TRUE(c.holdsAsFile("media/photos"));
    EXPECT_FALSE(c.holdsAsFile("media/dir"));
    EXPECT_FALSE(c.holdsAsFile("media/local"));  // not in the cloud
    EXPECT_FALSE(c.holdsAsFile("media/none"));
}
