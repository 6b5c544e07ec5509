#pragma once

#include <cstdint>
#include <fstream>
#include <string>

// A log file that stays under a size: when the next line would take it past
// the limit it becomes path.1 (the one before is dropped) and path starts
// anew, so the disk holds at most twice the limit. A line is never split
// between the two; one longer than the limit is cut to it. Limit 0: no
// bound. A file already there is appended to and counted. One thread at a
// time (the caller locks).
class RotatingLog {
public:
    RotatingLog(const std::string& path, uint64_t limit);

    // The line and a newline, flushed.
    void line(const std::string& text);

private:
    std::string mPath;
    uint64_t mLimit;
    uint64_t mSize = 0;
    std::ofstream mOut;
};
