// A backup cut off while it moves files leaves a snapshot that lacks them:
// the old names deleted, the new ones not sent yet. The device keeps which
// snapshots its backups did not finish, across a restart too: a restore without
// an id takes the newest finished one, the listings mark the cut-off one
// "unfinished", and a restore asked for by its id says so before it starts
// and does not exit 0.

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <ostream>
#include <string>

#include "cloud/CloudProtocol.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/NetNamespace.h"
#include "testportal/tests/PortalProgram.h"
#include "testsupport/TempDir.h"

using backupdaemon::get;
using backupdaemon::item;
using daemonruns::has;
using wholecli::CliBackupDaemon;
using zylorctl::ctl;
using zylorctl::snapshotLine;
using zylorctl::CtlRun;

namespace {

// The deletions the portal got so far, one by one or in lists.
int deletionsSent(CliBackupDaemon& d) {
    std::map<int, int> sent = runchecks::requestsByType(runchecks::transcript(d));
    return sent[cloudproto::kDeleteFile] + sent[cloudproto::kDeleteFilesList];
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// How the backup is cut off while the portal holds its first file: the
// old names' deletions have gone, none of the new names has.
enum class Cut { Killed, Cancelled };

struct CutCase {
    const char* name;
    Cut cut;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class ZylordUnfinishedSnapshotTest : public testing::TestWithParam<CutCase> {};

// Killed (SIGKILL) and started again, or cancelled, which ends the snapshot
// with the moves half sent: either way the run did not finish it.
TEST_P(ZylordUnfinishedSnapshotTest, BackupCutOffAmidItsMovesIsPassedOverAndMarked) {
    ZYLOR_IN_NET_NAMESPACE();
    const Cut cut = GetParam().cut;
    CliBackupDaemon d;
    TempDir finishedCopy("finished");
    mkdir((d.storage() + "/docs/dir").c_str(), 0755);
    d.writeFile("docs/a.txt", "a, first version\n");
    d.writeFile("docs/b.txt", "b, first version\n");
    d.writeFile("docs/dir/c.txt", "c, in a folder that moves\n");
    d.writeFile("media/m.bin", "media that stays\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    const std::string finished = runchecks::backUpAndCopy(d, finishedCopy.path());
    ASSERT_NE(finished, "") << d.daemon->output();

    // A renamed file, a folder moved to the other share, a changed file.
    ASSERT_EQ(rename((d.storage() + "/docs/a.txt").c_str(), (d.storage() + "/docs/a-renamed.txt").c_str()), 0);
    ASSERT_EQ(rename((d.storage() + "/docs/dir").c_str(), (d.storage() + "/media/dir").c_str()), 0);
    d.writeFile("docs/b.txt", "b, second version\n");
    const int deletionsBefore = deletionsSent(d);
    const int endsBefore = d.ends();
    runchecks::setFault(d, cloudproto::kStartFileTransaction, cut == Cut::Killed ? "hold" : "gate=held");
    ASSERT_EQ(runchecks::sync(d, "start").code, 200);
    ASSERT_TRUE(runchecks::awaitTaken(d, cloudproto::kStartFileTransaction)) << d.daemon->output();
    ASSERT_GT(deletionsSent(d), deletionsBefore) << runchecks::transcript(d);
    const std::string cutOff = d.newestSnapshot();
    ASSERT_NE(cutOff, finished);
    if (cut == Cut::Killed) {
        runchecks::kill9(d);
        // The backup the attach runs again fails before its snapshot starts
        // (its retry waits an hour): the folder stays as the kill left it.
        runchecks::setFault(d, cloudproto::kStartSnapshot, "error=1500");
        ASSERT_NO_FATAL_FAILURE(d.start());
        ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
        ASSERT_TRUE(runchecks::awaitTaken(d, cloudproto::kStartSnapshot)) << d.daemon->output();
        ASSERT_TRUE(d.awaitNoRun()) << d.daemon->output();
    } else {
        ASSERT_EQ(runchecks::sync(d, "cancel").code, 200);
        portalprogram::openGate(d.state.path(), "held");
        ASSERT_TRUE(d.awaitEnd(endsBefore)) << d.daemon->output();
        ASSERT_EQ(d.lastSync("lastSyncResult"), "Canceled by user");
    }
    ASSERT_EQ(d.newestSnapshot(), cutOff);

    // Marked in the API's list and in zylorctl's, the finished one not.
    EXPECT_EQ(d.snapshotMark(cutOff), "true");
    EXPECT_EQ(d.snapshotMark(finished), "");
    CtlRun listed = ctl(d, "snapshots");
    EXPECT_EQ(listed.code, 0) << listed.output;
    EXPECT_TRUE(has(snapshotLine(listed.output, cutOff), "unfinished")) << listed.output;
    EXPECT_NE(snapshotLine(listed.output, finished), "") << listed.output;
    EXPECT_FALSE(has(snapshotLine(listed.output, finished), "unfinished")) << listed.output;

    // Without an id: the last completed backup, whole.
    runchecks::emptyShares(d);
    CtlRun newest = ctl(d, "restore --timeout 120");
    EXPECT_EQ(newest.code, 0) << newest.output;
    EXPECT_TRUE(has(newest.output, "Restoring snapshot " + finished + " of ")) << newest.output;
    EXPECT_FALSE(has(newest.output, "Warning")) << newest.output;
    EXPECT_TRUE(runchecks::sharesEqual(d, finishedCopy.path())) << newest.output;

    // By its id: warned before it starts, naming the finished one, and not
    // exit 0. What it restores lacks the moved file under either name.
    runchecks::emptyShares(d);
    CtlRun byId = ctl(d, "restore --snapshot " + cutOff + " --timeout 120");
    EXPECT_EQ(byId.code, 3) << byId.output;
    const size_t warned = byId.output.find("Warning: Snapshot " + cutOff + " was never finished");
    EXPECT_NE(warned, std::string::npos) << byId.output;
    EXPECT_LT(warned, byId.output.find("Restoring snapshot " + cutOff)) << byId.output;
    EXPECT_TRUE(has(byId.output, "files changed or moved during that backup may be missing")) << byId.output;
    EXPECT_TRUE(has(byId.output, "the newest finished one is snapshot " + finished + " of ")) << byId.output;
    EXPECT_FALSE(exists(d.storage() + "/docs/a.txt") || exists(d.storage() + "/docs/a-renamed.txt"))
        << "the hold came before the old name's deletion or after the new name";
    runchecks::expectCleanExit(d);
}

const CutCase kCuts[] = {{"Killed", Cut::Killed}, {"Cancelled", Cut::Cancelled}};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Cuts, ZylordUnfinishedSnapshotTest, testing::ValuesIn(kCuts),
                         [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });
