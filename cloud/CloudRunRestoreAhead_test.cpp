// A restore sends the next files' requests before their turn: a refused or
// broken reply among them fails only its own file, a link lost with
// requests in flight is waited for and the restore completes, and a stop
// leaves nothing in flight that a later run could mistake for its own.

#include <sys/stat.h>

#include <algorithm>

#include "cloud/tests/CloudRunFixture.h"
#include "common/Clock.h"

namespace {

using cloudtest::CloudRunFixture;
using cloudtest::RunProgress;
using cloudtest::RunResult;
using cloudtest::runCommand;

class RestoreAheadTest : public CloudRunFixture {
protected:
    void SetUp() override {
        // More small files than go ahead at once, in two folders, and one
        // file of more chunks than go ahead for it.
        root.makeDir("storage/docs/one");
        root.makeDir("storage/docs/two");
        for (int i = 0; i < kFiles; ++i) {
            root.write(name(i), "file " + std::to_string(i) + std::string(i * 37, 'x'));
        }
        root.write("storage/docs/big.bin", cloudtest::randomBytes(3 << 20, 7));
        startDevice();
        pinTimes();
        RunProgress prog;
        snapshot = backup(prog).snapshot;
        ASSERT_FALSE(snapshot.empty());
        runCommand("cp -a '" + sharePath("docs") + "' '" + reference.path() + "/'");
    }
    static std::string name(int i) {
        return std::string("storage/docs/") + (i % 2 ? "one" : "two") + "/f" + std::to_string(i);
    }
    void wipeDocs() {
        std::string why;
        ASSERT_TRUE(removeTree(sharePath("docs"), &why)) << why;
        mkdir(sharePath("docs").c_str(), 0700);
    }
    // What differs between the backed-up docs and the restored ones.
    std::string differences() {
        return runCommand("diff -r -x .zylor '" + reference.path() + "/docs' '" +
                          sharePath("docs") + "' 2>&1");
    }
    // Work files a download left behind.
    std::string leftovers() {
        return runCommand("find '" + storage + "' -name '*.tmp' -o -name '*.backup'");
    }
    static const int kFiles = 40;
    ManualClock clock{1700000000, 1000};
    TempDir reference{"reference"};
    std::string snapshot;
};

TEST_F(RestoreAheadTest, FailedReplyAmongThoseSentAheadFailsOnlyItsFile) {
    struct Case {
        const char* rule;
        int failed;
    };
    // Each went before its turn: the 20th Get Metadata, the 30th Block Get
    // (one of the large file's first chunks), the 100th (a small file's
    // chunk) and the 101st (a small file's map).
    const Case cases[] = {
        {"130:20:error=1500", 1},
        {"40:30:error=1500", 1},
        {"40:30:corrupt", 1},
        {"40:100:error=1500", 1},
        {"40:100:corrupt", 1},
        {"40:101:error=1500", 1},
        {"40:101:corrupt", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        wipeDocs();
        setFaults(script({c.rule}));
        clearSeen();
        RunProgress prog;
        RunResult r = restore(prog, snapshot);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, c.failed);
        EXPECT_EQ(prog.endedWith(3), c.failed);
        // The failed file alone is missing; every other one is whole.
        std::string diff = differences();
        EXPECT_EQ(diff.find('\n'), std::string::npos) << diff;
        EXPECT_EQ(diff.compare(0, 8, "Only in "), 0) << diff;
        EXPECT_EQ(leftovers(), "");
        EXPECT_EQ(count(130), kFiles + 1);
    }
}

TEST_F(RestoreAheadTest, LinkLostWithRequestsInFlightIsWaitedForAndTheRestoreCompletes) {
    ScopedClock installed(&clock);
    for (const char* rule : {"130:25:drop", "40:30:drop", "40:60:cut"}) {
        SCOPED_TRACE(rule);
        wipeDocs();
        setFaults(script({rule}));
        int before = reconnects;
        RunProgress prog;
        RunResult r = restore(prog, snapshot, OVERWRITE, &linkStatus);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, 0);
        EXPECT_EQ(reconnects, before + 1);
        EXPECT_EQ(differences(), "");
        EXPECT_EQ(leftovers(), "");
    }
}

// The link replaced while a file's chunks are in flight (here the same
// connection under a new number, as when the backup link comes back after
// the run went on): the file is asked for again on the new link, never
// placed with chunks missing.
TEST_F(RestoreAheadTest, LinkReplacedWhileAFilesChunksTravelRestoresItWhole) {
    ScopedClock installed(&clock);
    wipeDocs();
    struct Replacing : RunProgress {
        int updateTransferred(const std::string&, int, long long covered, long long) override {
            if (covered > 0 && ++transfers == 5) replace();
            return status;
        }
        std::function<void()> replace;
        int transfers = 0;
    } prog;
    prog.replace = [this] { fs->setSyncDispatcher(link->dispatcher()); };
    RunResult r = restore(prog, snapshot, OVERWRITE, &linkStatus);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.failed, 0);
    EXPECT_GE(reconnects, 1);
    EXPECT_EQ(differences(), "");
    EXPECT_EQ(leftovers(), "");
}

TEST_F(RestoreAheadTest, StoppedRestoreLeavesNothingInFlightForTheNextRun) {
    wipeDocs();
    RunProgress stopped;
    stopped.onStatus = [](int calls) { return calls == 10 ? RS_SYNC_CANCELLED : 0; };
    EXPECT_EQ(restore(stopped, snapshot).status, RS_SYNC_CANCELLED);
    EXPECT_EQ(leftovers(), "");
    // The same connection serves the next run: no reply of the stopped one
    // is taken for one of its requests.
    RunProgress prog;
    RunResult r = restore(prog, snapshot);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(differences(), "");
    EXPECT_EQ(reconnects, 0);
}

// A stop that ends a wait on a stalled portal ends the restore then: no
// wait for the link (a quarter of a minute each round), no new link.
TEST_F(RestoreAheadTest, StopWhileAChunkIsHeldEndsTheRestoreWithoutWaitingForTheLink) {
    ScopedClock installed(&clock);
    wipeDocs();
    setFaults(script({"40:1:hold"}));
    clearSeen();
    RunProgress prog;
    // The stop comes while the held Block Get is out.
    fs->setStopCheck([&] {
        if (count(40) == 0) return false;
        prog.status = RS_SYNC_CANCELLED;
        return true;
    });
    const time_t before = clock.monotonic().tv_sec;
    RunResult r = restore(prog, snapshot, OVERWRITE, &linkStatus);
    fs->setStopCheck(nullptr);
    EXPECT_EQ(r.status, RS_SYNC_CANCELLED);
    EXPECT_EQ(clock.monotonic().tv_sec, before);
    EXPECT_EQ(reconnects, 0);
    EXPECT_EQ(leftovers(), "");
}

TEST_F(RestoreAheadTest, SkipModeAsksNothingForFilesThatAreThere) {
    // Half the files are there: only the missing half is asked for.
    for (int i = 0; i < kFiles; i += 2) {
        ASSERT_EQ(unlink((root.path() + "/" + name(i)).c_str()), 0);
    }
    clearSeen();
    RunProgress prog;
    RunResult r = restore(prog, snapshot, SKIP);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(count(130), kFiles / 2);
    EXPECT_EQ(differences(), "");
}

}  // namespace
