// What zylorctl status and snapshots say of the last backup, and how status
// exits, against the whole daemon and the test portal program: a refused
// setting or a refused login is no backup's result, the last backup shown
// is one the attached folder holds, the device's own record of its last run
// stands in until the portal's comes, and the snapshot a backup writes now
// is in progress, not cut off; a backup run again after a restart is under
// way once the folder is attached. setup takes the password from a file or
// from standard input, off the command line.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "cloud/CloudProtocol.h"
#include "cloud/tests/CloudTestSupport.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testportal/tests/PortalProgram.h"
#include "testsupport/Deadline.h"
#include "testsupport/NetNamespace.h"

using backupdaemon::get;
using backupdaemon::item;
using daemonruns::has;
using runchecks::history;
using wholecli::CliBackupDaemon;
using zylorctl::CtlRun;
using zylorctl::ctl;

namespace {

const char kPassphrase[] = "open-sesame";

// status's exit statuses: the device can't back up now; it can, but its
// last backup did not complete.
const int kCantBackUp = 5;
const int kLastNotCompleted = 6;

// The portal again with the accounts given ("USER:PASSWORD[:PASSPHRASE]");
// the state folder keeps the devices, the folders and the identity the
// daemon trusts.
void portalWith(CliBackupDaemon& d, const std::vector<std::string>& accounts) {
    std::vector<std::string> args = {"--port", "995", "--name", "127.0.0.1"};
    for (const std::string& account : accounts) {
        args.push_back("--account");
        args.push_back(account);
    }
    d.portal.reset();
    d.portal.reset(new portalprogram::Program(d.state.path(), args));
    ASSERT_EQ(d.portal->port(), 995);
}

std::string setup(const std::string& user, const std::string& password, const std::string& more = "") {
    return "setup --server 127.0.0.1 --user " + user + " --password " + password + " --dir docs" + more;
}

// The "last backup" line of status.
std::string lastBackupLine(const std::string& status) {
    size_t at = status.find("last backup: ");
    return at == std::string::npos ? "(none)" : status.substr(at, status.find('\n', at) - at);
}

// The daemon started, set up with setupLine, its retries held, and a backup
// completed: the backup's end, as the history shows it.
void firstBackup(CliBackupDaemon& d, const std::string& setupLine, std::string& ended) {
    ASSERT_NO_FATAL_FAILURE(d.start());
    CtlRun first = ctl(d, setupLine);
    ASSERT_EQ(first.code, 0) << first.output;
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    CtlRun backup = ctl(d, "backup --start --timeout 120");
    ASSERT_EQ(backup.code, 0) << backup.output;
    ended = history(d, "syncLastStatus/lastEndedSync");
}

// Waits until /proc/time's second is past the date-time text when.
bool awaitSecondPast(CliBackupDaemon& d, const std::string& when) {
    return waitUntil([&] { return item(get(d.c(), "/proc/time"), "LocalTime") > when; },
                     std::chrono::seconds(30));
}

}  // namespace

// A setup with a wrong pass phrase is refused, and the folder's state says
// why; the backup that completed before stays the last backup, in the
// history and in status, which exits 0 while it can back up and 5 once the
// folder is no longer attached.
TEST(ZylordLastBackupTest, AWrongPassPhraseLeavesTheCompletedBackupTheLastOne) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    ASSERT_NO_FATAL_FAILURE(portalWith(d, {std::string("alice:wonderland:") + kPassphrase}));
    d.writeFile("docs/a.txt", "a text");
    const std::string right = setup("alice", "wonderland", " --mode Passphrase --passphrase ");
    std::string ended;
    ASSERT_NO_FATAL_FAILURE(firstBackup(d, right + kPassphrase, ended));
    const std::string completed = "last backup: Completed successfully at " + ended;
    CtlRun status = ctl(d, "status");
    EXPECT_EQ(status.code, 0) << status.output;
    EXPECT_TRUE(has(lastBackupLine(status.output), completed)) << status.output;

    CtlRun wrong = ctl(d, right + "wrong-phrase");
    EXPECT_EQ(wrong.code, 1) << wrong.output;
    EXPECT_TRUE(has(wrong.output, "The encryption passphrase is incorrect")) << wrong.output;
    status = ctl(d, "status");
    EXPECT_EQ(status.code, kCantBackUp) << status.output;
    EXPECT_TRUE(has(status.output, "backup folder: The encryption passphrase is incorrect\n")) << status.output;
    EXPECT_TRUE(has(lastBackupLine(status.output), completed)) << status.output;
    EXPECT_EQ(history(d, "syncLastStatus/lastSyncRC"), "OK");
    EXPECT_EQ(history(d, "syncLastStatus/lastSyncResult"), "Completed successfully");
    EXPECT_EQ(item(get(d.c(), "/config/backup/lastRun"), "lastSyncResult"), "Completed successfully");

    CtlRun again = ctl(d, right + kPassphrase);
    EXPECT_EQ(again.code, 0) << again.output;
    status = ctl(d, "status");
    EXPECT_EQ(status.code, 0) << status.output;
    EXPECT_TRUE(has(lastBackupLine(status.output), "last backup: Completed successfully at ")) << status.output;
    runchecks::expectCleanExit(d);
}

