// Two requests at once on the same daemon: a cancel that comes while a
// start is accepted but not begun ends that start, and two clients that
// restore at once are each told the truth about their own restore.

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
using wholecli::CliBackupDaemon;
using zylorctl::Ctl;
using zylorctl::CtlRun;
using zylorctl::ctl;

namespace {

using daemonruns::has;

long long taskId(const DataSet& task) { return task == DataSet::NullDataSet ? 0 : std::stoll(item(task, "id")); }

// The newest "Backup" task once it is newer than after and has ended.
DataSet endedBackupAfter(CliBackupDaemon& d, long long after) {
    DataSet task;
    waitUntil(
        [&] {
            Ctl::drain(d);
            task = d.task("Backup");
            return taskId(task) > after && daemonruns::ended(item(task, "status"));
        },
        std::chrono::seconds(60));
    return task;
}

}  // namespace

// A start answered as accepted runs at the scheduler's next tick, or once a
// restore that began first has ended; a cancel before then ends it there,
// and no backup runs.
TEST(ZylordTwoAtOnceTest, ACancelEndsAStartThatHasNotBegun) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a", "what the restore brings back");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    TempDir copy("cancel-copy");
    const std::string snapshot = runchecks::backUpAndCopy(d, copy.path());
    ASSERT_NE(snapshot, "") << d.daemon->output();
    const std::string cli = "cli --port " + zylorctl::cliPort(d) + " ";

    struct Case {
        const char* what;
        bool heldByRestore;
    };
    for (const Case& c : {Case{"before the scheduler's tick", false}, Case{"waiting for a restore", true}}) {
        SCOPED_TRACE(c.what);
        const int before = d.ends();
        const long long lastTask = d.newestTaskId("Backup");
        std::unique_ptr<Ctl> follow;
        if (!c.heldByRestore) {
            // One write: the daemon reads both lines in one turn of its
            // loop, before the tick.
            CtlRun both = ctl(d, cli + "'cloud backup start' 'cloud backup cancel'");
            EXPECT_EQ(both.code, 0) << both.output;
        } else {
            runchecks::emptyShares(d);
            runchecks::setFault(d, cloudproto::kBlockGet, "gate=go");
            CtlRun both = ctl(d, cli + "'cloud backup start' 'cloud restore start snapshot " + snapshot + "'");
            EXPECT_EQ(both.code, 0) << both.output;
            DataSet held;
            ASSERT_TRUE(waitUntil(
                [&] {
                    Ctl::drain(d);
                    held = d.task("Backup");
                    return !runchecks::faultPending(d, cloudproto::kBlockGet) &&
                           item(held, "description") == "Waiting for the restore to end";
                },
                std::chrono::seconds(60)))
                << DataSet::toXML(held);
            follow.reset(new Ctl("backup --timeout 300"));
            ASSERT_TRUE(follow->awaitOutput(d, "Following the backup"))
                << follow->output();
            CtlRun cancel = ctl(d, cli + "'cloud backup cancel'");
            EXPECT_EQ(cancel.code, 0) << cancel.output;
        }

        DataSet ended = endedBackupAfter(d, lastTask);
        EXPECT_EQ(item(ended, "status"), "Canceled") << DataSet::toXML(ended);
        EXPECT_EQ(item(ended, "description"), "Canceled by user") << DataSet::toXML(ended);
        // The backup's state still reads, the last run in it.
        CtlRun status = ctl(d, "status");
        EXPECT_EQ(status.code, 0) << status.output;
        EXPECT_TRUE(has(status.output, "last backup: Completed successfully at ")) << status.output;
        if (follow) {
            // Its follower is told so, not the last run's result.
            EXPECT_TRUE(follow->finish(d, std::chrono::seconds(60))) << follow->output();
            EXPECT_EQ(follow->exitCode(), 1) << follow->output();
            EXPECT_TRUE(has(follow->output(), "Backup result: Canceled by user")) << follow->output();
            std::ofstream(d.state.path() + "/go") << "";
            EXPECT_EQ(runchecks::awaitRestore(d), "Completed");
            EXPECT_TRUE(runchecks::sharesEqual(d, copy.path()));
            runchecks::awaitRestoreGone(d);
        }
        // No backup ran: no end of one, no snapshot of one.
        EXPECT_EQ(d.ends(), before + (c.heldByRestore ? 1 : 0)) << d.daemon->output();
        EXPECT_EQ(runchecks::newestSnapshot(d), snapshot);
    }

    // A start after all that runs as ever.
    runchecks::RunEnd after = runchecks::backup(d);
    EXPECT_TRUE(after.ended);
    EXPECT_EQ(after.rc, "OK") << after.message;
    runchecks::expectCleanExit(d);
}

