#pragma once

#include "db/DataSet.h"

// The decision for one path component of a scan, passed down the tree one
// copy per directory level: the nodes of the include and exclude trees that
// govern the entry and what to do with it and the entries below.
class BackupSetMatchResult {
public:
    BackupSetMatchResult()
        : includeNode(DataSet::NullDataSet), excludeNode(DataSet::NullDataSet) {}

    DataSet includeNode;
    DataSet excludeNode;
    bool shouldBackup = false;         // the entry itself is selected
    bool needToCheckChildren = false;  // entries below are matched name by name
    bool shouldCheckFiles = false;     // files directly below pass the file rules
};
