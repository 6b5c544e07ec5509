// A backup start that was answered as accepted, with a restore begun before
// the start's run: the start waits for the restore, says so where its task
// is shown, and runs once the restore has ended. zylorctl follows it to
// its end.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "cloud/CloudProtocol.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/Deadline.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using backupdaemon::item;
using daemonruns::has;
using wholecli::CliBackupDaemon;
using zylorctl::Ctl;
using zylorctl::CtlRun;
using zylorctl::ctl;

TEST(ZylordStartDuringRestoreTest, AStartAcceptedBeforeARestoreBeganRunsOnceTheRestoreHasEnded) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a", "what the restore brings back");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    runchecks::RunEnd first = runchecks::backup(d);
    ASSERT_TRUE(first.ended) << d.daemon->output();
    ASSERT_EQ(first.rc, "OK") << first.message;
    const std::string snapshot = runchecks::newestSnapshot(d);
    ASSERT_NE(snapshot, "");
    TempDir copy("held-copy");
    runchecks::copyShares(d, copy.path());
    runchecks::emptyShares(d);

    // The restore waits at its first block. Both lines go in one write: the
    // daemon answers the start and begins the restore in one turn of its
    // loop, before the scheduler's next tick runs the start.
    runchecks::setFault(d, cloudproto::kBlockGet, "gate=go");
    const int before = d.ends();
    CtlRun both = ctl(d, "cli --port " + zylorctl::cliPort(d) + " 'cloud backup start' 'cloud restore start snapshot " +
                             snapshot + "'");
    EXPECT_EQ(both.code, 0) << both.output;
    EXPECT_TRUE(waitUntil(
                    [&] {
                        Ctl::drain(d);
                        return !runchecks::faultPending(d, cloudproto::kBlockGet);
                    },
                          std::chrono::seconds(120)))
        << d.daemon->output();

    // The start's task says it waits, and zylorctl follows it.
    DataSet held;
    EXPECT_TRUE(waitUntil(
        [&] {
            Ctl::drain(d);
            held = d.task("Backup");
            return item(held, "description") == "Waiting for the restore to end";
        },
        std::chrono::seconds(60)))
        << DataSet::toXML(held);
    EXPECT_EQ(item(held, "status"), "NotStarted") << DataSet::toXML(held);
    EXPECT_EQ(d.ends(), before);
    Ctl follow("backup --timeout 300");
    ASSERT_TRUE(follow.awaitOutput(d, "Following the backup"))
        << follow.output();

    // The restore ends, and the start runs.
    std::ofstream(d.state.path() + "/go") << "";
    EXPECT_EQ(runchecks::awaitRestore(d), "Completed");
    EXPECT_TRUE(runchecks::sharesEqual(d, copy.path()));
    ASSERT_TRUE(follow.finish(d, std::chrono::seconds(300))) << follow.output();
    EXPECT_EQ(follow.exitCode(), 0) << follow.output();
    EXPECT_TRUE(has(follow.output(), "Backup completed")) << follow.output();
    // The restore's end and the backup's, each logged once.
    EXPECT_EQ(d.ends(), before + 2) << d.daemon->output();
    EXPECT_EQ(runchecks::history(d, "syncLastStatus/lastSyncRC"), "OK");
    EXPECT_GT(std::stoll(runchecks::newestSnapshot(d)), std::stoll(snapshot));
    runchecks::expectCleanExit(d);
}
