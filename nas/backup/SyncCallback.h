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
// because the backup connection failed: terminated on the run's thread (on
// the main thread when no thread ran), which must not wait for the main
// thread. Then finished, on the main thread, once the run's thread has been
// joined: from there on the progress callback the run had is unused.
class SyncCallback {
public:
    virtual ~SyncCallback() {}
    virtual void terminated(E_GenericRC rc, std::string message) = 0;
    virtual void finished() {}
};
