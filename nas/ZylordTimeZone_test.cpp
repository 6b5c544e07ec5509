// The last backup's moments through zone changes of the running daemon's
// environment: a backup under one zone, the daemon started again under
// others. The history, `zylorctl status` and the next interval backup stay
// on the same moments, shown in the zone in force when shown; a record kept
// by an older daemon as local text is read in the zone in force; in the hour
// that a change back to winter time repeats, a time carries its offset.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "cloud/tests/CloudTestSupport.h"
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

const long kDay = 86400;

// A moment as the test's own zone shows it ("YYYY-MM-DDTHH:MM:SS").
std::string localText(long moment) { return tDateTime(moment).strVal(true); }

struct Shown {
    std::string started, ended, next, status;
};

// The last run's moments and the next start as the daemon shows them now,
// and what `zylorctl status` prints.
Shown shown(CliBackupDaemon& d) {
    Shown s;
    s.started = history(d, "syncLastStatus/lastStartedSync");
    s.ended = history(d, "syncLastStatus/lastEndedSync");
    s.next = item(get(d.c(), "/proc/backup/backupStatus"), "nextStartTime");
    s.status = zylorctl::ctl(d, "status").output;
    return s;
}

// The daemon shows the run of [started, ended] and the next 24-hour backup
// a day after its start, all in the test's zone, which is the daemon's.
void expectShownInZone(CliBackupDaemon& d, long started, long ended, const char* zone) {
    SCOPED_TRACE(zone);
    const Shown s = shown(d);
    EXPECT_EQ(s.started, localText(started));
    EXPECT_EQ(s.ended, localText(ended));
    EXPECT_EQ(s.next, localText(started + kDay));
    EXPECT_TRUE(has(s.status, "last backup: Completed successfully at " + localText(ended) + " ")) << s.status;
    EXPECT_TRUE(has(s.status, "next backup: " + localText(started + kDay) + "\n")) << s.status;
    // The device's clock is shown in the same zone: read in the test's
    // zone, it is the test's clock, well within an hour.
    const std::string now = item(get(d.c(), "/proc/time"), "LocalTime");
    EXPECT_LT(labs(momentOf(now) - static_cast<long>(time(nullptr))), 3600L) << now;
}

// The daemon brought up under zone, with one good backup: its start and
// end as moments, checked against the test's clock.
void backupUnder(CliBackupDaemon& d, ScopedTimeZone& tz, const char* zone, long& started, long& ended) {
    tz.set(zone);
    d.writeFile("docs/a.txt", "a file to back up\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    const long before = static_cast<long>(time(nullptr));
    const RunEnd run = backup(d);
    const long after = static_cast<long>(time(nullptr));
    ASSERT_EQ(run.rc, "OK") << run.message << d.daemon->output();
    const Shown s = shown(d);
    started = momentOf(s.started);
    ended = momentOf(s.ended);
    ASSERT_NE(started, -1) << s.started;
    // Shown in this zone: the moments lie on the test's clock, the start no
    // earlier than the test's start unless the daemon's own run was followed.
    if (!run.followed) {
        EXPECT_GE(started, before) << s.started;
    }
    EXPECT_LE(started, ended);
    EXPECT_LE(ended, after) << s.ended;
    EXPECT_TRUE(has(s.status, "last backup: Completed successfully at " + s.ended + " ")) << s.status;
}

std::string nextStart(CliBackupDaemon& d) { return item(get(d.c(), "/proc/backup/backupStatus"), "nextStartTime"); }

// An interval schedule of hours, as /config/backup/schedule holds it.
std::string everyHours(int hours) {
    return "<obj class=\"TaskSchedule\"><att id=\"mode\"><val>Interval</val></att>"
           "<att id=\"interval\"><obj class=\"IntervalSchedule\"><att id=\"minutes\"><val>0</val></att>"
           "<att id=\"hours\"><val>" +
           std::to_string(hours) + "</val></att></obj></att></obj>";
}

void restartUnder(CliBackupDaemon& d, ScopedTimeZone& tz, const char* zone) {
    ASSERT_EQ(d.stop(), 0) << d.daemon->output();
    tz.set(zone);
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
}

}  // namespace

// Sydney is 11 hours east of UTC in December, 10 in June; Tokyo 9, all
// year. A move west once showed the run 11 hours late and put the next
// backup 35 hours after it; a move east, early.
TEST(ZylordTimeZoneTest, TheLastBackupAndTheNextKeepTheirMomentsThroughZoneChanges) {
    ZYLOR_IN_NET_NAMESPACE();
    ScopedTimeZone tz("UTC");
    CliBackupDaemon d;
    long started = 0, ended = 0;
    ASSERT_NO_FATAL_FAILURE(backupUnder(d, tz, "Australia/Sydney", started, ended));
    for (const char* zone : {"UTC", "Asia/Tokyo"}) {
        ASSERT_NO_FATAL_FAILURE(restartUnder(d, tz, zone));
        expectShownInZone(d, started, ended, zone);
    }
    expectCleanExit(d);
}

// A record of the last run that an older daemon kept as local text, with
// no zone, is read as local time of the zone in force when read: the zone it
// was written in, as far as can be known. Ten minutes before the run and a
// minute after it, so that it is later than the portal's record and shown.
TEST(ZylordTimeZoneTest, ALastRunKeptAsLocalTextIsReadInTheZoneInForce) {
    ZYLOR_IN_NET_NAMESPACE();
    ScopedTimeZone tz("UTC");
    CliBackupDaemon d;
    long started = 0, ended = 0;
    ASSERT_NO_FATAL_FAILURE(backupUnder(d, tz, "Australia/Sydney", started, ended));
    started -= 600;
    ended += 60;
    DataSet old(DataSet::OBJECT, "SyncLastStatus", nullptr, false);
    old.setAttribute("lastStartedSync", DataSet(localText(started).c_str()));
    old.setAttribute("lastEndedSync", DataSet(localText(ended).c_str()));
    old.setAttribute("lastSyncResult", DataSet("Completed successfully"));
    old.setAttribute("lastSyncRC", DataSet("OK"));
    ASSERT_EQ(d.c().call(1, "/config/backup/lastRun", DataSet::toXML(old)).code, 200);
    ASSERT_NO_FATAL_FAILURE(restartUnder(d, tz, "Australia/Sydney"));
    expectShownInZone(d, started, ended, "Australia/Sydney");
    // Once read, the record is kept as moments: under another zone they stay.
    ASSERT_TRUE(waitUntil([&] { return item(get(d.c(), "/config/backup/lastRun"), "lastStartedSync") !=
                                       localText(started); },
                          std::chrono::seconds(30)))
        << d.daemon->output();
    ASSERT_NO_FATAL_FAILURE(restartUnder(d, tz, "UTC"));
    expectShownInZone(d, started, ended, "UTC");
    expectCleanExit(d);
}

// Berlin, 2027-10-31: at 03:00 summer time the clock goes back to 02:00. The
// daemon's clock is moved to 02:20 of the first such hour; a backup then, and
// the next an hour after it, in the second: status tells the two apart by
// their offsets, and each text reads back as its own moment.
TEST(ZylordTimeZoneTest, TimesInTheHourThatOccursTwiceCarryTheirOffsets) {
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
    const std::string daily = nextStart(d);
    ASSERT_EQ(d.c().call(1, "/config/backup/schedule", everyHours(1)).code, 200);
    // The backup module takes the new schedule on the main loop's next turn.
    ASSERT_TRUE(waitUntil([&] { return nextStart(d) != daily; }, std::chrono::seconds(30))) << daily;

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
