#pragma once

#include <string>
#include <vector>

#include "cloud/BackupFSHelper.h"
#include "db/DBListener.h"

class DB;

// Offers the top-level folders of the storage directory (ZYLOR_STORAGEDIR)
// for backup. Every application of /config/backup lists the directory
// afresh and hands the result to the listener, so the backup module checks
// its backup sets against the folders as they are now. Main thread only.
class StaticLogicalFileSystem : public BackupFSHelper, public DBListener {
public:
    // Follows "/config/backup" in db until destroyed.
    explicit StaticLogicalFileSystem(DB* db);
    ~StaticLogicalFileSystem() override;

    // Ignores its arguments: whatever changed, the lists are rebuilt.
    void apply(DB* db, DBTransaction* txn, const std::string& path, DataSet data) override;
    const char* name() override { return "StaticLogicalFileSystem"; }

    // Lists the storage directory afresh and hands the lists to the
    // listener: what apply does, for a caller that must check against the
    // folders as they are now.
    void update();

    // Lists the storage directory into the maps and shareList. Folders and
    // symbolic links are offered; of names equal but for case, the first.
    void rebuild(DataSet& shareList);

    bool listShareNames(std::vector<std::string>& names) const override;
    bool listShares(SharePathMap& volumes, ShareDataMap& shares, DataSet& shareList) const override;

private:
    // What rebuild lists, into shares and volumes, and shareList when set;
    // false when the directory was not listed whole.
    static bool listStorage(ShareDataMap& shares, SharePathMap& volumes, DataSet* shareList);

    DB* mDB;  // not owned
};
