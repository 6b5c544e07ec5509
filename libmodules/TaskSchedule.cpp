#include "libmodules/TaskSchedule.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/Clock.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/RandomPool.h"
#include "common/StringUtils.h"
#include "common/TimeDate.h"
#include "db/DataSet.h"
#include "db/Enums.h"

namespace {

const int kMinInterval = 300;
// A window that opened this long after the last run is not run again.
const int kWindowRunGap = 28800;
const int kSchedCategory = 0x10000;
const char kEveryDayEnd[] = "23:59:59";

// The day of nowFields moved on by days calendar days, at hour:minute:00
// local time: a day across a daylight-saving change is 23 or 25 hours. A
// time the clock skips is the moment after the gap; a repeated one its first
// moment, so that a job runs once in it.
int dayAt(const tm& nowFields, int days, int hour, int minute) {
    tm t = nowFields;
    t.tm_mday += days;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = 0;
    time_t moment = 0;
    if (!localMoment(t, moment) || moment >= kNeverRun) return kNeverRun;
    return static_cast<int>(moment);
}

tm localFields(int when) {
    time_t t = when;
    tm fields = {};
    readLocalZone();
    localtime_r(&t, &fields);
    return fields;
}

// The "days" list (absent or null: every day) into the seven flags.
void readDays(DataSet list, unsigned char* days) {
    bool every = list == DataSet::NullDataSet;
    for (int d = 0; d < 7; ++d) days[d] = every;
    if (every) return;
    for (DataSet::Iterator it = list.begin(); it != list.end(); ++it) {
        int day = (*it).intValue();
        if (day >= 0 && day < 7) days[day] = 1;
    }
}

DataSet daysList(const unsigned char* days) {
    DataSet list(DataSet::LIST, nullptr, nullptr, false);
    for (int d = 0; d < 7; ++d)
        if (days[d]) list.add(DataSet(d));
    return list;
}

// Seconds since midnight of a "%02d:%02d:%02d" text.
int secondsOfDay(const std::string& text) {
    tTime t(text);
    if (!t.isValid()) throw Exception("Invalid time of day \"" + text + "\"");
    return t.val();
}

std::string timeOfDay(int seconds) {
    return StringUtils::formatString(20, "%02d:%02d:%02d", seconds / 3600, (seconds / 60) % 60,
                                     seconds % 60);
}

// An optional field: the null DataSet when absent or null.
DataSet optional(const DataSet& obj, const char* name) {
    return obj.isExist(name) ? obj.getAttribute(name) : DataSet();
}

DataSet object(const char* classId) { return DataSet(DataSet::OBJECT, classId, nullptr, false); }

}  // namespace

TaskSchedule::TaskSchedule() { memset(this, 0, sizeof(*this)); }

bool TaskSchedule::operator!=(const TaskSchedule& o) const {
    return mode != o.mode || memcmp(days, o.days, sizeof days) != 0 || minute != o.minute ||
           hour != o.hour || weekDay != o.weekDay || monthDay != o.monthDay ||
           memcmp(dayHour, o.dayHour, sizeof dayHour) != 0 ||
           memcmp(dayMinute, o.dayMinute, sizeof dayMinute) != 0 ||
           intervalMinutes != o.intervalMinutes || intervalHours != o.intervalHours ||
           windowStart != o.windowStart || windowEnd != o.windowEnd || termOnEnd != o.termOnEnd ||
           windowEntered != o.windowEntered || lastRun != o.lastRun;
}

