#pragma once

#include <string>

#include "db/DataSet.h"

class DBTransaction;

// The audit of applied configuration changes: events 20011 raised from a
// listener's apply phase. The user is the transaction's, or user when txn
// is null. What the comparison throws reaches the caller. Main thread only.

// One event for a settings object that changed at all: action 6 or 5 when
// "mode" alone changed (to the "EnableDisable" value of ordinal 1, or to
// another), else 2.
void AuditLog(DBTransaction* txn, DataSet oldSettings, DataSet newSettings,
              const std::string& setting, const std::string& user, bool byUUID);

// One event per added (0), removed (1) and changed (2) element of a list,
// in that order, named by the element's keyField. Nothing without a
// transaction or for the start-up one, unless always is set.
void LogChanges(DBTransaction* txn, DataSet oldList, DataSet newList, const std::string& setting,
                const std::string& keyField, const std::string& user, bool byUUID, bool always);
