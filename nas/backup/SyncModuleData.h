#pragma once

#include <string>

#include "db/DataSet.h"

class DB;

// Value helpers of the backup module: optional items, comparisons, the
// merge of backup sets into a main backup set and the portal's GMT times.
namespace backupdata {

// The item at a '/'-separated path of objects; null when any step is
// missing or null.
DataSet item(const DataSet& value, const char* path);
// Both null, or equal deep (UUIDs included).
bool sameValue(const DataSet& a, const DataSet& b);
// An empty main backup set: "mainBackupSet" over a root that includes nothing.
DataSet newMainBackupSet(DB* db);
// Merges the enabled sets of a list of "BackupSet" into mainSet's tree and
// prunes it.
void mergeBackupSets(DataSet& mainSet, const DataSet& sets);
// Removes children that only repeat their parent; true when any went.
bool removeUnneededElements(DataSet& entry);
// A date-time text read as UTC, as the local date-time text of the same
// moment. Exception for a text that is no date-time.
std::string gmtToLocal(const std::string& text);
// Whether the run of own ("SyncLastStatus", local times) ended no earlier
// than the one of other: true when other has no end time, false when own
// has none.
bool endedSince(const DataSet& own, const DataSet& other);

}  // namespace backupdata
