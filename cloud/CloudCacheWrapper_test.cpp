#include "cloud/CloudCacheWrapper.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "cloud/CloudCacheHold.h"
#include "cloud/tests/CloudTestSupport.h"
#include "common/Exception.h"
#include "testsupport/TempDir.h"

namespace {

// Sets the process umask for a scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : mOld(umask(mask)) {}
    ~ScopedUmask() { umask(mOld); }

private:
    mode_t mOld;
};

// A database whose files table the cache can't prepare its statements on.
const std::string kOtherShape = "\"CREATE TABLE files (path TEXT, name TEXT); INSERT INTO files VALUES ('a', 'b');\"";

std::string rowsOf(const std::string& db) {
    return cloudtest::runCommand("sqlite3 '" + db + "' 'SELECT * FROM files' 2>&1");
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(CloudCacheWrapperTest, CachesPerVolumeUnderRestrictiveUmask) {
    TempDir dir("wrap");
    std::string v1 = dir.makeDir("vol1");
    std::string v2 = dir.makeDir("vol2");
    ScopedUmask mask(077);
    CloudCacheWrapper w({{"Vol1", v1}, {"vol2", v2}}, "cloudCache.db", false);
    EXPECT_EQ(modeOf(v1 + "/.zylor"), 0771u);
    EXPECT_EQ(modeOf(v2 + "/.zylor"), 0771u);
    ASSERT_EQ(w.getCloudCacheMap().size(), 2u);
    CloudCache* c1 = w.getCloudCacheByVolName("VOL1");
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(c1->getCloudCachePath(), v1 + "/.zylor");

    // A new volume joins, a missing one keeps its cache, case folds.
    std::string v3 = dir.makeDir("vol3");
    w.update({{"vol1", v1}, {"VOL3", v3}});
    EXPECT_EQ(w.getCloudCacheByVolName("vol1"), c1);
    EXPECT_NE(w.getCloudCacheByVolName("vol2"), nullptr);
    EXPECT_NE(w.getCloudCacheByVolName("vol3"), nullptr);
    EXPECT_EQ(w.getCloudCacheMap().size(), 3u);
}

TEST(CloudCacheWrapperTest, UnopenableVolumeIsLeftOutAndRetried) {
    TempDir dir("wrap");
    std::string bad = dir.makeDir("bad");
    std::string good = dir.makeDir("good");
    dir.makeDir("bad/.zylor");
    ASSERT_EQ(std::system(("sqlite3 '" + bad + "/.zylor/cloudCache.db' " + kOtherShape).c_str()), 0);
    CloudCacheWrapper w({{"bad", bad}, {"good", good}}, "cloudCache.db", false);
    EXPECT_EQ(w.getCloudCacheByVolName("bad"), nullptr);
    EXPECT_NE(w.getCloudCacheByVolName("good"), nullptr);
    dir.write("bad/.zylor/cloudCache.db-journal", "j");
    w.update({{"bad", bad}, {"good", good}});
    EXPECT_NE(w.getCloudCacheByVolName("bad"), nullptr);
}

// A volume's hidden folder removed, or its database replaced, from outside:
// that cache, and only that one, is opened anew (empty, its folder made
// again); the caches stay the same objects for those that borrow them.
TEST(CloudCacheWrapperTest, CacheRemovedOrReplacedFromOutsideIsOpenedAnew) {
    TempDir dir("wrap");
    std::string gone = dir.makeDir("gone");
    std::string swapped = dir.makeDir("swapped");
    std::string kept = dir.makeDir("kept");
    CloudCacheWrapper w({{"gone", gone}, {"swapped", swapped}, {"kept", kept}}, "cloudCache.db", false);
    ASSERT_EQ(w.getCloudCacheMap().size(), 3u);
    for (auto& entry : w.getCloudCacheMap()) entry.second->setLastStartedSnapshot("17");
    CloudCache* goneCache = w.getCloudCacheByVolName("gone");
    std::unique_ptr<CloudFilesIterator> before(goneCache->list("", true));
    w.reopenReplaced();
    for (auto& entry : w.getCloudCacheMap()) {
        EXPECT_FALSE(entry.second->fileReplaced()) << entry.first;
        EXPECT_EQ(entry.second->getLastStartedSnapshot(), "17") << entry.first;
    }

    ASSERT_EQ(std::system(("rm -rf '" + gone + "/.zylor'").c_str()), 0);
    ASSERT_EQ(std::system(("cp '" + swapped + "/.zylor/cloudCache.db' '" + swapped + "/copy' && mv '" + swapped +
                           "/copy' '" + swapped + "/.zylor/cloudCache.db'")
                              .c_str()),
              0);
    EXPECT_TRUE(goneCache->fileReplaced());
    EXPECT_TRUE(w.getCloudCacheByVolName("swapped")->fileReplaced());
    EXPECT_FALSE(w.getCloudCacheByVolName("kept")->fileReplaced());
    w.reopenReplaced();
    EXPECT_EQ(w.getCloudCacheByVolName("gone"), goneCache);
    EXPECT_EQ(modeOf(gone + "/.zylor"), 0771u);
    EXPECT_FALSE(goneCache->fileReplaced());
    EXPECT_EQ(goneCache->getLastStartedSnapshot(), "");
    goneCache->setLastStartedSnapshot("18");
    EXPECT_EQ(goneCache->getLastStartedSnapshot(), "18");
    // The copy holds what the old file held.
    EXPECT_EQ(w.getCloudCacheByVolName("swapped")->getLastStartedSnapshot(), "17");
    EXPECT_EQ(w.getCloudCacheByVolName("kept")->getLastStartedSnapshot(), "17");
    // An iterator of the old database says it was cut short.
    EXPECT_THROW(before->next(), Exception);
}

// While the daemon runs, a share's folder renamed and a new one made at its
// name, its cache folder moved in: the cache the wrapper holds is the one it
// opened, file and all, but its folder is another; before the next backup it
// starts anew. Another share copied beside itself keeps its cache.
TEST(CloudCacheWrapperTest, ACacheMovedIntoAnotherFolderOfItsShareStartsAnew) {
    TempDir dir("wrap");
    std::string docs = dir.makeDir("docs");
    std::string media = dir.makeDir("media");
    CloudCacheWrapper w({{"docs", docs}, {"media", media}}, "cloudCache.db", false);
    for (auto& entry : w.getCloudCacheMap()) entry.second->setLastStartedSnapshot("17");
    ASSERT_EQ(std::system(("cd '" + dir.path() + "' && mv docs docs-old && mkdir docs && mv docs-old/.zylor docs/ && " +
                           "cp -a media media-copy")
                              .c_str()),
              0);
    CloudCache* cache = w.getCloudCacheByVolName("docs");
    EXPECT_FALSE(cache->fileReplaced());
    EXPECT_TRUE(cache->folderMoved());
    w.update({{"docs", docs}, {"media", media}, {"media-copy", dir.path() + "/media-copy"}});
    w.reopenReplaced();
    EXPECT_EQ(w.getCloudCacheByVolName("docs"), cache);
    EXPECT_FALSE(cache->folderMoved());
    EXPECT_EQ(cache->getLastStartedSnapshot(), "");
    EXPECT_EQ(w.getCloudCacheByVolName("media")->getLastStartedSnapshot(), "17");
    EXPECT_EQ(w.getCloudCacheByVolName("media-copy")->getLastStartedSnapshot(), "");
}

// Users of a volume may write at its top: a cache folder they planted (a
// link to elsewhere, a folder of their own, a file) is refused and nothing
// is written through it; one of ours that anyone may write to is closed.
TEST(CloudCacheWrapperTest, CacheFolderThatIsALinkOrAnotherUsersIsRefused) {
    struct Case {
        const char* what;
        const char* setup;  // shell, in the volume; "" for none
        bool rootOnly;
        bool opened;
        const char* why;  // the refusal remembered for the volume
    };
    const Case cases[] = {
        {"a link to a folder elsewhere", "mkdir ../elsewhere && ln -s ../elsewhere .zylor", false, false,
         "is a symbolic link: refused"},
        {"a dangling link", "ln -s ../nowhere .zylor", false, false, "is a symbolic link: refused"},
        {"another user's folder", "mkdir .zylor && chown 4321:4321 .zylor", true, false,
         "is owned by another user (uid 4321): refused"},
        {"a file", "echo x > .zylor", false, false, "is no folder: refused"},
        {"a world-writable folder of ours", "mkdir .zylor && chmod 0777 .zylor", false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rootOnly && geteuid() != 0) continue;
        TempDir dir("wrap");
        std::string vol = dir.makeDir("vol");
        ASSERT_EQ(std::system(("cd '" + vol + "' && " + c.setup).c_str()), 0);
        CloudCacheWrapper w({{"vol", vol}}, "cloudCache.db", false);
        EXPECT_EQ(w.getCloudCacheByVolName("vol") != nullptr, c.opened);
        if (c.opened) {
            EXPECT_EQ(modeOf(vol + "/.zylor"), 0771u);
        }
        struct stat st;
        EXPECT_NE(stat(dir.file("elsewhere/cloudCache.db").c_str(), &st), 0);
        EXPECT_NE(stat(dir.file("nowhere").c_str(), &st), 0);
        if (!c.opened) {
            EXPECT_NE(stat((vol + "/.zylor/cloudCache.db").c_str(), &st), 0);
            CloudCacheWrapper::RefusalMap why = {{"vol", "The folder " + vol + "/.zylor " + c.why}};
            EXPECT_EQ(w.getRefusals(), why);
            // Put right by the user: opened before the next backup.
            ASSERT_EQ(std::system(("rm -rf '" + vol + "/.zylor'").c_str()), 0);
            w.reopenReplaced();
            EXPECT_NE(w.getCloudCacheByVolName("vol"), nullptr);
        }
        EXPECT_TRUE(w.getRefusals().empty());
    }
}

// The cache folder swapped for a link after the cache was opened, to a
// folder elsewhere or to the very folder moved away: the cache leaves the
// map with why, stays whole for a run that holds it, and is not opened anew
// through the link; once the folder is back it is opened again.
TEST(CloudCacheWrapperTest, CacheFolderSwappedForALinkIsNotReopenedThroughIt) {
    const char* const swaps[] = {"rm -rf .zylor && ln -s ../elsewhere .zylor",
                                 "mv .zylor ../elsewhere/moved && ln -s ../elsewhere/moved .zylor"};
    for (const char* swap : swaps) {
        SCOPED_TRACE(swap);
        TempDir dir("wrap");
        std::string vol = dir.makeDir("vol");
        std::string elsewhere = dir.makeDir("elsewhere");
        CloudCacheWrapper w({{"vol", vol}}, "cloudCache.db", false);
        CloudCache* held = w.getCloudCacheByVolName("vol");
        ASSERT_NE(held, nullptr);
        held->setLastStartedSnapshot("17");
        ASSERT_EQ(std::system(("cd '" + vol + "' && " + swap).c_str()), 0);
        w.reopenReplaced();
        EXPECT_EQ(w.getCloudCacheByVolName("vol"), nullptr);
        CloudCacheWrapper::RefusalMap why = {{"vol", "The folder " + vol + "/.zylor is a symbolic link: refused"}};
        EXPECT_EQ(w.getRefusals(), why);
        EXPECT_EQ(held->getLastStartedSnapshot(), "17");
        struct stat st;
        EXPECT_NE(stat((elsewhere + "/cloudCache.db").c_str(), &st), 0);
        EXPECT_NE(stat((elsewhere + "/cloudCache.db-journal").c_str(), &st), 0);
        EXPECT_NE(stat((elsewhere + "/moved/cloudCache.db-journal").c_str(), &st), 0);

        ASSERT_EQ(unlink((vol + "/.zylor").c_str()), 0);
        w.reopenReplaced();
        EXPECT_NE(w.getCloudCacheByVolName("vol"), nullptr);
        EXPECT_TRUE(w.getRefusals().empty());
    }
}

// The clear-cache command: a volume whose cache could not be opened though
// its folder is ours gets an empty cache (a link at the database's name
// removed, not what it leads to); a refused folder, a folder at the
// database's name and the caches that opened are left as they are.
TEST(CloudCacheWrapperTest, ClearingOpensAnewWhatCouldNotBeOpenedAndKeepsRefusals) {
    TempDir dir("wrap");
    std::string elsewhere = dir.makeDir("elsewhere");
    ASSERT_EQ(std::system(("sqlite3 '" + elsewhere + "/cloudCache.db' " + kOtherShape).c_str()), 0);
    CloudCacheWrapper::VolumeMap volumes;
    for (const char* name : {"shape", "linked", "dbfolder", "folderlink", "good"}) volumes[name] = dir.makeDir(name);
    auto in = [&](const char* volume, const std::string& line) {
        ASSERT_EQ(std::system(("cd '" + volumes[volume] + "' && " + line).c_str()), 0) << line;
    };
    in("shape", "mkdir .zylor && sqlite3 .zylor/cloudCache.db " + kOtherShape);
    in("linked", "mkdir .zylor && ln -s '" + elsewhere + "/cloudCache.db' .zylor/cloudCache.db");
    in("dbfolder", "mkdir -p .zylor/cloudCache.db && echo kept > .zylor/cloudCache.db/inside");
    in("folderlink", "ln -s '" + elsewhere + "' .zylor");
    CloudCacheWrapper w(volumes, "cloudCache.db", false);
    CloudCache* good = w.getCloudCacheByVolName("good");
    ASSERT_NE(good, nullptr);
    good->setLastStartedSnapshot("17");
    ASSERT_EQ(w.getRefusals().size(), 4u);
    const std::string folderWhy = w.getRefusals().at("dbfolder");

    w.clearUnopened();
    for (const char* opened : {"shape", "linked"}) {
        SCOPED_TRACE(opened);
        CloudCache* cache = w.getCloudCacheByVolName(opened);
        ASSERT_NE(cache, nullptr);
        EXPECT_TRUE(cache->isEmpty());
        cache->setLastStartedSnapshot("18");
        EXPECT_EQ(cache->getLastStartedSnapshot(), "18");
    }
    EXPECT_EQ(w.getCloudCacheByVolName("good"), good);
    EXPECT_EQ(good->getLastStartedSnapshot(), "17");
    CloudCacheWrapper::RefusalMap why = {
        {"dbfolder", folderWhy},
        {"folderlink", "The folder " + volumes["folderlink"] + "/.zylor is a symbolic link: refused"}};
    EXPECT_EQ(w.getRefusals(), why);
    EXPECT_EQ(cloudtest::runCommand("cat '" + volumes["dbfolder"] + "/.zylor/cloudCache.db/inside'"), "kept");
    EXPECT_EQ(rowsOf(elsewhere + "/cloudCache.db"), "a|b");
    struct stat st;
    EXPECT_NE(lstat((elsewhere + "/cloudCache.db-journal").c_str(), &st), 0);
}

// How many descriptors of this process lead into folder.
int openBelow(const std::string& folder) {
    int n = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    while (dirent* e = readdir(fds)) {
        char target[4096];
        ssize_t len = readlinkat(dirfd(fds), e->d_name, target, sizeof(target) - 1);
        if (len > 0 && std::string(target, static_cast<size_t>(len)).compare(0, folder.size() + 1, folder + "/") == 0)
            ++n;
    }
    closedir(fds);
    return n;
}

// Told to, the wrapper keeps its caches closed while nothing holds them:
// nothing of the process stays open on their volumes. Each first hold opens
// them as they stand: the same file with what it knew, a file removed
// meanwhile anew, a volume gone out of the map with why.
TEST(CloudCacheWrapperTest, CachesAreOpenOnlyWhileHeld) {
    TempDir dir("wrap");
    const std::string kept = dir.makeDir("kept");
    const std::string emptied = dir.makeDir("emptied");
    const std::string gone = dir.makeDir("gone");
    CloudCacheWrapper w({{"kept", kept}, {"emptied", emptied}, {"gone", gone}}, "cloudCache.db", false);
    for (auto& entry : w.getCloudCacheMap()) entry.second->setLastStartedSnapshot("17");
    CloudCache* keptCache = w.getCloudCacheByVolName("kept");
    CloudCache* emptiedCache = w.getCloudCacheByVolName("emptied");
    const unsigned generation = keptCache->generation();
    ASSERT_GT(openBelow(kept), 0);

    w.closeWhileUnheld();
    for (const std::string& volume : {kept, emptied, gone}) EXPECT_EQ(openBelow(volume), 0) << volume;
    EXPECT_FALSE(keptCache->isOpen());
    w.hold();
    w.hold();
    EXPECT_TRUE(keptCache->isOpen());
    EXPECT_EQ(keptCache->getLastStartedSnapshot(), "17");
    EXPECT_EQ(keptCache->generation(), generation);
    w.letGo();
    EXPECT_TRUE(keptCache->isOpen());
    w.letGo();
    EXPECT_FALSE(keptCache->isOpen());
    EXPECT_EQ(openBelow(kept), 0);

    ASSERT_EQ(std::system(("rm -rf '" + emptied + "/.zylor' '" + gone + "'").c_str()), 0);
    w.hold();
    EXPECT_EQ(w.getCloudCacheByVolName("kept"), keptCache);
    EXPECT_EQ(keptCache->getLastStartedSnapshot(), "17");
    EXPECT_EQ(w.getCloudCacheByVolName("emptied"), emptiedCache);
    EXPECT_EQ(emptiedCache->getLastStartedSnapshot(), "");
    EXPECT_EQ(w.getCloudCacheByVolName("gone"), nullptr);
    EXPECT_EQ(w.getRefusals().count("gone"), 1u);
    w.letGo();
    EXPECT_EQ(openBelow(kept) + openBelow(emptied), 0);
}

// A hold keeps the wrapper its owner dropped, caches open, until it is let
// go: then the caches close and the wrapper goes.
TEST(CloudCacheWrapperTest, AHoldOutlivesItsOwnersWrapper) {
    TempDir dir("wrap");
    const std::string volume = dir.makeDir("vol");
    std::recursive_mutex lock;
    auto owned = std::make_shared<CloudCacheWrapper>(CloudCacheWrapper::VolumeMap{{"vol", volume}}, "cloudCache.db",
                                                     false);
    owned->closeWhileUnheld();
    CloudCacheHold held;
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        held = CloudCacheHold(owned, lock);
    }
    CloudCache* cache = owned->getCloudCacheByVolName("vol");
    ASSERT_NE(cache, nullptr);
    std::shared_ptr<const bool> alive = cache->lifetime();
    owned.reset();
    EXPECT_TRUE(*alive);
    EXPECT_TRUE(cache->isOpen());
    CloudCacheHold moved(std::move(held));
    held.letGo();
    EXPECT_TRUE(*alive);
    moved.letGo();
    EXPECT_FALSE(*alive);
    EXPECT_EQ(openBelow(volume), 0);
}

