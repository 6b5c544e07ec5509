#pragma once

#include <string>

#include "db/DataSet.h"

// Folder trees of the backup sets ("DirEntry" objects): built from folder
// paths, and walked against the disk. Plain values; any thread that owns
// them.
namespace backupdata {

// A "DirEntry" tree named "root" from a list of '/'-separated folder paths;
// a list holding "/" gives a root that is included and has no children.
DataSet buildBackupTree(const DataSet& paths);

// Drops the children of entry whose folder, below path, no longer exists,
// and sets emptied children lists null; true when anything went. With
// failIfMissing nothing is dropped: Exception "Folder <path> doesn't exist"
// for the first one missing.
bool removeDeletedElementsInShare(DataSet& entry, const std::string& path, bool failIfMissing);

}  // namespace backupdata