// The same device under a second account gets a new, empty folder: status
// says it holds no backup yet (exit 6), not the first account's backup.
// Its own backup is then its last one; back under the first account, the
// last backup is the one that account's folder holds, not the run made
// into the other's.
TEST(ZylordLastBackupTest, TheLastBackupShownIsOneTheAttachedFolderHolds) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    ASSERT_NO_FATAL_FAILURE(portalWith(d, {"alice:wonderland", "bob:builder"}));
    d.writeFile("docs/a.txt", "a text");
    std::string aliceEnded;
    ASSERT_NO_FATAL_FAILURE(firstBackup(d, setup("alice", "wonderland"), aliceEnded));

    CtlRun bob = ctl(d, setup("bob", "builder"));
    ASSERT_EQ(bob.code, 0) << bob.output;
    CtlRun status = ctl(d, "status");
    EXPECT_EQ(status.code, kLastNotCompleted) << status.output;
    EXPECT_EQ(lastBackupLine(status.output), "last backup: no backup yet") << status.output;
    EXPECT_FALSE(has(status.output, aliceEnded)) << status.output;
    EXPECT_EQ(history(d, "syncLastStatus/lastEndedSync"), "(absent)");

    // Bob's backup ends in a later second than Alice's.
    ASSERT_TRUE(awaitSecondPast(d, aliceEnded));
    CtlRun backup = ctl(d, "backup --start --timeout 120");
    ASSERT_EQ(backup.code, 0) << backup.output;
    const std::string bobEnded = history(d, "syncLastStatus/lastEndedSync");
    ASSERT_GT(bobEnded, aliceEnded);
    status = ctl(d, "status");
    EXPECT_EQ(status.code, 0) << status.output;
    EXPECT_TRUE(has(lastBackupLine(status.output), "last backup: Completed successfully at " + bobEnded))
        << status.output;

    CtlRun alice = ctl(d, setup("alice", "wonderland"));
    ASSERT_EQ(alice.code, 0) << alice.output;
    status = ctl(d, "status");
    EXPECT_EQ(status.code, 0) << status.output;
    EXPECT_TRUE(has(lastBackupLine(status.output), "last backup: Completed successfully at ")) << status.output;
    EXPECT_FALSE(has(status.output, bobEnded)) << status.output;
    EXPECT_LE(history(d, "syncLastStatus/lastEndedSync"), aliceEnded);
    runchecks::expectCleanExit(d);
}

// Restarted while the portal refuses the account, the device shows the last
// backup it kept, with its time and result, and status exits 5.
TEST(ZylordLastBackupTest, ARestartWhileTheAccountIsRefusedShowsTheLastBackupTheDeviceKept) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a.txt", "a text");
    std::string ended;
    ASSERT_NO_FATAL_FAILURE(firstBackup(d, setup("alice", "wonderland"), ended));

    CtlRun refused = ctl(d, setup("alice", "wonderlnad"));
    ASSERT_EQ(refused.code, 1) << refused.output;
    ASSERT_EQ(d.stop(), 0) << d.daemon->output();
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(waitUntil([&] { return has(ctl(d, "status").output, "Invalid user name or password"); },
                          std::chrono::seconds(120)));
    CtlRun status = ctl(d, "status");
    EXPECT_EQ(status.code, kCantBackUp) << status.output;
    EXPECT_EQ(lastBackupLine(status.output), "last backup: Completed successfully at " + ended) << status.output;
    EXPECT_FALSE(has(status.output, "Not connected to portal")) << status.output;
    EXPECT_EQ(history(d, "lastSuccessfulSync"), ended);
    runchecks::expectCleanExit(d);
}

// While a backup writes its snapshot, snapshots lists it "in progress";
// once the backup completed, it has no mark.
TEST(ZylordLastBackupTest, TheSnapshotTheRunningBackupWritesIsInProgress) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a.txt", "a text");
    d.writeFile("media/b.bin", cloudtest::randomBytes(20000, 7));
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    runchecks::setFault(d, cloudproto::kCommitFileTransaction, "gate=held");
    const int before = d.ends();
    ASSERT_EQ(runchecks::sync(d, "start").code, 200);
    ASSERT_TRUE(portalprogram::awaitGate(d.state.path(), cloudproto::kCommitFileTransaction)) << d.daemon->output();
    const std::string running = d.newestSnapshot();
    ASSERT_FALSE(running.empty());
    CtlRun listed = ctl(d, "snapshots");
    EXPECT_EQ(listed.code, 0) << listed.output;
    const std::string line = zylorctl::snapshotLine(listed.output, running);
    EXPECT_TRUE(has(line, "  in progress")) << listed.output;
    EXPECT_FALSE(has(line, "unfinished")) << listed.output;

    portalprogram::openGate(d.state.path(), "held");
    ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
    listed = ctl(d, "snapshots");
    EXPECT_EQ(listed.code, 0) << listed.output;
    const std::string after = zylorctl::snapshotLine(listed.output, running);
    EXPECT_NE(after, "") << listed.output;
    EXPECT_FALSE(has(after, "in progress")) << listed.output;
    EXPECT_FALSE(has(after, "unfinished")) << listed.output;
    runchecks::expectCleanExit(d);
}