// A volume whose disk is not mounted gets no cache and nothing in its
// folder, whether found so at the opening, at a hold or before a backup;
// mounted again, it gets its cache back.
TEST(CloudCacheWrapperTest, AVolumeWhoseDiskIsNotMountedGetsNothingInItsFolder) {
    TempDir dir("wrap");
    const std::string usb = dir.makeDir("usb");
    const std::string docs = dir.makeDir("docs");
    bool mounted = false;
    const std::string why = "The disk of share usb is not mounted";
    CloudCacheWrapper w({{"usb", usb}, {"docs", docs}}, "cloudCache.db", false,
                        [&](const std::string& volume, const std::string& path) {
                            EXPECT_EQ(path, volume == "usb" ? usb : docs);
                            return volume == "usb" && !mounted ? why : std::string();
                        });
    w.closeWhileUnheld();
    auto left = [&](const char* when) {
        EXPECT_EQ(w.getCloudCacheByVolName("usb"), nullptr) << when;
        EXPECT_NE(w.getCloudCacheByVolName("docs"), nullptr) << when;
        EXPECT_EQ(w.getRefusals().count("usb") ? w.getRefusals().at("usb") : "", why) << when;
        EXPECT_EQ(w.getVolumeRefusals().count("usb") ? w.getVolumeRefusals().at("usb") : "", why) << when;
        EXPECT_EQ(modeOf(usb + "/.zylor"), 0u) << when;
    };
    left("opened");
    w.hold();
    left("held");
    w.letGo();
    w.reopenReplaced();
    left("before a backup");
    w.clearUnopened();
    left("cleared");

    mounted = true;
    w.hold();
    ASSERT_NE(w.getCloudCacheByVolName("usb"), nullptr);
    EXPECT_EQ(w.getRefusals().count("usb"), 0u);
    EXPECT_EQ(w.getVolumeRefusals().count("usb"), 0u);
    w.letGo();

    // Taken away between uses: the open cache leaves, and its folder is
    // not made again below the mount point.
    mounted = false;
    ASSERT_EQ(cloudtest::runCommand("rm -r '" + usb + "/.zylor' && echo gone"), "gone");
    w.hold();
    left("held after the disk went");
    w.letGo();
    w.update({{"usb", usb}, {"docs", docs}});
    left("updated");
}

}  // namespace
