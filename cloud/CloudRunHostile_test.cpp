// Restores from a portal that can't be trusted into shares where a user may
// have planted links, through the test portal program: nothing is ever
// written outside a share, each refused entry fails on its own and is
// reported, and the rest of the run restores as it should.

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>

#include "cloud/tests/CloudRunFixture.h"
#include "testportal/HostileListing.h"
#include "testportal/tests/PortalProgram.h"

namespace {

using cloudtest::CloudRunFixture;
using cloudtest::RunProgress;
using cloudtest::RunResult;
using cloudtest::runCommand;

bool isLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class HostileRestoreTest : public CloudRunFixture {
protected:
    void startPortal() {
        program.reset(new portalprogram::Program(state.path(), args));
        ASSERT_NE(program->port(), 0);
        endpoint = {program->port(), state.path() + "/trustedCAs.pem", "/C=XX/O=Zylor Test"};
        startDevice();
    }
    void stopPortal() {
        stopDevice();
        EXPECT_EQ(program->stop(), 0);
        program.reset();
    }
    // A backup of what the shares hold now; its snapshot.
    std::string backupNow() {
        startPortal();
        // After the caches are made, so the share's folder keeps its time.
        pinTimes();
        RunProgress prog;
        RunResult r = backup(prog);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, 0);
        stopPortal();
        return r.snapshot;
    }
    RunResult restoreNow(RunProgress& prog, const std::string& snapshot, eOverwriteMode mode) {
        startPortal();
        RunResult r = restore(prog, snapshot, mode);
        stopPortal();
        return r;
    }
    void wipe(const std::string& share) {
        std::string why;
        ASSERT_TRUE(removeTree(sharePath(share), &why)) << why;
        mkdir(sharePath(share).c_str(), 0700);
    }
    // Every path below dir, links not followed.
    static std::string listing(const std::string& dir) {
        return runCommand("cd '" + dir + "' && find . | sort");
    }

    TempDir state{"portalstate"};
    std::vector<std::string> args = {"--folder",
                                     "f:" + cloudtest::hex(key()) + ":compress:encrypt"};
    std::unique_ptr<portalprogram::Program> program;
};

// Links come back as the links they were, those whose targets leave the
// share too; entries the portal lists below such a link are never written
// through it.
TEST_F(HostileRestoreTest, NamesThatLeaveTheShareFailTheirFileAndNothingGetsOut) {
    const std::string docs = sharePath("docs");
    const std::string outside = root.makeDir("outside");
    const std::string marker = "escaped-" + std::to_string(getpid());
    root.write("storage/docs/a.txt", "alpha");
    mkdir((docs + "/sub").c_str(), 0755);
    root.write("storage/docs/sub/b.txt", "beta");
    // Links that stay in the share, and two that leave it: all come back.
    symlink("sub/b.txt", (docs + "/in-rel").c_str());
    symlink("../a.txt", (docs + "/sub/in-up").c_str());
    symlink((docs + "/a.txt").c_str(), (docs + "/in-abs").c_str());
    symlink(("../../outside/" + marker).c_str(), (docs + "/out-rel").c_str());
    symlink((outside + "/" + marker).c_str(), (docs + "/out-abs").c_str());
    std::string snapshot = backupNow();
    TempDir reference("reference");
    runCommand("cp -a '" + docs + "' '" + reference.path() + "/'");
    runCommand("touch -d @1600000000 '" + reference.path() + "/docs'");

    std::vector<testportal::HostileName> names = testportal::hostileNames("docs", marker);
    std::vector<testportal::HostileName> folders = {
        {"docs", "../" + marker + "-dir", "a folder above the share"},
        {"docs/sub", "..", "a folder named .."}};
    // A file and a folder listed below the links that leave the share.
    std::vector<testportal::HostileName> below = {
        {"docs/out-abs", marker, "a file below a link out"},
        {"docs/out-rel", marker, "a file below a relative link out"}};
    std::vector<testportal::HostileName> belowFolders = {
        {"docs/out-abs", marker + "-dir", "a folder below a link out"}};
    {
        testportal::CloudStore planted(state.path() + "/cloud");
        ASSERT_TRUE(testportal::plantCopies(planted, "f", snapshot, "docs/a.txt", names));
        ASSERT_TRUE(testportal::plantCopies(planted, "f", snapshot, "docs/sub", folders));
        ASSERT_TRUE(testportal::plantCopies(planted, "f", snapshot, "docs/a.txt", below));
        ASSERT_TRUE(testportal::plantCopies(planted, "f", snapshot, "docs/sub", belowFolders));
    }
    wipe("docs");
    std::string outsideBefore = listing(root.path());

    RunProgress prog;
    RunResult r = restoreNow(prog, snapshot, OVERWRITE);
    EXPECT_EQ(r.status, 0);
    // Nothing anywhere but in the share; not even in /tmp.
    EXPECT_EQ(runCommand("find '" + root.path() + "' -name '" + marker + "*' | grep -v '^" +
                         docs + "/'"),
              "");
    EXPECT_EQ(runCommand("ls -d '/tmp/" + marker + "' 2>/dev/null"), "");
    EXPECT_EQ(runCommand("ls -A '" + outside + "'"), "");
    std::string failedText;
    for (const RunProgress::Ended& e : prog.ended) {
        if (e.status == 3) failedText += e.path + " | " + e.name + " | " + e.msg + "\n";
    }
    // Each refused entry is reported failed on its own; the links that
    // leave the share are not among them.
    EXPECT_EQ(r.failed, prog.endedWith(3)) << failedText;
    // A path outside every share (the absolute one) is dropped when the
    // listing is taken: it never reaches the restore.
    int inShare = 0;
    for (const testportal::HostileName& n : names) inShare += n.path.compare(0, 4, "docs") == 0;
    // What is listed below a link is refused, not written through it.
    EXPECT_EQ(r.failed, inShare + static_cast<int>(folders.size() + below.size() +
                                                   belowFolders.size()))
        << failedText;
    EXPECT_EQ(failedText.find("| out-rel |"), std::string::npos) << failedText;
    EXPECT_EQ(failedText.find("| out-abs |"), std::string::npos) << failedText;
    EXPECT_TRUE(isLink(docs + "/out-rel"));
    EXPECT_TRUE(isLink(docs + "/out-abs"));
    // The honest entries came back as they were, links out included.
    EXPECT_EQ(describeTree(docs), describeTree(reference.path() + "/docs"));
}

