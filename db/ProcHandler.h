#pragma once

#include <string>

#include "db/DataSet.h"

// A supplier of computed values under /proc. The module that registers it
// owns it and keeps it for the life of the process; the database never
// deletes one, hence the protected destructor. Called on the main thread.
class ProcHandler {
public:
    // The value at path, the full database path read ("/proc/..."), shaped
    // as the schema field there.
    virtual DataSet supply(const std::string& path) = 0;

protected:
    ~ProcHandler() = default;
};
