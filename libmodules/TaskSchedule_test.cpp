/*
 * Tests how a TaskSchedule is turned into its next start and termination time, and how it is read
 * from and written to its object form. The next-run tests put the fixture's clock and time zone at
 * a known moment, build a schedule, call calc_next_run and compare the result as local text or as
 * seconds. Two tables cover the kinds of schedule and the days on which the clock changes. Further
 * tests call it twice on one value, because a window remembers that it was entered. The form tests
 * build XML text, read it with toStruct, and send values through toDataSet and back.
 */
#include "libmodules/TaskSchedule.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/DataSet.h"
#include "db/Schema.h"
#include "db/SchemaClass.h"
#include "testsupport/LogCapture.h"
#include "libmodules/tests/SchedFixture.h"

using namespace schedtest;

namespace {

class TaskScheduleTest : public SchedFixture {};

// The constructor zeroes the whole value, so a weekday not listed stays off and an empty list
// gives a schedule with no run. The numbers index days directly and must lie in 0 to 6.
TaskSchedule daily(int hour, int minute, std::vector<int> allowed) {
    TaskSchedule s;
    s.mode = SCHEDULE_DAILY;
    s.hour = hour;
    s.minute = minute;
    for (int d : allowed) s.days[d] = 1;
    return s;
}

// Start and end are seconds since midnight; an end at or before the start means the next day.
// windowEntered and lastRun stay 0, so the first computation may still join a window that is
// already open.
TaskSchedule window(int start, int end, std::vector<int> allowed, bool term) {
    TaskSchedule s;
    s.mode = SCHEDULE_WINDOW;
    s.windowStart = start;
    s.windowEnd = end;
    s.termOnEnd = term;
    for (int d : allowed) s.days[d] = 1;
    return s;
}

const std::vector<int> kEveryDay = {0, 1, 2, 3, 4, 5, 6};

// The schedule is made by a function, not stored as a value, because some cases call localTime:
// that has to happen after the loop has set the case's zone.
struct NextRunCase {
    const char* name;
    const char* zone;
    const char* now;
    std::function<TaskSchedule()> make;
    const char* next;      // local time, or "never"
    const char* term;      // expected termination time; null: 0
    // The interval and window kinds put lastRun back to 0 once they have used it, so a case that
    // sets it to a real time also expects 0 here.
    int lastRunAfter;      // the schedule's lastRun afterwards
};

// 2026-04-15 is a Wednesday (weekday 3).
TEST_F(TaskScheduleTest, NextRunForEveryKind) {
    // Some results that surprise: a monthly day 31 is normalised by the calendar, so in April it
    // is 1 May, and in February it is 3 March, or 2 March in a leap year. A window start looks at
    // today's window, not yesterday's: at 02:00 a 22-06 window gives 22:00 tonight, although last
    // evening's is still open. Seconds of a window's times are dropped, so an end of 23:59:59
    // comes out as 23:59:00.
    const NextRunCase cases[] = {
        {"none", "UTC", "2026-04-15 10:00:00", [] { return TaskSchedule(); }, "never", nullptr, 0},
        {"hourly at now exactly counts as passed", "UTC", "2026-04-15 10:30:00",
         [] { TaskSchedule s; s.mode = SCHEDULE_HOURLY; s.minute = 30; return s; },
         "2026-04-15 11:30:00", nullptr, 0},
        {"hourly later this hour", "UTC", "2026-04-15 10:30:00",
         [] { TaskSchedule s; s.mode = SCHEDULE_HOURLY; s.minute = 45; return s; },
         "2026-04-15 10:45:00", nullptr, 0},
        {"daily every day, passed", "UTC", "2026-04-15 10:00:00",
         [] { return daily(9, 0, kEveryDay); }, "2026-04-16 09:00:00", nullptr, 0},
        {"daily every day, ahead", "UTC", "2026-04-15 10:00:00",
         [] { return daily(11, 5, kEveryDay); }, "2026-04-15 11:05:00", nullptr, 0},
        {"daily with no day allowed", "UTC", "2026-04-15 10:00:00",
         [] { return daily(11, 0, {}); }, "never", nullptr, 0},
        {"daily today passed, tomorrow not allowed", "UTC", "2026-04-15 10:00:00",
         [] { return daily(9, 0, {3, 5}); }, "2026-04-17 09:00:00", nullptr, 0},
        {"daily only today, passed: a week on", "UTC", "2026-04-15 10:00:00",
         [] { return daily(9, 0, {3}); }, "2026-04-22 09:00:00", nullptr, 0},
        {"weekly today, ahead", "UTC", "2026-04-15 10:00:00",
         [] { TaskSchedule s; s.mode = SCHEDULE_WEEKLY; s.weekDay = 3; s.hour = 11; return s; },
         "2026-04-15 11:00:00", nullptr, 0},
        {"weekly today, passed", "UTC", "2026-04-15 10:00:00",
         [] { TaskSchedule s; s.mode = SCHEDULE_WEEKLY; s.weekDay = 3; s.hour = 9; return s; },
         "2026-04-22 09:00:00", nullptr, 0},
        {"weekly on Monday", "UTC", "2026-04-15 10:00:00",
         [] { TaskSchedule s; s.mode = SCHEDULE_WEEKLY; s.weekDay = 1; s.hour = 9; return s; },
         "2026-04-20 09:00:00", nullptr, 0},
        {"monthly 31 in April rolls into May", "UTC", "2026-04-15 10:00:00",
         [] { TaskSchedule s; s.mode = SCHEDULE_MONTHLY; s.monthDay = 31; s.hour = 9; return s; },
         "2026-05-01 09:00:00", nullptr, 0},
        {"monthly 31 passed in January: February 31", "UTC", "2026-01-31 10:00:00",
         [] { TaskSchedule s; s.mode = SCHEDULE_MONTHLY; s.monthDay = 31; s.hour = 9; return s; },
         "2026-03-03 09:00:00", nullptr, 0},
        {"monthly 31 passed in January of a leap year", "UTC", "2028-01-31 10:00:00",
         [] { TaskSchedule s; s.mode = SCHEDULE_MONTHLY; s.monthDay = 31; s.hour = 9; return s; },
         "2028-03-02 09:00:00", nullptr, 0},
        {"monthly passed in December rolls the year", "UTC", "2026-12-20 10:00:00",
         [] { TaskSchedule s; s.mode = SCHEDULE_MONTHLY; s.monthDay = 10; s.hour = 9; return s; },
         "2027-01-10 09:00:00", nullptr, 0},
        {"advanced: today passed, tomorrow's own time", "UTC", "2026-04-15 10:00:00",
         [] {
             // Wednesday's 08:00 is past at 10:00, so the search goes on to Thursday and takes
             // that day's own 07:15. Using Wednesday's hour for Thursday would give 08:15.
             TaskSchedule s;
             s.mode = SCHEDULE_ADVANCED;
             s.days[3] = s.days[4] = 1;
             s.dayHour[3] = 8;
             s.dayHour[4] = 7;
             s.dayMinute[4] = 15;
             return s;
         },
         "2026-04-16 07:15:00", nullptr, 0},
        {"advanced with no day", "UTC", "2026-04-15 10:00:00",
         [] { TaskSchedule s; s.mode = SCHEDULE_ADVANCED; return s; }, "never", nullptr, 0},
        {"interval from the last run, even in the past", "UTC", "2026-04-15 10:00:00",
         [] {
             // 08:00 plus one hour is 09:00, which is before now. The result is not moved up to
             // now, so a caller must accept a start in the past as a run already due.
             TaskSchedule s;
             s.mode = SCHEDULE_INTERVAL;
             s.intervalHours = 1;
             s.lastRun = localTime("2026-04-15 08:00:00");
             return s;
         },
         "2026-04-15 09:00:00", nullptr, 0},
        {"interval below five minutes is raised", "UTC", "2026-04-15 10:00:00",
         [] { TaskSchedule s; s.mode = SCHEDULE_INTERVAL; s.intervalMinutes = 1; return s; },
         "2026-04-15 10:05:00", nullptr, 0},
        {"window 22-06 opened, first time: in ten seconds", "UTC", "2026-04-15 23:00:00",
         [] { return window(22 * 3600, 6 * 3600, kEveryDay, true); }, "2026-04-15 23:00:10",
         "2026-04-16 06:00:00", 0},
        {"window 22-06 at 02:00: tonight, not last evening's", "UTC", "2026-04-15 02:00:00",
         [] { return window(22 * 3600, 6 * 3600, kEveryDay, false); }, "2026-04-15 22:00:00",
         nullptr, 0},
        {"window after its end moves a day", "UTC", "2026-04-15 20:00:00",
         [] { return window(8 * 3600, 18 * 3600, kEveryDay, true); }, "2026-04-16 08:00:00",
         "2026-04-16 18:00:00", 0},
        {"window without end ends at 23:59:00", "UTC", "2026-04-15 10:00:00",
         [] { return window(12 * 3600, 23 * 3600 + 59 * 60 + 59, kEveryDay, true); },
         "2026-04-15 12:00:00", "2026-04-15 23:59:00", 0},
        {"window after a run five hours before: skipped today", "UTC", "2026-04-15 10:00:00",
         [] {
             // A window start is skipped when it comes no later than 28800 seconds after the last
             // run. 17:00 plus eight hours is 01:00 on the 16th, so 22:00 on the 15th is passed
             // over and the next day's start is taken.
             TaskSchedule s = window(22 * 3600, 6 * 3600, kEveryDay, false);
             s.lastRun = localTime("2026-04-15 17:00:00");
             return s;
         },
         "2026-04-16 22:00:00", nullptr, 0},
        {"window on Fridays only", "UTC", "2026-04-15 10:00:00",
         [] { return window(1 * 3600, 2 * 3600, {5}, false); }, "2026-04-17 01:00:00", nullptr, 0},
        {"window with no day", "UTC", "2026-04-15 10:00:00",
         [] { return window(1 * 3600, 2 * 3600, {}, false); }, "never", nullptr, 0},
        // Days are calendar days: across a change the run keeps its clock time.
        {"daily across the spring change", kDstZone, "2026-03-28 10:00:00",
         [] { return daily(9, 0, kEveryDay); }, "2026-03-29 09:00:00", nullptr, 0},
        {"daily across the autumn change", kDstZone, "2026-10-24 10:00:00",
         [] { return daily(9, 0, kEveryDay); }, "2026-10-25 09:00:00", nullptr, 0},
        {"hourly in summer time", kDstZone, "2026-07-01 10:20:00",
         [] { TaskSchedule s; s.mode = SCHEDULE_HOURLY; s.minute = 10; return s; },
         "2026-07-01 11:10:00", nullptr, 0},
        {"monthly lands on the change day at its clock time", kDstZone, "2026-03-15 10:00:00",
         [] { TaskSchedule s; s.mode = SCHEDULE_MONTHLY; s.monthDay = 29; s.hour = 9; return s; },
         "2026-03-29 09:00:00", nullptr, 0},
        {"weekly across the spring change", kDstZone, "2026-03-26 10:00:00",
         [] { TaskSchedule s; s.mode = SCHEDULE_WEEKLY; s.weekDay = 1; s.hour = 9; return s; },
         "2026-03-30 09:00:00", nullptr, 0},
        {"window end across the spring change", kDstZone, "2026-03-28 23:00:00",
         [] { return window(22 * 3600, 6 * 3600, kEveryDay, true); }, "2026-03-28 23:00:10",
         "2026-03-29 06:00:00", 0},
    };
    for (const NextRunCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The zone has to be set before the clock, because the case gives now as local time.
        tz.set(c.zone);
        setNow(c.now);
        TaskSchedule s = c.make();
        // next and relative begin with values the call must overwrite: calendar kinds have to
        // clear relative. term must begin at 0, since kinds other than the window leave it
        // untouched and a window keeps a time that is still ahead.
        int next = -1, term = 0;
        bool relative = true;
        // With first false, an interval without a last run starts exactly one interval from now,
        // with no random part. That makes the one-minute case predictable: 60 seconds are raised
        // to 300, giving 10:05.
        calc_next_run(false, s, next, term, relative);
        EXPECT_EQ(localText(next), c.next);
        EXPECT_EQ(term ? localText(term) : std::string("0"), c.term ? c.term : "0");
        EXPECT_EQ(relative, s.mode == SCHEDULE_INTERVAL);
        EXPECT_EQ(s.lastRun, c.lastRunAfter);
    }
}

// Berlin's rules. On 2027-03-28 02:00 becomes 03:00 (02:00-02:59 never
// shows); on 2027-10-31 03:00 becomes 02:00 again (02:00-02:59 shows twice).
// A day is the calendar's: a job keeps its clock time across a change, a time
// the clock skips runs when the gap ends, and one the clock repeats runs once.
// 2027-10-30 is a Saturday.
TEST_F(TaskScheduleTest, CalendarDaysAcrossDaylightSavingChanges) {
    struct Case {
        const char* name;
        // Given in UTC because local time is ambiguous here: 02:30 on 2027-10-31 is both 00:30 and
        // 01:30 UTC.
        const char* nowUtc;
        std::function<TaskSchedule()> make;
        // The offset in the text tells the two passes of the repeated hour apart: +0200 is the
        // first, still in summer time, and +0100 the second.
        const char* next;
        const char* term;  // null: 0
    } cases[] = {
        // Autumn.
        {"daily in the repeated hour: its first", "2027-10-30 08:00:00",
         [] { return daily(2, 30, kEveryDay); }, "2027-10-31 02:30:00 +0200", nullptr},
        {"daily that has just run in the repeated hour: not again in it", "2027-10-31 00:30:00",
         [] { return daily(2, 30, kEveryDay); }, "2027-11-01 02:30:00 +0100", nullptr},
        {"daily between the two 02:30", "2027-10-31 00:45:00",
         [] { return daily(2, 30, kEveryDay); }, "2027-11-01 02:30:00 +0100", nullptr},
        {"daily after the change keeps its clock time", "2027-10-30 08:00:00",
         [] { return daily(9, 0, kEveryDay); }, "2027-10-31 09:00:00 +0100", nullptr},
        {"window after the change: the next day's start", "2027-10-31 03:00:00",
         [] { return window(2 * 3600 + 1800, 3 * 3600 + 1800, kEveryDay, true); },
         "2027-11-01 02:30:00 +0100", "2027-11-01 03:30:00 +0100"},
        {"window that has just started in the repeated hour", "2027-10-31 00:30:00",
         [] {
             // 00:30 UTC is the first 02:30, so start equals now. Being marked as entered sends
             // the window on to the next day; unmarked, it would count as open and start ten
             // seconds from now.
             TaskSchedule s = window(2 * 3600 + 1800, 3 * 3600 + 1800, kEveryDay, false);
             s.windowEntered = 1;
             return s;
         },
         "2027-11-01 02:30:00 +0100", nullptr},
        {"window over the change: from the first 02:30 to 03:30", "2027-10-30 08:00:00",
         [] { return window(2 * 3600 + 1800, 3 * 3600 + 1800, kEveryDay, true); },
         "2027-10-31 02:30:00 +0200", "2027-10-31 03:30:00 +0100"},
        {"hourly before the first 02:30", "2027-10-31 00:20:00",
         [] { TaskSchedule s; s.mode = SCHEDULE_HOURLY; s.minute = 30; return s; },
         "2027-10-31 02:30:00 +0200", nullptr},
        {"hourly after the first 02:30: the second", "2027-10-31 00:40:00",
         [] { TaskSchedule s; s.mode = SCHEDULE_HOURLY; s.minute = 30; return s; },
         "2027-10-31 02:30:00 +0100", nullptr},
        {"hourly after the second 02:30", "2027-10-31 01:40:00",
         [] { TaskSchedule s; s.mode = SCHEDULE_HOURLY; s.minute = 30; return s; },
         "2027-10-31 03:30:00 +0100", nullptr},
        {"weekly across the change", "2027-10-26 08:00:00",
         [] { TaskSchedule s; s.mode = SCHEDULE_WEEKLY; s.weekDay = 1; s.hour = 9; return s; },
         "2027-11-01 09:00:00 +0100", nullptr},
        {"weekly a week on across the change", "2027-10-25 08:00:00",
         [] { TaskSchedule s; s.mode = SCHEDULE_WEEKLY; s.weekDay = 1; s.hour = 9; return s; },
         "2027-11-01 09:00:00 +0100", nullptr},
        {"advanced across the change", "2027-10-30 08:00:00",
         [] {
             // From Saturday the search takes two calendar days to reach Monday. One of them lasts
             // 25 hours, so adding 48 hours to Saturday 09:00 would land on 08:00 instead of
             // 09:00.
             TaskSchedule s;
             s.mode = SCHEDULE_ADVANCED;
             s.days[1] = 1;
             s.dayHour[1] = 9;
             return s;
         },
         "2027-11-01 09:00:00 +0100", nullptr},
        {"monthly on the change day in the repeated hour", "2027-10-20 08:00:00",
         [] { TaskSchedule s; s.mode = SCHEDULE_MONTHLY; s.monthDay = 31; s.hour = 2; s.minute = 30; return s; },
         "2027-10-31 02:30:00 +0200", nullptr},
        // Spring.
        {"daily in the skipped hour: when the gap ends", "2027-03-27 08:00:00",
         [] { return daily(2, 30, kEveryDay); }, "2027-03-28 03:00:00 +0200", nullptr},
        {"daily that has just run at the gap's end", "2027-03-28 01:00:00",
         [] { return daily(2, 30, kEveryDay); }, "2027-03-29 02:30:00 +0200", nullptr},
        {"daily after the change keeps its clock time", "2027-03-27 08:00:00",
         [] { return daily(9, 0, kEveryDay); }, "2027-03-28 09:00:00 +0200", nullptr},
        {"window starting in the skipped hour: from the gap's end", "2027-03-27 08:00:00",
         [] { return window(2 * 3600 + 1800, 3 * 3600 + 1800, kEveryDay, true); },
         "2027-03-28 03:00:00 +0200", "2027-03-28 03:30:00 +0200"},
        {"window after the change: the next day's start", "2027-03-28 03:00:00",
         [] { return window(2 * 3600 + 1800, 3 * 3600 + 1800, kEveryDay, true); },
         "2027-03-29 02:30:00 +0200", "2027-03-29 03:30:00 +0200"},
        {"window ending in the skipped hour", "2027-03-27 08:00:00",
         [] { return window(1 * 3600 + 1800, 2 * 3600 + 1800, kEveryDay, true); },
         "2027-03-28 01:30:00 +0100", "2027-03-28 03:00:00 +0200"},
        {"window over midnight ends at its clock time", "2027-03-27 22:00:00",
         [] { return window(22 * 3600, 6 * 3600, kEveryDay, true); },
         "2027-03-27 23:00:10 +0100", "2027-03-28 06:00:00 +0200"},
        {"weekly across the change", "2027-03-25 08:00:00",
         [] { TaskSchedule s; s.mode = SCHEDULE_WEEKLY; s.weekDay = 1; s.hour = 9; return s; },
         "2027-03-29 09:00:00 +0200", nullptr},
    };
    tz.set("Europe/Berlin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the moment itself, not a local text, so that cases inside the repeated hour start
        // in the intended pass. Hourly shows the difference: at 00:40 UTC the hour began at 00:00,
        // half past is gone, and 3600 seconds more give 01:30 UTC, the second 02:30.
        clock.setWall(utcTime(c.nowUtc));
        TaskSchedule s = c.make();
        int next = -1, term = 0;
        bool relative = true;
        calc_next_run(false, s, next, term, relative);
        EXPECT_EQ(zonedText(next), c.next);
        // A null term covers both the kinds without a termination time and windows whose termOnEnd
        // is off.
        EXPECT_EQ(term ? zonedText(term) : std::string("0"), c.term ? c.term : "0");
    }
}

// A window with no allowed weekday makes find_next_day give up, which calc_next_run turns into
// kNeverRun. The log is the one place that shows why, so its lines are checked too.
TEST_F(TaskScheduleTest, NoRunIsLogged) {
    // Must exist before the computation to catch its lines. The mask includes 0x10000, the
    // category that the weekday search puts on its messages.
    LogCapture log(0x10004);
    TaskSchedule s = window(3600, 7200, {}, false);
    int next = 0, term = 0;
    bool relative = false;
    calc_next_run(false, s, next, term, relative);
    EXPECT_EQ(next, kNeverRun);
    EXPECT_TRUE(log.contains("days_to_skip <= 7"));
    EXPECT_TRUE(log.contains("Task will not run again until rescheduled"));
    // The search tries offsets 0 to 7, so today's weekday is looked at twice: eight lines for
    // seven days.
    EXPECT_EQ(log.count("Can't run on day"), 8);

    TaskSchedule hourly;
    hourly.mode = SCHEDULE_HOURLY;
    hourly.minute = 5;
    // The 300 seconds hold because the fixture's clock stands on a full hour: minute 5 is then
    // five minutes ahead. Another starting time in the fixture would change this number.
    calc_next_run(false, hourly, next, term, relative);
    EXPECT_TRUE(log.contains("Task will run in 300 seconds"));
}

// Calling calc_next_run twice at the same moment must not give the same open window twice.
// windowEntered, which the first call sets inside the schedule, makes the difference, so both
// calls have to use the same value.
TEST_F(TaskScheduleTest, WindowComputedAgainMovesToTheNextAllowedDay) {
    setNow("2026-04-15 23:00:00");
    TaskSchedule s = window(22 * 3600, 6 * 3600, {3, 5}, true);
    int next = 0, term = 0;
    bool relative = false;
    // The Wednesday window opened at 22:00 and is still open at 23:00, so the run is put ten
    // seconds from now and its end, 06:00 on Thursday, becomes the termination time.
    calc_next_run(true, s, next, term, relative);
    EXPECT_EQ(localText(next), "2026-04-15 23:00:10");
    EXPECT_EQ(localText(term), "2026-04-16 06:00:00");
    EXPECT_TRUE(s.windowEntered);

    // The same value again, still inside the window: the next allowed day.
    calc_next_run(false, s, next, term, relative);
    // Wednesday's start is past and the window was entered, so the search begins at Thursday,
    // which is not allowed, and stops at Friday.
    EXPECT_EQ(localText(next), "2026-04-17 22:00:00");
    // A pending termination time is kept.
    EXPECT_EQ(localText(term), "2026-04-16 06:00:00");
}

// A zone changed while the daemon runs (TZ here, with nobody telling the
// C library) is the zone of the next computation, throughout: half past
// the hour is half past in Tokyo too, whose hours fall on UTC's.
TEST_F(TaskScheduleTest, AZoneChangedWhileRunningIsTheZoneOfTheNextRun) {
    setNow("2026-04-15 20:00:00");
    // Taken before the zone changes and kept as a moment, so that both results are compared with
    // the same instant and not with a clock text that would differ in Tokyo.
    const int halfPast = localTime("2026-04-15 20:30:00");
    TaskSchedule s;
    s.mode = SCHEDULE_HOURLY;
    s.minute = 30;
    int next = 0, term = 0;
    bool relative = false;
    calc_next_run(true, s, next, term, relative);
    EXPECT_EQ(next, halfPast);
    // 05:00 on the 16th in Tokyo, a day ahead of UTC.
    ScopedEnv changed("TZ", "Asia/Tokyo");
    // The same schedule can be used again because the hourly kind stores nothing in it; the zone
    // is the one thing that differs between the two calls.
    calc_next_run(false, s, next, term, relative);
    EXPECT_EQ(next, halfPast);
}

TEST_F(TaskScheduleTest, IntervalFirstRunFallsInsideTheFirstInterval) {
    int now = static_cast<int>(clock.now());
    // The first start is drawn at random, so one draw would prove little. Each round takes a fresh
    // schedule and checks the bounds, not a fixed value.
    for (int i = 0; i < 50; ++i) {
        TaskSchedule s;
        s.mode = SCHEDULE_INTERVAL;
        s.intervalMinutes = 30;
        int next = 0, term = 0;
        bool relative = false;
        calc_next_run(true, s, next, term, relative);
        EXPECT_GE(next, now);
        EXPECT_LE(next, now + 1800);
        EXPECT_TRUE(relative);
        // With first false and no last run the random part is gone: 30 minutes give exactly 1800
        // seconds. The comparison relies on the clock not moving during the test.
        calc_next_run(false, s, next, term, relative);
        EXPECT_EQ(next, now + 1800);
    }
}

// A value of the "TaskSchedule" form from its XML text.
DataSet form(const std::string& inner) {
    // The inner text goes in as it is, without escaping, so it has to be well-formed XML already.
    return DataSet::fromXML("<obj class='TaskSchedule'>" + inner + "</obj>");
}

// value is markup, not plain text: a simple value goes through val() first, while an object or a
// list is passed as its own element. That lets calls nest.
std::string att(const std::string& name, const std::string& value) {
    return "<att id='" + name + "'>" + value + "</att>";
}
std::string val(const std::string& v) { return "<val>" + v + "</val>"; }
// Hours come first in the arguments, so that interval(0, 4) reads like 0:04, although the form
// holds the minutes first.
std::string interval(int hours, int minutes) {
    return att("mode", val("Interval")) +
           att("interval", "<obj>" + att("minutes", val(std::to_string(minutes))) +
                               att("hours", val(std::to_string(hours))) + "</obj>");
}

// The interval limit applies only when the hours are 0: 0:04 is refused and 0:05 accepted, while
// 1:00 passes with its 0 minutes. The other refusals come from exceptions that toStruct catches
// and turns into its message, except the unknown kind, which it reports itself.
TEST_F(TaskScheduleTest, ToStructAcceptsAndRefuses) {
    struct Case {
        const char* name;
        std::string inner;
        int rc;
        std::string message;  // expected part of the message; empty: none written
    } cases[] = {
        {"interval 0:04 refused", interval(0, 4), 1,
         "The task cannot run more than once every 5 minutes"},
        {"interval 0:00 refused", interval(0, 0), 1,
         "The task cannot run more than once every 5 minutes"},
        {"interval 0:05 accepted", interval(0, 5), 0, ""},
        {"interval 1:00 accepted", interval(1, 0), 0, ""},
        {"unknown kind", att("mode", val("Fortnightly")), 1, "Fortnightly"},
        {"missing kind object", att("mode", val("Weekly")), 1, "weekly"},
        {"not a number", att("mode", val("Hourly")) +
                             att("hourly", "<obj>" + att("minute", val("soon")) + "</obj>"),
         1, "number"},
        {"bad window start", att("mode", val("Window")) +
                                 att("window", "<obj>" + att("start", val("25:99")) + "</obj>"),
         1, "25:99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new value for each case, because a refused form leaves behind the fields that were
        // read before the failure.
        TaskSchedule s;
        std::string message;
        EXPECT_EQ(s.toStruct(form(c.inner), message), c.rc);
        // toStruct writes the message only when it fails, so after a success the string must still
        // be empty as it was passed in.
        if (c.message.empty())
            EXPECT_EQ(message, "");
        else
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }

    // The refused interval keeps what it read.
    TaskSchedule s;
    std::string message;
    // mode is stored before the kind's fields, and the minutes before the limit is checked, so
    // both survive the refusal. Code that must keep its old schedule on failure therefore has to
    // read into a separate value.
    s.toStruct(form(interval(0, 4)), message);
    EXPECT_EQ(s.mode, SCHEDULE_INTERVAL);
    EXPECT_EQ(s.intervalMinutes, 4);
}

TEST_F(TaskScheduleTest, DaysAbsentMeanEveryDayAndEmptyNone) {
    // Shared by the three forms, so that they differ in nothing but "days": absent, an empty list,
    // and a list with entries.
    std::string fields = att("minute", val("0")) + att("hour", val("9"));
    TaskSchedule every, none, some;
    std::string message;
    ASSERT_EQ(every.toStruct(form(att("mode", val("Daily")) + att("daily", "<obj>" + fields + "</obj>")),
                             message), 0);
    ASSERT_EQ(none.toStruct(form(att("mode", val("Daily")) +
                                 att("daily", "<obj>" + fields + att("days", "<list/>") + "</obj>")),
                            message), 0);
    // 9 is no weekday. It is skipped without an error, so the read succeeds and leaves just days 1
    // and 6 set.
    ASSERT_EQ(some.toStruct(form(att("mode", val("Daily")) +
                                 att("daily", "<obj>" + fields +
                                                  att("days", "<list>" + val("1") + val("6") + val("9") +
                                                                  "</list>") + "</obj>")),
                            message), 0);
    for (int d = 0; d < 7; ++d) {
        EXPECT_TRUE(every.days[d]);
        EXPECT_FALSE(none.days[d]);
        EXPECT_EQ(some.days[d] != 0, d == 1 || d == 6);
    }
    // An empty list is valid input, but with no flag set the daily search finds nothing and the
    // schedule does not run.
    int next = 0, term = 0;
    bool relative = false;
    calc_next_run(false, none, next, term, relative);
    EXPECT_EQ(next, kNeverRun);
}

// Only the fields that belong to a value's kind are filled here. toDataSet writes no others, while
// the comparison looks at all fields, so a stray one would be lost on the way and make the values
// differ.
TEST_F(TaskScheduleTest, DataSetFormRoundTripsEveryKind) {
    std::vector<TaskSchedule> values(8);
    // The index doubles as the mode, from SCHEDULE_NONE at 0 to SCHEDULE_WINDOW at 7. A new kind
    // needs a larger vector and a larger bound here.
    for (int k = 0; k < 8; ++k) values[k].mode = k;
    values[1].minute = 17;
    // Replaces the whole element, the mode from the loop included; daily() sets the same mode
    // again.
    values[2] = daily(3, 4, {0, 2, 6});
    values[3].hour = 5, values[3].minute = 6, values[3].weekDay = 4;
    values[4].hour = 7, values[4].minute = 8, values[4].monthDay = 31;
    values[5].days[1] = values[5].days[5] = 1;
    // Day 1 has an hour and no minute, day 5 a minute and no hour, so a mix-up of days or of the
    // two fields would show.
    values[5].dayHour[1] = 9, values[5].dayMinute[5] = 10;
    values[6].intervalHours = 2, values[6].intervalMinutes = 30;
    // 23:59:59 is the end that the form writes as null, so this value also tests that a null end
    // is read back as the same number of seconds.
    values[7] = window(22 * 3600 + 30 * 60, 23 * 3600 + 59 * 60 + 59, {1, 2}, true);
    for (const TaskSchedule& v : values) {
        SCOPED_TRACE(v.mode);
        DataSet data;
        v.toDataSet(data);
        // The form passes the schema, and reads back as written before and
        // after the schema filled in the absent fields.
        DataSet checked = data.clone(), none;
        EXPECT_NO_THROW(db->getSchema()->getClass("TaskSchedule")->validate(
            checked, nullptr, TypeInterface::EH_STRICT, none, nullptr));
        for (DataSet form : {data, checked}) {
            // Has to start out zeroed: toStruct does not clear fields of other kinds, and the
            // advanced kind sets weekday flags without resetting the rest.
            TaskSchedule back;
            std::string message;
            ASSERT_EQ(back.toStruct(form, message), 0) << message << DataSet::toXML(form);
            EXPECT_FALSE(back != v) << DataSet::toXML(form);
            EXPECT_TRUE(back == v);
        }
    }
    // A round trip alone would miss an error made the same way in writing and in reading, so a few
    // texts are checked directly. 22:30:00 comes from 81000 seconds: 22 hours and 30 minutes.
    DataSet windowForm;
    values[7].toDataSet(windowForm);
    EXPECT_EQ(windowForm.get("window/end"), DataSet::NullDataSet);
    EXPECT_EQ(windowForm.get("window/start").value(), "22:30:00");
    EXPECT_EQ(windowForm.get("mode").value(), "Window");
    EXPECT_EQ(windowForm.get("window/days").length(), 2);

    DataSet advanced;
    values[5].toDataSet(advanced);
    // The list of weekdays is keyed by its "day" field, so the 5 in the path is the weekday and
    // not a position; the list holds just two entries.
    EXPECT_EQ(advanced.get("advanced/weekdays/5/minute").value(), "10");
}

// b is copied from a again before each change, so that every comparison rests on one differing
// field.
TEST_F(TaskScheduleTest, InequalityAnswersTrueOnlyForDifferentValues) {
    TaskSchedule a = daily(1, 2, {3});
    TaskSchedule b = a;
    EXPECT_FALSE(a != b);
    // lastRun and windowEntered are not part of the object form, yet they count here: a schedule
    // that has been through calc_next_run can differ from the one it was copied from.
    b.lastRun = 5;
    EXPECT_TRUE(a != b);
    b = a;
    b.days[4] = 1;
    EXPECT_TRUE(a != b);
    b = a;
    b.windowEntered = 1;
    EXPECT_TRUE(a != b);
}

}  // namespace
