/*
 * Checks the text forms, zone handling and validity rules of the date, time and duration classes,
 * mostly through tables of texts and epoch seconds. The usual path is a round trip: a text is
 * parsed, its valid flag and seconds are compared with the row, and the value is then printed back
 * to the same text. Local results depend on the process's time zone, so tests with local times fix
 * it with a scoped object before making any value, and the one about the current time also
 * replaces the clock. Rows are in seconds worked out independently of the code, so parsing and
 * printing cannot agree on a shared mistake.
 */
#include "common/TimeDate.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/Dlog.h"
#include "testsupport/LogCapture.h"
#include "testsupport/ScopedEnv.h"

namespace {

// Zones with and without daylight saving on the dates used below; Dublin keeps
// its daylight-saving flag set in winter.
const char* const kZones[] = {"UTC", "Europe/Berlin", "Australia/Sydney", "Europe/Dublin"};

// 2010-06-01 12:00:00 UTC.
const long kJune1Noon = 1275393600;

// An out-of-range date is refused because it does not print back as itself: 30 February 2010 can
// only be shown as a day in March. The same comparison refuses unpadded fields, as "2010-2-3"
// would come back as "2010-02-03", and extra characters on either side.
TEST(TimeDateTest, DateTexts) {
    struct Row {
        const char* text;
        bool valid;
    } rows[] = {
        {"2010-02-03", true},   {"2010-02-28", true},   {"2012-02-29", true},
        {"2010-01-15", true},   {"2010-07-15", true},   {"2010-02-30", false},
        {"2011-02-29", false},  {"2010-2-3", false},    {"2010-13-01", false},
        {"2010-02-03x", false}, {" 2010-02-03", false}, {"2010-02", false},
        {"", false},            {"abc", false},
    };
    // A date is stored as a moment in local time, so the whole table runs in each zone; the same
    // text stands for different seconds in Berlin and in Sydney.
    for (const char* zone : kZones) {
        ScopedTimeZone tz(zone);
        for (const Row& r : rows) {
            tDate d{std::string(r.text)};
            EXPECT_EQ(d.isValid(), r.valid) << zone << " " << r.text;
            // An invalid text has no form to compare, so only its flag is checked.
            if (!r.valid) continue;
            EXPECT_EQ(d.strVal(), r.text) << zone;
            EXPECT_EQ(d.print(), r.text) << zone;
            EXPECT_EQ(toString(d), r.text) << zone;
            tm local;
            // Broken down in local time, the value must have hour, minute and second all 0. The
            // three are never negative, so a sum of 0 proves each is 0. The July and January rows
            // put this check on both sides of a daylight-saving change.
            ASSERT_NE(d.tmVal(&local, true), nullptr);
            EXPECT_EQ(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec, 0)
                << zone << " " << r.text << " is not at local midnight";
        }
    }
}

TEST(TimeDateTest, TimeTextsInEveryZone) {
    struct Row {
        const char* text;
        bool valid;
        // Seconds since local midnight, for example 07:05:00 is 7 * 3600 + 5 * 60 = 25500. In the
        // invalid rows the 0 is a filler that the loop never compares.
        int seconds;
    } rows[] = {
        {"07:05:00", true, 25500},  {"00:00:00", true, 0},     {"23:59:59", true, 86399},
        {"12:30:45", true, 45045},  {"7:05:00", false, 0},     {"07:5:00", false, 0},
        {"24:00:00", false, 0},     {"07:60:00", false, 0},    {"07:05", false, 0},
        {"07:05:00 ", false, 0},    {"", false, 0},
    };
    // The seconds since midnight must be the same in each zone, although the stored moment
    // differs, because they are counted from the local midnight and not from the UTC one.
    for (const char* zone : kZones) {
        ScopedTimeZone tz(zone);
        for (const Row& r : rows) {
            tTime t{std::string(r.text)};
            EXPECT_EQ(t.isValid(), r.valid) << zone << " " << r.text;
            if (!r.valid) continue;
            EXPECT_EQ(t.strVal(), r.text) << zone;
            EXPECT_EQ(toString(t), r.text) << zone;
            EXPECT_EQ(t.val(), r.seconds) << zone << " " << r.text;
            // The value lies on the reference date.
            EXPECT_EQ(tDate(t.longVal()).strVal(), "1972-02-26") << zone << " " << r.text;
        }
    }
}

// Sydney was at UTC+11 on 1972-02-26, so a conversion that assumed standard time would be an hour
// off. 07:05 there is 20:05 UTC on 25 February, which is 785 days after the epoch: 785 * 86400 +
// 72300 = 67896300.
TEST(TimeDateTest, TimeOfDayIsRightWhereDaylightSavingWasOnOnTheReferenceDate) {
    ScopedTimeZone tz("Australia/Sydney");
    tTime t(std::string("07:05:00"));
    ASSERT_TRUE(t.isValid());
    EXPECT_EQ(t.strVal(), "07:05:00");
    EXPECT_EQ(t.val(), 25500);
    // 07:05 daylight time (UTC+11) on 1972-02-26.
    EXPECT_EQ(t.longVal(), 67896300L);
}

// One text is read in four zones, and the expected moment is noon UTC less the zone's June offset.
// In Berlin that is two hours, so local noon is 10:00 UTC; Sydney is on its winter offset of ten
// hours.
TEST(TimeDateTest, LocalDateTimeTexts) {
    struct Row {
        const char* zone;
        long seconds;
    } rows[] = {
        {"UTC", kJune1Noon},
        {"Europe/Berlin", kJune1Noon - 2 * 3600},
        {"Australia/Sydney", kJune1Noon - 10 * 3600},
        {"Europe/Dublin", kJune1Noon - 3600},
    };
    for (const Row& r : rows) {
        ScopedTimeZone tz(r.zone);
        tDateTime t(std::string("2010-06-01T12:00:00"));
        ASSERT_TRUE(t.isValid()) << r.zone;
        EXPECT_EQ(t.longVal(), r.seconds) << r.zone;
        EXPECT_EQ(t.strVal(), "2010-06-01T12:00:00") << r.zone;
        EXPECT_EQ(toString(t), "2010-06-01T12:00:00") << r.zone;
        EXPECT_EQ(t.print(), "2010-06-01 12:00:00") << r.zone;
    }
}

// The reverse of the local case: the moment is now the same in each zone and the local text moves.
// Passing false asks for the UTC reading in the ordinary layout, which therefore does not change
// with the zone.
TEST(TimeDateTest, GmtTextIsReadAsUtc) {
    struct Row {
        const char* zone;
        const char* local;
    } rows[] = {
        {"UTC", "2010-06-01T12:00:00"},
        {"Europe/Berlin", "2010-06-01T14:00:00"},
        {"Australia/Sydney", "2010-06-01T22:00:00"},
    };
    for (const Row& r : rows) {
        ScopedTimeZone tz(r.zone);
        tDateTime t(std::string("@GMT-2010.06.01-12.00.00"));
        ASSERT_TRUE(t.isValid()) << r.zone;
        EXPECT_EQ(t.longVal(), kJune1Noon) << r.zone;
        EXPECT_EQ(t.gmStrVal(), "@GMT-2010.06.01-12.00.00") << r.zone;
        EXPECT_EQ(t.strVal(), r.local) << r.zone;
        EXPECT_EQ(t.strVal(false), "2010-06-01T12:00:00") << r.zone;
        EXPECT_EQ(t.print(false), "2010-06-01 12:00:00") << r.zone;
    }
}

// Each refused row fails the read-back comparison in its own way: a reading the clock skipped, a
// day or second that carries over (31 June becomes 1 July, second 60 becomes the next minute), a
// wrong separator or width, or text left over at the end.
TEST(TimeDateTest, DateTimeTextsThatDoNotReadBackAreInvalid) {
    struct Row {
        const char* zone;
        const char* text;
        bool valid;
    } rows[] = {
        // Skipped by the change to daylight-saving time.
        {"Europe/Berlin", "2010-03-28T02:30:00", false},
        {"Australia/Sydney", "2010-10-03T02:30:00", false},
        // Repeated by the change back: without an offset, the first of the two.
        {"Europe/Berlin", "2010-10-31T02:30:00", true},
        {"UTC", "2010-03-28T02:30:00", true},
        {"UTC", "2010-06-01T12:00:00Z", false},
        {"UTC", "2010-06-31T12:00:00", false},
        {"UTC", "2010-06-01T12:00:60", false},
        {"UTC", "2010-06-01 12:00:00", false},
        {"UTC", "2010-6-01T12:00:00", false},
        {"UTC", "@GMT-2010.06.01-12.00.00x", false},
        {"UTC", "@GMT-2010.06.01", false},
        {"UTC", "", false},
    };
    for (const Row& r : rows) {
        ScopedTimeZone tz(r.zone);
        tDateTime t{std::string(r.text)};
        EXPECT_EQ(t.isValid(), r.valid) << r.zone << " " << r.text;
    }
}

// 2027-10-31 in Berlin: 03:00 summer time is 02:00 again, so 02:00-02:59
// occurs twice, at +02:00 and then at +01:00. Each moment is shown with its
// offset and reads back as itself; outside that hour nothing changes.
TEST(TimeDateTest, AnHourThatOccursTwiceIsShownWithItsOffset) {
    // The clock goes back at 01:00 UTC, so the repeated hour runs from 00:00 to 01:59:59 UTC. That
    // is first - 1800 to first + 5399, and the rows sit on both edges and one second outside them.
    // The last row is the same clock reading a day earlier, which happens once and so has no
    // offset.
    ScopedTimeZone tz("Europe/Berlin");
    const long first = 1824942600;  // 2027-10-31 00:30:00 UTC, 02:30 summer time
    struct Row {
        long moment;
        const char* text;
    } rows[] = {
        {first - 1800, "2027-10-31T02:00:00+02:00"},
        {first, "2027-10-31T02:30:00+02:00"},
        {first + 3600, "2027-10-31T02:30:00+01:00"},
        {first + 5399, "2027-10-31T02:59:59+01:00"},
        {first - 1801, "2027-10-31T01:59:59"},
        {first + 5400, "2027-10-31T03:00:00"},
        {first - 86400, "2027-10-30T02:30:00"},
    };
    // Both directions are needed: printing must tell the two moments apart, and parsing must
    // return the exact one. 02:30 at +02:00 and 02:30 at +01:00 lie 3600 seconds apart.
    for (const Row& r : rows) {
        const tDateTime t(r.moment);
        EXPECT_EQ(t.strVal(), r.text) << r.moment;
        EXPECT_EQ(toString(t), r.text) << r.moment;
        const tDateTime back{std::string(r.text)};
        EXPECT_TRUE(back.isValid()) << r.text;
        EXPECT_EQ(back.longVal(), r.moment) << r.text;
    }
    // Without its offset, a reading of the repeated hour is its first moment,
    // whatever conversions came before (mktime's own choice follows them).
    for (const char* before : {"2027-07-01T12:00:00", "2027-12-01T12:00:00"}) {
        // Parsed for its effect on the C library as much as for its result: a July date leaves a
        // summer conversion as the latest one, a December date a winter one. The reading after it
        // must give the same moment in both cases.
        EXPECT_TRUE(tDateTime(std::string(before)).isValid());
        const tDateTime plain{std::string("2027-10-31T02:30:00")};
        EXPECT_TRUE(plain.isValid()) << before;
        EXPECT_EQ(plain.longVal(), first) << before;
    }
    // An offset is the one of the moment, and only where the hour repeats.
    for (const char* text : {"2027-10-31T02:30:00+03:00", "2027-10-30T02:30:00+02:00",
                             "2027-10-31T02:30:00+0200", "2027-10-31T02:30:00+02:00x",
                             // Short fields of a repeated hour are no reading of it.
                             "2027-10-31T02:30:0", "2027-10-31T02:3:00", "2027-10-31T02:30"})
        EXPECT_FALSE(tDateTime(std::string(text)).isValid()) << text;
    // The UTC forms carry none.
    EXPECT_EQ(tDateTime(first).strVal(false), "2027-10-31T00:30:00");
}

// A calendar reading names one moment: the first of a repeated hour, the end
// of a skipped one, whatever mktime was asked before.
TEST(TimeDateTest, LocalMomentOfARepeatedOrSkippedReading) {
    // Expected moments follow from the two changes of 2027 in Berlin. In March 02:00 to 02:59 does
    // not exist, so 02:00 and 02:30 both give 1806195600, which is 01:00 UTC. In October the 02:30
    // row gives the summer moment, 00:30 UTC. The 32nd is 25 hours after that one, not 24, because
    // the repeated hour lies between them.
    ScopedTimeZone tz("Europe/Berlin");
    struct Row {
        int month, day, hour, minute;
        long moment;
    } rows[] = {
        {10, 31, 2, 30, 1824942600},  // the first 02:30, summer time
        {10, 31, 2, 0, 1824940800},
        {10, 31, 3, 0, 1824948000},
        {10, 31, 1, 59, 1824940740},
        {3, 28, 2, 0, 1806195600},    // skipped: the 03:00 it became
        {3, 28, 2, 30, 1806195600},
        {3, 28, 3, 30, 1806197400},
        {3, 28, 1, 30, 1806193800},
        {10, 32, 2, 30, 1825032600},  // the 32nd is 1 November
    };
    for (const char* prime : {"2027-07-01T12:00:00", "2027-12-01T12:00:00"}) {
        for (const Row& r : rows) {
            // Runs before each row, so that each reading is converted straight after a summer or a
            // winter conversion. The seventh character of the text tells July ('7') from December;
            // months count from 0 and years from 1900, so 127 is 2027.
            tm primed = {};
            primed.tm_year = 127;
            primed.tm_mon = prime[6] == '7' ? 6 : 11;
            primed.tm_mday = 1;
            primed.tm_hour = 12;
            // A negative flag lets mktime work out for itself whether daylight saving applies.
            primed.tm_isdst = -1;
            localMktime(&primed);
            tm fields = {};
            fields.tm_year = 127;
            fields.tm_mon = r.month - 1;
            fields.tm_mday = r.day;
            fields.tm_hour = r.hour;
            fields.tm_min = r.minute;
            time_t moment = 0;
            ASSERT_TRUE(localMoment(fields, moment));
            EXPECT_EQ(static_cast<long>(moment), r.moment)
                << prime << " " << r.month << "-" << r.day << " " << r.hour << ":" << r.minute;
            // The hour asked for stays in the fields even where the moment differs: a skipped
            // 02:30 gives the moment of 03:00, yet tm_hour is still 2.
            EXPECT_EQ(fields.tm_hour, r.hour);
        }
    }
    // 32 October must become 1 November in the caller's own fields, with the weekday filled in as
    // well; 1 is Monday.
    tm november = {};
    november.tm_year = 127;
    november.tm_mon = 9;
    november.tm_mday = 32;
    time_t moment = 0;
    ASSERT_TRUE(localMoment(november, moment));
    EXPECT_EQ(november.tm_mon, 10);
    EXPECT_EQ(november.tm_mday, 1);
    EXPECT_EQ(november.tm_wday, 1);
}

// The parser reads the 19 characters it knows, prints them back and finds the trailing Z missing,
// so the message quotes the printed form first and the given text second. The same message must
// reach both the log and standard output.
TEST(TimeDateTest, DateTimeMismatchIsLogged) {
    ScopedTimeZone tz("UTC");
    LogCapture log(1);
    testing::internal::CaptureStdout();
    tDateTime t(std::string("2010-06-01T12:00:00Z"));
    // The capture ends before the first check, because a failed check writes to standard output
    // too and its report would otherwise be swallowed.
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::pair<int, std::string>> lines = log.entries();

    EXPECT_FALSE(t.isValid());
    // Stops the test here on a wrong count, since the next lines index the first entry.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 10001);
    EXPECT_EQ(lines[0].second, "tDateTime: '2010-06-01T12:00:00' != '2010-06-01T12:00:00Z'");
    EXPECT_NE(out.find("tDateTime: '2010-06-01T12:00:00' != '2010-06-01T12:00:00Z'"),
              std::string::npos);
}

// Adding 5 minutes and 7 seconds makes the fields differ, so swapped fields would show in the
// text. Berlin is two hours ahead in June, so local and UTC forms differ in the hour.
TEST(TimeDateTest, DateTimeFormats) {
    ScopedTimeZone tz("Europe/Berlin");
    tDateTime t(kJune1Noon + 5 * 60 + 7);
    ASSERT_TRUE(t.isValid());
    EXPECT_EQ(t.strVal(), "2010-06-01T14:05:07");
    EXPECT_EQ(t.strVal(false), "2010-06-01T12:05:07");
    EXPECT_EQ(t.gmStrVal(), "@GMT-2010.06.01-12.05.07");
    EXPECT_EQ(t.print(), "2010-06-01 14:05:07");
    EXPECT_EQ(t.print(true), "2010-06-01 14:05:07");
    EXPECT_EQ(t.print(false), "2010-06-01 12:05:07");
    // The format takes exactly six integers, in the order year to second. A literal picks the
    // overload for a format and not the one for a bool, as no conversion to bool is needed.
    EXPECT_EQ(t.print("%04d%02d%02d_%02d%02d%02d"), "20100601_140507");
    EXPECT_EQ(t.print("%04d%02d%02d_%02d%02d%02d", false), "20100601_120507");
    // Through the base, as the schema's validators see it.
    const tBaseTimeDate& base = t;
    EXPECT_EQ(base.print(), "2010-06-01 14:05:07");
    EXPECT_EQ(base.strVal(), "2010-06-01T14:05:07");
}

// A zone changed while the process runs (here TZ, with nobody telling the
// C library) is the zone of every local text made after it: a text, the
// value it was made from and a date all agree.
TEST(TimeDateTest, LocalTextsFollowAZoneChangedWhileRunning) {
    // The value is made once under UTC and never changed; only its text moves with the zone.
    ScopedTimeZone tz("UTC");
    const tDateTime t(kJune1Noon);
    EXPECT_EQ(t.strVal(), "2010-06-01T12:00:00");
    {
        ScopedEnv changed("TZ", "Australia/Sydney");
        EXPECT_EQ(t.strVal(), "2010-06-01T22:00:00");
        EXPECT_EQ(t.print(), "2010-06-01 22:00:00");
        EXPECT_EQ(tDateTime(std::string("2010-06-01T22:00:00")).longVal(), kJune1Noon);
        // Three hours after noon UTC is 01:00 the next day in Sydney but still 1 June in UTC, so
        // this date is right only if the new zone was read.
        EXPECT_EQ(tDate(kJune1Noon + 3 * 3600).strVal(), "2010-06-02");
    }
    EXPECT_EQ(t.strVal(), "2010-06-01T12:00:00");
}

TEST(TimeDateTest, ZeroMeansNow) {
    ScopedTimeZone tz("Europe/Berlin");
    // The clock must be declared before the object that installs it. Locals are destroyed in
    // reverse order, so the installed clock outlives its use.
    ManualClock clock(kJune1Noon);
    ScopedClock scoped(&clock);

    tDate d(0);
    tTime t(0);
    tDateTime dt(0);
    EXPECT_TRUE(d.isValid());
    EXPECT_TRUE(t.isValid());
    EXPECT_TRUE(dt.isValid());
    EXPECT_EQ(d.longVal(), kJune1Noon);
    EXPECT_EQ(t.longVal(), kJune1Noon);
    EXPECT_EQ(dt.longVal(), kJune1Noon);
    EXPECT_EQ(d.strVal(), "2010-06-01");
    EXPECT_EQ(t.strVal(), "14:00:00");
    EXPECT_EQ(t.val(), 14 * 3600);
    EXPECT_EQ(dt.strVal(), "2010-06-01T14:00:00");

    EXPECT_EQ(tBaseTimeDate::now(), kJune1Noon);
    clock.advance(90);
    // Moving the clock does not touch values already made; dt changes only when it reads the clock
    // again, 90 seconds on.
    EXPECT_EQ(dt.setToNow(), kJune1Noon + 90);
    EXPECT_EQ(dt.strVal(), "2010-06-01T14:01:30");
}

TEST(TimeDateTest, ValuesAndValidFlag) {
    ScopedTimeZone tz("UTC");
    tDateTime t(kJune1Noon);
    ASSERT_TRUE(t.isValid());
    // Zero means now only in the constructor. Here it is the epoch itself, as the text two lines
    // down shows.
    t.setVal(0);
    EXPECT_TRUE(t.isValid());
    EXPECT_EQ(t.strVal(), "1970-01-01T00:00:00");

    tDate bad{std::string("2010-02-30")};
    ASSERT_FALSE(bad.isValid());
    // A usable number does not make a refused text valid: the flag stays false while the text form
    // follows the new value.
    bad.setVal(kJune1Noon);
    EXPECT_FALSE(bad.isValid());
    EXPECT_EQ(bad.strVal(), "2010-06-01");

    tm fields{};
    fields.tm_year = 110;
    fields.tm_mon = 5;
    fields.tm_mday = 1;
    fields.tm_hour = 12;
    EXPECT_EQ(t.construct(&fields, false), kJune1Noon);
    EXPECT_TRUE(t.isValid());
    EXPECT_EQ(t.longVal(), kJune1Noon);

    // A value that cannot be broken down.
    if (sizeof(long) > 4) {
        // LONG_MAX seconds is a year far too large for the int in tm_year, so the breakdown fails
        // and the value falls back to 0. With a 32-bit long the same constant lies in 2038 and
        // converts normally, hence the size check.
        tDateTime huge(LONG_MAX);
        EXPECT_FALSE(huge.isValid());
        EXPECT_EQ(huge.longVal(), 0);
    }
}

// Lengths are counted on the calendar from January 1970: one month is 31 * 86400 = 2678400 seconds
// and one year 365 * 86400 = 31536000. 25 hours make 90000 seconds, which print as 1 day and 1
// hour, so unlike a date this text need not read back as itself. 200 years parse as a number but
// exceed 32 bits of seconds.
TEST(TimeDateTest, DurationTexts) {
    // Durations are calendar offsets in UTC, whatever the local zone.
    ScopedTimeZone tz("Australia/Sydney");
    struct Row {
        const char* text;
        bool valid;
        long seconds;
        const char* strVal;
        const char* print;
    } rows[] = {
        {"P0Y0M0DT1H0M0S", true, 3600, "P0Y0M0DT1H0M0S", "1 hour"},
        {"P0Y1M0DT0H0M0S", true, 2678400, "P0Y1M0DT0H0M0S", "1 month"},
        {"P1Y0M0DT0H0M0S", true, 31536000, "P1Y0M0DT0H0M0S", "1 year"},
        {"P0Y0M0DT1H1M1S", true, 3661, "P0Y0M0DT1H1M1S", "1 hour, 1 minute, 1 second"},
        {"P0Y0M0DT25H0M0S", true, 90000, "P0Y0M1DT1H0M0S", "1 day, 1 hour"},
        {"P0Y0M0DT0H0M0S", true, 0, "P0Y0M0DT0H0M0S", ""},
        {"P1Y1M2DT2H2M2S", true, 31536000 + 2678400 + 2 * 86400 + 2 * 3600 + 2 * 60 + 2,
         "P1Y1M2DT2H2M2S", "1 year, 1 month, 2 days, 2 hours, 2 minutes, 2 seconds"},
        {"P0Y0M0DT1H0M", false, 0, nullptr, nullptr},
        {"P0Y0M0D", false, 0, nullptr, nullptr},
        {"PT1H", false, 0, nullptr, nullptr},
        {"", false, 0, nullptr, nullptr},
        {"P99999999999Y0M0DT0H0M0S", false, 0, nullptr, nullptr},
        {"P200Y0M0DT0H0M0S", false, 0, nullptr, nullptr},
    };
    for (const Row& r : rows) {
        tDuration d{std::string(r.text)};
        EXPECT_EQ(d.isValid(), r.valid) << r.text;
        // Checked for refused texts too, as they must leave 0 seconds.
        EXPECT_EQ(d.longVal(), r.seconds) << r.text;
        // Refused rows hold null for both expected texts, which must not reach the string
        // comparisons.
        if (!r.valid) continue;
        EXPECT_EQ(d.strVal(), r.strVal) << r.text;
        EXPECT_EQ(toString(d), r.strVal) << r.text;
        EXPECT_EQ(d.print(), r.print) << r.text;
    }
}

TEST(TimeDateTest, DurationFromSeconds) {
    ScopedTimeZone tz("Europe/Berlin");
    struct Row {
        long seconds;
        const char* strVal;
        const char* print;
    } rows[] = {
        {3661, "P0Y0M0DT1H1M1S", "1 hour, 1 minute, 1 second"},
        {0, "P0Y0M0DT0H0M0S", ""},
        {1, "P0Y0M0DT0H0M1S", "1 second"},
        {2 * 86400 + 120, "P0Y0M2DT0H2M0S", "2 days, 2 minutes"},
        {2678400, "P0Y1M0DT0H0M0S", "1 month"},
    };
    for (const Row& r : rows) {
        tDuration d(r.seconds);
        EXPECT_TRUE(d.isValid()) << r.seconds;
        EXPECT_EQ(d.longVal(), r.seconds);
        EXPECT_EQ(d.strVal(), r.strVal) << r.seconds;
        EXPECT_EQ(d.print(), r.print) << r.seconds;
        tm fields;
        ASSERT_NE(d.tmVal(&fields), nullptr);
        // Zero is an empty duration here, not the current time, so the result can only come from
        // construct.
        tDuration back(0);
        EXPECT_EQ(back.construct(&fields), r.seconds);
        EXPECT_EQ(back.longVal(), r.seconds);
    }
    tDuration d;
    EXPECT_EQ(d.longVal(), 0);
    d.setVal(60);
    EXPECT_EQ(d.print(), "1 minute");
}

}  // namespace