int TaskSchedule::toStruct(DataSet data, std::string& message) {
    try {
        std::string kind = data.get("mode").value();
        int ordinal = enumOrdinal("ScheduleType", kind);
        if (ordinal < 0 || ordinal > SCHEDULE_WINDOW) {
            RS_ASSERT_TEXT(false, "0");
            message = "Unknown schedule type \"" + kind + "\"";
            return 1;
        }
        mode = ordinal;
        switch (mode) {
        case SCHEDULE_NONE:
            break;
        case SCHEDULE_HOURLY:
            minute = data.get("hourly/minute").intValue();
            break;
        case SCHEDULE_DAILY:
            minute = data.get("daily/minute").intValue();
            hour = data.get("daily/hour").intValue();
            readDays(optional(data.get("daily"), "days"), days);
            break;
        case SCHEDULE_WEEKLY:
            minute = data.get("weekly/minute").intValue();
            hour = data.get("weekly/hour").intValue();
            weekDay = data.get("weekly/day").intValue();
            break;
        case SCHEDULE_MONTHLY:
            minute = data.get("monthly/minute").intValue();
            hour = data.get("monthly/hour").intValue();
            monthDay = data.get("monthly/day").intValue();
            break;
        case SCHEDULE_ADVANCED: {
            DataSet list = data.get("advanced/weekdays");
            for (DataSet::Iterator it = list.begin(); it != list.end(); ++it) {
                DataSet day = *it;
                int d = day.get("day").intValue();
                int h = day.get("hour").intValue();
                int m = day.get("minute").intValue();
                // The schema bounds the weekday; never index outside the value.
                if (d < 0 || d > 6) continue;
                days[d] = 1;
                dayHour[d] = h;
                dayMinute[d] = m;
            }
            break;
        }
        case SCHEDULE_INTERVAL:
            intervalMinutes = data.get("interval/minutes").intValue();
            intervalHours = data.get("interval/hours").intValue();
            if (intervalHours == 0 && intervalMinutes <= 4) {
                message = "The task cannot run more than once every 5 minutes";
                return 1;
            }
            break;
        case SCHEDULE_WINDOW: {
            DataSet window = data.get("window");
            windowStart = secondsOfDay(window.get("start").value());
            DataSet end = optional(window, "end");
            windowEnd = secondsOfDay(end == DataSet::NullDataSet ? kEveryDayEnd : end.value());
            DataSet term = optional(window, "termOnEnd");
            termOnEnd = term == DataSet::NullDataSet ? 0 : term.boolValue();
            windowEntered = 0;
            readDays(optional(window, "days"), days);
            break;
        }
        }
    } catch (const Exception& e) {
        message = e.details();
        return 1;
    }
    return 0;
}

void TaskSchedule::toDataSet(DataSet& data) const {
    if (data == DataSet::NullDataSet) data = object("TaskSchedule");
    if (mode < SCHEDULE_NONE || mode > SCHEDULE_WINDOW) {
        RS_ASSERT_TEXT(false, "0");
        return;
    }
    data.setAttribute("mode", DataSet(enumString("ScheduleType", mode).c_str()));
    DataSet part;
    const char* name = nullptr;
    switch (mode) {
    case SCHEDULE_NONE:
        return;
    case SCHEDULE_HOURLY:
        name = "hourly";
        part = object("HourlySchedule");
        part.setAttribute("minute", DataSet(minute));
        break;
    case SCHEDULE_DAILY:
        name = "daily";
        part = object("DailySchedule");
        part.setAttribute("days", daysList(days));
        part.setAttribute("minute", DataSet(minute));
        part.setAttribute("hour", DataSet(hour));
        break;
    case SCHEDULE_WEEKLY:
    case SCHEDULE_MONTHLY:
        name = mode == SCHEDULE_WEEKLY ? "weekly" : "monthly";
        part = object(mode == SCHEDULE_WEEKLY ? "WeeklySchedule" : "MonthlySchedule");
        part.setAttribute("minute", DataSet(minute));
        part.setAttribute("hour", DataSet(hour));
        part.setAttribute("day", DataSet(mode == SCHEDULE_WEEKLY ? weekDay : monthDay));
        break;
    case SCHEDULE_ADVANCED: {
        name = "advanced";
        part = object("AdvancedSchedule");
        DataSet list(DataSet::LIST, "day", nullptr, false);
        for (int d = 0; d < 7; ++d) {
            if (!days[d]) continue;
            DataSet day = object("AdvancedDay");
            day.setAttribute("day", DataSet(d));
            day.setAttribute("hour", DataSet(dayHour[d]));
            day.setAttribute("minute", DataSet(dayMinute[d]));
            list.add(day);
        }
        part.setAttribute("weekdays", list);
        break;
    }
    case SCHEDULE_INTERVAL:
        name = "interval";
        part = object("IntervalSchedule");
        part.setAttribute("minutes", DataSet(intervalMinutes));
        part.setAttribute("hours", DataSet(intervalHours));
        break;
    case SCHEDULE_WINDOW: {
        name = "window";
        part = object("WindowSchedule");
        part.setAttribute("days", daysList(days));
        part.setAttribute("start", DataSet(timeOfDay(windowStart).c_str()));
        std::string end = timeOfDay(windowEnd);
        part.setAttribute("end", end == kEveryDayEnd ? DataSet() : DataSet(end.c_str()));
        part.setAttribute("termOnEnd", DataSet(termOnEnd != 0));
        break;
    }
    }
    data.setAttribute(name, part);
}

