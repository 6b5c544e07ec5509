#pragma once

#include "cloud/ShareData.h"
#include "db/DataSet.h"

// The receiver of the folders offered for backup (the backup module). The
// maps and the list belong to the provider and are valid only during the
// call: copy what is needed. Main thread only.
class LogicalFSListener {
public:
    // volumes: folder name to path; shares: folder name to ShareData;
    // shareList: a list keyed by "name" of objects with a "name".
    virtual void updateLogicalFileSystem(SharePathMap& volumes, ShareDataMap& shares,
                                         DataSet& shareList) = 0;
    virtual ~LogicalFSListener() = default;
};
