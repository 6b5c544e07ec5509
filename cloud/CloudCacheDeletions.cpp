// The deletion pass of a backup: the rows its scan did not see.

#include "cloud/CloudCache.h"

#include <sqlite3.h>

#include "cloud/CloudCacheSql.h"
#include "cloud/SyncProgCallback.h"
#include "common/Dlog.h"

using cloudcache::columnText;

int CloudCache::deleteLocalFilesBySnapshotID(const std::string& snapshotId) {
    Use use(*mAccess);
    sqlite3_stmt* s = mQueryLocalDeletedFiles;
    bindText(s, 1, snapshotId,
             "mQueryLocalDeletedFiles error: bind snapshotid failed. snapshotid = ");
    runChange(s, "mQueryLocalDeletedFiles error: execute failed.");
    return 0;
}

void CloudCache::deleteFileBySnapshotID(const std::string& snapshotId) {
    Use use(*mAccess);
    resetStatement(mQueryFileBySnapshotID);
    bindText(mQueryFileBySnapshotID, 1, snapshotId,
             "mQueryFileBySnapshotID error: bind currentSnapshotID failed. currentSnapshotID = ");
}

bool CloudCache::getNextDeletedFile(std::string& path, std::string& fileName) {
    Use use(*mAccess);
    // Bounded by the 1000 rows of a batch.
    for (;;) {
        int rc = sqlite3_step(mQueryFileBySnapshotID);
        // A step that fails is no end of the rows: their deletions would
        // not go, and the run would end well.
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            handleError(mQueryFileBySnapshotID, "mQueryFileBySnapshotID error: execute failed.", rc);
        if (rc != SQLITE_ROW) {
            resetStatement(mQueryFileBySnapshotID);
            return false;
        }
        path = columnText(mQueryFileBySnapshotID, 0);
        fileName = columnText(mQueryFileBySnapshotID, 1);
        if (syncTrace()) {
            DlogFunc(4, "%s: Delete file %s/%s from snapshot id %s", "getNextDeletedFile",
                     path.c_str(), fileName.c_str(),
                     columnText(mQueryFileBySnapshotID, 2).c_str());
        }
        if (!columnText(mQueryFileBySnapshotID, 3).empty()) return true;
        if (syncTrace()) {
            DlogFunc(4, "File %s/%s doesn't exists in cloud", path.c_str(), fileName.c_str());
        }
        deleteFile(path, fileName);
    }
}

void CloudCache::resetDeleteFileBySnapshotID() {
    Use use(*mAccess);
    resetStatement(mQueryFileBySnapshotID);
}
