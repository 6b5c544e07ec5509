// The whole daemon through zylorctl: a restore looks at the storage as it
// is when it starts. A share deleted since the daemon last listed the
// storage is named as not on this device, never by the path of its cache
// folder; a share of another case deleted beside the snapshot's share is no
// share here; and once the share's folder is made again, the same restore
// puts its files there, with no restart.

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/TwoShareFixture.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using daemonruns::has;
using wholecli::CliBackupDaemon;
using zylorctl::CtlRun;
using zylorctl::ctl;

TEST(ZylordRestoreShareGoneTest, AShareDeletedSinceTheLastListingIsNamedAsNotOnThisDevice) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    TempDir copy("backed-up");
    const std::string storage = d.storage();
    ASSERT_EQ(mkdir((storage + "/media/photos").c_str(), 0755), 0);
    for (int i = 0; i < 5; ++i) d.writeFile("media/photos/p" + std::to_string(i) + ".jpg", "photo\n");
    d.writeFile("docs/a.txt", "a document\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    d.holdRetries();
    const std::string first = runchecks::backUpAndCopy(d, copy.path());
    ASSERT_NE(first, "") << d.daemon->output();
    // docs renamed Docs, which the next backup lists and stores.
    ASSERT_EQ(rename((storage + "/docs").c_str(), (storage + "/Docs").c_str()), 0);
    CtlRun backedUp = ctl(d, "backup --start --timeout 120");
    ASSERT_EQ(backedUp.code, 0) << backedUp.output;

    // Both deleted while the daemon runs, after that listing.
    ASSERT_EQ(runchecks::shell("rm -rf '" + storage + "/media' '" + storage + "/Docs'"), 0);
    CtlRun media = ctl(d, "restore --timeout 120 --snapshot " + first + " media");
    EXPECT_EQ(media.code, 3) << media.output;
    EXPECT_TRUE(has(media.output, "The share media is not on this device")) << media.output;
    EXPECT_FALSE(has(media.output, ".zylor")) << media.output;
    EXPECT_FALSE(wholetest::onDisk(storage + "/media"));
    CtlRun whole = ctl(d, "restore --timeout 120 --snapshot " + first);
    EXPECT_EQ(whole.code, 3) << whole.output;
    EXPECT_TRUE(has(whole.output, "The share docs is not on this device")) << whole.output;
    EXPECT_FALSE(has(whole.output, "differ only in case")) << whole.output;
    EXPECT_FALSE(wholetest::onDisk(storage + "/docs"));

    // The folder made again: the same restore fills it.
    ASSERT_EQ(mkdir((storage + "/media").c_str(), 0755), 0);
    CtlRun back = ctl(d, "restore --timeout 120 --snapshot " + first + " media");
    EXPECT_EQ(back.code, 0) << back.output;
    EXPECT_TRUE(has(back.output, "Restore completed")) << back.output;
    EXPECT_EQ(wholetest::differences(copy.path() + "/media", storage + "/media"), "");
    runchecks::expectCleanExit(d);
}
