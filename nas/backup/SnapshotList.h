#pragma once

#include <string>
#include <vector>

#include "db/DataSet.h"

class DB;

namespace backupdata {

// The "BackupProc" defaults whose "snapshots" list holds one "CloudSnapshot"
// per snapshot id that is a decimal number of milliseconds since the epoch:
// "id" that number, "timestamp" the local date-time of its second. "current"
// and ids that are no such number are left out, and so is a number listed
// before. One of unfinished (a backup of the device was cut off in it) has
// "unfinished" true; running, the one a backup writes now, has "inProgress"
// true as well.
DataSet snapshotProc(DB* db, const std::vector<std::string>& ids,
                     const std::vector<std::string>& unfinished = {}, const std::string& running = "");

// The milliseconds of a snapshot id: decimal digits only, within 64 bits.
bool snapshotMillis(const std::string& id, long long& ms);

// Whether snapshot id was taken after than; false when either is no such
// number.
bool snapshotAfter(const std::string& id, const std::string& than);

// The id among ids that was taken in that second (ids are milliseconds,
// the listing shows their second): the newest of that second, "" when none.
std::string snapshotInSecond(const std::vector<std::string>& ids, long long seconds);

// For a second in which no snapshot of ids was taken: the newest one
// before it and the oldest one after it, each named as snapshotNamed names
// it, joined by ", "; "" when ids hold none.
std::string snapshotsNear(const std::vector<std::string>& ids, long long seconds);

// How a restore names the snapshot it takes: "snapshot ID of TIME", TIME
// the local date-time of its second as the listing shows it; an id that is
// no such number is named alone.
std::string snapshotNamed(const std::string& id);

}  // namespace backupdata
