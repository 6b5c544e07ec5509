/*
 * Turns database events into a code, an object and a parameter text and passes them to the current
 * event relay. Functions with parameters build the text from name:value items through addToString,
 * with one flag per text that marks the first item; the others pass an empty text. They all end in
 * LogHelper, which writes a debug line when there is no relay.
 */
#include "db/DBLog.h"

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "db/DBEventRelay.h"

// The database is looked up at each event rather than cached: a cached
// pointer would outlive a database that is torn down (as tests do).
void LogHelper(int code, const std::string& object, const std::string& params) {
    DBEventRelay* db = DBEventRelay::current();
    // An event can come before a database exists or after it is gone, so a missing relay is an
    // expected case.
    if (!db) {
        DlogFunc(4, "Cannot Log message, code: %d details: %s", code, params.c_str());
        return;
    }
    db->Log(code, object, params);
}

void DBLogFirmwareChanged(const std::string& previous, const std::string& current,
                          const std::string& object) {
    std::string params;
    bool first = true;
    addToString(params, "previous", previous, first);
    addToString(params, "current", current, first);
    LogHelper(DBLOG_FIRMWARE_CHANGED, object, params);
}

void DBLogResetDB(const std::string& object) { LogHelper(DBLOG_RESET_DB, object, ""); }

void DBLogDBNotSaved(const std::string& object) { LogHelper(DBLOG_DB_NOT_SAVED, object, ""); }

void DBLogResetField(const std::string& field, const std::string& problem,
                     const std::string& object) {
    std::string params;
    bool first = true;
    addToString(params, "field", field, first);
    addToString(params, "problem", problem, first);
    LogHelper(DBLOG_RESET_FIELD, object, params);
}

void DBLogRemoveField(const std::string& field, const std::string& object) {
    std::string params;
    bool first = true;
    addToString(params, "field", field, first);
    LogHelper(DBLOG_REMOVE_FIELD, object, params);
}

void DBLogRemoveArrayElement(const std::string& type, const std::string& problem,
                             const std::string& object) {
    std::string params;
    bool first = true;
    addToString(params, "type", type, first);
    addToString(params, "problem", problem, first);
    LogHelper(DBLOG_REMOVE_ARRAY_ELEMENT, object, params);
}

void DBLogImportSucceeded(const std::string& object) {
    LogHelper(DBLOG_IMPORT_SUCCEEDED, object, "");
}

void DBLogImportFailed(const std::string& object) { LogHelper(DBLOG_IMPORT_FAILED, object, ""); }
