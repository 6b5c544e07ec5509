#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// Calendar dates, times of day, points in time and durations, with the text
// forms in which they are stored and exchanged. A value parsed from text is
// valid only when its text form reproduces that text exactly, so a stored
// text always reads back identically.
//
// Thread safety: plain values. One object is used by one thread at a time;
// different objects may be used on any thread. The local time zone is the
// process's (TZ, or the system's zone file), read again at each conversion:
// a local text is in the zone in force when it is made.

// Reads the local zone again (TZ, or the system's zone file), so that a
// zone changed while the process runs is the one of every local time made
// after it. Any thread: readings are one at a time.
void readLocalZone();
// mktime, one at a time with readLocalZone (mktime reads the zone too).
time_t localMktime(tm* fields);
// The moment of a local reading in the zone in force, the daylight-saving
// flag ignored. The date is normalised in fields as mktime would (the 32nd
// of a month is the next month's 1st); the time of day stays as asked. Where
// the clock goes back, a reading of the repeated hour names its first moment;
// where it skips an hour, a reading in the gap names the moment after it
// (02:30 of the spring change is 03:00). mktime's choice between the two
// moments of a repeated hour changes with the calls before it. False when
// the reading lies outside the range of time_t.
bool localMoment(tm& fields, time_t& moment);

// Seconds in a day of the UTC clock, which has no leap seconds.
constexpr int64_t kSecondsPerDay = 86400;

// Seconds since the epoch with a valid flag. Not deleted through a base
// pointer, so its destructor is protected and not virtual.
class tBaseTimeDate {
public:
    // 0 means now.
    explicit tBaseTimeDate(long value);

    virtual std::string strVal() const = 0;
    virtual std::string print() const { return strVal(); }

    bool isValid() const { return mValid; }
    long longVal() const { return static_cast<long>(mValue); }
    // Leaves the valid flag as it is.
    void setVal(long value) { mValue = static_cast<time_t>(value); }

    // Broken down in local time or UTC; null when the conversion fails.
    tm* tmVal(tm* out, bool local) const;
    // Reads the clock into the value; returns it.
    long setToNow();
    // The current time in seconds from the clock seam.
    static long now();
    // Sets the value from the fields read as local time (honouring their
    // daylight-saving flag) or UTC; returns the conversion's result.
    long construct(tm* fields, bool local);

protected:
    ~tBaseTimeDate() = default;
    tBaseTimeDate(const tBaseTimeDate&) = default;
    tBaseTimeDate& operator=(const tBaseTimeDate&) = default;

    time_t mValue = 0;
    bool mValid = false;
};

// A calendar date: "YYYY-MM-DD" in local time.
class tDate final : public tBaseTimeDate {
public:
    explicit tDate(long value) : tBaseTimeDate(value) {}
    explicit tDate(const std::string& text);

    std::string strVal() const override;
};

// A time of day: "HH:MM:SS" in local time. Only the time of day is
// meaningful; a parsed value lies on the reference date 1972-02-26.
class tTime final : public tBaseTimeDate {
public:
    explicit tTime(long value) : tBaseTimeDate(value) {}
    explicit tTime(const std::string& text);

    std::string strVal() const override;
    // Seconds since local midnight.
    int val() const;
};

// A point in time: "YYYY-MM-DDTHH:MM:SS" in local time, or
// "@GMT-YYYY.MM.DD-HH.MM.SS" in UTC. A local time in an hour that occurs
// twice (the clock going back) carries its offset from UTC,
// "YYYY-MM-DDTHH:MM:SS+HH:MM", so that each of the two reads back as itself;
// a reading of such an hour without one is its first moment.
class tDateTime final : public tBaseTimeDate {
public:
    explicit tDateTime(long value) : tBaseTimeDate(value) {}
    explicit tDateTime(const std::string& text);

    std::string strVal() const override { return strVal(true); }
    std::string strVal(bool local) const;
    std::string gmStrVal() const;

    // "YYYY-MM-DD HH:MM:SS".
    std::string print() const override { return print(true); }
    std::string print(bool local) const;
    // The caller's format receives year, month, day, hour, minute, second.
    virtual std::string print(const char* format) const { return print(format, true); }
    std::string print(const char* format, bool local) const;

private:
    // Reads "YYYY-MM-DDTHH:MM:SS" (fields) with the offset that may follow
    // at used; true for a reading of a repeated hour that has none.
    bool readLocal(tm& fields, const std::string& text, size_t used);
};

// A length of time in seconds. Its text "PnYnMnDTnHnMnS" is an offset on the
// calendar from 1970-01-01 00:00:00 UTC, so a month counts as the calendar
// months from January 1970 (one month is 31 days) and a year as 365 or 366
// days.
class tDuration final {
public:
    // A duration made from a number is valid when it fits the 32 bits of
    // seconds that durations have everywhere; one that does not has no text
    // form (strVal and print are empty).
    tDuration() = default;
    explicit tDuration(long seconds);
    // A text that does not parse gives 0 seconds, invalid. Out-of-range
    // fields are normalised (25 hours read as 1 day and 1 hour).
    explicit tDuration(const std::string& text);

    bool isValid() const { return mValid; }
    long longVal() const { return mSeconds; }
    // Leaves the valid flag as it is.
    void setVal(long seconds) { mSeconds = seconds; }

    // Years since 1970 in tm_year, months, days (tm_mday counts from 0), hours,
    // minutes, seconds; null when the conversion fails.
    tm* tmVal(tm* out) const;
    // Reads such an offset back as UTC; returns the conversion's result.
    long construct(tm* fields);

    virtual std::string strVal() const;
    // "1 hour, 1 minute, 1 second"; empty for 0.
    virtual std::string print() const;

private:
    long mSeconds = 0;
    bool mValid = true;
};

std::string toString(const tDate& value);
std::string toString(const tTime& value);
std::string toString(const tDateTime& value);
std::string toString(const tDuration& value);
