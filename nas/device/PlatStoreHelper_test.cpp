/*
 * Checks PlatStoreHelper and StoreAccess against real temporary folders and a script that records
 * how it was called, so that both the stored content and the order of helper calls are asserted.
 * PlatformDirs makes the folders and points the environment at them; it has to exist before a
 * store is built, because the store reads the variables in its constructor. save takes a store
 * through one commit, after which the tests compare the unpacked images with the text and the call
 * log with the expected sequence. The last tests cover two writers sharing an area, a folder made
 * immutable, and the wording of refusals.
 */
#include "nas/device/PlatStoreHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/AtomicFile.h"
#include "common/Exception.h"
#include "common/GzipString.h"
#include "db/DB.h"
#include "db/tests/ConfigCrash.h"
#include "db/tests/DBTestSchema.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/ScopedEnv.h"
#include "testsupport/TempDir.h"

namespace {

// The script is copied into a fixture's own bin folder and run there, because calls() looks for
// the log in that folder; calls made under different fixtures don't mix.
const std::string kStandIn = buildpaths::source("/nas/device/tests/zylor-conf-access");

// The appliance's folders: store (db1, or db), its alternate (db2), working
// copy, and the binaries with the stand-in access helper that records its
// calls.
class PlatformDirs {
public:
    // db2 is made whatever storeName is, so that a test on "db" can show it stays unwritten. With
    // withHelper false the bin folder stays empty, and a store built then is expected to report an
    // empty helper path.
    explicit PlatformDirs(const char* storeName = "db1", bool withHelper = true)
        : storeDir(mRoot.makeDir(storeName)),
          altDir(mRoot.makeDir("db2")),
          pidDir(mRoot.makeDir("pid")),
          binDir(mRoot.makeDir("bin")),
          mDbEnv("ZYLOR_DBDIR", storeDir.c_str()),
          mPidEnv("ZYLOR_PIDDIR", pidDir.c_str()),
          mBinEnv("ZYLOR_BINDIR", binDir.c_str()) {
        if (withHelper) {
            std::string script;
            EXPECT_TRUE(AtomicFile::read(kStandIn, script));
            mRoot.write("bin/zylor-conf-access", script);
            chmod((binDir + "/zylor-conf-access").c_str(), 0700);
        }
    }

