#include "common/TimeDate.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "common/Clock.h"
#include "common/Dlog.h"
#include "common/StringUtils.h"

namespace {

const int kTextMax = 32;

// The C library reads the zone under a lock of its own that the thread
// checkers do not see: readings go one at a time under this one too.
std::mutex& zoneMutex() {
    static std::mutex m;
    return m;
}

// localtime_r in the zone last read (by readLocalZone or mktime), one at a
// time with them: for checks that show nothing, made many times a run.
tm* lastZoneFields(time_t value, tm* out) {
    std::lock_guard<std::mutex> lock(zoneMutex());
    return localtime_r(&value, out);
}

std::string dateTimeText(const tm& t) {
    return StringUtils::formatString(kTextMax, "%4d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900,
                                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

// Fields with the daylight-saving flag left to the C library: a fixed flag
// shifts or refuses every value in zones where it is wrong for the date.
tm blankFields() {
    tm fields{};
    fields.tm_isdst = -1;
    return fields;
}

// mktime and timegm answer -1 both for failure and for the second before the
// epoch; their normalised fields tell which.
bool isSecondBeforeEpoch(const tm& fields, bool local) {
    const time_t minusOne = -1;
    tm expected;
    if (!(local ? localtime_r(&minusOne, &expected) : gmtime_r(&minusOne, &expected))) return false;
    return fields.tm_year == expected.tm_year && fields.tm_mon == expected.tm_mon &&
           fields.tm_mday == expected.tm_mday && fields.tm_hour == expected.tm_hour &&
           fields.tm_min == expected.tm_min && fields.tm_sec == expected.tm_sec;
}

// Durations are 32-bit seconds wherever they run.
bool fitsDuration(long long seconds) { return seconds >= INT32_MIN && seconds <= INT32_MAX; }

}  // namespace

void readLocalZone() {
    std::lock_guard<std::mutex> lock(zoneMutex());
    tzset();
}

time_t localMktime(tm* fields) {
    std::lock_guard<std::mutex> lock(zoneMutex());
    return mktime(fields);
}

// ---- tBaseTimeDate ----

tBaseTimeDate::tBaseTimeDate(long value) : mValue(static_cast<time_t>(value)) {
    if (value == 0) setToNow();
    // Only whether the moment has local fields: the zone is read again
    // where a time is shown.
    tm fields;
    if (lastZoneFields(mValue, &fields)) {
        mValid = true;
    } else {
        mValue = 0;
        mValid = false;
    }
}

tm* tBaseTimeDate::tmVal(tm* out, bool local) const {
    if (!out) return nullptr;
    if (!local) return gmtime_r(&mValue, out);
    // localtime_r keeps the zone it last read: a zone changed since (TZ or
    // the system's zone file) is taken here, so that every local text of one
    // moment is in one zone, as mktime's are.
    readLocalZone();
    return localtime_r(&mValue, out);
}

long tBaseTimeDate::setToNow() {
    mValue = static_cast<time_t>(now());
    mValid = mValue >= 0;
    return static_cast<long>(mValue);
}

long tBaseTimeDate::now() { return static_cast<long>(Clock::get().now()); }

long tBaseTimeDate::construct(tm* fields, bool local) {
    time_t result = local ? localMktime(fields) : timegm(fields);
    if (result == static_cast<time_t>(-1) && !isSecondBeforeEpoch(*fields, local)) {
        mValue = 0;
        mValid = false;
    } else {
        mValue = result;
        mValid = true;
    }
    return static_cast<long>(result);
}

// ---- tDate ----

tDate::tDate(const std::string& text) : tBaseTimeDate(0) {
    tm fields = blankFields();
    if (sscanf(text.c_str(), "%4d-%02d-%02d", &fields.tm_year, &fields.tm_mon,
               &fields.tm_mday) != 3) {
        mValid = false;
        return;
    }
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    construct(&fields, true);
    // Also refuses one-digit fields, days that do not exist and trailing text.
    if (mValid && strVal() != text) mValid = false;
}

std::string tDate::strVal() const {
    tm t;
    if (!tmVal(&t, true)) return std::string();
    return StringUtils::formatString(kTextMax, "%4d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1,
                                     t.tm_mday);
}

// ---- tTime ----

tTime::tTime(const std::string& text) : tBaseTimeDate(0) {
    tm fields = blankFields();
    if (sscanf(text.c_str(), "%02d:%02d:%02d", &fields.tm_hour, &fields.tm_min,
               &fields.tm_sec) != 3) {
        mValid = false;
        return;
    }
    // The reference date 1972-02-26.
    fields.tm_year = 72;
    fields.tm_mon = 1;
    fields.tm_mday = 26;
    construct(&fields, true);
    if (mValid && strVal() != text) mValid = false;
}

std::string tTime::strVal() const {
    tm t;
    if (!tmVal(&t, true)) return std::string();
    return StringUtils::formatString(kTextMax, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
}

int tTime::val() const {
    tm t;
    if (!tmVal(&t, true)) return 0;
    return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

// ---- tDateTime ----

tDateTime::tDateTime(const std::string& text) : tBaseTimeDate(0) {
    tm fields = blankFields();
    bool local = true;
    if (sscanf(text.c_str(), "%4d-%02d-%02dT%02d:%02d:%02d", &fields.tm_year, &fields.tm_mon,
               &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec) != 6) {
        fields = blankFields();
        local = false;
        if (sscanf(text.c_str(), "@GMT-%4d.%02d.%02d-%02d.%02d.%02d", &fields.tm_year,
                   &fields.tm_mon, &fields.tm_mday, &fields.tm_hour, &fields.tm_min,
                   &fields.tm_sec) != 6) {
            mValid = false;
            return;
        }
    }
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    construct(&fields, local);
    if (!mValid) return;
    // mktime read the zone a moment ago.
    tm t;
    std::string back = !local ? gmStrVal() : lastZoneFields(mValue, &t) ? dateTimeText(t) : std::string();
    if (back != text) {
        DlogFunc(DLOG_ERROR, "tDateTime: '%s' != '%s'", back.c_str(), text.c_str());
        mValid = false;
    }
}

std::string tDateTime::strVal(bool local) const {
    tm t;
    if (!tmVal(&t, local)) return std::string();
    return dateTimeText(t);
}

std::string tDateTime::gmStrVal() const {
    tm t;
    if (!tmVal(&t, false)) return std::string();
    return StringUtils::formatString(kTextMax, "@GMT-%4d.%02d.%02d-%02d.%02d.%02d",
                                     t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                                     t.tm_min, t.tm_sec);
}

std::string tDateTime::print(bool local) const {
    return print("%4d-%02d-%02d %02d:%02d:%02d", local);
}

std::string tDateTime::print(const char* format, bool local) const {
    tm t;
    if (!format || !tmVal(&t, local)) return std::string();
    return StringUtils::formatString(kTextMax, format, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                     t.tm_hour, t.tm_min, t.tm_sec);
}

// ---- tDuration ----

tDuration::tDuration(const std::string& text) {
    // Read as long and bounded, so adding the epoch's offsets cannot overflow.
    long parts[6];
    if (sscanf(text.c_str(), "P%ldY%ldM%ldDT%ldH%ldM%ldS", &parts[0], &parts[1], &parts[2],
               &parts[3], &parts[4], &parts[5]) != 6) {
        mValid = false;
        return;
    }
    for (long part : parts) {
        if (part < INT_MIN / 2 || part > INT_MAX / 2) {
            mValid = false;
            return;
        }
    }
    tm fields{};
    fields.tm_year = static_cast<int>(parts[0]);
    fields.tm_mon = static_cast<int>(parts[1]);
    fields.tm_mday = static_cast<int>(parts[2]);
    fields.tm_hour = static_cast<int>(parts[3]);
    fields.tm_min = static_cast<int>(parts[4]);
    fields.tm_sec = static_cast<int>(parts[5]);
    construct(&fields);
}

tDuration::tDuration(long seconds) : mSeconds(seconds), mValid(fitsDuration(seconds)) {}

tm* tDuration::tmVal(tm* out) const {
    // A value with no text that reads back has no text.
    if (!out || !fitsDuration(mSeconds)) return nullptr;
    time_t seconds = static_cast<time_t>(mSeconds);
    if (!gmtime_r(&seconds, out)) return nullptr;
    out->tm_mday -= 1;
    out->tm_year -= 70;
    return out;
}

long tDuration::construct(tm* fields) {
    fields->tm_mday += 1;
    fields->tm_year += 70;
    time_t result = timegm(fields);
    if ((result == static_cast<time_t>(-1) && !isSecondBeforeEpoch(*fields, false)) ||
        !fitsDuration(static_cast<long long>(result))) {
        mSeconds = 0;
        mValid = false;
        return -1;
    }
    mSeconds = static_cast<long>(result);
    mValid = true;
    return mSeconds;
}

std::string tDuration::strVal() const {
    tm t;
    if (!tmVal(&t)) return std::string();
    return StringUtils::formatString(kTextMax, "P%dY%dM%dDT%dH%dM%dS", t.tm_year, t.tm_mon,
                                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

std::string tDuration::print() const {
    tm t;
    if (!tmVal(&t)) return std::string();
    struct Part {
        int count;
        const char* unit;
    } parts[] = {
        {t.tm_year, "year"}, {t.tm_mon, "month"},   {t.tm_mday, "day"},
        {t.tm_hour, "hour"}, {t.tm_min, "minute"}, {t.tm_sec, "second"},
    };
    std::string out;
    for (const Part& part : parts) {
        if (part.count <= 0) continue;
        if (!out.empty()) out += ", ";
        out += std::to_string(part.count) + " " + part.unit;
        if (part.count != 1) out += "s";
    }
    return out;
}

// ---- toString ----

std::string toString(const tDate& value) { return value.print(); }
std::string toString(const tTime& value) { return value.print(); }
std::string toString(const tDateTime& value) { return value.strVal(); }
std::string toString(const tDuration& value) { return value.strVal(); }
