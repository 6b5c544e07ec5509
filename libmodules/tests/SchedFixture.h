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
#include "testsupport/BuildPaths.h"
#include "testsupport/ScopedEnv.h"

namespace schedtest {

// Daylight saving from the last Sunday of March to the last of October.
const char kDstZone[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// TZ for the life of the object (set() changes it meanwhile).
using ScopedTZ = ScopedTimeZone;

// "YYYY-MM-DD HH:MM:SS" in the current zone, as seconds since the epoch.
inline int localTime(const char* text) {
    tm t = {};
    if (!strptime(text, "%Y-%m-%d %H:%M:%S", &t)) ADD_FAILURE() << "bad time " << text;
    t.tm_isdst = -1;
    return static_cast<int>(mktime(&t));
}

// The same seconds as "YYYY-MM-DD HH:MM:SS" in the current zone; with
// withOffset " +0200" after it (the two 02:30 of an autumn change differ).
inline std::string localText(int when, bool withOffset = false) {
    if (when == 2147483647) return "never";
    time_t t = when;
    tm fields;
    localtime_r(&t, &fields);
    char buf[48];
    strftime(buf, sizeof buf, withOffset ? "%Y-%m-%d %H:%M:%S %z" : "%Y-%m-%d %H:%M:%S", &fields);
    return buf;
}

inline std::string zonedText(int when) { return localText(when, true); }

// "YYYY-MM-DD HH:MM:SS" of UTC as seconds since the epoch.
inline int utcTime(const char* text) {
    tm t = {};
    if (!strptime(text, "%Y-%m-%d %H:%M:%S", &t)) ADD_FAILURE() << "bad time " << text;
    return static_cast<int>(timegm(&t));
}

class SchedFixture : public ::testing::Test {
protected:
    SchedFixture() : tz("UTC"), clock(localTime("2026-04-15 10:00:00")), clockScope(&clock) {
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
    ScopedEnv etcDir{"ZYLOR_ETCDIR", buildpaths::data("/etc").c_str()};
    std::unique_ptr<DB> db;
};

}  // namespace schedtest
