#pragma once

// Ordinals of the schema enums that the event log and its catalogue use.
// The value names live in the schema file; the code keeps only ordinals,
// and an ordinal the schema lacks is carried as -1.

// "LogTopic": 0 stands for every topic in queries.
typedef int E_LogTopic;
enum { LOG_TOPIC_ALL = 0, LOG_TOPIC_BACKUP = 7 };

// "LogSeverity": 0 the most severe; 7 is also the severity of a code that
// the catalogue does not know.
typedef int E_LogSeverity;
enum { LOG_SEVERITY_UNKNOWN_CODE = 7 };

// "LogSourceType": 0 every source in queries, 1 the system's own events,
// 2 events taken over from an agent.
typedef int E_LogSourceType;
enum { LOG_SOURCE_ALL = 0, LOG_SOURCE_LOCAL = 1, LOG_SOURCE_AGENT = 2 };

// "ChangeAction": the kind of an audited change.
typedef int E_ChangeAction;
enum {
    CHANGE_ADDED = 0,
    CHANGE_REMOVED = 1,
    CHANGE_CHANGED = 2,
    CHANGE_MODE_OFF = 5,  // only "mode" changed, to a value other than enabled
    CHANGE_MODE_ON = 6,   // only "mode" changed, to enabled
};

// The enums of the catalogue's typed items.
typedef int E_SessionSource;  // "SessionSource"
typedef int E_ExecutionMode;  // "ExecutionMode"
typedef int E_GenericRC;      // "GenericRC"
typedef int E_SyncMode;       // "SyncMode"
typedef int E_RAIDState;      // "RAIDState"
typedef int E_PortalType;     // "PortalType"
