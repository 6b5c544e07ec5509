// The whole daemon against the test portal program: what `zylorctl
// restore` prints of a restore. A file that Skip leaves as it stands is no
// file that came back, in the progress or its total; a restore that
// completed says so once.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/NetNamespace.h"

using daemonruns::has;
using wholecli::CliBackupDaemon;
using zylorctl::ctl;
using zylorctl::CtlRun;

TEST(ZylordRestoreWordsTest, ASkipRestoreCountsOnlyWhatCameBackAndACompletedOneSaysSoOnce) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/kept.txt", "as backed up\n");
    d.writeFile("docs/gone.txt", "gone, then back\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    runchecks::RunEnd end = runchecks::backup(d);
    ASSERT_EQ(end.message, "Completed successfully") << d.daemon->output();

    d.writeFile("docs/kept.txt", "the user's own, longer than the backup's\n");
    ASSERT_EQ(unlink((d.storage() + "/docs/gone.txt").c_str()), 0);
    CtlRun skip = ctl(d, "restore --overwrite Skip docs");
    EXPECT_EQ(skip.code, 0) << skip.output;
    // One file came back, of 16 bytes; the one left is in neither count.
    EXPECT_TRUE(has(skip.output, "\nRestore: 100%  files 1/1  bytes 16 B/16 B  ")) << skip.output;
    EXPECT_EQ(portalprogram::slurp(d.storage() + "/docs/kept.txt"), "the user's own, longer than the backup's\n");
    EXPECT_EQ(portalprogram::slurp(d.storage() + "/docs/gone.txt"), "gone, then back\n");
    // Its end, once.
    EXPECT_EQ(zylorctl::linesStarting(skip.output, "Restore result"), 0) << skip.output;
    EXPECT_TRUE(has(skip.output, "\nRestore completed\n")) << skip.output;
    runchecks::expectCleanExit(d);
}