namespace {

// The window of s on the day of dayFields moved on by days calendar days,
// by the stored times without their seconds; it ends the next day when its
// end is not after its start.
void windowOn(const TaskSchedule& s, const tm& dayFields, int days, int& start, int& end) {
    const int startHour = s.windowStart / 3600, startMinute = (s.windowStart / 60) % 60;
    const int endHour = s.windowEnd / 3600, endMinute = (s.windowEnd / 60) % 60;
    const bool wraps = endHour * 60 + endMinute <= startHour * 60 + startMinute;
    start = dayAt(dayFields, days, startHour, startMinute);
    end = dayAt(dayFields, days + (wraps ? 1 : 0), endHour, endMinute);
}

}  // namespace

int find_next_day(TaskSchedule& s, int& start, int& end, bool advance) {
    // The window's own day, stepped on by the calendar.
    const tm day = localFields(start);
    const int first = advance ? 1 : 0;
    for (int k = 0; k <= 7; ++k) {
        int weekday = (day.tm_wday + first + k) % 7;
        if (s.days[weekday]) {
            windowOn(s, day, first + k, start, end);
            return 0;
        }
        DlogFunc(kSchedCategory | DLOG_DEBUG, "Can't run on day %d. Advancing start. (%d)", weekday, k);
    }
    RS_ASSERT_TEXT(false, "days_to_skip <= 7");
    return 1;
}

namespace {

// The window kind of calc_next_run: the next start, 0 for none.
int nextWindowRun(TaskSchedule& s, const tm& nowFields, int now, int& termTime) {
    int start = 0, end = 0;
    windowOn(s, nowFields, 0, start, end);
    if (find_next_day(s, start, end, false) != 0) return 0;
    if (now > end) {
        DlogFunc(kSchedCategory | DLOG_DEBUG, "We're after the end. Advancing. ");
        if (find_next_day(s, start, end, true) != 0) return 0;
    }
    if (s.lastRun != 0 && start <= s.lastRun + kWindowRunGap) {
        s.lastRun = 0;
        DlogFunc(kSchedCategory | DLOG_DEBUG, "We're not before the last run + %d. Advancing.",
                 kWindowRunGap);
        if (find_next_day(s, start, end, true) != 0) return 0;
    } else if (!s.windowEntered) {
        if (start <= now && now < end) start = now + 10;
    } else if (start <= now) {
        DlogFunc(kSchedCategory | DLOG_DEBUG,
                 "We're after the start and not the first time. Advancing. ");
        if (find_next_day(s, start, end, true) != 0) return 0;
    }
    s.windowEntered = 1;
    if (!s.termOnEnd)
        termTime = 0;
    else if (termTime == 0 || termTime < now)
        termTime = end;
    return start;
}

}  // namespace