    // The helper's calls so far, then forgets them.
    std::string calls() {
        // Removing the log after reading it limits an expectation to the steps since the previous
        // call. Some tests call this only to drop the entries of the store's constructor.
        std::string log = readFile(binDir + "/conf-access.log");
        unlink((binDir + "/conf-access.log").c_str());
        return log;
    }
    std::string stored(const std::string& dir) const {
        // An absent image and one that can't be unpacked both give "", so a test that must prove a
        // file is gone checks its path with access() instead.
        std::string packed, plain;
        if (!AtomicFile::read(dir + "/db.xml.gz", packed) || !GzipString::unpack(packed, plain)) return "";
        return plain;
    }

private:
    // Members are initialized in declaration order: the paths below come from mRoot and the
    // variables from the paths, so this one has to stay first and the ScopedEnv members last.
    // Destruction runs the other way round.
    TempDir mRoot{"platstore"};

public:
    const std::string storeDir, altDir, pidDir, binDir;

private:
    ScopedEnv mDbEnv, mPidEnv, mBinEnv;
};

// What the persistent engine does on a commit.
bool save(PlatStoreHelper& store, std::string text) {
    // The order matters: prepareStore gives the path to write, written receives the text, and
    // closeStore(true) turns the working copy into the stored images. After deleteSettings the
    // result is still true although nothing is stored, so true alone doesn't prove that an image
    // exists.
    std::string path = store.prepareStore();
    if (!AtomicFile::writeScratch(path, text)) return false;
    store.written(text);
    return store.closeStore(true);
}

TEST(PlatStoreHelperTest, PathsComeFromTheEnvironment) {
    // Unset and empty differ: an unset variable gives "" whatever the name, while an empty one
    // still gets the slash and the name, hence "/db.xml".
    ScopedEnv set("ZYLOR_TEST_DIR", "/cfg/db1");
    ScopedEnv empty("ZYLOR_TEST_EMPTY", "");
    ScopedEnv unset("ZYLOR_TEST_UNSET", nullptr);
    EXPECT_EQ(PlatStoreHelper::getPath("ZYLOR_TEST_DIR", "db.xml"), "/cfg/db1/db.xml");
    EXPECT_EQ(PlatStoreHelper::getPath("ZYLOR_TEST_DIR", ""), "/cfg/db1");
    EXPECT_EQ(PlatStoreHelper::getPath("ZYLOR_TEST_EMPTY", "db.xml"), "/db.xml");
    EXPECT_EQ(PlatStoreHelper::getPath("ZYLOR_TEST_UNSET", "db.xml"), "");

    // Only the very last character decides. "/cfg/db1/" ends in a slash and so has no alternate,
    // while the bare "1" becomes "2".
    struct {
        const char* dir;
        const char* alternate;
    } cases[] = {{"/cfg/db1", "/cfg/db2"}, {"/cfg/db", ""}, {"/cfg/db1/", ""}, {"", ""}, {"1", "2"}};
    for (auto& c : cases) EXPECT_EQ(PlatStoreHelper::alternateDir(c.dir), c.alternate) << c.dir;
}

TEST(PlatStoreHelperTest, SaveWritesBothStoresWithTheHelperAroundEachAccess) {
    PlatformDirs dirs;
    PlatStoreHelper store("db.xml");
    EXPECT_EQ(store.accessHelper(), dirs.binDir + "/zylor-conf-access");
    EXPECT_EQ(store.workingCopy(), dirs.pidDir + "/db.xml");
    EXPECT_EQ(store.image(), dirs.storeDir + "/db.xml.gz");
    // The start's check and lock file.
    EXPECT_EQ(dirs.calls(), "enable 1 0\ndisable 1 0\n");
    EXPECT_EQ(access((dirs.storeDir + "/db.xml.lock").c_str(), F_OK), 0);

    // A first start: nothing stored, nothing left behind.
    std::string path = store.loadSettings();
    // loadSettings returns the working copy's path even when nothing is stored; the absent file is
    // how the caller sees a first start.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    store.doneLoading();
    EXPECT_EQ(dirs.calls(), "enable 1 0\ndisable 1 0\n");

    ASSERT_TRUE(save(store, "<db>one</db>"));
    // The store is opened and shut before the alternate is opened, so the two areas are never open
    // together during a commit.
    EXPECT_EQ(dirs.calls(), "enable 1 0\ndisable 1 0\nenable 2 1\ndisable 2 1\n");
    EXPECT_EQ(dirs.stored(dirs.storeDir), "<db>one</db>");
    EXPECT_EQ(dirs.stored(dirs.altDir), "<db>one</db>");
    EXPECT_NE(access(store.workingCopy().c_str(), F_OK), 0);

    // Loading reads the store only.
    ASSERT_TRUE(AtomicFile::write(dirs.altDir + "/db.xml.gz", "junk"));
    EXPECT_EQ(readFile(store.loadSettings()), "<db>one</db>");
    EXPECT_TRUE(store.doneLoading());
    EXPECT_EQ(dirs.calls(), "enable 1 0\ndisable 1 0\n");

    // Deleting goes in the opposite order to saving: the alternate (2 1) first, then the store (1
    // 0).
    store.deleteSettings();
    EXPECT_EQ(dirs.calls(), "enable 2 1\ndisable 2 1\nenable 1 0\ndisable 1 0\n");
    // Deleted for good: a commit on the way out stores nothing.
    EXPECT_TRUE(save(store, "<db>after</db>"));
    EXPECT_NE(access(store.image().c_str(), F_OK), 0);
    EXPECT_NE(access((dirs.altDir + "/db.xml.gz").c_str(), F_OK), 0);
    EXPECT_NE(access(store.workingCopy().c_str(), F_OK), 0);
}

TEST(PlatStoreHelperTest, FailedWriteKeepsBothStores) {
    PlatformDirs dirs;
    PlatStoreHelper store("db.xml");
    ASSERT_TRUE(save(store, "<db>good</db>"));
    // Both images now hold the good configuration, the state that each failed write below has to
    // leave as it was.
    dirs.calls();
    // The engine's write failed: whatever the working copy holds, if
    // anything, goes nowhere.
    for (bool leaveFile : {false, true}) {
        // The two rounds are an engine that failed before creating the working copy and one that
        // stopped partway through it. Either way closeStore(false) reports false and no working
        // copy remains.
        std::string path = store.prepareStore();
        if (leaveFile) {
            ASSERT_TRUE(AtomicFile::writeScratch(path, "<db>par"));
        }
        EXPECT_FALSE(store.closeStore(false));
        EXPECT_EQ(dirs.stored(dirs.storeDir), "<db>good</db>");
        EXPECT_EQ(dirs.stored(dirs.altDir), "<db>good</db>");
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
}

TEST(PlatStoreHelperTest, WithoutAlternateOrHelperOnlyTheStoreIsWritten) {
    // Two ways to have no alternate: "db" doesn't end in '1', and "db1" is passed with a trailing
    // slash, so its last character is '/'. The db2 folder exists in both rounds and must stay
    // empty.
    for (const char* name : {"db", "db1"}) {
        SCOPED_TRACE(name);
        PlatformDirs dirs(name, false);
        std::string storeDir = std::string(name) == "db1" ? dirs.storeDir + "/" : dirs.storeDir;
        // Replaces the value PlatformDirs set, and must do so before the store is built, since the
        // constructor reads the variable.
        ScopedEnv trailing("ZYLOR_DBDIR", storeDir.c_str());
        PlatStoreHelper store("db.xml");
        EXPECT_EQ(store.accessHelper(), "");
        ASSERT_TRUE(save(store, "<db>x</db>"));
        EXPECT_EQ(dirs.stored(dirs.storeDir), "<db>x</db>");
        EXPECT_EQ(dirs.stored(dirs.altDir), "");
        EXPECT_EQ(dirs.calls(), "");
    }
}

TEST(PlatStoreHelperTest, StoreThatIsNoCompressedDataIsKeptAsideAndStartsFromDefaults) {
    PlatformDirs dirs;
    ASSERT_TRUE(AtomicFile::write(dirs.storeDir + "/db.xml.gz", "not gzip"));
    PlatStoreHelper store("db.xml");
    // The path comes back with no file behind it, just as on a first start, while the unusable
    // image is counted in keptImages and not lost.
    std::string path = store.loadSettings();
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(store.keptImages().size(), 1u);
}

TEST(PlatStoreHelperTest, MissingFoldersAreNamed) {
    PlatformDirs dirs;
    for (const char* variable : {"ZYLOR_DBDIR", "ZYLOR_PIDDIR"}) {
        // One variable is unset per round while the other stays set, so the name in the message is
        // certain whichever folder the constructor asks for first.
        ScopedEnv unset(variable, nullptr);
        EXPECT_EQ(dbtest::failure([] { PlatStoreHelper store("db.xml"); }), std::string(variable) + " is not set");
    }
}

TEST(PlatStoreHelperTest, KilledWriterLeavesACommittedConfigurationInBothStores) {
    dbtest::SchemaDir schemaDir;
    PlatformDirs dirs;
    // The harness gets a factory, not a finished store, so it can build stores itself. Both images
    // are listed because a commit writes both, and the working copy's folder is passed along with
    // the two store folders.
    dbtest::killedWritersLeaveACommittedConfiguration(
        [] { return std::unique_ptr<DBPersistenceHelper>(new PlatStoreHelper("db.xml")); },
        {dirs.storeDir + "/db.xml.gz", dirs.altDir + "/db.xml.gz"}, {dirs.storeDir, dirs.altDir, dirs.pidDir}, 12);
}

}  // namespace

// A backup's thread writes the store's folder too: an area opened by two
// writers at once is enabled once and disabled after the last, so no
// writer's disable shuts it under the other's write.
TEST(PlatStoreHelperTest, WritersAtOnceShareOneOpeningOfTheArea) {
    PlatformDirs dirs;
    PlatStoreHelper store("db.xml");
    StoreAccess other(StoreAccess::helperPath());
    ASSERT_EQ(other.helper(), store.accessHelper());
    dirs.calls();

    // Openings of area 1 trace as follows: mount makes 1, the thread goes to 2 and back to 1, the
    // scope below makes 2, umount leaves 1, and the scope's end reaches 0. Only the first and the
    // last step run the helper, although store and other hold separate StoreAccess objects.
    store.mount(1);
    std::thread writer([&other] {
        StoreAccess::Scope open(other, 1);
    });
    writer.join();
    {
        StoreAccess::Scope open(other, 1);
        store.umount(1);
        EXPECT_EQ(dirs.calls(), "enable 1 0\n") << "closed under a writer";
    }
    EXPECT_EQ(dirs.calls(), "disable 1 0\n");
    // Apart, each opens and closes it.
    { StoreAccess::Scope open(other, 1); }
    EXPECT_EQ(dirs.calls(), "enable 1 0\ndisable 1 0\n");
    // Without a helper nothing runs.
    StoreAccess none("");
    { StoreAccess::Scope open(none, 1); }
    EXPECT_EQ(dirs.calls(), "");
}

// The appliance's store folder takes no write outside the helper's calls:
// the store starts on it shut, loads and stores, and leaves it shut.
TEST(PlatStoreHelperTest, AStoreShutOutsideTheHelpersCallsStartsLoadsAndStores) {
    PlatformDirs dirs;
    ScopedEnv gate("ZYLOR_CONF_ACCESS_GATE", "1");
    const std::string shut = "chattr +i '" + dirs.storeDir + "' 2>/dev/null";
    // Opened again whatever happens, so the folder can go.
    struct Reopen {
        // Built after dirs, so it is destroyed before the temporary folders are, and built before
        // the chattr call, so a skip or a failed ASSERT passes through it as well.
        std::string command;
        ~Reopen() {
            if (system(command.c_str()) != 0) {
                // Never shut: the chattr that would have was refused.
            }
        }
    } reopen{"chattr -i '" + dirs.storeDir + "' '" + dirs.altDir + "' 2>/dev/null"};
    // Planted before the folder is shut, since afterwards the test itself couldn't create it.
    ASSERT_TRUE(AtomicFile::write(dirs.storeDir + "/db.xml.gz.new.stale", "left by a cut write"));
    if (system(shut.c_str()) != 0) GTEST_SKIP() << "the store folder can't be made immutable here (chattr)";
    // Creating a file in an immutable folder fails with EPERM, even for root. Another error counts
    // as not shut, and a probe that could be created is removed again.
    auto isShut = [&dirs] {
        const std::string probe = dirs.storeDir + "/probe";
        int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return errno == EPERM;
        ::close(fd);
        unlink(probe.c_str());
        return false;
    };
    ASSERT_TRUE(isShut());
    {
        // The inner block destroys this store before the next one starts on the same folder.
        PlatStoreHelper store("db.xml");
        store.loadSettings();
        store.doneLoading();
        ASSERT_TRUE(save(store, "<db>kept</db>"));
        EXPECT_TRUE(isShut());
    }
    {
        PlatStoreHelper again("db.xml");
        EXPECT_EQ(readFile(again.loadSettings()), "<db>kept</db>");
        again.doneLoading();
        EXPECT_TRUE(isShut());
    }
    // The leftover can only go if the start's sweep ran while the helper had the folder open.
    EXPECT_EQ(access((dirs.storeDir + "/db.xml.gz.new.stale").c_str(), F_OK), -1);
}

TEST(PlatStoreHelperTest, AStoreThatRefusesAWriteIsNamedForWhy) {
    // A used-up quota (EDQUOT) reads the same as a full device, because for the writer the effect
    // is the same.
    EXPECT_EQ(StoreAccess::refusal(ENOSPC), "the device's store is full");
    EXPECT_EQ(StoreAccess::refusal(EDQUOT), "the device's store is full");
    EXPECT_EQ(StoreAccess::refusal(EROFS), "the device's store is read-only");
    EXPECT_EQ(StoreAccess::refusal(EPERM), "the device's store refuses writes");
    EXPECT_EQ(StoreAccess::refusal(EIO), "the device's store can't be written");
}
