// Each start of the daemon draws the first start of an interval backup
// anew: devices set up together do not all reach the portal at one moment.

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "common/TimeDate.h"
#include "nas/tests/RunChecks.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/ScopedEnv.h"

using namespace runchecks;
using backupdaemon::get;
using backupdaemon::item;
using wholecli::CliBackupDaemon;

// A day's interval with no backup yet: each start of the daemon places the
// first backup at a point of the first day of its own, so that devices set
// up together do not all reach the portal at one moment.
TEST(ZylordFirstStartTest, EachStartDrawsItsOwnFirstPointOfTheInterval) {
    ZYLOR_IN_NET_NAMESPACE();
    ScopedTimeZone tz("UTC");
    CliBackupDaemon d;
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    // The first start set the account too; the two compared start alike,
    // from the stored settings.
    long lowest[2], highest[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(d.stop(), 0) << d.daemon->output();
        const long before = static_cast<long>(time(nullptr));
        ASSERT_NO_FATAL_FAILURE(d.start());
        ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
        const long after = static_cast<long>(time(nullptr));
        const std::string next = item(get(d.c(), "/proc/backup/backupStatus"), "nextStartTime");
        const tDateTime when(next);
        ASSERT_TRUE(when.isValid()) << next;
        const long at = when.longVal();
        EXPECT_GE(at, before) << next;
        EXPECT_LE(at, after + 86400) << next;
        // Its distance from the start, as far as the test can tell when
        // that was.
        lowest[i] = at - after;
        highest[i] = at - before;
    }
    EXPECT_TRUE(highest[0] < lowest[1] || highest[1] < lowest[0])
        << "first points " << lowest[0] << "-" << highest[0] << " and " << lowest[1] << "-" << highest[1]
        << " seconds after the start";
    expectCleanExit(d);
}
