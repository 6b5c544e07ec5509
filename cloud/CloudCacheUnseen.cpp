// What a scan did not see and the snapshot keeps: entries it could not
// read, and what a share found without its cache lacks of its backup.

#include "cloud/CloudCache.h"

#include <sqlite3.h>

#include <map>

#include "cloud/CloudCacheSql.h"
#include "cloud/CloudUtils.h"
#include "common/FSUtils.h"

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
const char* const kLackingFoldersSql = "SELECT DISTINCT path FROM files " LACKING_ROWS " AND path != ?2;";
// An entry the scan with snapshot id ?3 saw as no folder.
const char* const kSeenAsFileSql =
    "SELECT 1 FROM files WHERE path=?1 AND filename=?2 AND snapshotid=?3 AND localfiletype != 'Directory' LIMIT 1;";
// What was kept below ?2, a name the scan saw as no folder, goes again: it
// had nothing of its own there, so all stamped ?1 below it was kept. The
// deletion pass then takes it from the snapshot.
const char* const kDropKeptSql =
    "Update files set snapshotid='' WHERE snapshotid=?1 AND (path=?2 OR substr(path,1,length(?2)+1)=?2||'/');";
const char* const kHoldsAsFileSql =
    "SELECT cloudfileattr FROM files WHERE path=?1 AND filename=?2 AND cloudmd5 != '' AND "
    "cloudfiletype != 'Directory' LIMIT 1;";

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

CloudCache::Lacking CloudCache::keepLacking(const std::string& share, const std::string& snapshotId) {
    Use use(*mAccess);
    Lacking result;
    const int lacking = countLacking(share, snapshotId);
    if (lacking == 0) return result;
    // Looked for before the rows below them are stamped as seen.
    result.files = seenAsFilesAbove(share, snapshotId);
    sqlite3_stmt* s = prepared(&mKeepLacking, "mKeepLacking", kKeepLackingSql);
    bindText(s, 1, snapshotId, "mKeepLacking error: bind snapshotID failed. snapshotID = ");
    bindText(s, 2, share, "mKeepLacking error: bind share failed. share = ");
    runChange(s, "mKeepLacking error: execute failed.");
    for (const std::string& file : result.files) {
        sqlite3_stmt* d = prepared(&mDropKept, "mDropKept", kDropKeptSql);
        bindText(d, 1, snapshotId, "mDropKept error: bind snapshotID failed. snapshotID = ");
        bindText(d, 2, file, "mDropKept error: bind path failed. path = ");
        runChange(d, "mDropKept error: execute failed.");
        result.dropped += sqlite3_changes(mDB);
    }
    result.kept = lacking - result.dropped;
    return result;
}

std::vector<std::string> CloudCache::seenAsFilesAbove(const std::string& share, const std::string& snapshotId) {
    std::vector<std::string> folders;
    sqlite3_stmt* s = prepared(&mLackingFolders, "mLackingFolders", kLackingFoldersSql);
    bindText(s, 1, snapshotId, "mLackingFolders error: bind snapshotID failed. snapshotID = ");
    bindText(s, 2, share, "mLackingFolders error: bind share failed. share = ");
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const unsigned char* path = sqlite3_column_text(s, 0);
        folders.emplace_back(path == nullptr ? "" : reinterpret_cast<const char*>(path));
    }
    if (rc != SQLITE_DONE) handleError(s, "mLackingFolders error: execute failed", rc);
    resetStatement(s);
    // Each folder on the way is asked once, the nearest to the share first:
    // the topmost such name holds all that goes.
    std::map<std::string, bool> asked;
    std::vector<std::string> files;
    for (const std::string& folder : folders) {
        for (size_t slash = folder.find('/'); slash != std::string::npos;) {
            const size_t end = folder.find('/', slash + 1);
            const std::string here = folder.substr(0, end);
            auto known = asked.find(here);
            if (known == asked.end()) {
                sqlite3_stmt* q = prepared(&mSeenAsFile, "mSeenAsFile", kSeenAsFileSql);
                bindText(q, 1, here.substr(0, slash), "mSeenAsFile error: bind path failed. path = ");
                bindText(q, 2, here.substr(slash + 1), "mSeenAsFile error: bind fileName failed. fileName = ");
                bindText(q, 3, snapshotId, "mSeenAsFile error: bind snapshotID failed. snapshotID = ");
                rc = sqlite3_step(q);
                if (rc != SQLITE_ROW && rc != SQLITE_DONE) handleError(q, "mSeenAsFile error: execute failed", rc);
                resetStatement(q);
                known = asked.emplace(here, rc == SQLITE_ROW).first;
                if (known->second) files.push_back(here);
            }
            if (known->second) break;
            slash = end;
        }
    }
    return files;
}

bool CloudCache::holdsAsFile(const std::string& fullPath) {
    Use use(*mAccess);
    std::string path, fileName;
    splitFileFullPath(fullPath, path, fileName);
    sqlite3_stmt* q = prepared(&mHoldsAsFile, "mHoldsAsFile", kHoldsAsFileSql);
    bindText(q, 1, path, "mHoldsAsFile error: bind path failed. path = ");
    bindText(q, 2, fileName, "mHoldsAsFile error: bind fileName failed. fileName = ");
    const int rc = sqlite3_step(q);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) handleError(q, "mHoldsAsFile error: execute failed", rc);
    FSUtils::FileInfo info = {};
    if (rc == SQLITE_ROW) {
        const unsigned char* attr = sqlite3_column_text(q, 0);
        CloudUtils::toStruct(attr == nullptr ? "" : reinterpret_cast<const char*>(attr), info);
    }
    resetStatement(q);
    // A link is never written through: what is below it fails as ever.
    return rc == SQLITE_ROW && info.type != FSUtils::FT_SYMLINK;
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
