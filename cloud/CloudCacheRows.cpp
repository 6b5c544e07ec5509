// The rows: an entry as the scan sees it and as the cloud holds it, the
// last snapshot started, and what a scan keeps that it did not see.

#include "cloud/CloudCache.h"

#include <sqlite3.h>

#include <vector>

#include "cloud/CloudCacheSql.h"
#include "common/Dlog.h"
#include "common/FSUtils.h"
#include "common/StringUtils.h"

using cloudcache::columnText;

namespace {

// Statements made at their first use: a restore's cache or a backup into
// a new one never runs some of them.
// The cloud took the local side. Unsettled (?3 = 0): the cloud's md5 can
// equal no local one, so the next scan lists the entry as changed.
const char* const kUpdateCloudSql =
    "Update files set cloudmd5=CASE WHEN ?3 THEN localmd5 ELSE '~'||localmd5 END,"
    "cloudfilesize=localfilesize,cloudstamp=localstamp,"
    "cloudfileattr=localfileattr,cloudfiletype=localfiletype where path=?1 AND "
    "filename=?2;";
// The scan's row of an entry where the cloud took it as it stands, as an
// unchanged tree has it: one look at the row.
const char* const kTouchAsCloudSql =
    "UPDATE files SET snapshotid=?3,localfiletype=?4,localfileattr=?5,localmd5=?6,"
    "localfilesize=?7,istouched=1,localstamp=?8,cloudstamp=?8 "
    "WHERE path=?1 AND filename=?2 AND cloudmd5=?6 AND (cloudstamp=?8 OR (?8='' AND cloudstamp IS NULL));";

// Both words are stored in the rows, so their spelling, capital included, is part of the cache's
// format: rows written earlier would keep the old one.
const char* const kTypeDirectory = "Directory";
const char* const kTypeFile = "file";

// Whatever is not FT_DIR is stored as a file.
std::string typeText(int type) {
    return type == FSUtils::FT_DIR ? kTypeDirectory : kTypeFile;
}

}  // namespace

// Makes the statement at the first call and keeps it in the member that stmt points to. SQLite
// sets that to null when preparing fails, so a later call tries again. The name serves the error
// message alone.
sqlite3_stmt* CloudCache::prepared(sqlite3_stmt** stmt, const char* name, const char* sql) {
    if (*stmt != nullptr) return *stmt;
    int rc = sqlite3_prepare_v2(mDB, sql, -1, stmt, nullptr);
    if (rc != SQLITE_OK) handleError(nullptr, std::string("Failed to create ") + name + " command", rc);
    return *stmt;
}

// A reset alone keeps the bound values. Clearing them too means a parameter that a later call
// leaves out reads as NULL, not as the previous entry's value. Null is accepted, for statements
// not made yet.
void CloudCache::resetStatement(sqlite3_stmt* stmt) {
    if (stmt == nullptr) return;
    sqlite3_clear_bindings(stmt);
    sqlite3_reset(stmt);
}

// SQLITE_TRANSIENT makes SQLite copy the text, so value may go away before the statement runs. An
// empty string is bound as '' and not as NULL, a difference that the stamp test in
// kTouchAsCloudSql relies on. Pass withValue as false to keep the value out of the error message.
void CloudCache::bindText(sqlite3_stmt* stmt, int index, const std::string& value,
                          const char* failure, bool withValue) {
    int rc = sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()),
                               SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) handleError(stmt, withValue ? failure + value : std::string(failure), rc);
}

void CloudCache::bindInt64(sqlite3_stmt* stmt, int index, long long value,
                           const char* failure) {
    int rc = sqlite3_bind_int64(stmt, index, value);
    if (rc != SQLITE_OK) handleError(stmt, failure, rc);
}

// For statements that return no rows: anything but SQLITE_DONE is a failure. The reset afterwards
// is needed because SQLite refuses to bind to a statement that was stepped and not reset.
void CloudCache::runChange(sqlite3_stmt* stmt, const std::string& failure) {
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) handleError(stmt, failure, rc);
    resetStatement(stmt);
}

// Expects one row with the size in column 0 and the count in column 1. A sum over no rows is NULL
// in SQL, which SQLite reads out as 0.
void CloudCache::runSum(sqlite3_stmt* stmt, const std::string& failure, long long& size,
                        int& count) {
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) handleError(stmt, failure, rc);
    size = sqlite3_column_int64(stmt, 0);
    count = sqlite3_column_int(stmt, 1);
    resetStatement(stmt);
}

