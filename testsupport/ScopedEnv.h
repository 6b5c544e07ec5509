#pragma once

#include <memory>
#include <string>

// Sets (or, with null, unsets) an environment variable for the lifetime of a
// scope and restores what was there before. The environment is process wide:
// main thread only, and no other thread may read it meanwhile.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string mName;
    std::string mOld;
    bool mHadOld = false;
};

// TZ for the lifetime of a scope, with the C library told on both ends.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();
    // Another zone for the rest of the scope.
    void set(const char* zone);
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::unique_ptr<ScopedEnv> mTZ;
};
