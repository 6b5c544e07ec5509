// What the cache lists and counts: a folder's entries, the changed files,
// the files a restore fetches, and their sums.

#include "cloud/CloudCache.h"

#include <sqlite3.h>

#include <algorithm>

#include "cloud/CloudCacheSql.h"
#include "cloud/CloudUtils.h"
#include "common/Dlog.h"

using cloudcache::columnText;
using cloudcache::kColCloudAttr;
using cloudcache::kColCloudMd5;
using cloudcache::kColLocalAlike;
using cloudcache::kColLocalAttr;
using cloudcache::kColLocalMd5;
using cloudcache::kColName;
using cloudcache::kColPath;

void CloudCache::getChangedFilesDetails(const std::string& snapshotId, long long& size,
                                        int& count) {
    Use use(*mAccess);
    bindText(mQuerySumUpdatedFiles, 1, snapshotId,
             "mQuerySumUpdatedFiles error: bind snapshotid failed. snapshotid = ");
    // runSum also resets the statement, so the bindings of this call don't reach the next one.
    runSum(mQuerySumUpdatedFiles, "mQuerySumUpdatedFiles error: execute failed", size, count);
}

void CloudCache::getTotalFilesDetails(const std::string& snapshotId, long long& size,
                                      int& count) {
    Use use(*mAccess);
    bindText(mQueryTotalFiles, 1, snapshotId,
             "mQueryTotalFiles error: bind snapshotid failed. snapshotid = ");
    runSum(mQueryTotalFiles, "mQueryTotalFiles error: execute failed", size, count);
}

// The flag goes to SQL as 1 or 0, as in listRestoreFiles; pass both the same value when the sums
// are to go with that list.
void CloudCache::getRestoredFilesDetails(long long& size, int& count, bool alikeToo) {
    Use use(*mAccess);
    bindInt64(mQuerySumRestoredFiles, 1, alikeToo ? 1 : 0,
              "mQuerySumRestoredFiles error: bind alike failed");
    runSum(mQuerySumRestoredFiles, "mQuerySumRestoredFiles error: execute failed", size, count);
}

// Picks one of four statements by path and depth. The iterator steps the cache's own statement,
// not a copy, so one listing of a kind runs at a time: starting another resets the cursor of the
// first. The caller owns the iterator.
CloudFilesIterator* CloudCache::list(std::string path, bool recursive) {
    Use use(*mAccess);
    // Rows hold paths without a leading slash: "/docs/sub" is looked up as "docs/sub", and "/"
    // becomes empty, which lists from the top.
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
    sqlite3_stmt* stmt;
    if (path.empty()) {
        stmt = recursive ? mQueryAllFiles : mQueryAllShares;
        resetStatement(stmt);
    } else {
        stmt = recursive ? mQueryAllFilesInFolderRecursive : mQueryAllFilesInFolder;
        resetStatement(stmt);
        bindText(stmt, 1, path, "list stmt error: bind path failed. path = ");
    }
    return new FilesIterator(path, stmt, false, mAlive, mAccess);
}

CloudFilesIterator* CloudCache::listUpdatedFile(const std::string& snapshotId) {
    Use use(*mAccess);
    resetStatement(mQueryUpdatedFiles);
    bindText(mQueryUpdatedFiles, 1, snapshotId,
             "listUpdatedFile stmt error: bind snapshotID failed. snapshotID = ");
    // The true makes the iterator report the local attributes and md5; the other listings report
    // the cloud's.
    return new FilesIterator("", mQueryUpdatedFiles, true, mAlive, mAccess);
}

CloudFilesIterator* CloudCache::listRestoreFiles(bool alikeToo) {
    Use use(*mAccess);
    resetStatement(mQueryRestoreFiles);
    bindInt64(mQueryRestoreFiles, 1, alikeToo ? 1 : 0, "mQueryRestoreFiles error: bind alike failed");
    return new FilesIterator("", mQueryRestoreFiles, false, mAlive, mAccess);
}

CloudCache::FilesIterator::FilesIterator(const std::string& basePath, sqlite3_stmt* stmt,
                                         bool useLocal, std::shared_ptr<bool> cacheAlive,
                                         std::shared_ptr<Access> access)
    : mBasePath(basePath),
      mStmt(stmt),
      mUseLocal(useLocal),
      mCacheAlive(std::move(cacheAlive)),
      mAccess(std::move(access)) {}

// The iterator may outlive the cache. It shares ownership of mAccess and of the alive flag, so
// both can still be used then, while mStmt may be touched only after the flag was read as true.
CloudCache::FilesIterator::~FilesIterator() {
    Use use(*mAccess);
    if (*mCacheAlive) resetStatement(mStmt);
}

bool CloudCache::FilesIterator::nextImpl() {
    Use use(*mAccess);
    if (!*mCacheAlive) throw Exception("The cloud cache was closed or rebuilt while it was listed");
    int rc = sqlite3_step(mStmt);
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) {
        DlogFunc(1, "Listing the cloud cache failed with rc %d", rc);
        throw Exception("Failed to list the cloud cache: " +
                        std::string(sqlite3_errstr(rc)));
    }
    std::string path = columnText(mStmt, kColPath);
    if (!mBasePath.empty()) {
        // With base "docs", "docs/sub" loses 5 characters and gives "sub". The base's own path
        // "docs" has no slash to cut, so min() keeps to its 4 and gives "".
        size_t cut = std::min(mBasePath.size() + 1, path.size());
        path.erase(0, cut);
    }
    mCurrent.path = path;
    mCurrent.name = columnText(mStmt, kColName);
    mCurrent.metadata = columnText(mStmt, mUseLocal ? kColLocalAttr : kColCloudAttr);
    mCurrent.md5 = columnText(mStmt, mUseLocal ? kColLocalMd5 : kColCloudMd5);
    // In a local listing, a cloud md5 of any length means the cloud has the entry, also the "~"
    // form of an unsettled one.
    mCurrent.stored = !mUseLocal || sqlite3_column_bytes(mStmt, kColCloudMd5) > 0;
    CloudUtils::toStruct(mCurrent.metadata, mCurrent.info);
    // Not every query selects this column, and SQLite leaves reading past the last column
    // undefined, so the count is checked first.
    mCurrent.localAlike = sqlite3_column_count(mStmt) > kColLocalAlike &&
                          sqlite3_column_int(mStmt, kColLocalAlike) != 0;
    return true;
}
