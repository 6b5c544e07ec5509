// Rows rebuilt from the cloud whose files were not compared with the stored
// version yet, and the outcome of each comparison.

#include "cloud/CloudCache.h"

#include <sqlite3.h>

#include <vector>

#include "cloud/CloudCacheSql.h"
#include "cloud/CloudUtils.h"

using cloudcache::columnText;
using cloudcache::kColLocalAttr;
using cloudcache::kColLocalMd5;
using cloudcache::kColName;
using cloudcache::kColPath;

namespace {

// Files and links described as the cloud took them whose content was not
// compared with the stored version since a rebuild.
const char* const kQueryUncheckedSql =
    ROW_COLUMNS "WHERE snapshotid=?1 AND cloudstamp IS NULL AND localfiletype='file' AND "
    "cloudmd5!='' AND localmd5=cloudmd5 LIMIT ?2;";
// Compared: the same content takes the scan's stamp; other content (or none
// to compare) lists the file as changed.
const char* const kSettleCheckedSql =
    "UPDATE files SET cloudstamp=CASE WHEN ?3 THEN localstamp ELSE '' END WHERE path=?1 AND "
    "filename=?2 AND cloudstamp IS NULL;";

}  // namespace

void CloudCache::takeUnchecked(const std::string& snapshotId, int most, std::vector<CloudFile>& out) {
    Use use(*mAccess);
    if (!mMayHoldUnchecked) return;
    sqlite3_stmt* s = prepared(&mQueryUnchecked, "mQueryUnchecked", kQueryUncheckedSql);
    bindText(s, 1, snapshotId, "mQueryUnchecked error: bind snapshotID failed. snapshotID = ");
    bindInt64(s, 2, most, "mQueryUnchecked error: bind limit failed");
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        CloudFile entry;
        entry.path = columnText(s, kColPath);
        entry.name = columnText(s, kColName);
        entry.metadata = columnText(s, kColLocalAttr);
        entry.md5 = columnText(s, kColLocalMd5);
        CloudUtils::toStruct(entry.metadata, entry.info);
        out.push_back(std::move(entry));
    }
    if (rc != SQLITE_DONE) handleError(s, "mQueryUnchecked error: execute failed", rc);
    resetStatement(s);
}

bool CloudCache::knowsNothingOfTheDisk() {
    if (isEmpty()) return true;
    Use use(*mAccess);
    // A row the cloud alone described has no cloud stamp; one a scan sent
    // or compared has one.
    sqlite3_stmt* s = prepared(&mQueryToldByDisk, "mQueryToldByDisk",
                               "SELECT 1 FROM files WHERE cloudstamp IS NOT NULL LIMIT 1;");
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) handleError(s, "mQueryToldByDisk error: execute failed", rc);
    resetStatement(s);
    return rc == SQLITE_DONE;
}

void CloudCache::settleChecked(const std::string& path, const std::string& fileName, bool same) {
    Use use(*mAccess);
    sqlite3_stmt* s = prepared(&mSettleChecked, "mSettleChecked", kSettleCheckedSql);
    bindText(s, 1, path, "mSettleChecked error: bind path failed. path = ");
    bindText(s, 2, fileName, "mSettleChecked error: bind fileName failed. fileName = ");
    bindInt64(s, 3, same ? 1 : 0, "mSettleChecked error: bind same failed");
    runChange(s, "mSettleChecked error: execute failed");
}
