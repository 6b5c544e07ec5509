// zylorctl where the daemon is busy with something of its own: a start
// that meets a backup under way follows that backup; a restore asked while
// the folder is attached says so; a setup that names no mode keeps the
// folder's encryption.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cloud/CloudProtocol.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testportal/ScriptedAnswers.h"
#include "testsupport/Deadline.h"
#include "testsupport/NetNamespace.h"

using daemonruns::has;
using wholecli::CliBackupDaemon;
using zylorctl::Ctl;
using zylorctl::CtlRun;
using zylorctl::ctl;

namespace {

const char kPassphrase[] = "open-sesame";

}  // namespace

// A backup waits at the portal when `zylorctl backup --start` is asked: it
// follows that backup to its end and exits by it, as a start of its own.
TEST(ZylordCtlFollowsTest, BackupStartFollowsTheBackupUnderWay) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a.txt", "a text");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    const std::string state = d.state.path();
    portalprogram::shutGate(state, cloudproto::kCommitFileTransaction, "open.commit");
    ASSERT_EQ(d.sync("start").code, 200);
    ASSERT_TRUE(portalprogram::awaitGate(state, cloudproto::kCommitFileTransaction)) << d.daemon->output();

    Ctl c("backup --start");
    bool following = waitUntil(
        [&] {
            Ctl::drain(d);
            return has(c.output(), "Following the backup started at");
        },
        std::chrono::seconds(60));
    portalprogram::openGate(state, "open.commit");
    CtlRun r = zylorctl::finished(d, c);
    EXPECT_TRUE(following) << r.output;
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "A backup is already running.\n")) << r.output;
    EXPECT_TRUE(has(r.output, "Backup completed: ")) << r.output;
    EXPECT_FALSE(has(r.output, "failed (500)")) << r.output;
    runchecks::expectCleanExit(d);
}

// The attach after a start waits at the portal: a restore asked meanwhile
// says that the folder is being attached and to try again.
TEST(ZylordCtlFollowsTest, RestoreWhileTheFolderIsAttachedSaysSo) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a.txt", "a text");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    ASSERT_EQ(d.backup().rc, "OK") << d.daemon->output();
    ASSERT_EQ(d.stop(), 0);

    const std::string state = d.state.path();
    ASSERT_TRUE(testportal::scriptHold(state, "attachFolder"));
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(waitUntil([&] { return access((state + "/answer.attachFolder").c_str(), F_OK) != 0; },
                          std::chrono::seconds(60)))
        << d.daemon->output();
    ASSERT_EQ(d.status(), "Attaching");
    CtlRun r = ctl(d, "restore docs");
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "The backup folder is being attached: try again in a moment")) << r.output;
    EXPECT_FALSE(has(r.output, "Backup failed: Attaching")) << r.output;
    runchecks::expectCleanExit(d);
}

// On a folder encrypted with a pass phrase, a setup that adds a share and
// names no mode keeps the mode and the pass phrase: the folder stays
// attached and the next backup completes.
TEST(ZylordCtlFollowsTest, SetupWithoutAModeKeepsTheFoldersEncryption) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.portal.reset();
    d.portal.reset(new portalprogram::Program(
        d.state.path(), {"--port", "995", "--name", "127.0.0.1", "--account",
                         std::string("alice:wonderland:") + kPassphrase}));
    ASSERT_EQ(d.portal->port(), 995);
    d.writeFile("docs/a.txt", "a text");
    d.writeFile("media/b.txt", "b text");
    ASSERT_NO_FATAL_FAILURE(d.start());
    const std::string base = "setup --server 127.0.0.1 --user alice --password wonderland --dir docs";
    CtlRun first = ctl(d, base + " --mode Passphrase --passphrase " + kPassphrase);
    ASSERT_EQ(first.code, 0) << first.output;

    CtlRun added = ctl(d, base + " --dir media");
    EXPECT_EQ(added.code, 0) << added.output;
    EXPECT_TRUE(has(added.output, "backing up /docs/, /media/ every 24 hours; encryption Passphrase\n"))
        << added.output;
    EXPECT_EQ(backupdaemon::item(backupdaemon::get(d.c(), "/config/backup"), "encryptionMode"), "Passphrase");
    ASSERT_TRUE(d.awaitOK()) << d.status();
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    EXPECT_EQ(d.backup().rc, "OK") << d.daemon->output();
    runchecks::expectCleanExit(d);
}

