#pragma once

#include <set>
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
    // symbolic links are offered; of names equal but for case (one share
    // to the backup), the one the backup settings select by that exact
    // name, else the first.
    void rebuild(DataSet& shareList);

    // The shares offered, and the folders that are one with a share but
    // for case: a name typed exactly as one of them is that folder.
    bool listShareNames(std::vector<std::string>& names) const override;
    bool listShares(SharePathMap& volumes, ShareDataMap& shares, DataSet& shareList) const override;

private:
    // What rebuild lists, into shares and volumes, and shareList when set;
    // false when the directory was not listed whole.
    // Of names equal but for case, the one in preferred wins; all, when
    // set, gets every folder's name.
    static bool listStorage(ShareDataMap& shares, SharePathMap& volumes, DataSet* shareList,
                            const std::set<std::string>& preferred, std::vector<std::string>* all = nullptr);
    // The shares the stored backup settings select.
    std::set<std::string> selected() const;

    DB* mDB;  // not owned
};
