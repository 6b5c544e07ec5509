// The cache's tables, an older shape brought up to date, and the statements
// made as the database opens.

#include "cloud/CloudCache.h"

#include <sqlite3.h>

#include <string>

#include "cloud/CloudCacheSql.h"

using cloudcache::OpenFailed;
using cloudcache::systemErrno;

namespace {

const char* const kFilesTable =
    "TABLE IF NOT EXISTS files (path TEXT, filename TEXT , snapshotid TEXT, localfiletype TEXT, "
    "localfileattr TEXT, localmd5 TEXT, localfilesize INTEGER, cloudfiletype TEXT, "
    "cloudfileattr TEXT, cloudmd5 TEXT, cloudfilesize INTEGER, istouched BOOLEAN default 0, "
    "localstamp TEXT default '', cloudstamp TEXT default '', "
    "UNIQUE (path, filename) ON CONFLICT REPLACE);";
// The change stamps (changeStamp) of an entry as the scan saw it and as it
// was when the cloud took it. A cache made before them gains them empty, so
// its files are read once at the next backup: a change the older scan
// missed is caught. A file's row rebuilt from the cloud has no cloud stamp
// (NULL) until the backup after its rebuild has compared the file's content
// with the stored version: nothing tells that the disk holds what the cloud
// does (a disk swapped, a cache lost).
const char* const kStampColumns[] = {"localstamp", "cloudstamp"};
const char* const kLastSnapshotTable =
    "TABLE IF NOT EXISTS lastsnapshotid (id INTEGER PRIMARY KEY ON CONFLICT REPLACE, "
    "snapshotid TEXT);";
// The share and the folder the cache was made for: a cache copied or moved
// with its folder into another folder is no cache of that one.
const char* const kMadeForTable =
    "TABLE IF NOT EXISTS madefor (id INTEGER PRIMARY KEY ON CONFLICT REPLACE, share TEXT, "
    "folder TEXT);";
// A row while the share's backups keep what it lacks (see keepsLacking):
// kept apart from the rows, so a rebuild or a clear leaves it.
const char* const kKeepsLackingTable = "TABLE IF NOT EXISTS keepslacking (id INTEGER PRIMARY KEY ON CONFLICT REPLACE);";

}  // namespace

void CloudCache::exec(const char* sql, const char* failure) {
    char* err = nullptr;
    int rc = sqlite3_exec(mDB, sql, nullptr, nullptr, &err);
    sqlite3_free(err);
    if (rc != SQLITE_OK) throw OpenFailed(failure, sqlite3_extended_errcode(mDB), systemErrno(mDB));
}

void CloudCache::CreateTables() {
    // The restore cache keeps its tables in its own file, which goes with it.
    std::string create = "CREATE ";
    create += " ";
    exec((create + kFilesTable).c_str(), "Failed to create 'files' table in cloud db");
    exec((create + kLastSnapshotTable).c_str(),
         "Failed to create 'lastsnapshotid' table in cloud db");
    // A restore's own cache is made for no share's folder, and is always a
    // new file: of the present shape.
    if (mTemporary) return;
    exec((create + kMadeForTable).c_str(), "Failed to create 'madefor' table in cloud db");
    exec((create + kKeepsLackingTable).c_str(), "Failed to create 'keepslacking' table in cloud db");
    auto readable = [this](const std::string& columns) {
        sqlite3_stmt* probe = nullptr;
        const std::string select = "SELECT " + columns + " FROM files LIMIT 0;";
        int rc = sqlite3_prepare_v2(mDB, select.c_str(), -1, &probe, nullptr);
        sqlite3_finalize(probe);
        return rc == SQLITE_OK;
    };
    const std::string older =
        "path,filename,snapshotid,localfiletype,localfileattr,localmd5,localfilesize,cloudfiletype,cloudfileattr,"
        "cloudmd5,cloudfilesize,istouched";
    // The shape of now, as most caches opened are: one look.
    if (readable(older + ",localstamp,cloudstamp")) return;
    // Only a table of the cache's own older shape gains them; another
    // shape is left as found, and fails below.
    if (!readable(older)) return;
    for (const char* column : kStampColumns) {
        if (readable(column)) continue;
        const std::string alter = std::string("ALTER TABLE files ADD COLUMN ") + column + " TEXT default '';";
        exec(alter.c_str(), "Failed to add the change stamps to 'files' in cloud db");
    }
}

