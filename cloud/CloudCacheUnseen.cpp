// What a scan did not see and the snapshot keeps: entries it could not
// read, and what a share found without its cache lacks of its backup.

#include "cloud/CloudCache.h"

#include <sqlite3.h>

#include "cloud/CloudCacheSql.h"

namespace {

const char* const kKeepUnseenSql =
    "Update files set snapshotid=?1,localfiletype=cloudfiletype,localfileattr=cloudfileattr,"
    "localmd5=cloudmd5,localfilesize=cloudfilesize,localstamp=cloudstamp,istouched=1 WHERE snapshotid != ?1 AND "
    "cloudmd5 != '' AND ((path=?2 AND filename=?3) OR path=?4 OR "
    "substr(path,1,length(?4)+1)=?4||'/');";
// What the share ?2 lacks of its backup, kept as keepUnseen keeps it. Its
// stamps are the cloud's, made empty where the cloud listed the row: no
// content check reads a file that is not there.
#define LACKING_ROWS                                                                          \
    "WHERE snapshotid != ?1 AND cloudmd5 != '' AND ((path='' AND filename=?2) OR path=?2 OR " \
    "substr(path,1,length(?2)+1)=?2||'/')"
const char* const kKeepLackingSql =
    "Update files set snapshotid=?1,localfiletype=cloudfiletype,localfileattr=cloudfileattr,"
    "localmd5=cloudmd5,localfilesize=cloudfilesize,localstamp=ifnull(cloudstamp,''),cloudstamp=ifnull(cloudstamp,''),"
    "istouched=1 " LACKING_ROWS ";";
const char* const kCountLackingSql = "SELECT 0, count(*) FROM files " LACKING_ROWS ";";

}  // namespace

void CloudCache::keepUnseen(const std::string& fullPath, const std::string& snapshotId) {
    Use use(*mAccess);
    std::string path, fileName;
    splitFileFullPath(fullPath, path, fileName);
    sqlite3_stmt* s = prepared(&mKeepUnseen, "mKeepUnseen", kKeepUnseenSql);
    bindText(s, 1, snapshotId, "mKeepUnseen error: bind snapshotID failed. snapshotID = ");
    bindText(s, 2, path, "mKeepUnseen error: bind path failed. path = ");
    bindText(s, 3, fileName, "mKeepUnseen error: bind fileName failed. fileName = ");
    bindText(s, 4, fullPath, "mKeepUnseen error: bind fullPath failed. fullPath = ");
    runChange(s, "mKeepUnseen error: execute failed.");
}

int CloudCache::keepLacking(const std::string& share, const std::string& snapshotId) {
    Use use(*mAccess);
    const int lacking = countLacking(share, snapshotId);
    if (lacking == 0) return 0;
    sqlite3_stmt* s = prepared(&mKeepLacking, "mKeepLacking", kKeepLackingSql);
    bindText(s, 1, snapshotId, "mKeepLacking error: bind snapshotID failed. snapshotID = ");
    bindText(s, 2, share, "mKeepLacking error: bind share failed. share = ");
    runChange(s, "mKeepLacking error: execute failed.");
    return lacking;
}

int CloudCache::countLacking(const std::string& share, const std::string& snapshotId) {
    Use use(*mAccess);
    sqlite3_stmt* s = prepared(&mCountLacking, "mCountLacking", kCountLackingSql);
    bindText(s, 1, snapshotId, "mCountLacking error: bind snapshotID failed. snapshotID = ");
    bindText(s, 2, share, "mCountLacking error: bind share failed. share = ");
    long long unused = 0;
    int count = 0;
    runSum(s, "mCountLacking error: execute failed", unused, count);
    return count;
}

void CloudCache::setKeepsLacking(bool keeps) {
    Use use(*mAccess);
    int rc = sqlite3_exec(mDB, keeps ? "INSERT INTO keepslacking (id) VALUES (0);" : "DELETE FROM keepslacking;",
                          nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) handleError(nullptr, "Failed to write 'keepslacking' in cloud db", rc);
}

bool CloudCache::keepsLacking() {
    Use use(*mAccess);
    sqlite3_stmt* read = nullptr;
    int rc = sqlite3_prepare_v2(mDB, "SELECT 1 FROM keepslacking LIMIT 1;", -1, &read, nullptr);
    if (rc != SQLITE_OK) handleError(nullptr, "Failed to read 'keepslacking' in cloud db", rc);
    rc = sqlite3_step(read);
    sqlite3_finalize(read);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) handleError(nullptr, "Failed to read 'keepslacking' in cloud db", rc);
    return rc == SQLITE_ROW;
}
