// Marks of sent files in the cache when the disk under it fills up during a
// backup: the run fails, and every file the cloud holds stays accounted for
// by the next runs. The disk is a small tmpfs of this test's own mount
// namespace, or one that fails the cache's writes at the moment chosen.

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "cloud/tests/CloudRunFixture.h"
#include "cloud/tests/FailingWritesVfs.h"

namespace {

using cloudtest::CloudRunFixture;
using cloudtest::endingOf;
using cloudtest::RunEnding;
using cloudtest::RunProgress;
using cloudtest::RunResult;
using cloudtest::runCommand;

class MarkRunTest : public CloudRunFixture {
protected:
    static std::string name(int i) { return "new" + std::to_string(i) + ".txt"; }
    // A first backup of a file in each share; then new files.
    void backUpThenWriteNew() {
        root.write("storage/docs/old.txt", "old");
        root.write("storage/media/m.txt", "media");
        startDevice();
        RunProgress prog;
        ASSERT_EQ(backup(prog).status, 0);
        for (int i = 0; i < kNew; ++i) root.write("storage/docs/" + name(i), "new " + std::to_string(i));
    }
    // The backup fails on its marks; the files it stored end well.
    void expectRunFailsOnItsMarks(RunProgress& prog) {
        RunEnding e = endingOf([&] {
            RunResult r = backup(prog);
            EXPECT_NE(r.status, 0) << "a run whose marks are lost is no success";
        });
        EXPECT_EQ(e.kind, RunEnding::OTHER) << e.what;
        // Said as what it is: the cache is kept, behind the cloud, until its
        // volume takes writes again.
        EXPECT_NE(e.what.find("The volume of share docs is full"), std::string::npos) << e.what;
        EXPECT_EQ(prog.endedWith(3), 0);
    }
    // The user deletes the new files; the next backup sends their deletions,
    // whatever the cache kept of the failed run.
    void expectDeletionsReachTheCloud() {
        for (int i = 0; i < kNew; ++i) ASSERT_EQ(unlink((sharePath("docs") + "/" + name(i)).c_str()), 0);
        caches->reopenReplaced();
        RunProgress again;
        RunResult r = backup(again);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, 0);
        for (int i = 0; i < kNew; ++i) EXPECT_FALSE(inCloud("docs/" + name(i))) << name(i);
        EXPECT_TRUE(inCloud("docs/old.txt"));
        EXPECT_TRUE(inCloud("media/m.txt"));
    }
    static const int kNew = 40;
};

TEST_F(MarkRunTest, MarksLostToAFullDiskFailTheRunAndTheirDeletionsStillReachTheCloud) {
    std::string why;
    if (!storageOnSmallDisk(8 << 20, why)) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(backUpThenWriteNew());
    const std::string filler = storage + "/filler";
    RunProgress prog;
    // Once the scan is kept and before the first file is sent, the disk
    // fills up to its last block.
    prog.onFirstChanged = [&] {
        struct statvfs fs;
        ASSERT_EQ(statvfs(storage.c_str(), &fs), 0);
        long long freeBytes = static_cast<long long>(fs.f_bavail) * fs.f_frsize;
        runCommand("fallocate -l " + std::to_string(freeBytes) + " '" + filler + "'");
        ASSERT_EQ(statvfs(storage.c_str(), &fs), 0);
        EXPECT_EQ(fs.f_bavail, 0u);
    };
    expectRunFailsOnItsMarks(prog);
    int stored = 0;
    for (int i = 0; i < kNew; ++i) stored += inCloud("docs/" + name(i));
    EXPECT_GT(stored, 0);

    ASSERT_EQ(unlink(filler.c_str()), 0);
    expectDeletionsReachTheCloud();
}

// Every mark of a batch is made, then the batch's commit fails and takes
// them all back: the run fails, and the files stay accounted for.
TEST_F(MarkRunTest, BatchOfMarksRolledBackByAFailedCommitFailsTheRun) {
    cloudtest::FailingWritesVfs disk(storage);
    ASSERT_NO_FATAL_FAILURE(backUpThenWriteNew());
    RunProgress prog;
    prog.onFirstChanged = [&] { disk.arm(true); };
    expectRunFailsOnItsMarks(prog);
    disk.arm(false);
    EXPECT_GT(disk.failures(), 0);
    for (int i = 0; i < kNew; ++i) EXPECT_TRUE(inCloud("docs/" + name(i))) << name(i);
    expectDeletionsReachTheCloud();
}

}  // namespace
