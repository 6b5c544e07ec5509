#pragma once

// The daemon's own schema, a manual clock and a chosen time zone, for the
// tests of schedules, the scheduler and background tasks.

#include <stdlib.h>
#include <time.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/Clock.h"
#include "db/DB.h"
#include "db/NonPersistentDBEngine.h"

namespace schedtest {

// Daylight saving from the last Sunday of March to the last of October.
const char kDstZone[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// Sets TZ for the life of the object.
class ScopedTZ {
public:
    explicit ScopedTZ(const char* zone) {
        const char* old = getenv("TZ");
        mHadOld = old != nullptr;
        if (old) mOld = old;
        set(zone);
    }
    ~ScopedTZ() {
        if (mHadOld)
            setenv("TZ", mOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    void set(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    ScopedTZ(const ScopedTZ&) = delete;
    ScopedTZ& operator=(const ScopedTZ&) = delete;

private:
    std::string mOld;
    bool mHadOld = false;
};

// "YYYY-MM-DD HH:MM:SS" in the current zone, as seconds since the epoch.
inline int localTime(const char* text) {
    tm t = {};
    if (!strptime(text, "%Y-%m-%d %H:%M:%S", &t)) ADD_FAILURE() << "bad time " << text;
    t.tm_isdst = -1;
    return static_cast<int>(mktime(&t));
}

// The same seconds as "YYYY-MM-DD HH:MM:SS" in the current zone.
inline std::string localText(int when) {
    if (when == 2147483647) return "never";
    time_t t = when;
    tm fields;
    localtime_r(&t, &fields);
    char buf[40];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &fields);
    return buf;
}

class SchedFixture : public ::testing::Test {
protected:
    SchedFixture() : tz("UTC"), clock(localTime("2026-04-15 10:00:00")), clockScope(&clock) {
        setenv("ZYLOR_ETCDIR", ZYLOR_DATA_DIR "/etc", 1);
        db.reset(new DB());
        db->registerEngine("config",
                           std::unique_ptr<DBEngine>(new NonPersistentDBEngine(db.get(), "config")),
                           false);
    }

    // Moves the manual clock to a local time of the current zone.
    void setNow(const char* text) { clock.setWall(localTime(text)); }

    ScopedTZ tz;
    ManualClock clock;
    ScopedClock clockScope;
    std::unique_ptr<DB> db;
};

}  // namespace schedtest
