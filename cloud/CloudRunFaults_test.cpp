// Portal errors and a lost link in whole backups and restores, and what a
// restore fetches, with faults scripted at the test portal.

#include <sys/stat.h>

#include "common/Clock.h"
#include "cloud/tests/CloudRunFixture.h"

namespace {

using cloudtest::CloudRunFixture;
using cloudtest::endingOf;
using cloudtest::RunEnding;
using cloudtest::RunProgress;
using cloudtest::RunResult;
using cloudtest::runCommand;

// docs holds three files at its root, media one: entries are sent as the
// share's folder, then its files; the second Start File Transaction is a file.
class FaultRunTest : public CloudRunFixture {
protected:
    void SetUp() override {
        root.write("storage/docs/a.bin", cloudtest::randomBytes(1 << 20, 11));
        root.write("storage/docs/b.txt", "bee");
        root.write("storage/docs/c.txt", "sea");
        root.write("storage/media/m.txt", "media");
        startDevice();
        pinTimes();
    }
    // Seconds the run waited on the test's clock.
    long waited() { return static_cast<long>(clock.monotonic().tv_sec) - kClockStart; }
    static const long kClockStart = 1000;
    ManualClock clock{1700000000, kClockStart};
    // The restored or written-out tree equals the source.
    void expectSnapshotEqualsSource() {
        TempDir out("out");
        std::string why;
        int id = store.folderId(folderName);
        ASSERT_TRUE(store.writeSnapshot(id, store.currentSnapshot(id), out.path(), why)) << why;
        EXPECT_EQ(runCommand("diff -r -x .zylor '" + storage + "/docs' '" + out.path() +
                             "/docs' 2>&1; echo rc=$?"),
                  "rc=0");
    }
};

TEST_F(FaultRunTest, PortalCodesDecideBetweenRetryFailedFileAndPermanentEnd) {
    struct Case {
        std::vector<std::string> rules;
        int failed;
        int starts;  // Start File Transactions sent
    };
    // The share's four starts go out together; a file's retry goes after
    // them: a.bin's starts are the 2nd, then the 5th, 6th and 7th.
    const Case cases[] = {
        {{"50:2:error=1001", "50:5:error=1001", "50:6:error=1001", "50:7:error=1001"}, 1, 9},
        {{"50:2:error=1001", "50:3:error=1001"}, 0, 8},
        {{"50:2:error=1500"}, 1, 6},
        {{"50:2:error=1000"}, 1, 6},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules.front() + " x" + std::to_string(c.rules.size()));
        // Each case starts from an empty cloud folder and empty caches.
        startOnFreshFolder("case" + std::to_string(++n));
        setFaults(script(c.rules));
        RunProgress prog;
        RunResult r = backup(prog);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, c.failed);
        EXPECT_EQ(count(50), c.starts);
        EXPECT_EQ(prog.endedWith(3), c.failed);
        EXPECT_EQ(prog.endedWith(0), 4 - c.failed);
    }
}

TEST_F(FaultRunTest, CodeBelowThousandEndsTheBackupForGood) {
    setFaults(script({"50:2:error=999"}));
    RunProgress prog;
    RunEnding e = endingOf([&] { backup(prog); });
    EXPECT_EQ(e.kind, RunEnding::PERMANENT);
    EXPECT_EQ(e.tag, 999);
    EXPECT_NE(e.what.find("Scripted failure"), std::string::npos);
    // Only the starts that went out ahead with it: the first share's four.
    EXPECT_EQ(count(50), 4);
    ASSERT_EQ(prog.ended.size(), 1u);
    EXPECT_EQ(prog.ended[0].status, 3);
}

TEST_F(FaultRunTest, LinkDroppedMidFileResendsItAfterTheReconnect) {
    ScopedClock installed(&clock);
    setFaults(script({"30:2:drop"}));
    RunProgress prog;
    RunResult r = backup(prog, &linkStatus);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(reconnects, 1);
    EXPECT_EQ(waited(), 15);
    EXPECT_EQ(prog.endedWith(0), 4);
    expectSnapshotEqualsSource();
}

