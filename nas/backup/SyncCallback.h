#pragma once

#include <string>

#include "libmodules/LogEnums.h"

// Results of a backup or restore run (E_GenericRC): ordinals of the schema
// enum "GenericRC". A backup with 0 or 3 counts as a success.
enum {
    GENERIC_RC_OK = 0,
    GENERIC_RC_FAILED = 1,           // not retried
    GENERIC_RC_TRANSIENT_ERROR = 2,  // retried by the backup task
    GENERIC_RC_SKIPPED_FILES = 3,
};

// Told once when a backup or restore run ends, also when it could not start
// because the backup connection failed. Called on the run's thread or on the
// main thread; the implementer carries it where it must go.
class SyncCallback {
public:
    virtual ~SyncCallback() {}
    virtual void terminated(E_GenericRC rc, std::string message) = 0;
};
