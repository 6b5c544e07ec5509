/*
 * Turns a copied Snapshot into the database object that shows a run's progress. It takes no lock,
 * since it reads just the copy handed to it, and the speed comes from the caller because the
 * record holds none.
 */
#include "nas/backup/SyncTaskData.h"

#include "db/DB.h"
#include "db/DataSet.h"

DataSet SyncTaskData::progressRecord(DB* db, const Snapshot& data, int speed) {
    DataSet result = db->construct("SyncTaskProgress");
    result.set("actualtransferredSize", DataSet(data.actualTransferredSize));
    result.set("changedFiles", DataSet(data.changedFiles));
    result.set("changedSize", DataSet(data.changedSize));
    result.set("progstring", DataSet(data.progString.c_str()));
    result.set("totalFiles", DataSet(data.totalFiles));
    result.set("totalSize", DataSet(data.totalSize));
    result.set("transferredFiles", DataSet(data.transferredFiles));
    result.set("transferredSize", DataSet(data.transferredSize));
    result.set("speed", DataSet(speed));
    return result;
}