void CloudCache::setLastStartedSnapshot(const std::string& id) {
    Use use(*mAccess);
    // A new cache names its folder with its first stamp, in one write.
    const bool naming = mUnnamed && sqlite3_exec(mDB, "SAVEPOINT naming;", nullptr, nullptr, nullptr) == SQLITE_OK;
    // When the savepoint could not be opened, naming is false and the stamp is written alone; the
    // folder then waits for a later stamp. A nameFolder() that can't write only logs, so it
    // doesn't hold up the stamp either.
    try {
        if (naming) nameFolder();
        bindText(mInsertLastSnapshotID, 1, id,
                 "mInsertLastSnapshotID error: bind snapshot failed - cloudSnapshotID = ");
        runChange(mInsertLastSnapshotID, "mInsertLastSnapshotID error: execute failed");
    } catch (const Exception&) {
        // ROLLBACK TO undoes the writes but leaves the savepoint open; the RELEASE after it takes
        // it off the stack.
        if (naming && mDB != nullptr)
            sqlite3_exec(mDB, "ROLLBACK TO naming; RELEASE naming;", nullptr, nullptr, nullptr);
        // nameFolder() cleared the flag once its row was in. The rollback took that row away
        // again, so the flag must come back or the folder would never be named by a later stamp.
        if (naming) mUnnamed = true;
        throw;
    }
    // Releasing the outermost savepoint is the commit, so a failure to write can show up as late
    // as here.
    if (naming && sqlite3_exec(mDB, "RELEASE naming;", nullptr, nullptr, nullptr) != SQLITE_OK)
        handleError(nullptr, "mInsertLastSnapshotID error: execute failed", sqlite3_extended_errcode(mDB));
    // Stamped after a rebuild (a stale cache is never stamped otherwise):
    // whole again.
    mMarksLost = false;
}

std::string CloudCache::getLastStartedSnapshot() {
    Use use(*mAccess);
    // Marks lost: stale whatever the stamp says, until checkWritable
    // writes so.
    if (mMarksLost) return "0";
    std::string id;
    int rc = sqlite3_step(mQueryLastSnapshotID);
    if (rc == SQLITE_ROW) {
        // With no stamp in the table the step gives SQLITE_DONE and the id stays empty, which
        // differs from the "0" of lost marks.
        id = columnText(mQueryLastSnapshotID, 0);
    } else if (rc != SQLITE_DONE) {
        handleError(mQueryLastSnapshotID, "mQueryLastSnapshotID error: execute failed", rc);
    }
    resetStatement(mQueryLastSnapshotID);
    return id;
}

void CloudCache::clear() {
    Use use(*mAccess);
    // The rows and the stamp go in one transaction (nested in a caller's
    // when one is open): a cache never claims a snapshot whose rows it
    // lacks, so a rebuild that ends early leaves one the next check
    // rebuilds.
    int rc = sqlite3_exec(mDB, "SAVEPOINT clearing;", nullptr, nullptr, nullptr);
    // This stands before the try because there is no savepoint to roll back yet.
    if (rc != SQLITE_OK) handleError(nullptr, "Failed to begin transaction", rc);
    try {
        runChange(mDeleteFile, "mDeleteFile error: execute failed");
        runChange(mDeleteLastSnapshotID, "mDeleteLastSnapshotID error: execute failed");
        // Inside a caller's transaction this only merges the deletions into it; they become
        // lasting when the caller commits.
        rc = sqlite3_exec(mDB, "RELEASE clearing;", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) handleError(nullptr, "Failed to commit transaction", rc);
    } catch (const Exception&) {
        // Nothing of it stays; a database started anew has no such savepoint.
        if (mDB != nullptr)
            sqlite3_exec(mDB, "ROLLBACK TO clearing; RELEASE clearing;", nullptr, nullptr, nullptr);
        throw;
    }
}

// Enters an entry known from the cloud alone: the local columns are empty, the local size is 0 and
// the row counts as untouched. A scan fills in the local side later.
void CloudCache::insertFileCloudData(const std::string& path, const std::string& fileName,
                                     const std::string& snapshotId, int type,
                                     const std::string& attr, const std::string& md5,
                                     long long size) {
    // insertFile takes Use again, so Access has to admit the same thread twice; other methods here
    // nest in the same way.
    Use use(*mAccess);
    insertFile(path, fileName, snapshotId, "", "", "", 0, typeText(type), attr, md5, size, 0);
}

