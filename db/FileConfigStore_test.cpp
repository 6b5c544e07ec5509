/*
 * Runs FileConfigStore on real temporary folders, checking what is left on disk as well as what
 * the calls return. Most tests follow the store's own cycle: prepareStore, a write to the working
 * copy and closeStore, then loadSettings and doneLoading. Others place a damaged or unreadable
 * image first, to see whether it is set aside or stops the load. Cases that depend on permission
 * bits go through runUnprivileged, because root is not held back by those bits.
 */
#include "db/FileConfigStore.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/AtomicFile.h"
#include "common/Clock.h"
#include "common/Exception.h"
#include "common/GzipString.h"
#include "common/StringUtils.h"
#include "common/tests/HeldInChild.h"
#include "db/DB.h"
#include "db/PersistentDBEngine.h"
#include "db/tests/ConfigCrash.h"
#include "db/tests/DBTestSchema.h"
#include "db/tests/DBTestStore.h"
#include "db/tests/Unprivileged.h"
#include "testsupport/LogCapture.h"

using dbtest::giveAway;
using dbtest::runUnprivileged;
using dbtest::SchemaDir;
using dbtest::TempDirs;
using dbtest::TempStore;

TEST(FileConfigStoreTest, WorkingCopyLifecycle) {
    TempStore store;
    std::string path = store.loadSettings();
    EXPECT_EQ(path, store.workingCopy());
    EXPECT_NE(access(path.c_str(), F_OK), 0);  // nothing stored yet

    // The text goes straight to the file and written() is not called, so closeStore has to read
    // the working copy back from disk before it packs it.
    ASSERT_TRUE(AtomicFile::write(store.prepareStore(), "<db>one</db>"));
    EXPECT_TRUE(store.closeStore(true));
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(store.storedText(), "<db>one</db>");

    EXPECT_EQ(store.loadSettings(), path);
    std::string text;
    ASSERT_TRUE(AtomicFile::read(path, text));
    EXPECT_EQ(text, "<db>one</db>");
    EXPECT_TRUE(store.doneLoading());
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    // A write that failed keeps the stored configuration.
    ASSERT_TRUE(AtomicFile::write(store.prepareStore(), "<db>two</db>"));
    // With false, closeStore skips reading and packing altogether and just removes the working
    // copy, so "two" never gets near the image.
    EXPECT_FALSE(store.closeStore(false));
    EXPECT_EQ(store.storedText(), "<db>one</db>");

    store.deleteSettings();
    EXPECT_EQ(store.storedText(), "");
}

// The engine reads the text the store has just unpacked from memory: the
// same bytes as the working copy, handed over once, and only while loading.
TEST(FileConfigStoreTest, LoadedTextIsTheWorkingCopyHandedOverOnce) {
    TempStore store;
    std::string text;
    store.loadSettings();
    EXPECT_FALSE(store.loadedText(text));  // nothing stored yet
    store.doneLoading();

    ASSERT_TRUE(AtomicFile::write(store.prepareStore(), "<db>one</db>"));
    ASSERT_TRUE(store.closeStore(true));
    std::string path = store.loadSettings();
    std::string onDisk;
    ASSERT_TRUE(AtomicFile::read(path, onDisk));
    // Taking the text swaps it out of the store and clears its flag, so the second call below
    // returns false although the working copy is still on disk.
    ASSERT_TRUE(store.loadedText(text));
    EXPECT_EQ(text, onDisk);
    EXPECT_FALSE(store.loadedText(text));
    store.doneLoading();

    // This time nobody takes the text. doneLoading has to drop it along with the file, or a later
    // call would hand out a configuration from a finished load.
    store.loadSettings();
    EXPECT_TRUE(store.doneLoading());
    EXPECT_FALSE(store.loadedText(text));  // not after the loading
}

TEST(FileConfigStoreTest, FailedStoreKeepsTheLastGoodImage) {
    TempStore store;
    ASSERT_TRUE(AtomicFile::write(store.prepareStore(), "<db>good</db>"));
    ASSERT_TRUE(store.closeStore(true));
    // The working copy vanished before it could be packed, or something
    // that is no file took its place: a pipe would block, a device never end.
    std::vector<std::function<int(const std::string&)>> replacements = {
        [](const std::string&) { return 0; },
        [](const std::string& path) { return mkfifo(path.c_str(), 0600); },
        [](const std::string& path) { return symlink("/dev/zero", path.c_str()); },
    };
    // prepareStore has just removed the working copy, so each replacement finds its name free. A
    // replacement returns 0 on success; the first creates nothing and so stands for the vanished
    // file. In all three cases closeStore fails while reading, before it opens the image for
    // writing.
    for (auto& replace : replacements) {
        ASSERT_EQ(replace(store.prepareStore()), 0);
        EXPECT_FALSE(store.closeStore(true));
        EXPECT_EQ(store.storedText(), "<db>good</db>");
        // access() follows links, so a link to /dev/zero left behind would count as existing here.
        // The store must have unlinked the link or pipe itself.
        EXPECT_NE(access(store.workingCopy().c_str(), F_OK), 0);
    }
}

