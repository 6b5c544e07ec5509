// What a failed statement means: a volume that takes no write, a file
// removed while in use, or damage that starts the cache anew.

#include "cloud/CloudCache.h"

#include <sqlite3.h>
#include <string.h>

#include "cloud/CloudCacheSql.h"
#include "common/Dlog.h"

using cloudcache::isCorruption;
using cloudcache::systemErrno;
using cloudcache::volumeRefusal;

std::string CloudCache::volumeProblem() const {
    Use use(*mAccess);
    return mVolumeProblem;
}

void CloudCache::checkWritable() {
    Use use(*mAccess);
    // Closed: opening it again says why. A transaction open is a caller's,
    // never rolled back by a probe.
    if (mDB == nullptr || !sqlite3_get_autocommit(mDB)) return;
    if (sqlite3_db_readonly(mDB, "main") == 1)
        refuseVolume("read-only", "The cloud cache " + mDBPath + " was opened read-only");
    // A page changed and rolled back: its journal must fit on the volume.
    for (const char* sql : {"begin immediate transaction;",
                            "INSERT INTO files (path,filename) VALUES ('/','/');",
                            "rollback transaction;"}) {
        int rc = sqlite3_exec(mDB, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            if (!sqlite3_get_autocommit(mDB)) sqlite3_exec(mDB, "rollback transaction;", nullptr, nullptr, nullptr);
            handleError(nullptr, "The cloud cache " + mDBPath + " can't be written", rc);
        }
    }
    if (mMarksLost) {
        // Rebuilt from the cloud at the next check.
        setLastStartedSnapshot("0");
    }
    mVolumeProblem.clear();
}

void CloudCache::refuseVolume(const char* state, const std::string& message) {
    // The database stands as its last commit left it: nothing is removed,
    // and what a transaction half did is rolled back.
    if (mDB != nullptr && !sqlite3_get_autocommit(mDB))
        sqlite3_exec(mDB, "rollback transaction;", nullptr, nullptr, nullptr);
    if (mBatchMaxRows > 0) {
        mBatchMaxRows = 0;
        mMarksLost = true;
    }
    // A database moved or removed under us refuses writes as read-only,
    // which says nothing of the volume.
    const std::string before = mVolumeProblem;
    if (strcmp(state, "read-only") == 0 && mDB != nullptr && fileReplaced())
        mVolumeProblem = "The cloud cache of " + whose() + " was moved or removed during the run";
    else
        mVolumeProblem = "The volume of " + whose() + " is " + state;
    // Said once: every write after it, one for each file sent, meets it too.
    if (mVolumeProblem != before) DlogFunc(1, "%s: %s", mVolumeProblem.c_str(), message.c_str());
    throw VolumeUnusable(mVolumeProblem, Exception(message));
}

std::string CloudCache::whose() const { return mVolumeName.empty() ? mCachePath : "share " + mVolumeName; }

void CloudCache::refuseRemoved(const std::string& message) {
    // The file went from under the open connection: nothing more can be
    // written to it, and the volume is not at fault. The next backup finds
    // it gone, starts it anew and rebuilds it from the cloud.
    if (mDB != nullptr && !sqlite3_get_autocommit(mDB))
        sqlite3_exec(mDB, "rollback transaction;", nullptr, nullptr, nullptr);
    mBatchMaxRows = 0;
    mRemovedInUse = true;
    DlogFunc(1, "%s: %s", removedWhy().c_str(), message.c_str());
    throw Removed(removedWhy(), Exception(message));
}

std::string CloudCache::removedWhy() const {
    return "The cloud cache of " + whose() + " was removed while in use: the next backup rebuilds it";
}

void CloudCache::handleError(sqlite3_stmt* stmt, const std::string& message, int rc) {
    resetStatement(stmt);
    if (mDB != nullptr && sqlite3_extended_errcode(mDB) == SQLITE_READONLY_DBMOVED) refuseRemoved(message);
    // No "damaged, start anew" for a volume that takes no write.
    const char* refusal = volumeRefusal(rc, systemErrno(mDB));
    if (refusal != nullptr) refuseVolume(refusal, message);
    DlogFunc(1, "handleError: failed with rc %d", rc);
    if (!mDebugMode && isCorruption(rc)) {
        DlogFunc(4, "Remove corrupted cache file");
        replaceDatabase();
    }
    throw Exception(message);
}