// A user replaced a folder of the share with a link out of it, and a file
// with a link to a precious file outside: in every mode the restore writes
// nothing through either, and the planted links stay as they are (or, when
// overwriting, the file's link is replaced by the file, not followed).
TEST_F(HostileRestoreTest, PlantedLinksInTheShareAreNeverWrittenThrough) {
    const std::string docs = sharePath("docs");
    root.write("storage/docs/a.txt", "alpha");
    mkdir((docs + "/sub").c_str(), 0755);
    root.write("storage/docs/sub/deeper.txt", "deeper");
    mkdir((docs + "/sub/inner").c_str(), 0755);
    root.write("storage/docs/sub/inner/x.txt", "x");
    std::string snapshot = backupNow();

    const std::string outside = root.makeDir("outside");
    struct Case {
        eOverwriteMode mode;
        bool fileLinkReplaced;
    };
    for (const Case& c : {Case{OVERWRITE, true}, Case{KEEP_BOTH, false}, Case{SKIP, false}}) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        wipe("docs");
        removeTree(outside);
        mkdir(outside.c_str(), 0755);
        root.write("outside/precious", "precious");
        mkdir((outside + "/dir").c_str(), 0755);
        root.write("outside/dir/deeper.txt", "theirs");
        ASSERT_EQ(symlink((outside + "/precious").c_str(), (docs + "/a.txt").c_str()), 0);
        ASSERT_EQ(symlink((outside + "/dir").c_str(), (docs + "/sub").c_str()), 0);
        std::string before = describeTree(outside);

        RunProgress prog;
        RunResult r = restoreNow(prog, snapshot, c.mode);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(describeTree(outside), before);
        EXPECT_EQ(readFile(outside + "/precious"), "precious");
        EXPECT_TRUE(isLink(docs + "/sub"));
        EXPECT_EQ(isLink(docs + "/a.txt"), !c.fileLinkReplaced);
        if (c.fileLinkReplaced) {
            EXPECT_EQ(readFile(docs + "/a.txt"), "alpha");
        }
        // The folder in the link's place, the folder and the files below it.
        EXPECT_EQ(r.failed, 4);
        EXPECT_EQ(prog.endedWith(3), 4);
        for (const RunProgress::Ended& e : prog.ended) {
            if (e.status == 3) {
                EXPECT_NE(e.msg.find("link"), std::string::npos) << e.msg;
            }
        }
    }
}

