// The backup schedule's times through the running daemon: what status shows
// in the hour the clock repeats when it goes back, and the first start of an
// interval backup, which each start of the daemon draws anew.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "common/ShiftedClock.h"
#include "common/TimeDate.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testportal/tests/PortalProgram.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/ScopedEnv.h"
#include "testsupport/TempDir.h"

using namespace runchecks;
using backupdaemon::get;
using backupdaemon::item;
using daemonruns::has;
using wholecli::CliBackupDaemon;

namespace {

std::string nextStart(CliBackupDaemon& d) { return item(get(d.c(), "/proc/backup/backupStatus"), "nextStartTime"); }

// The moment of a text the daemon showed in the test's zone; -1 when none.
long momentOf(const std::string& text) {
    tDateTime when(text);
    return when.isValid() ? when.longVal() : -1;
}

// An interval schedule of hours, as /config/backup/schedule holds it.
std::string everyHours(int hours) {
    return "<obj class=\"TaskSchedule\"><att id=\"mode\"><val>Interval</val></att>"
           "<att id=\"interval\"><obj class=\"IntervalSchedule\"><att id=\"minutes\"><val>0</val></att>"
           "<att id=\"hours\"><val>" +
           std::to_string(hours) + "</val></att></obj></att></obj>";
}

}  // namespace

// Berlin, 2027-10-31: at 03:00 summer time the clock goes back to 02:00. The
// daemon's clock is moved to 02:20 of the first such hour; a backup then, and
// the next an hour after it, in the second: status tells the two apart by
// their offsets, and each text reads back as its own moment.
TEST(ZylordScheduleTimesTest, TimesInTheHourThatOccursTwiceCarryTheirOffsets) {
    ZYLOR_IN_NET_NAMESPACE();
    ScopedTimeZone tz("Europe/Berlin");
    TempDir clockDir("clock");
    const std::string clockFile = clockDir.file("shift");
    const long firstHour = 1824942600 - 600;  // 2027-10-31 00:20:00 UTC, 02:20 summer time
    ASSERT_TRUE(ShiftedClock::write(clockFile, static_cast<int32_t>(firstHour - time(nullptr))));
    CliBackupDaemon d({}, {{"ZYLOR_CLOCK_SHIFT_FILE", clockFile}});
    d.writeFile("docs/a.txt", "a file to back up\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    const RunEnd run = backup(d);
    ASSERT_EQ(run.rc, "OK") << run.message << d.daemon->output();
    ASSERT_EQ(d.c().call(1, "/config/backup/schedule", everyHours(1)).code, 200);

    const std::string ended = history(d, "syncLastStatus/lastEndedSync");
    const std::string next = nextStart(d);
    EXPECT_TRUE(has(ended, "2027-10-31T02:") && has(ended, "+02:00")) << ended;
    EXPECT_TRUE(has(next, "2027-10-31T02:") && has(next, "+01:00")) << next;
    const long endedAt = momentOf(ended), nextAt = momentOf(next);
    EXPECT_GE(endedAt, firstHour) << ended;
    EXPECT_LT(endedAt, firstHour + 2400) << ended;
    EXPECT_GT(nextAt, endedAt + 3000) << next;
    EXPECT_LE(nextAt, endedAt + 3600) << next;
    const std::string status = zylorctl::ctl(d, "status").output;
    EXPECT_TRUE(has(status, "last backup: Completed successfully at " + ended + " ")) << status;
    EXPECT_TRUE(has(status, "next backup: " + next + "\n")) << status;
    expectCleanExit(d);
}

// A day's interval with no backup yet: each start of the daemon places the
// first backup at a point of the first day of its own, so that devices set
// up together do not all reach the portal at one moment.
TEST(ZylordScheduleTimesTest, EachStartDrawsItsOwnFirstPointOfTheInterval) {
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
        const std::string next = nextStart(d);
        const long at = momentOf(next);
        ASSERT_NE(at, -1) << next;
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