// Binds for both mUpsertLocalCacheDB and kTouchAsCloudSql, so parameters 1 to 8 must mean the same
// in the two. Renumbering one statement alone would put values in the wrong columns.
void CloudCache::bindLocalSide(sqlite3_stmt* s, const std::string& fullPath,
                               const std::string& snapshotId, int type, const std::string& attr,
                               const std::string& md5, long long size, const std::string& stamp) {
    std::string path, fileName;
    splitFileFullPath(fullPath, path, fileName);
    bindText(s, 1, path, "local side error: bind path failed. path = ");
    bindText(s, 2, fileName, "local side error: bind fileName failed. fileName = ");
    bindText(s, 3, snapshotId, "local side error: bind snapshotId failed. snapshotId = ");
    bindText(s, 4, typeText(type), "local side error: bind localfiletype failed. localfiletype = ");
    bindText(s, 5, attr, "local side error: bind localfileattr failed. localfileattr = ");
    bindText(s, 6, md5, "local side error: bind localmd5 failed. localmd5 = ");
    bindInt64(s, 7, size, "local side error: bind localfilesize failed");
    bindText(s, 8, stamp, "local side error: bind localstamp failed. localstamp = ");
}

// Unlike touchAsCloud, this doesn't ask whether the cloud side agrees, so it also serves new and
// changed entries.
void CloudCache::insertFileLocalData(const std::string& fullPath, const std::string& snapshotId,
                                     int type, const std::string& attr, const std::string& md5,
                                     long long size, const std::string& stamp) {
    Use use(*mAccess);
    bindLocalSide(mUpsertLocalCacheDB, fullPath, snapshotId, type, attr, md5, size, stamp);
    runChange(mUpsertLocalCacheDB, "mUpsertLocalCacheDB error: execute failed");
}

// Updates the row only where md5 and stamp equal the cloud's, and tells whether it did. With
// cloudmd5 "m" and cloudstamp "7", a scan that brings "m" and "7" changes one row and returns
// true; "n" and "7" changes none and returns false, with nothing recorded. An unsettled "~m"
// doesn't match "m" either. An empty stamp also matches a NULL cloudstamp, which then becomes ''.
bool CloudCache::touchAsCloud(const std::string& fullPath, const std::string& snapshotId, int type,
                              const std::string& attr, const std::string& md5, long long size,
                              const std::string& stamp) {
    Use use(*mAccess);
    sqlite3_stmt* s = prepared(&mTouchAsCloudDB, "mTouchAsCloudDB", kTouchAsCloudSql);
    bindLocalSide(s, fullPath, snapshotId, type, attr, md5, size, stamp);
    runChange(s, "mTouchAsCloudDB error: execute failed");
    // sqlite3_changes counts for the latest finished write on the connection, so no other write
    // may come between the run and this line.
    return sqlite3_changes(mDB) == 1;
}

void CloudCache::insertFile(const std::string& path, const std::string& fileName,
                            const std::string& snapshotId, const std::string& localfiletype,
                            const std::string& localfileattr, const std::string& localmd5,
                            long long localfilesize, const std::string& cloudfiletype,
                            const std::string& cloudfileattr, const std::string& cloudmd5,
                            long long cloudfilesize, int isTouched) {
    Use use(*mAccess);
    // checkMadeFor clears this flag for a cache it found empty, and that no longer holds once a
    // row goes in. It is set before the write, so it errs on the careful side if the insert fails.
    mMayHoldUnchecked = true;
    sqlite3_stmt* s = mInsertCacheDB;
    bindText(s, 1, path, "mInsertCacheDB error: bind path failed. path = ");
    bindText(s, 2, fileName, "mInsertCacheDB error: bind fileName failed. fileName = ");
    bindText(s, 3, snapshotId,
             "mInsertCacheDB error: bind cloudSnapshotID failed. cloudSnapshotID = ");
    bindText(s, 4, localfiletype,
             "mInsertCacheDB error: bind localfiletype failed. localfiletype = ");
    bindText(s, 5, localfileattr,
             "mInsertCacheDB error: bind localfileattr failed. localfileattr = ");
    bindText(s, 6, localmd5, "mInsertCacheDB error: bind localmd5 failed. localmd5 = ");
    bindInt64(s, 7, localfilesize, "mInsertCacheDB error: bind localfilesize failed");
    bindText(s, 8, cloudfiletype,
             "mInsertCacheDB error: bind cloudfiletype failed. cloudfiletype = ");
    bindText(s, 9, cloudfileattr,
             "mInsertCacheDB error: bind cloudfileattr failed. cloudfileattr = ");
    bindText(s, 10, cloudmd5, "mInsertCacheDB error: bind cloudmd5 failed. cloudmd5 = ");
    bindInt64(s, 11, cloudfilesize, "mInsertCacheDB error: bind cloudfilesize failed");
    int rc = sqlite3_bind_int(s, 12, isTouched);
    if (rc != SQLITE_OK) handleError(s, "mInsertCacheDB error: bind isTouched failed", rc);
    runChange(s, "mInsertCacheDB error: execute failed");
}

