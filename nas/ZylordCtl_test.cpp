// zylorctl where the daemon has nothing good to say: the snapshot list it
// can't read says why and fails, an empty one says so; following a backup
// when none runs tells at once what the last one did, instead of waiting.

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

using wholecli::CliBackupDaemon;
using zylorctl::Ctl;
using zylorctl::CtlRun;
using zylorctl::ctl;
using zylorctl::linesStarting;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A zylorctl that waits for its run would outlast this by far.
const std::chrono::seconds kAtOnce(60);

CtlRun ctlAtOnce(CliBackupDaemon& d, const std::string& args) {
    Ctl c(args);
    if (!c.finish(d, kAtOnce)) {
        CtlRun waited{-2, "(zylorctl did not end) " + c.output()};
        // It waits for nothing that comes: the daemon's stop ends it.
        runchecks::kill9(d);
        c.finish(d);
        return waited;
    }
    return {c.exitCode(), c.output()};
}

}  // namespace

// The list the daemon can't read (backup folder not attached, portal
// refused or cut) fails in one line saying why; a folder without a snapshot
// says so; a snapshot made is listed.
TEST(ZylordCtlTest, SnapshotsSaysWhyItHasNoList) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a", "a text");
    ASSERT_NO_FATAL_FAILURE(d.start());
    CtlRun unattached = ctl(d, "snapshots");
    EXPECT_EQ(unattached.code, 1) << unattached.output;
    EXPECT_EQ(linesStarting(unattached.output, "zylorctl: the snapshot list can't be read"), 1) << unattached.output;
    EXPECT_EQ(unattached.output.find('\n'), unattached.output.size() - 1) << unattached.output;
    ASSERT_EQ(d.stop(), 0);

    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    CtlRun empty = ctl(d, "snapshots");
    EXPECT_EQ(empty.code, 0) << empty.output;
    EXPECT_EQ(empty.output, "The backup folder holds no snapshot yet.\n");

    for (const char* fault : {"error=1500", "cut"}) {
        runchecks::setFault(d, cloudproto::kListSnapshots, fault);
        CtlRun refused = ctl(d, "snapshots");
        EXPECT_EQ(refused.code, 1) << fault << "\n" << refused.output;
        EXPECT_EQ(linesStarting(refused.output, "zylorctl: the snapshot list can't be read"), 1)
            << fault << "\n" << refused.output;
        EXPECT_FALSE(has(refused.output, "no snapshot yet")) << refused.output;
        EXPECT_FALSE(runchecks::faultPending(d, cloudproto::kListSnapshots)) << fault;
        ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    }

    ASSERT_EQ(runchecks::backup(d).rc, "OK") << d.daemon->output();
    CtlRun one = ctl(d, "snapshots");
    EXPECT_EQ(one.code, 0) << one.output;
    EXPECT_EQ(one.output, "snapshot " + runchecks::newestSnapshot(d) + "  " +
                              backupdaemon::item(backupdaemon::get(d.c(), "/proc/backup/snapshots").get(0),
                                                 "timestamp") +
                              "\n");
    runchecks::expectCleanExit(d);
}

// "backup" follows the run there is, and says at once when there is none:
// no run yet fails, the last one's result after a restart and after a failed
// run decides the exit; a run that waits at the portal is followed to its
// end.
TEST(ZylordCtlTest, BackupWithoutStartTellsAtOnceWhatThereIsToFollow) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a", "a text");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());

    CtlRun none = ctlAtOnce(d, "backup");
    ASSERT_NE(none.code, -2) << none.output;
    EXPECT_EQ(none.code, 1) << none.output;
    EXPECT_TRUE(has(none.output, "No backup is running")) << none.output;
    EXPECT_FALSE(has(none.output, "Completed")) << none.output;

    // Followed while it waits at its snapshot's start, to its end.
    runchecks::setFault(d, cloudproto::kStartSnapshot, "gate=go");
    ASSERT_EQ(runchecks::sync(d, "start").code, 200);
    for (Deadline deadline(std::chrono::seconds(60));
         backupdaemon::item(d.task("Backup"), "status") != "Running" && !deadline.passed();)
        Ctl::drain(d);
    {
        Ctl following("backup");
        // Let go once it has said what it follows.
        for (Deadline deadline(kAtOnce); following.output().find('\n') == std::string::npos && !deadline.passed();)
            Ctl::drain(d);
        std::ofstream(d.state.path() + "/go") << "";
        ASSERT_TRUE(following.finish(d)) << following.output();
        EXPECT_EQ(following.exitCode(), 0) << following.output();
        EXPECT_TRUE(has(following.output(), "Backup completed:")) << following.output();
        EXPECT_TRUE(has(following.output(), "Following the backup started at ")) << following.output();
        EXPECT_FALSE(has(following.output(), "No backup is running")) << following.output();
    }

    // A failed run (canceled while it waits: no retry follows) is what
    // there is to tell, and the exit says it failed.
    runchecks::setFault(d, cloudproto::kStartSnapshot, "gate=go");
    int before = d.ends();
    ASSERT_EQ(runchecks::sync(d, "start").code, 200);
    for (Deadline deadline(std::chrono::seconds(60));
         runchecks::faultPending(d, cloudproto::kStartSnapshot) && !deadline.passed();)
        Ctl::drain(d);
    ASSERT_EQ(runchecks::sync(d, "cancel").code, 200);
    std::ofstream(d.state.path() + "/go") << "";
    ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
    ASSERT_EQ(runchecks::history(d, "syncLastStatus/lastSyncResult"), "Canceled by user");
    CtlRun afterFailed = ctlAtOnce(d, "backup");
    ASSERT_NE(afterFailed.code, -2) << afterFailed.output;
    EXPECT_EQ(afterFailed.code, 1) << afterFailed.output;
    EXPECT_TRUE(has(afterFailed.output, "No backup is running")) << afterFailed.output;
    EXPECT_TRUE(has(afterFailed.output, "last backup: failed at ")) << afterFailed.output;
    EXPECT_TRUE(has(afterFailed.output, "Canceled by user")) << afterFailed.output;

    // A completed run, then a restart: no task of it remains, the history
    // tells.
    ASSERT_EQ(runchecks::backup(d).rc, "OK") << d.daemon->output();
    ASSERT_EQ(d.stop(), 0);
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    CtlRun restarted = ctlAtOnce(d, "backup");
    ASSERT_NE(restarted.code, -2) << restarted.output;
    EXPECT_EQ(restarted.code, 0) << restarted.output;
    EXPECT_TRUE(has(restarted.output, "No backup is running")) << restarted.output;
    EXPECT_TRUE(has(restarted.output, "last backup: Completed successfully at ")) << restarted.output;
    runchecks::expectCleanExit(d);
}
