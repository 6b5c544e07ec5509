#pragma once

#include <string>

class DataSet;

// Seconds since the epoch as the scheduler keeps them; this value means never.
const int kNeverRun = 2147483647;

// Kinds of schedule: ordinals of the schema enum "ScheduleType".
enum E_ScheduleType {
    SCHEDULE_NONE = 0,
    SCHEDULE_HOURLY = 1,
    SCHEDULE_DAILY = 2,
    SCHEDULE_WEEKLY = 3,
    SCHEDULE_MONTHLY = 4,
    SCHEDULE_ADVANCED = 5,
    SCHEDULE_INTERVAL = 6,
    SCHEDULE_WINDOW = 7,
};

// When a job of the scheduler runs: a plain value, copied by assignment.
// Weekday numbers are those of a broken-down time (0 Sunday ... 6 Saturday).
// Main thread only.
struct TaskSchedule {
    TaskSchedule();

    // Fills this value from the "TaskSchedule" object form. 0 on success, 1 on
    // failure with message set; what was read before a failure stays filled.
    int toStruct(DataSet data, std::string& message);
    // Writes the object form of this value into data (made an object of class
    // "TaskSchedule" when null).
    void toDataSet(DataSet& data) const;

    // True when the two values differ anywhere, fields of other kinds included.
    bool operator!=(const TaskSchedule& other) const;
    bool operator==(const TaskSchedule& other) const { return !(*this != other); }

    int mode;
    unsigned char days[7];
    // Daily, weekly, monthly and hourly.
    int minute;
    int hour;
    int weekDay;
    int monthDay;
    // Advanced: a time of its own per weekday.
    int dayHour[7];
    int dayMinute[7];
    // Interval.
    int intervalMinutes;
    int intervalHours;
    // Window: seconds since local midnight.
    int windowStart;
    int windowEnd;
    unsigned char termOnEnd;
    unsigned char windowEntered;
    // The job's last run as its module knows it (0 none); consumed by the
    // interval and window kinds.
    int lastRun;
};

// The next start of a job with schedule s (kNeverRun when it won't run);
// for windows also the termination time (0 none). relative is set when the
// start is a distance from now rather than a calendar time. first: the
// schedule was just registered or replaced. May change s.
void calc_next_run(bool first, TaskSchedule& s, int& nextRun, int& termTime, bool& relative);

// Moves a window (its start and end instants) on to the first allowed
// weekday, after a day's step when advance is set. 0 when found, 1 when no
// weekday is allowed.
int find_next_day(TaskSchedule& s, int& start, int& end, bool advance);

// The end of the window of s that is open at now (its end included), or of
// the next one to close: the termination time of a window run due at now.
int window_end_after(const TaskSchedule& s, int now);