// The shares' disk fills while a restore writes a large file: that file
// fails with the reason, the local file it would have replaced is kept as
// it was, no part of the new one is left anywhere, and the rest of the run
// is restored. With room again the same restore completes. The disk is a
// small tmpfs of this test's own mount namespace.
TEST_F(HostileRestoreTest, DiskFillingUpKeepsTheOldFileAndLeavesNoPart) {
    std::string why;
    if (!storageOnSmallDisk(8 << 20, why)) GTEST_SKIP() << why;

    const std::string docs = sharePath("docs");
    const std::string big = cloudtest::randomBytes(3 << 20, 21);
    ASSERT_TRUE(writeFile(docs + "/big.bin", big));
    ASSERT_TRUE(writeFile(docs + "/small.txt", "small"));
    std::string snapshot = backupNow();
    ASSERT_FALSE(snapshot.empty());

    const std::string old = cloudtest::randomBytes(100000, 22);
    ASSERT_TRUE(writeFile(docs + "/big.bin", old));
    ASSERT_EQ(unlink((docs + "/small.txt").c_str()), 0);
    // Leave about 1 MiB: the small file fits, the large one does not.
    struct statvfs fs;
    ASSERT_EQ(statvfs(storage.c_str(), &fs), 0);
    long long freeBytes = static_cast<long long>(fs.f_bavail) * fs.f_frsize;
    ASSERT_GT(freeBytes, 2 << 20);
    runCommand("fallocate -l " + std::to_string(freeBytes - (1 << 20)) + " '" +
               sharePath("media") + "/filler'");

    {
        RunProgress prog;
        RunResult r = restoreNow(prog, snapshot, OVERWRITE);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, 1);
        ASSERT_EQ(prog.endedWith(3), 1);
        for (const RunProgress::Ended& e : prog.ended) {
            if (e.status != 3) continue;
            EXPECT_EQ(e.name, "big.bin");
            EXPECT_NE(e.msg.find("No space left on device"), std::string::npos) << e.msg;
        }
        EXPECT_EQ(readFile(docs + "/big.bin"), old);
        EXPECT_EQ(readFile(docs + "/small.txt"), "small");
        EXPECT_EQ(runCommand("find '" + storage + "' -name '*.tmp' -o -name '*.backup'"), "");
    }
    ASSERT_EQ(unlink((sharePath("media") + "/filler").c_str()), 0);
    {
        RunProgress prog;
        RunResult r = restoreNow(prog, snapshot, OVERWRITE);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, 0);
        EXPECT_TRUE(readFile(docs + "/big.bin") == big);
    }
    stopDevice();
}

// While a restore writes a file, the file's place holds the old file whole
// and the new bytes go to a work file beside it; a restore stopped there
// (as a crash would stop it) leaves the old file and no work file.
TEST_F(HostileRestoreTest, OldFileStaysWholeUntilTheNewOneIsRenamedOverIt) {
    const std::string docs = sharePath("docs");
    const std::string big = cloudtest::randomBytes(2 << 20, 31);
    ASSERT_TRUE(writeFile(docs + "/big.bin", big));
    std::string snapshot = backupNow();
    const std::string old = cloudtest::randomBytes(300000, 32);
    ASSERT_TRUE(writeFile(docs + "/big.bin", old));

    // Looks at the share at every progress report of the download.
    struct Watch : RunProgress {
        std::string file, work;
        int looks = 0, oldWhole = 0, workFiles = 0;
        bool stopMidway = false;
        int updateTransferred(const std::string& text, int files, long long covered,
                              long long sent) override {
            if (covered > 0) {
                ++looks;
                oldWhole += readFile(file) == expected;
                workFiles += runCommand("find '" + work + "' -name 'big.bin.tmp'") != "";
                if (stopMidway) return 1;
            }
            return RunProgress::updateTransferred(text, files, covered, sent);
        }
        std::string expected;
    };
    for (bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stopped midway" : "to the end");
        Watch watch;
        watch.file = docs + "/big.bin";
        watch.work = docs + "/.zylor";
        watch.expected = old;
        watch.stopMidway = stop;
        RunResult r = restoreNow(watch, snapshot, OVERWRITE);
        EXPECT_EQ(r.status, stop ? 1 : 0);
        EXPECT_GT(watch.looks, 0);
        EXPECT_EQ(watch.oldWhole, watch.looks);
        EXPECT_EQ(watch.workFiles, watch.looks);
        EXPECT_EQ(runCommand("find '" + storage + "' -name '*.tmp' -o -name '*.backup'"), "");
        EXPECT_TRUE(readFile(docs + "/big.bin") == (stop ? old : big));
    }
}

}  // namespace
