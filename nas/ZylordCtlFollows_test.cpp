// zylorctl where the daemon is busy with something of its own: a start
// that meets a backup under way follows that backup; a restore asked while
// the folder is attached says so; a setup that names no mode keeps the
// folder's encryption.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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
