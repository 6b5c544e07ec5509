// The whole daemon against the test portal program with a share made again
// after it was gone: its folder made anew, without the share's cache, and
// a few new files put in it before the user thinks of a restore (a disk
// replaced and a first file saved on it). A backup the user did not start
// by hand stores the new files and keeps in the snapshot all the share
// lacks of its backup, saying so; a restore then brings the share back as
// the backup held it; a backup by hand records the share as it stands and
// says what went.

#include <gtest/gtest.h>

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
using zylorctl::ctl;
using zylorctl::CtlRun;

namespace {

// The names a `cloud list` answer shows, each as "<name>".
int listed(const std::string& answer) {
    int n = 0;
    for (size_t at = answer.find(" <"); at != std::string::npos; at = answer.find(" <", at + 1)) ++n;
    return n;
}

}  // namespace

// The recipe `gone-for-good` of docs/backup.md with two shares, each made
// again with two new files in it: the run the restart repeats must not
// drop from the snapshot what the shares lack.
TEST(ZylordShareMadeAgainTest, ANewFileInAShareMadeAgainKeepsItsBackupUntilARestoreOrABackupByHand) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    TempDir copy("backed-up");
    ASSERT_EQ(mkdir((d.storage() + "/media/photos").c_str(), 0755), 0);
    for (int i = 0; i < 20; ++i) {
        d.writeFile("media/photos/p" + std::to_string(i) + ".jpg", "photo " + std::to_string(i));
        d.writeFile("docs/d" + std::to_string(i) + ".txt", "document " + std::to_string(i));
    }
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    CtlRun setup = ctl(d, "setup --server 127.0.0.1 --user alice --password wonderland --dir docs --dir media "
                          "--every-hours 24");
    ASSERT_EQ(setup.code, 0) << setup.output;
    // The failed backup's retry waits: the restart is what runs it again.
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    const std::string held = runchecks::backUpAndCopy(d, copy.path());
    ASSERT_NE(held, "") << d.daemon->output();

    ASSERT_EQ(runchecks::shell("rm -rf '" + d.storage() + "/docs' '" + d.storage() + "/media'"), 0);
    CtlRun failed = ctl(d, "backup --start");
    EXPECT_EQ(failed.code, 1) << failed.output;
    EXPECT_TRUE(has(failed.output, "The share docs is not on this device")) << failed.output;
    // Made again, and a first file or two saved in each.
    for (const char* share : {"docs", "media"}) {
        ASSERT_EQ(mkdir((d.storage() + "/" + share).c_str(), 0755), 0);
        for (const char* name : {"new1.txt", "new2.txt"})
            d.writeFile(std::string(share) + "/" + name, std::string("new in ") + share + "\n");
    }
    ASSERT_EQ(d.stop(), 0) << d.daemon->output();
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    ASSERT_TRUE(d.awaitEnd(0)) << "waiting for the backup the restart runs again\n" << d.daemon->output();
    // Kept, said with the way out; the media share lacks its folder too.
    EXPECT_EQ(d.lastSync("lastSyncRC"), "TransientError");
    const std::string said = d.lastSync("lastSyncResult");
    EXPECT_TRUE(has(said, "The share docs lacks 20 entries of its backup since it was found without its cache: "
                          "they were kept in the snapshot"))
        << said;
    EXPECT_TRUE(has(said, "The share media lacks 21 entries")) << said;
    EXPECT_TRUE(has(said, "zylorctl restore docs")) << said;
    EXPECT_TRUE(has(said, "start a backup by hand (zylorctl backup --start) to record the share as it stands"))
        << said;
    const std::string newest = d.newestSnapshot();
    const std::string cli = "cli --port " + zylorctl::cliPort(d) + " ";
    ASSERT_NE(newest, held);
    // The new files are in it beside the kept ones.
    CtlRun docs = ctl(d, cli + "'cloud list docs " + newest + "'");
    EXPECT_EQ(listed(docs.output), 22) << docs.output;

    // The restore of the newest snapshot brings the share back as the
    // backup held it, with the new files.
    CtlRun restored = ctl(d, "restore docs");
    EXPECT_EQ(restored.code, 0) << restored.output;
    EXPECT_TRUE(has(restored.output, "Restore completed")) << restored.output;
    for (const char* name : {"new1.txt", "new2.txt"})
        ASSERT_EQ(runchecks::shell("cp -p '" + d.storage() + "/docs/" + name + "' '" + copy.path() + "/docs/'"), 0);
    EXPECT_EQ(wholetest::differences(copy.path() + "/docs", d.storage() + "/docs"), "");

    // A backup by hand records media as it stands, and says what went;
    // docs holds all its backup holds again.
    CtlRun byHand = ctl(d, "backup --start");
    EXPECT_EQ(byHand.code, 0) << byHand.output;
    EXPECT_TRUE(has(byHand.output, "the share media was recorded as it stands: 21 entries of its backup that it "
                                   "lacks are not in this snapshot (the snapshots before keep them)"))
        << byHand.output;
    EXPECT_FALSE(has(byHand.output, "the share docs")) << byHand.output;
    const std::string recorded = d.newestSnapshot();
    EXPECT_EQ(listed(ctl(d, cli + "'cloud list media " + recorded + "'").output), 2);
    EXPECT_EQ(listed(ctl(d, cli + "'cloud list docs " + recorded + "'").output), 22);
    EXPECT_EQ(listed(ctl(d, cli + "'cloud list media/photos " + held + "'").output), 20);
    // The next backup, as any other, takes media as it stands.
    runchecks::RunEnd next = runchecks::backup(d);
    EXPECT_EQ(next.message, "Completed successfully") << d.daemon->output();
    runchecks::expectCleanExit(d);
}
