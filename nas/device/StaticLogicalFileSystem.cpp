#include "nas/device/StaticLogicalFileSystem.h"

#include <cstdlib>

#include "common/FSUtils.h"
#include "db/DB.h"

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
    listStorage(mShares, mVolumes, &shareList);
}

bool StaticLogicalFileSystem::listShareNames(std::vector<std::string>& names) const {
    ShareDataMap shares;
    SharePathMap volumes;
    // Not knowing is not the same as knowing there are none.
    if (!listStorage(shares, volumes, nullptr)) return false;
    names.clear();
    for (const auto& share : shares) names.push_back(share.first);
    return true;
}

bool StaticLogicalFileSystem::listShares(SharePathMap& volumes, ShareDataMap& shares,
                                         DataSet& shareList) const {
    shareList = DataSet(DataSet::LIST, "name", nullptr, false);
    return listStorage(shares, volumes, &shareList);
}

bool StaticLogicalFileSystem::listStorage(ShareDataMap& shares, SharePathMap& volumes,
                                          DataSet* shareList) {
    const char* storage = getenv("ZYLOR_STORAGEDIR");
    if (!storage) return false;

    void* cursor = nullptr;
    std::string entry;
    // A directory that can't be listed offers nothing; a read error ends
    // the listing with what was found so far. Both are no whole listing.
    int more = FSUtils::getFirstFileInDir(storage, &cursor, entry);
    for (; more == 1; more = FSUtils::getNextFileInDir(&cursor, entry)) {
        std::string path = std::string(storage) + "/" + entry;
        FSUtils::fileType type = FSUtils::getFileType(path.c_str());
        if (type != FSUtils::FT_DIR && type != FSUtils::FT_SYMLINK) continue;
        // A name equal but for case to an earlier one is the same share to
        // the backup: the earlier stays, in the maps and in the keyed list,
        // which refuses a second such key.
        if (!shares.insert(std::make_pair(entry, ShareData(path, entry))).second) continue;
        volumes.insert(std::make_pair(entry, path));
        if (!shareList) continue;
        DataSet share(DataSet::OBJECT, "Share", nullptr, false);
        share.setAttribute("name", DataSet(entry.c_str()));
        shareList->add(share);
    }
    FSUtils::deleteDirCursor(cursor);
    return more == 0;
}