// A wait that runs out before the backup ends says that the backup goes on
// and how to follow it, with a status of its own (4), not a failure's; a
// backup that a pause stops says it was paused and how to resume it.
TEST(ZylordCtlFollowsTest, AWaitThatRunsOutAndAPausedBackupSaySo) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a.txt", "a text");
    d.writeFile("docs/b.txt", "b text");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    const std::string state = d.state.path();

    portalprogram::shutGate(state, cloudproto::kCommitFileTransaction, "open.commit");
    int before = d.ends();
    CtlRun waited = ctl(d, "backup --start --timeout 2");
    EXPECT_EQ(waited.code, 4) << waited.output;
    EXPECT_TRUE(has(waited.output, "zylorctl: stopped waiting after 2 s; the backup goes on in the daemon "
                                   "(zylorctl backup follows it)\n"))
        << waited.output;
    EXPECT_FALSE(has(waited.output, "Backup failed")) << waited.output;
    ASSERT_TRUE(portalprogram::awaitGate(state, cloudproto::kCommitFileTransaction)) << d.daemon->output();
    portalprogram::openGate(state, "open.commit");
    ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
    EXPECT_EQ(d.lastSync("lastSyncRC"), "OK") << d.lastSync("lastSyncResult");

    d.writeFile("docs/c.txt", "c text");
    portalprogram::shutGate(state, cloudproto::kCommitFileTransaction, "open.commit2");
    ASSERT_EQ(d.sync("start").code, 200);
    ASSERT_TRUE(portalprogram::awaitGate(state, cloudproto::kCommitFileTransaction)) << d.daemon->output();
    Ctl follow("backup");
    ASSERT_TRUE(waitUntil(
        [&] {
            Ctl::drain(d);
            return has(follow.output(), "Following the backup started at");
        },
        std::chrono::seconds(60)))
        << follow.output();
    ASSERT_EQ(d.sync("pause").code, 200);
    portalprogram::openGate(state, "open.commit2");
    CtlRun paused = zylorctl::finished(d, follow);
    EXPECT_EQ(paused.code, 1) << paused.output;
    EXPECT_TRUE(has(paused.output, "Backup paused: resume it with 'cloud backup resume' on the command line"))
        << paused.output;
    ASSERT_EQ(d.sync("resume").code, 200);
    runchecks::expectCleanExit(d);
}

// The help says what zylorctl and each command do, the options' units and
// values, and the exit statuses.
TEST(ZylordCtlFollowsTest, HelpSaysWhatEachCommandDoesAndItsExitStatuses) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    CtlRun all = ctl(d, "--help");
    EXPECT_EQ(all.code, 0) << all.output;
    EXPECT_TRUE(has(all.output, "(TCP 127.0.0.1:8000, when the daemon runs with ZYLOR_DEBUG).\n")) << all.output;
    for (const char* status : {"  0  all that was asked was done", "  1  it failed", "  2  the command line was wrong",
                               "  3  a backup or restore ended but left entries out", "  4  a wait ran out"})
        EXPECT_TRUE(has(all.output, status)) << status << "\n" << all.output;
    const struct {
        const char* command;
        std::vector<std::string> says;
    } commands[] = {
        {"backup", {"follows the backup that runs", "Exits 0 when", "4 when --timeout ran out",
                    "--timeout SECONDS  seconds to follow the run (default: 3600)"}},
        {"restore", {"restores folders", "Exits 0 when", "--overwrite {Overwrite,KeepBoth,Skip}",
                     "(default: 3600)"}},
        {"setup", {"sets the portal account", "Exits 0 once", "--mode {None,Default,Passphrase}",
                   "hours between backups (default: 24)", "(default: 120)"}},
        {"ready", {"waits until the backup folder is attached", "Exits 0 once"}},
        {"snapshots", {"lists the backup folder's snapshots", "Exits 1"}},
        {"status", {"prints the portal link"}},
        {"get", {"prints the value at a path", "Exits 0"}},
        {"cli", {"runs lines on the daemon's command line", "(default: 8000)", "(default: 30)"}},
    };
    for (const auto& c : commands) {
        CtlRun help = ctl(d, std::string(c.command) + " --help");
        EXPECT_EQ(help.code, 0) << c.command << "\n" << help.output;
        for (const std::string& said : c.says) EXPECT_TRUE(has(help.output, said)) << said << "\n" << help.output;
    }
}
