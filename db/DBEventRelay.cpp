/*
 * Keeps the current relay in one file-level pointer that destruction clears, and routes each event
 * by whether a logger is attached.
 */
#include "db/DBEventRelay.h"

#include "common/Dlog.h"
#include "db/GenericLogger.h"

namespace {
DBEventRelay* sCurrent = nullptr;
}

DBEventRelay::~DBEventRelay() {
    // Never leave LogHelper a dangling relay.
    if (sCurrent == this) sCurrent = nullptr;
}

void DBEventRelay::Log(int code, const std::string& object, const std::string& params) {
    // The debug line carries only code and params, so object is lost.
    if (!mLogger) {
        DlogFunc(2, "DB::genericLog called before initialized, code: %d, details: %s", code,
                 params.c_str());
        return;
    }
    mLogger->Log(code, object, params);
}

DBEventRelay* DBEventRelay::current() { return sCurrent; }

void DBEventRelay::setCurrent(DBEventRelay* relay) { sCurrent = relay; }