TEST_F(FaultRunTest, LostLinkWithoutManagementStatusEndsAfterFifteenWaits) {
    ScopedClock installed(&clock);
    setFaults(script({"30:2:drop"}));
    RunProgress prog;
    RunEnding e = endingOf([&] { backup(prog, nullptr); });
    EXPECT_EQ(e.kind, RunEnding::LINK);
    EXPECT_EQ(e.what, "Failed to upload file");
    EXPECT_EQ(waited(), 15 * 15);
    ASSERT_FALSE(prog.ended.empty());
    EXPECT_EQ(prog.ended.back().status, 3);
    EXPECT_EQ(prog.ended.back().msg, "Connection to ZYLOR Portal was lost");
}

// A link lost in the middle of a file waits for its way back, unless the
// portal is known to refuse it: that wait ends within a second of the
// refusal, and the file and the run end with the refusal's words. A link
// that may come back keeps its whole wait.
TEST_F(FaultRunTest, ARefusedLinkEndsTheWaitForItWithTheRefusal) {
    const std::string refused = "The ZYLOR Portal refused the device: No such device";
    const struct {
        long refusedAfter;  // seconds into the wait; -1: never
        long waits;
        std::string what;
        std::string fileMessage;
    } cases[] = {
        {20, 20, refused, refused},
        {0, 0, refused, refused},
        {-1, 15 * 15, "Failed to upload file", "Connection to ZYLOR Portal was lost"},
    };
    ScopedClock installed(&clock);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusedAfter);
        startOnFreshFolder("refused" + std::to_string(c.refusedAfter + 1));
        const long from = waited();
        linkStatus.answer = [] { return false; };
        linkStatus.refused = [&] {
            return c.refusedAfter >= 0 && waited() - from >= c.refusedAfter ? refused : std::string();
        };
        setFaults(script({"30:2:drop"}));
        RunProgress prog;
        RunEnding e = endingOf([&] { backup(prog, &linkStatus); });
        EXPECT_EQ(e.kind, RunEnding::LINK);
        EXPECT_EQ(e.what, c.what);
        EXPECT_EQ(waited() - from, c.waits);
        ASSERT_FALSE(prog.ended.empty());
        EXPECT_EQ(prog.ended.back().status, 3);
        EXPECT_EQ(prog.ended.back().msg, c.fileMessage);
    }
}

TEST_F(FaultRunTest, StopDuringTheWaitEndsTheRun) {
    ScopedClock installed(&clock);
    linkStatus.answer = [] { return false; };
    setFaults(script({"30:2:drop"}));
    RunProgress prog;
    prog.onStatus = [this](int) { return linkStatus.asked >= 3 ? 1 : 0; };
    RunResult r = backup(prog, &linkStatus);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(linkStatus.asked, 3);
    ASSERT_FALSE(prog.ended.empty());
    EXPECT_EQ(prog.ended.back().status, 1);
    EXPECT_EQ(prog.ended.back().msg, "");
}

TEST_F(FaultRunTest, MissingRunsAnsweredLastFirstStillSendTheFileWhole) {
    ScopedClock installed(&clock);
    RunProgress first;
    ASSERT_EQ(backup(first).status, 0);
    // Two changes far apart: the portal holds the chunks between them, so
    // the next map has two runs of missing chunks.
    std::string data = cloudtest::randomBytes(1 << 20, 11);
    for (size_t at : {size_t(100000), size_t(900000)}) data[at] = static_cast<char>(data[at] ^ 0x5a);
    root.write("storage/docs/a.bin", data);
    store.setRunsLastFirst(true);
    RunProgress prog;
    RunResult r = backup(prog);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(waited(), 0);
    expectSnapshotEqualsSource();
}

