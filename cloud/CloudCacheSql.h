#pragma once

// What the files of CloudCache share: the columns of a row, the reading of
// a column, the failures of SQLite told apart, the cache's clock.

#include <errno.h>
#include <sqlite3.h>

#include <string>

#include "common/Clock.h"
#include "common/Exception.h"

#define ROW_COLUMNS                                                                          \
    "SELECT path,filename,snapshotid,localfiletype,localfileattr,localmd5,localfilesize," \
    "cloudfiletype,cloudfileattr,cloudmd5,cloudfilesize FROM files "

namespace cloudcache {

const int kColPath = 0;
const int kColName = 1;
const int kColLocalAttr = 4;
const int kColLocalMd5 = 5;
const int kColCloudAttr = 8;
const int kColCloudMd5 = 9;
// Of the restore's rows alone.
const int kColLocalAlike = 11;

// A NULL column reads as "".
inline std::string columnText(sqlite3_stmt* stmt, int col) {
    const unsigned char* text = sqlite3_column_text(stmt, col);
    if (text == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
}

inline long long monotonicMs() {
    timespec t = Clock::get().monotonic();
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

inline bool isCorruption(int rc) {
    int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_FORMAT || primary == SQLITE_NOTADB;
}

// "full" or "read-only" when SQLite's code, or the system's errno behind
// it, says the volume takes no write; null for any other failure.
inline const char* volumeRefusal(int rc, int sysErrno) {
    int primary = rc & 0xff;
    if (primary == SQLITE_FULL) return "full";
    if (primary == SQLITE_READONLY) return "read-only";
    if (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) {
        if (sysErrno == ENOSPC || sysErrno == EDQUOT) return "full";
        if (sysErrno == EROFS) return "read-only";
    }
    return nullptr;
}

inline int systemErrno(sqlite3* db) { return db != nullptr ? sqlite3_system_errno(db) : 0; }

// A failure to open, with SQLite's code and the errno behind it: damage and
// a volume that takes no write are told from the rest, and so is a cache
// made for another folder.
class OpenFailed : public Exception {
public:
    OpenFailed(const std::string& message, int rc, int sysErrno = 0, bool foreign = false)
        : Exception(message), mRc(rc), mErrno(sysErrno), mForeign(foreign) {}
    bool damaged() const { return isCorruption(mRc); }
    const char* refusal() const { return volumeRefusal(mRc, mErrno); }
    bool foreign() const { return mForeign; }

private:
    int mRc;
    int mErrno;
    bool mForeign;
};

}  // namespace cloudcache
