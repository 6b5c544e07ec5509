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

// The backup's record keeps its moments as "@GMT-YYYY.MM.DD-HH.MM.SS", a
// text that means the same moment in any zone; it shows them as local
// date-times of the zone in force when shown. A record kept as local text,
// as the daemon once wrote it, is read in the zone in force when read: the
// one it was written in, as far as can be known.

// A portal's date-time text (UTC) in the kept form. Exception for a text
// that is no date-time.
std::string gmtToKept(const std::string& text);
// A date-time text of either form in the kept form; any other text as it is.
std::string keptTime(const std::string& text);
// A date-time text of either form as local text in the zone in force now;
// any other text as it is.
std::string shownTime(const std::string& text);
// Whether the run of own ("SyncLastStatus", kept or local times) ended no earlier
// than the one of other: true when other has no end time, false when own
// has none.
bool endedSince(const DataSet& own, const DataSet& other);
// Whether a "SyncLastStatus" record tells a run that ended complete: an
// end, and the result "OK" or "CompletedWithSkippedFiles".
bool endedComplete(const DataSet& last);

}  // namespace backupdata