class RestoreRunTest : public FaultRunTest {
protected:
    void SetUp() override {
        FaultRunTest::SetUp();
        mkdir((sharePath("docs") + "/sub").c_str(), 0750);
        root.write("storage/docs/sub/deeper.txt", "deeper");
        chmod((sharePath("docs") + "/sub").c_str(), 0550);
        pinTimes();
        RunProgress prog;
        snapshot = backup(prog).snapshot;
        ASSERT_FALSE(snapshot.empty());
        runCommand("cp -a '" + sharePath("docs") + "' '" + reference.path() + "/'");
        clearSeen();
    }
    void wipeDocs() {
        std::string why;
        ASSERT_TRUE(removeTree(sharePath("docs"), &why)) << why;
        mkdir(sharePath("docs").c_str(), 0700);
    }
    void expectDocsRestored() {
        std::string was = reference.path() + "/docs";
        EXPECT_EQ(diffTrees(was, sharePath("docs")), "rc=0");
        EXPECT_EQ(describeTree(sharePath("docs")), describeTree(was));
    }
    TempDir reference{"reference"};
    std::string snapshot;
};

// The files that stand as the snapshot has them are checked where they
// stand, against the map names of their metadata: no map or chunk of
// theirs is fetched, as a skip restore, which leaves them be, fetches none.
TEST_F(RestoreRunTest, OnlyTheMissingFilesAreFetched) {
    auto lose = [this] {
        ASSERT_EQ(unlink((sharePath("docs") + "/a.bin").c_str()), 0);
        ASSERT_EQ(unlink((sharePath("docs") + "/sub/deeper.txt").c_str()), 0);
    };
    lose();
    RunProgress skip;
    ASSERT_EQ(restore(skip, snapshot, SKIP).status, 0);
    EXPECT_EQ(count(130), 2);
    ASSERT_EQ(skip.ended.size(), 2u);
    const int blockGets = count(40);
    expectDocsRestored();
    lose();
    clearSeen();
    RunProgress prog;
    RunResult r = restore(prog, snapshot);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count(40), blockGets);
    const int files = static_cast<int>(prog.ended.size());
    EXPECT_GT(files, 2);
    EXPECT_EQ(count(130), files);
    EXPECT_EQ(prog.endedWith(0), files);
    EXPECT_EQ(prog.ended[0].snapshot, "a1b2R" + snapshot);
    expectDocsRestored();
}

// The work folder where files are put together is the daemon's alone; one
// a user planted in its place is refused, and nothing is written through it.
TEST_F(RestoreRunTest, WorkFolderIsPrivateAndOnePlantedAsALinkIsRefused) {
    std::string work = sharePath("docs") + "/.zylor/.workDir";
    {
        SCOPED_TRACE("made by the restore");
        wipeDocs();
        RunProgress prog;
        RunResult r = restore(prog, snapshot);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, 0);
        expectDocsRestored();
        struct stat st;
        ASSERT_EQ(lstat(work.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    {
        SCOPED_TRACE("a link in its place");
        wipeDocs();
        TempDir elsewhere("elsewhere");
        ASSERT_EQ(mkdir((sharePath("docs") + "/.zylor").c_str(), 0771), 0);
        ASSERT_EQ(symlink(elsewhere.path().c_str(), work.c_str()), 0);
        RunProgress prog;
        RunResult r = restore(prog, snapshot);
        EXPECT_GT(r.failed, 0);
        EXPECT_EQ(runCommand("find '" + elsewhere.path() + "' -mindepth 1 | wc -l"), "0");
    }
}

TEST_F(RestoreRunTest, FileListedBeforeItsFolderIsRestored) {
    wipeDocs();
    store.setChildrenFirst(true);
    RunProgress prog;
    RunResult r = restore(prog, snapshot);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.failed, 0);
    expectDocsRestored();
}

// A folder comes back where a file stands now, its files listed after it
// or before it: overwrite replaces the file; keep both leaves it and makes
// the folder beside it, its files in there.
TEST_F(RestoreRunTest, FolderComesBackWhereAFileStandsNowInEitherListingOrder) {
    const std::string docs = sharePath("docs");
    for (bool childrenFirst : {false, true}) {
        for (eOverwriteMode mode : {OVERWRITE, KEEP_BOTH}) {
            SCOPED_TRACE(std::string(childrenFirst ? "files first, " : "folder first, ") +
                         (mode == OVERWRITE ? "overwrite" : "keep both"));
            runCommand("rm -rf '" + docs + "/sub'");
            ASSERT_TRUE(writeFile(docs + "/sub", "a file now"));
            store.setChildrenFirst(childrenFirst);
            RunProgress prog;
            RunResult r = restore(prog, snapshot, mode);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.failed, 0);
            if (mode == OVERWRITE) {
                expectDocsRestored();
                continue;
            }
            EXPECT_EQ(readFile(docs + "/sub"), "a file now");
            const std::string beside = runCommand("cd '" + docs + "' && ls -d sub?* | tr -d '\\n'");
            ASSERT_NE(beside, "");
            EXPECT_EQ(diffTrees(reference.path() + "/docs/sub", docs + "/" + beside), "rc=0");
            runCommand("rm -rf '" + docs + "/" + beside + "'");
        }
    }
}

