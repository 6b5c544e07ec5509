#pragma once

#include <string>

#include "db/DataSet.h"

class DB;
class ProcHandler;

// Paths below a /proc list of records keyed by a number ("/proc/bgtasks/12",
// "/proc/bgtasks/12/status").
class ProcListPath {
public:
    // path is the full path read; listPath the list's own path.
    ProcListPath(const std::string& path, const std::string& listPath);

    // The path names the whole list.
    bool isList() const { return mParts.empty(); }
    // The id the path names: the leading digits of its first part. False
    // when that part does not begin with a digit.
    bool id(int& value) const;
    // The part of record named by the rest of the path after the id; null
    // when the record has no such part.
    DataSet part(const DataSet& record) const;

private:
    std::vector<std::string> mParts;  // after the list's path, empty parts dropped
};

// Registers handler for path with db's "proc" engine; false (logged) when
// refused. Unregistering takes every path of handler out.
bool registerProcHandler(DB* db, const std::string& path, ProcHandler* handler);
void unregisterProcHandler(DB* db, ProcHandler* handler);
