// The whole daemon against a portal whose store went back between two
// backups (restored from an older copy of itself, or lost and started
// empty): the next backup stores again what the portal no longer holds,
// and its snapshot restores whole; a snapshot the portal forgot is listed
// as gone, not from what the daemon remembers of it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using runchecks::shell;
using wholecli::CliBackupDaemon;

namespace {

// Stops the portal program, lets change rework its state folder, starts it
// again and waits until the daemon has logged in to it anew (the login
// event after the last one awaited).
void restartPortal(CliBackupDaemon& d, const std::string& change) {
    d.portal->stop();
    ASSERT_EQ(shell(change), 0) << change;
    d.portal.reset(new portalprogram::Program(d.state.path(), backupdaemon::portalArgs({})));
    ASSERT_EQ(d.portal->port(), 995);
    ASSERT_TRUE(d.daemon->expect("(20021)", std::chrono::seconds(120))) << d.daemon->output();
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
}

// The portal's state kept in older, then a backup of a change, then the
// portal back on its older state: forgotten, the snapshot it forgot.
void snapshotThePortalForgets(CliBackupDaemon& d, const TempDir& older, std::string& forgotten) {
    ASSERT_NO_FATAL_FAILURE(restartPortal(d, "cp -a '" + d.state.path() + "/.' '" + older.path() + "/'"));
    d.writeFile("docs/a.txt", "second\n");
    d.writeFile("docs/b.txt", "bee\n");
    ASSERT_EQ(runchecks::backup(d).message, "Completed successfully") << d.daemon->output();
    forgotten = runchecks::newestSnapshot(d);
    ASSERT_NO_FATAL_FAILURE(restartPortal(d, "rm -rf '" + d.state.path() + "'/* && cp -a '" + older.path() + "/.' '" +
                                                 d.state.path() + "/'"));
}

}  // namespace

TEST(ZylordPortalStoreTest, BackupAfterThePortalLostWhatItStoredStoresItAgain) {
    ZYLOR_IN_NET_NAMESPACE();
    struct Case {
        const char* what;
        bool older;  // else the store starts empty
    };
    const Case cases[] = {{"restored from an older copy", true}, {"emptied", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CliBackupDaemon d;
        TempDir older("older"), copy("copy");
        d.writeFile("docs/a.txt", "first\n");
        ASSERT_NO_FATAL_FAILURE(d.bringUp());
        ASSERT_NO_FATAL_FAILURE(d.holdRetries());
        ASSERT_EQ(runchecks::backup(d).message, "Completed successfully") << d.daemon->output();
        std::string forgotten;
        if (c.older) {
            ASSERT_NO_FATAL_FAILURE(snapshotThePortalForgets(d, older, forgotten));
        } else {
            ASSERT_NO_FATAL_FAILURE(restartPortal(d, "rm -rf '" + d.state.path() + "/cloud'"));
        }

        runchecks::copyShares(d, copy.path());
        runchecks::RunEnd end = runchecks::backup(d);
        EXPECT_TRUE(end.ended) << d.daemon->output();
        EXPECT_EQ(end.message, "Completed successfully");
        EXPECT_EQ(runchecks::restoreMatches(d, runchecks::newestSnapshot(d), copy.path()), "yes");
        runchecks::expectCleanExit(d);
    }
}

TEST(ZylordPortalStoreTest, ListingOfASnapshotThePortalForgotFailsSayingSo) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_EQ(access(wholecli::kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    CliBackupDaemon d;
    TempDir older("older");
    d.writeFile("docs/a.txt", "first\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    ASSERT_EQ(runchecks::backup(d).message, "Completed successfully") << d.daemon->output();
    const std::string kept = runchecks::newestSnapshot(d);
    std::string forgotten;
    ASSERT_NO_FATAL_FAILURE(snapshotThePortalForgets(d, older, forgotten));
    ASSERT_NE(forgotten, kept);

    std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
    ASSERT_TRUE(t->ready());
    const std::string line = "cloud list docs " + forgotten;
    EXPECT_EQ(t->run(line), line + "\r\nFailed to list the cloud folder contents: Snapshot " + forgotten +
                                " is not in the backup folder\r\n% Command failed\r\n\r\n");
    // The snapshot the portal still holds lists as it was backed up.
    const std::string said = t->run("cloud list docs " + kept);
    EXPECT_NE(said.find("<a.txt>"), std::string::npos) << said;
    EXPECT_EQ(said.find("b.txt"), std::string::npos) << said;
    t.reset();
    runchecks::expectCleanExit(d);
}