// A backup that failed with the portal gone runs again as the restarted
// daemon attaches its folder, begun in that same turn: the first look once
// the folder is attached (run.sh's ready) finds it running, and status and
// backup say so, not "No backup is running" with the next backup due now.
TEST(ZylordLastBackupTest, TheBackupARestartRunsAgainRunsAsSoonAsTheFolderIsAttached) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a.txt", "a text");
    std::string ended;
    ASSERT_NO_FATAL_FAILURE(firstBackup(d, setup("alice", "wonderland"), ended));
    d.portal.reset();
    CtlRun cut = ctl(d, "backup --start --timeout 120");
    ASSERT_EQ(cut.code, 1) << cut.output;
    ASSERT_TRUE(has(cut.output, "Failed to connect to the ZYLOR Portal")) << cut.output;
    ASSERT_EQ(d.stop(), 0) << d.daemon->output();

    // The run again has a file to send, and the portal holds it there.
    d.writeFile("docs/b.txt", "b text");
    runchecks::setFault(d, cloudproto::kCommitFileTransaction, "gate=held");
    d.portal.reset(new portalprogram::Program(d.state.path(), backupdaemon::portalArgs({})));
    ASSERT_EQ(d.portal->port(), 995);
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(waitUntil([&] { return d.status() == "OK"; }, std::chrono::seconds(120))) << d.status();
    EXPECT_EQ(item(d.task("Backup"), "status"), "Running");
    const int before = d.ends();

    CtlRun status = ctl(d, "status");
    EXPECT_EQ(status.code, kLastNotCompleted) << status.output;
    EXPECT_TRUE(has(status.output, "backup running: started at ")) << status.output;
    CtlRun follow = ctl(d, "backup --timeout 1");
    EXPECT_EQ(follow.code, 4) << follow.output;
    EXPECT_TRUE(has(follow.output, "Following the backup started at ")) << follow.output;
    EXPECT_FALSE(has(follow.output, "No backup is running")) << follow.output;

    portalprogram::openGate(d.state.path(), "held");
    ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
    status = ctl(d, "status");
    EXPECT_EQ(status.code, 0) << status.output;
    EXPECT_TRUE(has(lastBackupLine(status.output), "last backup: Completed successfully at ")) << status.output;
    runchecks::expectCleanExit(d);
}

// setup takes the password from a file's first line or from standard input
// ('-'); a file that can't be read, or holds no password, is refused
// before any request.
TEST(ZylordLastBackupTest, SetupTakesThePasswordFromAFileOrStandardInput) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    ASSERT_NO_FATAL_FAILURE(d.start());
    const std::string file = d.dirs.root() + "/password";
    const std::string empty = d.dirs.root() + "/empty";
    std::ofstream(file) << "wonderland\nnot the password\n";
    std::ofstream(empty) << "\n";
    const std::string base = "setup --server 127.0.0.1 --user alice --dir docs ";
    struct Case {
        std::string line;  // a shell line
        int code;
        std::string says;
    } cases[] = {
        {buildpaths::source("/scripts/zylorctl") + " " + base + "--password-file " + file, 0,
         "portal: Connected, backup folder: OK\n"},
        {"printf 'wonderland\\n' | " + buildpaths::source("/scripts/zylorctl") + " " + base + "--password-file -", 0,
         "portal: Connected, backup folder: OK\n"},
        {buildpaths::source("/scripts/zylorctl") + " " + base + "--password-file " + d.dirs.root() + "/none", 1,
         "zylorctl: the password file " + d.dirs.root() + "/none can't be read (No such file or directory)"},
        {"printf '' | " + buildpaths::source("/scripts/zylorctl") + " " + base + "--password-file -", 1,
         "zylorctl: the password file (standard input) holds no password on its first line"},
        {buildpaths::source("/scripts/zylorctl") + " " + base + "--password-file " + empty, 1,
         "zylorctl: the password file " + empty + " holds no password on its first line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        zylorctl::Ctl run(c.line, true);
        CtlRun r = zylorctl::finished(d, run);
        EXPECT_EQ(r.code, c.code) << r.output;
        EXPECT_TRUE(has(r.output, c.says)) << r.output;
    }
    EXPECT_EQ(item(get(d.c(), "/status/services/ZYLORPortal"), "connectionState"), "Connected");
    runchecks::expectCleanExit(d);
}
