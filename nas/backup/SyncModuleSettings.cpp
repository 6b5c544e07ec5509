// The backup module's checks of a change of /config/backup, its migration
// of settings stored by older firmware, and the pruning of the backup sets'
// entries of folders that are gone.

#include <sys/stat.h>

#include <algorithm>

#include "cloud/BackupFSHelper.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "libmodules/TaskSchedule.h"
#include "nas/backup/BackupTree.h"
#include "nas/backup/SyncModule.h"
#include "nas/backup/SyncModuleData.h"

using backupdata::item;

namespace {

const char kAllFileTypes[] = "All File Types";

// The set named name in a list of backup sets; null when there is none.
DataSet setNamed(const DataSet& sets, const std::string& name) {
    if (sets == DataSet::NullDataSet) return DataSet::NullDataSet;
    for (DataSet::Iterator it = sets.begin(); it != sets.end(); ++it)
        if (item(*it, "name").value("") == name) return *it;
    return DataSet::NullDataSet;
}

// False, with the error set, for the first set whose name holds a '/' and
// that stored is not: settings of older firmware keep such a set and must
// still take changes, while no new one comes in.
bool verifyBackupSets(const DataSet& sets, const DataSet& stored, DBTransaction* txn) {
    if (sets == DataSet::NullDataSet) return true;
    for (DataSet::Iterator it = sets.begin(); it != sets.end(); ++it) {
        std::string name = item(*it, "name").value("");
        if (name.find('/') == std::string::npos) continue;
        if (setNamed(stored, name) != DataSet::NullDataSet) continue;
        txn->setError("Invalid backup set settings : Invalid character '/' was found in name");
        return false;
    }
    return true;
}

bool before(unsigned int oldVersion, const char* version) {
    unsigned int boundary = 0;
    StringUtils::s2ver(version, boundary);
    return oldVersion < boundary;
}

// Puts set into conf's include sets in place of one of the same name, and
// records the change at the deepest level that the stored settings hold.
void putIncludeSet(DataSet& conf, DBTransaction* txn, DataSet set, const std::string& replaced) {
    DataSet policy = item(conf, "backupPolicy");
    bool hadPolicy = policy != DataSet::NullDataSet;
    if (!hadPolicy) {
        conf.set("backupPolicy", DataSet(DataSet::OBJECT, "BackupPolicy", nullptr, false));
        policy = conf.get("backupPolicy");
    }
    if (item(policy, "includeSets") == DataSet::NullDataSet)
        policy.set("includeSets", DataSet(DataSet::LIST, "name", nullptr, false));
    DataSet sets = policy.get("includeSets");
    for (int i = sets.length() - 1; i >= 0; --i) {
        std::string name = item(sets.get(i), "name").value("");
        if (name == replaced || name == item(set, "name").value("")) sets.remove(i);
    }
    sets.add(set);
    if (hadPolicy) txn->addChange("/config/backup/backupPolicy/includeSets", sets.clone());
    else txn->addChange("/config/backup/backupPolicy", policy.clone());
}

// Whether folder lists an entry of exactly name: a volume that folds case
// finds a name in any of its letters, but lists each entry by its own. A
// folder that can't be listed is taken to list it.
bool listsExactly(const std::string& folder, const std::string& name) {
    void* cursor = nullptr;
    std::string entry;
    int more = FSUtils::getFirstFileInDir(folder.c_str(), &cursor, entry);
    while (more == 1 && entry != name) more = FSUtils::getNextFileInDir(&cursor, entry);
    FSUtils::deleteDirCursor(cursor);
    return more != 0;
}

}  // namespace

DataSet SyncModule::buildBackupTree(DataSet paths) { return backupdata::buildBackupTree(paths); }

bool SyncModule::removeUnneededElements(DataSet& entry) {
    return backupdata::removeUnneededElements(entry);
}

