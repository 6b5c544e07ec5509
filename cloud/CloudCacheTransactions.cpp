// Transactions, and the batches that share them among many rows; marks
// of sent files that a batch lost.

#include "cloud/CloudCache.h"

#include <sqlite3.h>

#include "cloud/CloudCacheSql.h"
#include "common/Dlog.h"

using cloudcache::monotonicMs;

void CloudCache::beginTransaction() {
    Use use(*mAccess);
    int rc = sqlite3_exec(mDB, "begin transaction;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        DlogFunc(1, "Failed to begin transaction");
        handleError(nullptr, "Failed to begin transaction", rc);
    }
}

void CloudCache::commitTransaction() {
    Use use(*mAccess);
    int rc = sqlite3_exec(mDB, "commit transaction;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        DlogFunc(1, "Failed to commit transaction. rc=%d", rc);
        handleError(nullptr, "Failed to commit transaction", rc);
    }
}

void CloudCache::rollbackTransaction() {
    Use use(*mAccess);
    int rc = sqlite3_exec(mDB, "rollback transaction;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        DlogFunc(1, "Failed to rollback transaction. rc=%d", rc);
        handleError(nullptr, "Failed to rollback transaction", rc);
    }
}

void CloudCache::commit() {
    Use use(*mAccess);
    if (mBatchMaxRows > 0) {
        ++mBatchRows;
        if (mBatchRows < mBatchMaxRows && monotonicMs() - mBatchStartMs < mBatchMaxMs) return;
        commitTransaction();
        beginTransaction();
        mBatchRows = 0;
        mBatchStartMs = monotonicMs();
        return;
    }
    // A caller's transaction, when one is open; a failure to end it is one.
    if (mDB == nullptr || sqlite3_get_autocommit(mDB)) return;
    int rc = sqlite3_step(mCommit);
    sqlite3_reset(mCommit);
    if (rc != SQLITE_DONE) {
        DlogFunc(1, "Failed to commit transaction. rc=%d", rc);
        handleError(nullptr, "Failed to commit transaction", rc);
    }
}

void CloudCache::beginBatch(int maxRows, unsigned maxMs) {
    Use use(*mAccess);
    endBatch();
    // A transaction a caller left open ends here, as commit() would end it.
    commit();
    beginTransaction();
    mBatchMaxRows = maxRows > 0 ? maxRows : 1;
    mBatchMaxMs = maxMs;
    mBatchRows = 0;
    mBatchStartMs = monotonicMs();
}

void CloudCache::endBatch() {
    Use use(*mAccess);
    if (mBatchMaxRows == 0) return;
    mBatchMaxRows = 0;
    try {
        commitTransaction();
    } catch (const Exception& e) {
        // What the batch held may be lost in part; none of it is kept.
        forgetMarks(e);
    }
}

void CloudCache::forgetMarks(const Exception& cause) {
    if (dynamic_cast<const VolumeUnusable*>(&cause) != nullptr) {
        // The cache is sound, only behind the cloud: it stays, stale, and
        // is rebuilt once its volume takes writes again.
        mMarksLost = true;
        throw MarkFailed(cause.what(), cause);
    }
    DlogFunc(1, "The cloud cache lost marks of sent files, it is emptied: %s", cause.details().c_str());
    // A full disk or an I/O error may roll the batch back, marks made before
    // this one with it; an empty cache is rebuilt from the cloud, so no file
    // the cloud holds goes unaccounted for.
    try {
        replaceDatabase();
    } catch (const Exception& e) {
        DlogFunc(1, "The cloud cache stays closed: %s", e.details().c_str());
    }
    throw MarkFailed("The cloud cache could not record the files sent: " + std::string(cause.what()));
}
