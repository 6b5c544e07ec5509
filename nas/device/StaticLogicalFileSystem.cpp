#include "nas/device/StaticLogicalFileSystem.h"

#include <cstdlib>

#include "common/FSUtils.h"
#include "db/DB.h"
#include "nas/backup/SyncModule.h"
#include "nas/backup/SyncModuleData.h"

namespace {

const char kBackupPath[] = "/config/backup";

}  // namespace

StaticLogicalFileSystem::StaticLogicalFileSystem(DB* db) : mDB(db) {
    mDB->registerListener(kBackupPath, *this);
}

StaticLogicalFileSystem::~StaticLogicalFileSystem() { mDB->unregisterListener(kBackupPath, *this); }

void StaticLogicalFileSystem::apply(DB*, DBTransaction*, const std::string&, DataSet) { update(); }

void StaticLogicalFileSystem::update() {
    DataSet shareList(DataSet::LIST, "name", nullptr, false);
    rebuild(shareList);
    if (mListener) mListener->updateLogicalFileSystem(mVolumes, mShares, shareList);
}

void StaticLogicalFileSystem::rebuild(DataSet& shareList) {
    mShares.clear();
    mVolumes.clear();
    listStorage(mShares, mVolumes, &shareList, selected());
}

std::set<std::string> StaticLogicalFileSystem::selected() const {
    return SyncModule::sharesOf(backupdata::item(mDB->get(kBackupPath, nullptr, true), "backupPolicy/includeSets"));
}

bool StaticLogicalFileSystem::listShareNames(std::vector<std::string>& names) const {
    ShareDataMap shares;
    SharePathMap volumes;
    std::vector<std::string> all;
    // Not knowing is not the same as knowing there are none. Every name is
    // wanted, whichever of two alike the backup prefers: no selection read.
    if (!listStorage(shares, volumes, nullptr, {}, &all)) return false;
    names = all;
    return true;
}

bool StaticLogicalFileSystem::listShares(SharePathMap& volumes, ShareDataMap& shares,
                                         DataSet& shareList) const {
    shareList = DataSet(DataSet::LIST, "name", nullptr, false);
    return listStorage(shares, volumes, &shareList, selected());
}

bool StaticLogicalFileSystem::listStorage(ShareDataMap& shares, SharePathMap& volumes,
                                          DataSet* shareList, const std::set<std::string>& preferred,
                                          std::vector<std::string>* all) {
    const char* storage = getenv("ZYLOR_STORAGEDIR");
    if (!storage) return false;

    void* cursor = nullptr;
    std::string entry;
    std::vector<std::string> listed;
    // A directory that can't be listed offers nothing; a read error ends
    // the listing with what was found so far. Both are no whole listing.
    int more = FSUtils::getFirstFileInDir(storage, &cursor, entry);
    for (; more == 1; more = FSUtils::getNextFileInDir(&cursor, entry)) {
        std::string path = std::string(storage) + "/" + entry;
        FSUtils::fileType type = FSUtils::getFileType(path.c_str());
        if (type != FSUtils::FT_DIR && type != FSUtils::FT_SYMLINK) continue;
        listed.push_back(entry);
        // A name equal but for case to an earlier one is the same share to
        // the backup: the earlier stays, unless this one is selected by its
        // exact name and the earlier is not.
        auto earlier = shares.find(entry);
        if (earlier != shares.end()) {
            if (preferred.count(entry) == 0 || preferred.count(earlier->second.name) != 0) continue;
            shares.erase(earlier);
            volumes.erase(entry);
        }
        shares.insert(std::make_pair(entry, ShareData(path, entry)));
        volumes.insert(std::make_pair(entry, path));
    }
    FSUtils::deleteDirCursor(cursor);
    // In the order listed; the keyed list refuses a second name of a key.
    for (const std::string& name : listed) {
        if (shareList == nullptr || shares.find(name)->second.name != name) continue;
        DataSet share(DataSet::OBJECT, "Share", nullptr, false);
        share.setAttribute("name", DataSet(name.c_str()));
        shareList->add(share);
    }
    if (all != nullptr) *all = listed;
    return more == 0;
}