bool SyncModule::canonize(DB* db, DBTransaction* txn, const std::string& path, DataSet value,
                          std::vector<std::string>*) {
    std::lock_guard<std::recursive_mutex> lock(mStorageMutex);
    try {
        DataSet policy = item(value, "backupPolicy");
        if (policy == DataSet::NullDataSet) return false;
        // A selected share that is away stays selected through any save
        // (a pause, a new retry interval, one more share ticked): once back,
        // it is taken again. A share that was not selected and is not here
        // is dropped.
        DataSet stored = item(db->get(path, nullptr, true), "backupPolicy");
        bool changed = false;
        DataSet all = setNamed(item(policy, "includeSets"), kAllFileTypes);
        if (all != DataSet::NullDataSet && !item(all, "isEnabled").boolValue(true)) {
            all.set("isEnabled", DataSet(true));
            DlogFunc(4, "Enable all file types backup set");
            changed = true;
        }
        DataSet copy = policy.clone();
        DataSet includes = item(copy, "includeSets");
        DataSet excludes = item(copy, "excludeSets");
        if (includes != DataSet::NullDataSet &&
            removeDeletedElementsInBackupSets(includes, "", false, sharesOf(item(stored, "includeSets"))))
            changed = true;
        if (excludes != DataSet::NullDataSet &&
            removeDeletedElementsInBackupSets(excludes, "", false, sharesOf(item(stored, "excludeSets"))))
            changed = true;
        if (!changed) return false;
        txn->addChange("/config/backup/backupPolicy", copy);
        return true;
    } catch (const Exception& e) {
        DlogFunc(1, "Failed to update directory tree");
        DlogFunc(4, "canonize: %s", e.details().c_str());
        return false;
    }
}

bool SyncModule::verify(DB* db, DBTransaction* txn, const std::string& path, DataSet value) {
    if (value == DataSet::NullDataSet) return true;
    TaskSchedule schedule;
    std::string ignored;
    DataSet scheduleValue = item(value, "schedule");
    if (scheduleValue != DataSet::NullDataSet) schedule.toStruct(scheduleValue, ignored);
    if (schedule.mode != SCHEDULE_INTERVAL && schedule.mode != SCHEDULE_WINDOW) {
        txn->setError("Invalid backup scheduling mode : only interval or window supported");
        return false;
    }
    if (schedule.mode == SCHEDULE_INTERVAL &&
        schedule.intervalMinutes + schedule.intervalHours == 0) {
        txn->setError("Invalid backup scheduling settings : interval must be positive");
        return false;
    }
    if (schedule.mode == SCHEDULE_WINDOW && schedule.windowStart == schedule.windowEnd) {
        txn->setError("Invalid time range: the start time and end time cannot be the same");
        return false;
    }
    DataSet stored = db->get(path, nullptr, true);
    return verifyBackupSets(item(value, "backupPolicy/includeSets"),
                            item(stored, "backupPolicy/includeSets"), txn) &&
           verifyBackupSets(item(value, "backupPolicy/excludeSets"),
                            item(stored, "backupPolicy/excludeSets"), txn);
}

void SyncModule::migrate(DB*, DBTransaction* txn, const std::string&, DataSet value,
                         unsigned int oldVersion, unsigned int) {
    if (oldVersion == 0 || value == DataSet::NullDataSet) return;
    // Each step sees what the steps before it changed.
    DataSet conf = value.clone();
    if (before(oldVersion, "1.0.103.0")) {
        try {
            DataSet directories = item(conf, "directories");
            if (directories != DataSet::NullDataSet) {
                DataSet set(DataSet::OBJECT, "BackupSet", nullptr, false);
                set.set("name", DataSet(kAllFileTypes));
                set.set("comment", DataSet("Backup all the files in specified folders"));
                set.set("directoryTree", buildBackupTree(directories));
                set.set("filterRules", DataSet::NullDataSet);
                set.set("isEnabled", DataSet(true));
                putIncludeSet(conf, txn, set, kAllFileTypes);
            }
        } catch (const Exception& e) {
            DlogFunc(4, "Failed migrating shares DB, error is %s", e.details().c_str());
        }
    }
    if (before(oldVersion, "2.0.11.0")) {
        try {
            DataSet archive = setNamed(item(conf, "backupPolicy/includeSets"), "Archive / Compressed");
            if (archive != DataSet::NullDataSet) {
                DataSet renamed = archive.clone();
                renamed.set("name", DataSet("Archive and Compressed"));
                putIncludeSet(conf, txn, renamed, "Archive / Compressed");
            }
        } catch (const Exception& e) {
            DlogFunc(4, "Failed to change 'Archive / Compressed' backup set name, error is %s",
                     e.details().c_str());
        }
    }
    if (before(oldVersion, "2.0.7.0")) {
        try {
            DataSet kbytes = item(conf, "throttling/kbytesPerSecond");
            if (kbytes != DataSet::NullDataSet) {
                DataSet kbits(kbytes.intValue() * 8);
                conf.set("throttling/kbitsPerSecond", kbits);
                txn->addChange("/config/backup/throttling/kbitsPerSecond", kbits.clone());
            }
        } catch (const Exception& e) {
            DlogFunc(4, "Failed migrating shares DB, error is %s", e.details().c_str());
        }
    }
}