// Returns SQLite's own step code, SQLITE_DONE on success, and leaves judging it to the caller;
// only failed binds go to handleError. An UPDATE that matches no row also ends in SQLITE_DONE, so
// the code doesn't prove that the entry exists.
int CloudCache::updateFileLocalData(const std::string& path, const std::string& fileName,
                                    const std::string& snapshotId,
                                    const std::string& localfiletype,
                                    const std::string& localfileattr,
                                    const std::string& localmd5, long long localfilesize) {
    Use use(*mAccess);
    sqlite3_stmt* s = mUpdateLocalCacheDB;
    // The numbering differs from bindLocalSide: the snapshot comes first, and the path and name
    // that choose the row come last.
    bindText(s, 1, snapshotId, "mUpdateLocalCacheDB error: bind snapshotID failed. snapshotID = ");
    bindText(s, 2, localfiletype,
             "mUpdateLocalCacheDB error: bind localfiletype failed. localfiletype = ");
    bindText(s, 3, localfileattr,
             "mUpdateLocalCacheDB error: bind localfileattr failed. localfileattr = ");
    bindText(s, 4, localmd5, "mUpdateLocalCacheDB error: bind localmd5 failed. localmd5 = ");
    bindInt64(s, 5, localfilesize, "mUpdateLocalCacheDB error: bind localfilesize failed");
    bindText(s, 6, path, "mUpdateLocalCacheDB error: bind path failed. path = ");
    bindText(s, 7, fileName, "mUpdateLocalCacheDB error: bind fileName failed. fileName = ");
    int rc = sqlite3_step(s);
    resetStatement(s);
    return rc;
}

// Copies the row's local columns to its cloud columns, so the local side must have been recorded
// before. With localmd5 "m", settled stores "m" and the next touchAsCloud can match; unsettled
// stores "~m" and it can't. The result is always 0, as failures go to handleError.
int CloudCache::updateFileCloudData(const std::string& path, const std::string& fileName, bool settled) {
    Use use(*mAccess);
    sqlite3_stmt* s = prepared(&mUpdateCloudCacheDB, "mUpdateCloudCacheDB", kUpdateCloudSql);
    bindText(s, 1, path, "mUpdateCloudCacheDB error: bind path failed. path = ");
    bindText(s, 2, fileName, "mUpdateCloudCacheDB error: bind fileName failed. fileName = ");
    bindInt64(s, 3, settled ? 1 : 0, "mUpdateCloudCacheDB error: bind settled failed. ");
    runChange(s, "mUpdateCloudCacheDB error: execute failed");
    return 0;
}

// Records that the cloud took the entry and commits at once. An Exception goes to forgetMarks and
// not to the caller, who can't tell from the call that a mark was lost.
void CloudCache::markSent(const std::string& path, const std::string& fileName, bool settled) {
    Use use(*mAccess);
    try {
        updateFileCloudData(path, fileName, settled);
        // Within the try as well, since a failed commit loses the mark just as a failed update
        // does.
        commit();
    } catch (const Exception& e) {
        forgetMarks(e);
    }
}

// Deleting an entry that has no row is no error: the statement still ends in SQLITE_DONE and the
// result is 0.
int CloudCache::deleteFile(const std::string& path, const std::string& fileName) {
    Use use(*mAccess);
    sqlite3_stmt* s = mDeleteFileByFullPath;
    bindText(s, 1, path, "mDeleteFileByFullPath error: bind path failed. path = ");
    bindText(s, 2, fileName, "mDeleteFileByFullPath error: bind fileName failed. fileName = ");
    runChange(s, "mDeleteFileByFullPath error: execute failed.");
    return 0;
}

// Belongs before a scan: touchAsCloud sets istouched to 1 on the rows it matches, which sets them
// apart from those not seen.
void CloudCache::resetIsTouched() {
    Use use(*mAccess);
    sqlite3_step(mUpdateIsTouched);
    resetStatement(mUpdateIsTouched);
}

// Splits at the last part: "docs/sub/a.txt" gives path "docs/sub" and name "a.txt". A lone "docs"
// is all name and leaves no parts for the path, the form in which checkMadeFor looks for a share's
// own row.
void CloudCache::splitFileFullPath(const std::string& fullPath, std::string& path,
                                   std::string& fileName) {
    std::vector<std::string> parts;
    StringUtils::tokenize(fullPath, parts, "/");
    // A path without parts is logged and not thrown. Both results are cleared, so the caller
    // doesn't go on with what its strings held before.
    if (parts.empty()) {
        DlogFunc(1, "splitFileFullPath: Failed to parse %s", fullPath.c_str());
        path.clear();
        fileName.clear();
        return;
    }
    fileName = parts.back();
    parts.pop_back();
    path = StringUtils::untokenize(parts.begin(), parts.end(), "/");
}
