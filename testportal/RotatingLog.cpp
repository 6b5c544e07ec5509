/*
 * Appends lines to a file, counting its bytes in mSize, and renames the file aside before a line
 * that would pass the limit.
 */
#include "testportal/RotatingLog.h"

#include <sys/stat.h>

#include <cstdio>

RotatingLog::RotatingLog(const std::string& path, uint64_t limit)
    : mPath(path), mLimit(limit), mOut(path, std::ios::app) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) mSize = static_cast<uint64_t>(st.st_size);
}

void RotatingLog::line(const std::string& text) {
    uint64_t size = text.size() + 1;
    // The newline counts too: at limit 100, a 300-byte line keeps 99 bytes.
    if (mLimit > 0 && size > mLimit) size = mLimit;
    if (mLimit > 0 && mSize > 0 && mSize + size > mLimit) {
        mOut.close();
        std::rename(mPath.c_str(), (mPath + ".1").c_str());
        mOut.clear();
        mOut.open(mPath, std::ios::trunc);
        mSize = 0;
    }
    mOut.write(text.data(), static_cast<std::streamsize>(size - 1)) << '\n';
    mOut.flush();
    mSize += size;
}
