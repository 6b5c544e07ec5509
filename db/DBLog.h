#pragma once

#include <string>

// The database's own events. Each builds its parameter text and hands it to
// LogHelper. Main thread only, like the database.

enum {
    DBLOG_FIRMWARE_CHANGED = 40001,
    DBLOG_RESET_DB = 40002,
    DBLOG_DB_NOT_SAVED = 40003,
    DBLOG_RESET_FIELD = 40004,
    DBLOG_REMOVE_FIELD = 40005,
    DBLOG_REMOVE_ARRAY_ELEMENT = 40006,
    DBLOG_IMPORT_SUCCEEDED = 40007,
    DBLOG_IMPORT_FAILED = 40008,
};

// Passes the event to the database; without one it only reaches the debug log.
void LogHelper(int code, const std::string& object, const std::string& params);

void DBLogFirmwareChanged(const std::string& previous, const std::string& current,
                          const std::string& object);
void DBLogResetDB(const std::string& object);
void DBLogDBNotSaved(const std::string& object);
void DBLogResetField(const std::string& field, const std::string& problem,
                     const std::string& object);
void DBLogRemoveField(const std::string& field, const std::string& object);
void DBLogRemoveArrayElement(const std::string& type, const std::string& problem,
                             const std::string& object);
void DBLogImportSucceeded(const std::string& object);
void DBLogImportFailed(const std::string& object);