namespace {

// A failed read gives a text of its own, so that a comparison can't take an unreadable file for an
// empty one.
std::string readAll(const std::string& path) {
    std::string data;
    return AtomicFile::read(path, data) ? data : "(unreadable)";
}

// Returns the exception's message, or "made" on success. The store is gone again on return and its
// folder locks with it, so one call doesn't block the next on the same folders.
std::string constructionFailure(const std::string& storeDir, const std::string& workDir) {
    try {
        FileConfigStore store(storeDir, workDir);
    } catch (const Exception& e) {
        return e.what();
    }
    return "made";
}

// Packs with the same GzipString::pack that closeStore uses, so a test can place an image without
// running a store.
std::string packed(const std::string& text) {
    std::string out;
    GzipString::pack(text, out);
    return out;
}

}  // namespace

TEST(FileConfigStoreTest, UnusableImageIsKeptAsideAndGivesNoWorkingCopy) {
    // The parser's bound is 128 MiB: a case past it needs no image that big.
    const size_t kSmallLimit = 64 << 10;
    // make creates the unusable thing under the image's path and returns 0 on success; why is a
    // part of the reason that the log line must contain.
    struct Case {
        const char* what;
        std::function<int(const std::string&)> make;
        const char* why;
    } cases[] = {
        {"not gzip", [](const std::string& p) { return AtomicFile::write(p, "not gzip") ? 0 : 1; },
         "magic is wrong"},
        {"cut-off gzip",
         [](const std::string& p) {
             // A gzip file ends in a four-byte checksum and a four-byte length. Cutting four bytes
             // removes just the length, so the compressed data itself is still complete.
             std::string image = packed("<db>whole</db>");
             return AtomicFile::write(p, image.substr(0, image.size() - 4)) ? 0 : 1;
         },
         "length error"},
        {"unpacks to too much",
         [](const std::string& p) {
             // 64 << 10 is 65536, so this is 65537 spaces, one byte too many. They pack into far
             // less than the limit, so reading the image succeeds and it is the unpacking that
             // must stop.
             return AtomicFile::write(p, packed(std::string(kSmallLimit + 1, ' '))) ? 0 : 1;
         },
         "unpacks to more than"},
        // Read without end, or blocking the start, if opened as a file.
        {"link to /dev/zero", [](const std::string& p) { return symlink("/dev/zero", p.c_str()); },
         "(not a regular file)"},
        {"named pipe", [](const std::string& p) { return mkfifo(p.c_str(), 0600); }, "(not a regular file)"},
        {"folder", [](const std::string& p) { return mkdir(p.c_str(), 0700); }, "(not a regular file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempStore store;
        store.setSizeLimit(kSmallLimit);
        ASSERT_EQ(c.make(store.image()), 0);
        // lstat looks at the link itself and not at /dev/zero behind it. The content is then read
        // for regular files alone, as reading the device or the pipe would hang the test.
        struct stat before;
        ASSERT_EQ(lstat(store.image().c_str(), &before), 0);
        std::string content = S_ISREG(before.st_mode) ? readAll(store.image()) : "";
        // An old working copy must not survive a failed load: it would be read as if it were the
        // stored configuration. loadSettings removes it before it looks at the image.
        ASSERT_TRUE(AtomicFile::write(store.workingCopy(), "stale copy"));

        LogCapture log(2);
        std::string path = store.loadSettings();
        EXPECT_NE(access(path.c_str(), F_OK), 0);
        EXPECT_NE(access(store.image().c_str(), F_OK), 0);

        // What couldn't be used is kept, for the defaults not to overwrite it.
        std::vector<std::string> kept = store.keptImages();
        ASSERT_EQ(kept.size(), 1u);
        struct stat after;
        ASSERT_EQ(lstat(kept[0].c_str(), &after), 0);
        // The same inode shows that the image was renamed, not copied; this also covers the link,
        // pipe and folder, whose content isn't compared.
        EXPECT_EQ(after.st_ino, before.st_ino);
        if (S_ISREG(before.st_mode)) {
            EXPECT_EQ(readAll(kept[0]), content);
        }
        ASSERT_EQ(log.count("Unusable stored configuration ("), 1);
        std::string line = log.all().back();
        EXPECT_NE(line.find(c.why), std::string::npos) << line;
        EXPECT_NE(line.find(") kept as " + kept[0]), std::string::npos) << line;
        EXPECT_FALSE(log.contains("No stored configuration"));

        // The defaults that follow find nothing more to keep.
        store.settingsUnusable("defaults follow");
        // Setting the image aside cleared mImageLoaded, so the second report returns at once.
        // Without that, it would try to rename an image that is no longer there.
        EXPECT_EQ(store.keptImages().size(), 1u);
    }
}

// With neither an image nor a link under its name, the load counts as a first start. mImageLoaded
// stays false, which turns the later settingsUnusable into a no-op.
TEST(FileConfigStoreTest, FirstStartKeepsNothingAside) {
    TempStore store;
    LogCapture log(3);
    store.loadSettings();
    EXPECT_TRUE(log.contains("No stored configuration in " + store.image() + ": starting from the defaults"));
    store.settingsUnusable("defaults follow");
    EXPECT_TRUE(store.keptImages().empty());
    EXPECT_FALSE(log.contains("Unusable"));
}

TEST(FileConfigStoreTest, KeptImagesHaveNamesOfTheirOwnAndOnlyTheNewestStay) {
    ManualClock clock(1700000000);
    ScopedClock scoped(&clock);
    TempStore store;
    // Left by an earlier version of the store: the oldest.
    ASSERT_TRUE(AtomicFile::write(store.image() + ".unusable", "legacy"));
    for (int n = 1; n <= 7; ++n) {
        // Within one second, and once with the clock set back.
        if (n == 5) clock.setWall(1600000000);
        // Each round sets one more image aside. The unnumbered legacy file counts as 0, so the
        // first gets number 1. Round 5 finds five kept files and removes the legacy one, round 6
        // removes number 1 and round 7 number 2.
        ASSERT_TRUE(AtomicFile::write(store.image(), "bad " + StringUtils::i2s(n)));
        store.loadSettings();
        std::vector<std::string> kept = store.keptImages();
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(readAll(kept.back()), "bad " + StringUtils::i2s(n));
        // From round 5 on the time stamps are older than those before, yet the newest image must
        // still come last: the order follows the number, not the time.
        EXPECT_EQ(kept.back(), store.image() + ".unusable-" + StringUtils::i2s(n) +
                                   (n < 5 ? "-20231114T221320Z" : "-20200913T122640Z"));
    }
    std::vector<std::string> contents;
    for (const std::string& path : store.keptImages()) contents.push_back(readAll(path));
    // Sorted by time, the images from rounds 5 to 7 would have come first and been removed as the
    // oldest.
    EXPECT_EQ(contents, (std::vector<std::string>{"bad 3", "bad 4", "bad 5", "bad 6", "bad 7"}));
}

TEST(FileConfigStoreTest, FolderThatCannotBeUsedIsNamedWithTheReason) {
    TempDirs dirs;
    std::string file = dirs.storeDir + "/file";
    ASSERT_TRUE(AtomicFile::write(file, "x"));
    std::string missing = dirs.storeDir + "/missing";
    struct Case {
        std::string storeDir, workDir, message;
    } cases[] = {
        {missing, dirs.workDir, "Cannot use the store folder " + missing + ": No such file or directory"},
        {file, dirs.workDir, "Cannot use the store folder " + file + ": Not a directory"},
        {dirs.storeDir, missing, "Cannot use the working-copy folder " + missing + ": No such file or directory"},
        {dirs.storeDir, file, "Cannot use the working-copy folder " + file + ": Not a directory"},
    };
    for (const Case& c : cases) EXPECT_EQ(constructionFailure(c.storeDir, c.workDir), c.message);

    // Folders the process may not write in.
    ASSERT_TRUE(giveAway(dirs.storeDir) && giveAway(dirs.workDir));
    // Mode 0500 lets the owner list and enter the folder but not write in it, which the store's
    // access() check reports as "Permission denied".
    ASSERT_EQ(chmod(dirs.storeDir.c_str(), 0500), 0);
    EXPECT_EQ(runUnprivileged([&] { return constructionFailure(dirs.storeDir, dirs.workDir); }),
              "Cannot use the store folder " + dirs.storeDir + ": Permission denied");
    // The store folder has to be usable again first: it is checked before the working-copy folder,
    // and its error would hide the one expected next.
    ASSERT_EQ(chmod(dirs.storeDir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dirs.workDir.c_str(), 0500), 0);
    EXPECT_EQ(runUnprivileged([&] { return constructionFailure(dirs.storeDir, dirs.workDir); }),
              "Cannot use the working-copy folder " + dirs.workDir + ": Permission denied");
    ASSERT_EQ(chmod(dirs.workDir.c_str(), 0700), 0);
    // The same unprivileged run succeeds once both folders are writable, so the refusals above
    // came from the mode bits alone.
    EXPECT_EQ(runUnprivileged([&] { return constructionFailure(dirs.storeDir, dirs.workDir); }), "made");
}

TEST(FileConfigStoreTest, StoredImageThatCannotBeReadNowStopsTheLoadAndStaysInPlace) {
    TempDirs dirs;
    std::string image = dirs.storeDir + "/db.xml.gz";
    ASSERT_TRUE(AtomicFile::write(image, packed("<db>good</db>")));
    std::string bytes = readAll(image);
    ASSERT_TRUE(giveAway(dirs.storeDir) && giveAway(dirs.workDir));

    // spoil runs between construction and loading. A folder made read-only any earlier would
    // already be refused by the constructor, and loadSettings would not be reached. The result
    // also tells whether an image was set aside.
    auto load = [&](const std::function<void()>& spoil) {
        return runUnprivileged([&] {
            try {
                FileConfigStore store(dirs.storeDir, dirs.workDir);
                spoil();
                store.loadSettings();
                return std::string("loaded") + (store.keptImages().empty() ? "" : ", kept aside");
            } catch (const Exception& e) {
                return std::string(e.what());
            }
        });
    };
    // A permission error says nothing about the content, so the load throws and leaves the image
    // in place for a later start.
    EXPECT_EQ(load([&] { chmod(image.c_str(), 0); }),
              "Cannot read the stored configuration " + image + ": Permission denied");
    ASSERT_EQ(chmod(image.c_str(), 0600), 0);
    // Here the image is read and unpacked well, and the failure comes afterwards, when the working
    // copy is written.
    EXPECT_EQ(load([&] { chmod(dirs.workDir.c_str(), 0500); }),
              "Cannot write the working copy " + dirs.workDir + "/db.xml: Permission denied");
    ASSERT_EQ(chmod(dirs.workDir.c_str(), 0700), 0);

    EXPECT_EQ(readAll(image), bytes);
    EXPECT_EQ(load([] {}), "loaded");

    // A link to what isn't there (yet): no first start.
    ASSERT_EQ(rename(image.c_str(), (dirs.workDir + "/elsewhere").c_str()), 0);
    // Reading a dangling link gives ENOENT, just like a missing image. The store tells them apart
    // with lstat, which still finds the link.
    ASSERT_EQ(symlink((dirs.workDir + "/gone").c_str(), image.c_str()), 0);
    EXPECT_EQ(load([] {}), "Cannot read the stored configuration " + image + ": its link leads nowhere");
    char target[256] = "";
    EXPECT_GT(readlink(image.c_str(), target, sizeof target - 1), 0);
}

TEST(FileConfigStoreTest, FoldersInUseByAnotherStoreAreRefused) {
    // Two pairs of folders let each attempt below share exactly one folder with the holder, so the
    // message shows which of the two locks refused it.
    TempDirs mine, other;
    HeldInChild holder([&] { return std::make_shared<FileConfigStore>(mine.storeDir, mine.workDir); });
    ASSERT_TRUE(holder.holding());
    std::string pid = StringUtils::i2s(holder.pid());
    EXPECT_EQ(constructionFailure(mine.storeDir, other.workDir),
              "The folder " + mine.storeDir + " is in use by process " + pid);
    EXPECT_EQ(constructionFailure(other.storeDir, mine.workDir),
              "The folder " + mine.workDir + " is in use by process " + pid);
    holder.release();
    // The locks last as long as the holder's store, so the folder that was refused above can be
    // used after the release.
    EXPECT_EQ(constructionFailure(mine.storeDir, other.workDir), "made");
    // One folder in both roles.
    EXPECT_EQ(constructionFailure(mine.storeDir, mine.storeDir), "made");
}

TEST(ConfigCrashTest, KilledWriterAlwaysLeavesACommittedConfiguration) {
    SchemaDir schemaDir;
    TempDirs dirs;
    // The helper gets a factory and not a finished store, because a store locks its folders for
    // its whole life: a second process can't open them while the first still holds one.
    dbtest::killedWritersLeaveACommittedConfiguration(
        [&] { return std::unique_ptr<DBPersistenceHelper>(new FileConfigStore(dirs.storeDir, dirs.workDir)); },
        {dirs.storeDir + "/db.xml.gz"}, {dirs.storeDir, dirs.workDir}, 30);
}