// Two zylorctl restores at once: the second queues behind the first, and
// each follows its own to its end, with its own result, the files its own
// run left out and its own exit status, whether the first completes or a
// third client cancels it.
TEST(ZylordTwoAtOnceTest, TwoClientsRestoringAtOnceAreEachToldOfTheirOwn) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a", "a text");
    d.writeFile("docs/b", "b text");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    TempDir copy("two-restores-copy");
    const std::string snapshot = runchecks::backUpAndCopy(d, copy.path());
    ASSERT_NE(snapshot, "");
    const std::string cli = "cli --port " + zylorctl::cliPort(d) + " ";

    struct Case {
        const char* what;
        bool cancelFirst;
        const char* second;  // the folder the second restores
        int firstExit, secondExit;
        const char* firstSays;
        const char* secondSays;
    };
    const Case cases[] = {
        {"the first completes, the second fails", false, "docs/nothing-here", 0, 1, "Restore completed",
         "not in the snapshot: docs/nothing-here"},
        {"the first is cancelled, the second completes", true, "docs", 1, 0, "Restore result: Restore failed: Canceled by user",
         "Restore completed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runchecks::emptyShares(d);
        // The first waits at its first block while the second is asked.
        runchecks::setFault(d, cloudproto::kBlockGet, "gate=go");
        Ctl first("restore --snapshot " + snapshot + " --timeout 300 docs");
        ASSERT_TRUE(waitUntil(
            [&] {
                Ctl::drain(d);
                return !runchecks::faultPending(d, cloudproto::kBlockGet);
            },
            std::chrono::seconds(60)))
            << first.output();
        Ctl second("restore --snapshot " + snapshot + " --timeout 300 " + c.second);
        ASSERT_TRUE(second.awaitOutput(d, "Restoring snapshot"))
            << second.output();
        if (c.cancelFirst) {
            CtlRun cancel = ctl(d, cli + "'cloud restore cancel'");
            EXPECT_EQ(cancel.code, 0) << cancel.output;
        }
        std::ofstream(d.state.path() + "/go") << "";

        ASSERT_TRUE(first.finish(d, std::chrono::seconds(300))) << first.output();
        ASSERT_TRUE(second.finish(d, std::chrono::seconds(300))) << second.output();
        EXPECT_EQ(first.exitCode(), c.firstExit) << first.output();
        EXPECT_TRUE(has(first.output(), c.firstSays)) << first.output();
        EXPECT_EQ(second.exitCode(), c.secondExit) << second.output();
        EXPECT_TRUE(has(second.output(), c.secondSays)) << second.output();
        if (c.cancelFirst) {
            // What the first left out (the file it waited on, unless the
            // stop's grace cut the link first) is its own, not the second's.
            EXPECT_FALSE(has(second.output(), "skipped or failed")) << second.output();
        } else {
            EXPECT_FALSE(has(first.output(), c.second)) << first.output();
        }
        EXPECT_TRUE(runchecks::sharesEqual(d, copy.path()));
        // Each names the snapshot as ever, without the task it follows.
        EXPECT_TRUE(has(first.output(), "Restoring snapshot " + snapshot + " of ")) << first.output();
        EXPECT_FALSE(has(first.output(), "(task ")) << first.output();
        runchecks::awaitRestoreGone(d);
    }
    runchecks::expectCleanExit(d);
}