// A link described as the snapshot's, its target changed to another of the
// same length and its time put back, is restored too.
TEST_F(RestoreRunTest, LinkChangedInPlaceWithItsTimeKeptIsRestored) {
    const std::string link = sharePath("docs") + "/l";
    ASSERT_EQ(symlink("target-one", link.c_str()), 0);
    runCommand("touch -h -d @1600000000 '" + link + "'");
    RunProgress first;
    const std::string withLink = backup(first).snapshot;
    ASSERT_FALSE(withLink.empty());
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink("target-two", link.c_str()), 0);
    runCommand("touch -h -d @1600000000 '" + link + "'");
    RunProgress prog;
    EXPECT_EQ(restore(prog, withLink).status, 0);
    char text[64] = {0};
    ASSERT_GT(readlink(link.c_str(), text, sizeof text - 1), 0);
    EXPECT_STREQ(text, "target-one");
}

TEST_F(RestoreRunTest, PortalErrorsAndALostLinkInARestore) {
    ScopedClock installed(&clock);
    {
        SCOPED_TRACE("1001 fails the file at once");
        wipeDocs();
        setFaults(script({"130:1:error=1001"}));
        RunProgress prog;
        RunResult r = restore(prog, snapshot);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, 1);
        // Once per file, the intact ones of the other share checked too:
        // the failed one is not asked again.
        EXPECT_EQ(count(130), static_cast<int>(prog.ended.size()));
        EXPECT_EQ(prog.endedWith(3), 1);
    }
    {
        SCOPED_TRACE("below 1000 ends the restore");
        wipeDocs();
        setFaults(script({"130:2:error=999"}));
        RunProgress prog;
        RunEnding e = endingOf([&] { restore(prog, snapshot); });
        EXPECT_EQ(e.kind, RunEnding::PORTAL);
        EXPECT_EQ(e.tag, 999);
        EXPECT_EQ(e.what, "Failed to download file");
    }
    {
        SCOPED_TRACE("a dropped link waits and resumes");
        wipeDocs();
        setFaults(script({"40:3:drop"}));
        long before = waited();
        RunProgress prog;
        RunResult r = restore(prog, snapshot, OVERWRITE, &linkStatus);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, 0);
        EXPECT_EQ(reconnects, 1);
        EXPECT_EQ(waited() - before, 15);
        expectDocsRestored();
    }
}

