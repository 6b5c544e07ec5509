// The whole daemon against a portal whose store went back between two
// backups (restored from an older copy of itself, or lost and started
// empty): the next backup stores again what the portal no longer holds,
// and its snapshot restores whole.

#include <gtest/gtest.h>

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
        ASSERT_NO_FATAL_FAILURE(wholecli::noRetryComesBetween(d));
        ASSERT_EQ(runchecks::backup(d).message, "Completed successfully") << d.daemon->output();
        std::string change = "rm -rf '" + d.state.path() + "/cloud'";
        if (c.older) {
            // The portal's copy of itself, then a backup it will forget.
            ASSERT_NO_FATAL_FAILURE(
                restartPortal(d, "cp -a '" + d.state.path() + "/.' '" + older.path() + "/'"));
            d.writeFile("docs/a.txt", "second\n");
            d.writeFile("docs/b.txt", "bee\n");
            ASSERT_EQ(runchecks::backup(d).message, "Completed successfully") << d.daemon->output();
            change = "rm -rf '" + d.state.path() + "'/* && cp -a '" + older.path() + "/.' '" + d.state.path() + "/'";
        }
        ASSERT_NO_FATAL_FAILURE(restartPortal(d, change));

        runchecks::copyShares(d, copy.path());
        runchecks::RunEnd end = runchecks::backup(d);
        EXPECT_TRUE(end.ended) << d.daemon->output();
        EXPECT_EQ(end.message, "Completed successfully");
        EXPECT_EQ(runchecks::restoreMatches(d, runchecks::newestSnapshot(d), copy.path()), "yes");
        runchecks::expectCleanExit(d);
    }
}