int window_end_after(const TaskSchedule& s, int now) {
    time_t nowT = now;
    tm nowFields;
    readLocalZone();
    localtime_r(&nowT, &nowFields);
    int start = 0, end = 0;
    // The window open at now, its end included; one that wraps past
    // midnight may have opened yesterday. A window wholly inside a gap the
    // clock skips opens and closes at the gap's end.
    for (int days : {-1, 0}) {
        windowOn(s, nowFields, days, start, end);
        if (start <= now && now <= end) return end;
    }
    windowOn(s, nowFields, 0, start, end);
    if (end > now) return end;
    windowOn(s, nowFields, 1, start, end);
    return end;
}

void calc_next_run(bool first, TaskSchedule& s, int& nextRun, int& termTime, bool& relative) {
    int now = static_cast<int>(Clock::get().now());
    time_t nowT = now;
    tm nowFields;
    // In the zone in force now, as the mktime calls below read it: a zone
    // changed since the last reading would mix the two.
    readLocalZone();
    localtime_r(&nowT, &nowFields);
    nowFields.tm_isdst = -1;
    relative = false;
    nextRun = 0;

    switch (s.mode) {
    case SCHEDULE_NONE:
        nextRun = kNeverRun;
        break;
    case SCHEDULE_HOURLY: {
        // From the start of this hour as the clock reads now: in an hour
        // that occurs twice, of this one.
        int at = now - nowFields.tm_min * 60 - nowFields.tm_sec + s.minute * 60;
        nextRun = at <= now ? at + 3600 : at;
        break;
    }
    case SCHEDULE_DAILY:
        for (int k = 0; k <= 7; ++k) {
            int at = dayAt(nowFields, k, s.hour, s.minute);
            if (at > now && s.days[(nowFields.tm_wday + k) % 7]) {
                nextRun = at;
                break;
            }
        }
        break;
    case SCHEDULE_WEEKLY: {
        int d = ((s.weekDay - nowFields.tm_wday) % 7 + 7) % 7;
        int at = dayAt(nowFields, d, s.hour, s.minute);
        nextRun = d == 0 && at <= now ? dayAt(nowFields, 7, s.hour, s.minute) : at;
        break;
    }
    case SCHEDULE_MONTHLY: {
        tm t = nowFields;
        t.tm_mday = s.monthDay;
        t.tm_hour = s.hour;
        t.tm_min = s.minute;
        t.tm_sec = 0;
        // The day normalised as the calendar has it: 31 April is 1 May.
        time_t moment = 0;
        localMoment(t, moment);
        int at = dayAt(t, 0, s.hour, s.minute);
        if (at <= now) {
            // Step on from the month the day landed in.
            if (++t.tm_mon > 11) {
                t.tm_mon = 0;
                ++t.tm_year;
            }
            at = dayAt(t, 0, s.hour, s.minute);
        }
        nextRun = at;
        break;
    }
    case SCHEDULE_ADVANCED:
        for (int k = 0; k <= 7; ++k) {
            int d = (nowFields.tm_wday + k) % 7;
            if (!s.days[d]) continue;
            int at = dayAt(nowFields, k, s.dayHour[d], s.dayMinute[d]);
            if (at > now) {
                nextRun = at;
                break;
            }
        }
        break;
    case SCHEDULE_INTERVAL: {
        int interval = s.intervalHours * 3600 + s.intervalMinutes * 60;
        if (interval < kMinInterval) interval = kMinInterval;
        if (s.lastRun != 0) {
            nextRun = s.lastRun + interval;
            s.lastRun = 0;
        } else if (first) {
            // The first run falls at a random point of the first interval.
            nextRun = now + static_cast<int>(interval * randomFraction());
        } else {
            nextRun = now + interval;
        }
        relative = true;
        break;
    }
    case SCHEDULE_WINDOW:
        nextRun = nextWindowRun(s, nowFields, now, termTime);
        break;
    default:
        break;
    }

    if (nextRun == 0) {
        nextRun = kNeverRun;
        DlogFunc(DLOG_DEBUG, "Task will not run again until rescheduled");
    } else {
        DlogFunc(DLOG_DEBUG, "Task will run in %d seconds", nextRun - now);
    }
}