// The second before the epoch is a value like any other, not the C
// library's error answer.
TEST(TimeDateTest, TheSecondBeforeTheEpochReadsBack) {
    ScopedTimeZone tz("Europe/Berlin");
    tDuration minusOne(-1);
    // One second before the epoch is 1969-12-31 23:59:59, written as an offset: year -1, then 11
    // months, 30 days and the time. The parts add up again as -31536000 + 364 * 86400 + 86399 =
    // -1.
    EXPECT_EQ(minusOne.strVal(), "P-1Y11M30DT23H59M59S");
    tDuration back(minusOne.strVal());
    EXPECT_TRUE(back.isValid());
    EXPECT_EQ(back.longVal(), -1);

    // Berlin was at UTC+1 in 1970, so 00:59:59 there is 23:59:59 UTC on the day before. mktime
    // also returns -1 on failure, so the valid flag is checked besides the number.
    tDateTime local(std::string("1970-01-01T00:59:59"));
    EXPECT_TRUE(local.isValid());
    EXPECT_EQ(local.longVal(), -1);
    tDateTime gmt(std::string("@GMT-1969.12.31-23.59.59"));
    EXPECT_TRUE(gmt.isValid());
    EXPECT_EQ(gmt.longVal(), -1);
    // Beyond 32 bits of seconds is still refused.
    EXPECT_FALSE(tDuration(std::string("P100Y0M0DT0H0M0S")).isValid());
}

// Durations are 32-bit seconds: a wider number has no text and is refused.
TEST(TimeDateTest, DurationsBeyond32BitsAreRefused) {
    if (sizeof(long) < 8) GTEST_SKIP() << "long is 32 bits here";
    // With a 64-bit long this is 1 shifted by 40, whose low 32 bits are all 0; cut to 32 bits it
    // would pass for an empty duration. Deriving the shift from the size keeps it within the type
    // where long is narrower.
    const long wide = static_cast<long>(1) << (sizeof(long) * 8 - 24);
    for (long seconds : {wide, -wide}) {
        tDuration d(seconds);
        EXPECT_FALSE(d.isValid());
        EXPECT_EQ(d.strVal(), "");
        EXPECT_EQ(d.print(), "");
    }
    // The largest 32-bit value is still accepted, and its text must give back the same number.
    EXPECT_TRUE(tDuration(2147483647L).isValid());
    EXPECT_EQ(tDuration(tDuration(2147483647L).strVal()).longVal(), 2147483647L);
}