// The progress of a restore takes a file that skip mode leaves alone out
// of its total, counts a link like a file, and a file fetched again after a
// lost link once: what is done never passes the total, and ends equal to it.
TEST_F(RestoreRunTest, ProgressEndsAtItsTotalAndNeverPassesIt) {
    ScopedClock installed(&clock);
    auto expectWhole = [](const RunProgress& prog) {
        EXPECT_EQ(prog.transferredBytes, prog.changedBytes);
        EXPECT_LE(prog.mostBytes, prog.changedBytes);
        EXPECT_EQ(prog.transferredFiles, prog.changedFiles);
    };
    {
        SCOPED_TRACE("skip over a larger local file");
        ASSERT_TRUE(writeFile(sharePath("docs") + "/b.txt", std::string(5000, 'l')));
        RunProgress prog;
        EXPECT_EQ(restore(prog, snapshot, SKIP).status, 0);
        // b.txt's 3 bytes were counted in, then taken out: nothing came back.
        EXPECT_EQ(prog.changedBytes, 0);
        EXPECT_EQ(prog.transferredFiles, 0);
        expectWhole(prog);
    }
    {
        SCOPED_TRACE("a link among the files");
        ASSERT_EQ(symlink("a/target/of/some/length", (sharePath("docs") + "/l").c_str()), 0);
        RunProgress first;
        std::string withLink = backup(first).snapshot;
        ASSERT_FALSE(withLink.empty());
        wipeDocs();
        RunProgress prog;
        EXPECT_EQ(restore(prog, withLink, OVERWRITE).status, 0);
        expectWhole(prog);
        ASSERT_EQ(unlink((sharePath("docs") + "/l").c_str()), 0);
        RunProgress skip;
        ASSERT_EQ(symlink("other", (sharePath("docs") + "/l").c_str()), 0);
        EXPECT_EQ(restore(skip, withLink, SKIP).status, 0);
        expectWhole(skip);
    }
    {
        SCOPED_TRACE("a file fetched again after a lost link");
        wipeDocs();
        setFaults(script({"40:16:drop"}));
        RunProgress prog;
        RunResult r = restore(prog, snapshot, OVERWRITE, &linkStatus);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(reconnects, 1);
        expectWhole(prog);
        expectDocsRestored();
    }
}

// A restore whose listing of a cache breaks once the files are counted
// fails, never "Completed" with files missing: the other volume's files
// still come back.
TEST_F(RestoreRunTest, ListingThatBreaksFailsTheRestore) {
    for (int i = 0; i < 200; ++i)
        root.write("storage/docs/" + std::string(120, 'r') + std::to_string(i), "r" + std::to_string(i));
    RunProgress first;
    std::string many = backup(first).snapshot;
    ASSERT_FALSE(many.empty());
    wipeDocs();
    ASSERT_EQ(unlink((sharePath("media") + "/m.txt").c_str()), 0);
    RunProgress prog;
    prog.onFirstChanged = [&] {
        EXPECT_TRUE(cloudtest::damageRows(sharePath("docs") + "/.zylor/cloudCache.db.restore", true));
    };
    RunResult r;
    RunEnding e = endingOf([&] { r = restore(prog, many); });
    EXPECT_EQ(e.kind, RunEnding::OTHER) << e.what << " status " << r.status;
    EXPECT_EQ(e.what.rfind("Restore failed: ", 0), 0u) << e.what;
    EXPECT_EQ(readFile(sharePath("media") + "/m.txt"), "media");
    EXPECT_LT(prog.endedWith(0), 200);
}

TEST_F(RestoreRunTest, OverwriteModesDecideOverAChangedLocalFile) {
    const std::string file = sharePath("docs") + "/b.txt";
    auto change = [&] {
        ASSERT_TRUE(writeFile(file, "local"));
        runCommand("touch -d @1500000000 '" + file + "'");
    };
    change();
    RunProgress skip;
    EXPECT_EQ(restore(skip, snapshot, SKIP).status, 0);
    EXPECT_EQ(readFile(file), "local");
    EXPECT_EQ(count(130), 0);

    RunProgress keep;
    EXPECT_EQ(restore(keep, snapshot, KEEP_BOTH).status, 0);
    EXPECT_EQ(readFile(file), "local");
    EXPECT_EQ(runCommand("cd '" + sharePath("docs") + "' && ls b.*txt | grep -v '^b.txt$' | "
                         "xargs cat"),
              "bee");

    RunProgress overwrite;
    EXPECT_EQ(restore(overwrite, snapshot, OVERWRITE).status, 0);
    EXPECT_EQ(readFile(file), "bee");
}

}  // namespace