void CloudCache::InitStatements() {
    struct Def {
        sqlite3_stmt** stmt;
        const char* name;
        const char* sql;
    };
    const Def defs[] = {
        // A row as the cloud holds it has no stamp of its own (NULL): the
        // next scan's is taken for it.
        {&mInsertCacheDB, "mInsertCacheDB",
         "INSERT INTO files (path,filename,snapshotid,localfiletype,localfileattr,localmd5,"
         "localfilesize,cloudfiletype,cloudfileattr,cloudmd5,cloudfilesize,istouched,localstamp,"
         "cloudstamp) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,'',NULL);"},
        // The scan's row of an entry in one step: a new one with an empty
        // cloud side, or the local side of the one there.
        {&mUpsertLocalCacheDB, "mUpsertLocalCacheDB",
         "INSERT INTO files (path,filename,snapshotid,localfiletype,localfileattr,localmd5,"
         "localfilesize,cloudfiletype,cloudfileattr,cloudmd5,cloudfilesize,istouched,localstamp) "
         "VALUES (?1,?2,?3,?4,?5,?6,?7,'','','',0,1,?8) ON CONFLICT(path,filename) DO UPDATE SET "
         "snapshotid=excluded.snapshotid,localfiletype=excluded.localfiletype,"
         "localfileattr=excluded.localfileattr,localmd5=excluded.localmd5,"
         "localfilesize=excluded.localfilesize,istouched=1,localstamp=excluded.localstamp,"
         "cloudstamp=CASE WHEN excluded.localstamp='' THEN ifnull(cloudstamp,'') ELSE cloudstamp END;"},
        {&mUpdateLocalCacheDB, "mUpdateLocalCacheDB",
         "Update files set snapshotid=?1,localfiletype=?2,localfileattr=?3,localmd5=?4,"
         "localfilesize=?5,istouched=1 where path=?6 AND filename=?7;"},
        {&mInsertLastSnapshotID, "mInsertLastSnapshotID",
         "INSERT INTO lastsnapshotid (id, snapshotid) VALUES (0,?1);"},
        {&mQueryFileBySnapshotID, "mQueryFileBySnapshotID",
         "SELECT path,filename,snapshotid,cloudmd5 FROM files WHERE snapshotid != ?1 LIMIT  "
         "1000;"},
        {&mQueryLocalDeletedFiles, "mQueryLocalDeletedFiles",
         "DELETE FROM files WHERE snapshotid != ?1 and cloudmd5='';"},
        {&mQueryLastSnapshotID, "mQueryLastSnapshotID", "SELECT snapshotid FROM lastsnapshotid;"},
        {&mDeleteFile, "mDeleteFile", "DELETE FROM files;"},
        {&mDeleteFileByFullPath, "mDeleteFileByFullPath",
         "DELETE FROM files WHERE path = ?1 AND filename = ?2;"},
        {&mDeleteLastSnapshotID, "mDeleteLastSnapshotID", "DELETE FROM lastsnapshotid;"},
        {&mCommit, "mCommit", "COMMIT;"},
        // The folder itself and what lies below it; LIKE would also take
        // siblings sharing its prefix and read "%", "_" and case loosely.
        {&mQueryAllFilesInFolderRecursive, "mQueryAllFilesInFolderRecursive",
         ROW_COLUMNS "WHERE (path=?1 OR substr(path,1,length(?1)+1)=?1||'/') and cloudmd5!='';"},
        {&mQueryAllFilesInFolder, "mQueryAllFilesInFolder",
         ROW_COLUMNS "WHERE path=?1 and cloudmd5!='';"},
        {&mQueryAllShares, "mQueryAllShares", ROW_COLUMNS "WHERE path='' and cloudmd5!='';"},
        {&mQueryAllFiles, "mQueryAllFiles", ROW_COLUMNS " WHERE cloudmd5!='';"},
        // Changed: described otherwise, or moved on its disk (a stamp of
        // its own) since the cloud took it.
        {&mQueryUpdatedFiles, "mQueryUpdatedFiles",
         ROW_COLUMNS "WHERE (localmd5 != cloudmd5 OR localstamp != cloudstamp) AND snapshotid = ?1;"},
        // With ?1, also the files and links the scan found described as
        // the cloud's: their content may still differ. The last column
        // tells those. Every folder, alike or not: a file restored into one
        // changes its time, which the restore then sets back.
        {&mQueryRestoreFiles, "mQueryRestoreFiles",
         "SELECT path,filename,snapshotid,localfiletype,localfileattr,localmd5,localfilesize,"
         "cloudfiletype,cloudfileattr,cloudmd5,cloudfilesize,(istouched=1 and localmd5=cloudmd5) "
         "FROM files WHERE cloudmd5!='' and (localmd5 != cloudmd5 or istouched=0 or "
         "substr(cloudfiletype,1,9)='Directory' or (?1 and cloudfiletype='file' and "
         "localfiletype='file'));"},
        {&mQuerySumUpdatedFiles, "mQuerySumUpdatedFiles",
         "SELECT sum(localfilesize), count(*) FROM files WHERE (localmd5 != cloudmd5 OR "
         "localstamp != cloudstamp) AND snapshotid = ?1 AND localfiletype='file';"},
        {&mQueryTotalFiles, "mQueryTotalFiles",
         "SELECT sum(localfilesize), count(*) FROM files WHERE snapshotid = ?1 AND "
         "localfiletype='file';"},
        {&mUpdateIsTouched, "mUpdateIsTouched", "Update files set istouched=0;"},
        {&mQuerySumRestoredFiles, "mQuerySumRestoredFiles",
         "SELECT sum(cloudfilesize), count(*) FROM files WHERE cloudmd5!='' and (localmd5 != "
         "cloudmd5 or istouched=0 or (?1 and localfiletype='file')) and cloudfiletype='file';"},
    };
    for (const Def& def : defs) {
        int rc = sqlite3_prepare_v2(mDB, def.sql, -1, def.stmt, nullptr);
        if (rc != SQLITE_OK) throw OpenFailed(std::string("Failed to create ") + def.name + " command", rc);
    }
}

void CloudCache::TermStatements() {
    sqlite3_stmt** all[] = {
        &mInsertCacheDB,         &mUpsertLocalCacheDB,   &mUpdateLocalCacheDB,
        &mUpdateCloudCacheDB,    &mTouchAsCloudDB,
        &mInsertLastSnapshotID,  &mQueryFileBySnapshotID, &mQueryLocalDeletedFiles,
        &mQueryLastSnapshotID,   &mDeleteFile,           &mDeleteFileByFullPath,
        &mDeleteLastSnapshotID,  &mCommit,               &mQueryAllFilesInFolderRecursive,
        &mQueryAllFilesInFolder, &mQueryAllShares,       &mQueryAllFiles,
        &mQueryUpdatedFiles,     &mQuerySumUpdatedFiles, &mQueryTotalFiles,
        &mUpdateIsTouched,       &mQueryRestoreFiles,    &mQuerySumRestoredFiles,
        &mKeepUnseen,            &mQueryUnchecked,       &mSettleChecked,        &mQueryToldByDisk,
        &mKeepLacking,           &mCountLacking,         &mSeenAsFile,           &mDropKept,
        &mLackingFolders,        &mHoldsAsFile,
    };
    for (sqlite3_stmt** stmt : all) {
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
    }
}
