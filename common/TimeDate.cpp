#include "common/TimeDate.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <limits>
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

bool sameReading(const tm& a, const tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
           a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

time_t clampedTime(long long seconds) {
    const long long lo = std::numeric_limits<time_t>::min();
    const long long hi = std::numeric_limits<time_t>::max();
    return static_cast<time_t>(seconds < lo ? lo : seconds > hi ? hi : seconds);
}

// The offset from UTC in force at moment, in seconds; the zone read already.
long long offsetAt(long long moment) {
    const time_t t = clampedTime(moment);
    tm fields;
    return localtime_r(&t, &fields) ? static_cast<long long>(fields.tm_gmtoff) : 0;
}

bool readsAs(long long moment, const tm& reading) {
    const time_t t = clampedTime(moment);
    tm fields;
    return t == moment && localtime_r(&t, &fields) && sameReading(fields, reading);
}

// A local reading (normalised fields, read as if UTC) lies between the
// offsets in force a day before and a day after it: the moments it may
// name. The zone read already.
struct Candidates {
    long long before, after;  // the moments by the earlier and the later offset
};

Candidates candidatesOf(long long reading) {
    return {reading - offsetAt(reading - kSecondsPerDay), reading - offsetAt(reading + kSecondsPerDay)};
}

// Whether the local reading of moment names another moment too.
bool readingRepeats(time_t moment, const tm& local) {
    tm asUtc = local;
    const long long reading = static_cast<long long>(timegm(&asUtc));
    const Candidates c = candidatesOf(reading);
    // No change of offset near it: the usual case.
    if (c.before == c.after) return false;
    for (long long other : {c.before, c.after})
        if (other != moment && readsAs(other, local)) return true;
    return false;
}

// "+02:00" for two hours east of UTC.
std::string offsetText(long offset) {
    const long magnitude = offset < 0 ? -offset : offset;
    return StringUtils::formatString(kTextMax, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                                     magnitude / 3600, (magnitude / 60) % 60);
}

// A local reading as shown: where the clock goes back, the reading alone
// names two moments, so it carries its offset.
std::string localText(time_t moment, const tm& local) {
    std::string text = dateTimeText(local);
    if (readingRepeats(moment, local)) text += offsetText(local.tm_gmtoff);
    return text;
}

}  // namespace

void readLocalZone() {
    std::lock_guard<std::mutex> lock(zoneMutex());
    tzset();
}

time_t localMktime(tm* fields) {
    std::lock_guard<std::mutex> lock(zoneMutex());
    return mktime(fields);
}

bool localMoment(tm& fields, time_t& moment) {
    fields.tm_isdst = -1;
    tm reading = fields;
    const time_t asUtc = timegm(&reading);
    if (asUtc == static_cast<time_t>(-1) && !isSecondBeforeEpoch(reading, false)) return false;
    // The date as the calendar has it; the time of day as asked.
    fields.tm_year = reading.tm_year;
    fields.tm_mon = reading.tm_mon;
    fields.tm_mday = reading.tm_mday;
    fields.tm_wday = reading.tm_wday;
    fields.tm_yday = reading.tm_yday;
    readLocalZone();
    const Candidates c = candidatesOf(static_cast<long long>(asUtc));
    const bool before = readsAs(c.before, reading), after = readsAs(c.after, reading);
    long long found = 0;
    if (before && after) {
        found = c.before < c.after ? c.before : c.after;
    } else if (before || after) {
        found = before ? c.before : c.after;
    } else {
        // Skipped by the clock: the first moment of the later offset, which
        // lies between the two.
        long long lo = c.before < c.after ? c.before : c.after;
        long long hi = c.before < c.after ? c.after : c.before;
        const long long later = offsetAt(c.after + kSecondsPerDay);
        if (offsetAt(hi) != later) return false;
        while (hi - lo > 1) {
            const long long mid = lo + (hi - lo) / 2;
            (offsetAt(mid) == later ? hi : lo) = mid;
        }
        found = hi;
    }
    if (clampedTime(found) != found) return false;
    moment = static_cast<time_t>(found);
    return true;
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
    int used = 0;
    bool plainRepeated = false;
    if (sscanf(text.c_str(), "%4d-%02d-%02dT%02d:%02d:%02d%n", &fields.tm_year, &fields.tm_mon,
               &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &used) == 6) {
        fields.tm_year -= 1900;
        fields.tm_mon -= 1;
        plainRepeated = readLocal(fields, text, static_cast<size_t>(used));
    } else {
        fields = blankFields();
        if (sscanf(text.c_str(), "@GMT-%4d.%02d.%02d-%02d.%02d.%02d", &fields.tm_year,
                   &fields.tm_mon, &fields.tm_mday, &fields.tm_hour, &fields.tm_min,
                   &fields.tm_sec) != 6) {
            mValid = false;
            return;
        }
        fields.tm_year -= 1900;
        fields.tm_mon -= 1;
        construct(&fields, false);
    }
    if (!mValid) return;
    // The reading read the zone a moment ago.
    tm t;
    std::string back = text[0] == '@' ? gmStrVal() : lastZoneFields(mValue, &t) ? localText(mValue, t) : std::string();
    // A reading of a repeated hour without its offset is its first moment:
    // read back, it is the same reading with the offset after it.
    const size_t kOffsetSize = 6;
    if (back != text && !(plainRepeated && back.size() == text.size() + kOffsetSize &&
                          back.compare(0, text.size(), text) == 0)) {
        DlogFunc(DLOG_ERROR, "tDateTime: '%s' != '%s'", back.c_str(), text.c_str());
        mValid = false;
    }
}

bool tDateTime::readLocal(tm& fields, const std::string& text, size_t used) {
    int hours = 0, minutes = 0, offsetUsed = 0;
    char sign = 0;
    if (used < text.size() &&
        sscanf(text.c_str() + used, "%c%02d:%02d%n", &sign, &hours, &minutes, &offsetUsed) == 3 &&
        (sign == '+' || sign == '-')) {
        // The moment the offset names; the text read back tells whether
        // this reading needs it and has the right one.
        readLocalZone();
        tm asUtc = fields;
        const time_t reading = timegm(&asUtc);
        const long offset = (sign == '-' ? -1L : 1L) * (hours * 3600L + minutes * 60L);
        mValue = static_cast<time_t>(static_cast<long long>(reading) - offset);
        mValid = reading != static_cast<time_t>(-1) || isSecondBeforeEpoch(asUtc, false);
        return false;
    }
    time_t moment = 0;
    mValid = localMoment(fields, moment);
    mValue = mValid ? moment : 0;
    tm local;
    // localMoment read the zone.
    return mValid && used == text.size() && lastZoneFields(mValue, &local) && readingRepeats(mValue, local);
}

std::string tDateTime::strVal(bool local) const {
    tm t;
    if (!tmVal(&t, local)) return std::string();
    return local ? localText(mValue, t) : dateTimeText(t);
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
