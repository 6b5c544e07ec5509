/*
 * Saves a variable's old state, changes it and puts it back at scope end; the time zone class adds
 * a tzset() after each change.
 */
#include "testsupport/ScopedEnv.h"

#include <stdlib.h>
#include <time.h>

ScopedEnv::ScopedEnv(const char* name, const char* value) : mName(name) {
    const char* old = getenv(name);
    // Kept apart from the value, so a variable that was set but empty is restored as empty, not
    // removed.
    mHadOld = old != nullptr;
    if (old) mOld = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (mHadOld)
        setenv(mName.c_str(), mOld.c_str(), 1);
    else
        unsetenv(mName.c_str());
}

ScopedTimeZone::ScopedTimeZone(const char* zone) : mTZ(new ScopedEnv("TZ", zone)) { tzset(); }

void ScopedTimeZone::set(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    // Restores TZ first, so that tzset() reads the old zone; waiting for the member's own
    // destructor would be too late.
    mTZ.reset();
    tzset();
}