std::set<std::string> SyncModule::sharesOf(const DataSet& sets) {
    std::set<std::string> names;
    if (sets == DataSet::NullDataSet) return names;
    for (DataSet::Iterator it = sets.begin(); it != sets.end(); ++it) {
        DataSet shares = item(*it, "directoryTree/children");
        for (int i = 0; shares != DataSet::NullDataSet && i < shares.length(); ++i)
            names.insert(item(shares.get(i), "name").value(""));
    }
    return names;
}

std::string SyncModule::exactShareFolder(const ShareDataMap& shares, const std::string& name) {
    auto share = shares.find(name);
    if (share == shares.end()) return "";
    if (share->second.name == name) return share->second.path;
    const std::string& path = share->second.path;
    const std::string exact = path.substr(0, path.rfind('/') + 1) + name;
    struct stat st, at;
    if (::lstat(exact.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) return "";
    // On a volume that folds case it is the share's own folder. A FUSE
    // volume may number each name it is asked for apart, but lists the
    // folder by its own name alone.
    if (::lstat(path.c_str(), &at) == 0 && at.st_dev == st.st_dev && at.st_ino == st.st_ino) return path;
    if (!listsExactly(path.substr(0, path.rfind('/') + 1), name)) return path;
    return exact;
}

bool SyncModule::removeDeletedElementsInBackupSets(DataSet& sets, std::string,
                                                   bool failIfMissing,
                                                   const std::set<std::string>& selectedBefore) {
    std::lock_guard<std::recursive_mutex> lock(mStorageMutex);
    // The lists of the last change know nothing of a share made since: the
    // shares offered now count too.
    std::vector<std::string> names = mShareNames;
    std::vector<std::string> now;
    const bool listed = mSharesKnown && mBackupFSHelper && mBackupFSHelper->listShareNames(now);
    if (listed) names.insert(names.end(), now.begin(), now.end());
    auto missing = [](const std::vector<std::string>& list, const std::string& name) {
        return std::find(list.begin(), list.end(), name) == list.end();
    };
    bool changed = false;
    for (DataSet::Iterator it = sets.begin(); it != sets.end(); ++it) {
        DataSet tree = item(*it, "directoryTree");
        DataSet shares = item(tree, "children");
        if (shares == DataSet::NullDataSet) continue;
        bool setChanged = false;
        for (int i = 0; i < shares.length();) {
            DataSet entry = shares.get(i);
            std::string name = item(entry, "name").value("");
            if (selectedBefore.count(name) && mSharesKnown &&
                (missing(names, name) || (listed && missing(now, name)))) {
                // Away, not here now: kept whole, folders and all.
                ++i;
                continue;
            }
            if (mSharesKnown && missing(names, name)) {
                if (failIfMissing) throw Exception("Folder " + name + " doesn't exist");
                DlogFunc(4, "Remove entry with share %s", name.c_str());
                shares.remove(i);
                setChanged = true;
                continue;
            }
            // The folders of the share named, not of one with it but for case.
            const std::string folder = exactShareFolder(mShares, name);
            if (!folder.empty() && backupdata::removeDeletedElementsInShare(entry, folder, failIfMissing))
                setChanged = true;
            ++i;
        }
        if (!setChanged) continue;
        backupdata::removeUnneededElements(tree);
        changed = true;
    }
    return changed;
}
