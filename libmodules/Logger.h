#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/DataSet.h"
#include "db/GenericLogger.h"
#include "libagent/ServiceHandler.h"
#include "libmodules/LogEnums.h"
#include "libmodules/LogQueryParams.h"

class DB;
class DBTransaction;
class FSHelper;
class LogWriter;
class LoggerSettings;
class LogsDBEngine;
class SchemaClass;

// The entry through which every module raises an event: the code, the user
// on whose behalf it happened (empty for the system's own doing) and the
// details text. Any thread.
void Log(int code, const std::string& user, const std::string& details);

// The debug log's sink: every written line becomes event 10001 to 10004 (or
// 0 for level 0) with the details "details:" and the line. A line written
// while this thread is already turning a line into an event is dropped.
void DLoggerLog(int code, const char* text);

// The text of an SQLite result code (extended codes count as their primary).
const char* sqlite_err_str(int resultCode);

// The event log: user-visible events in an SQLite database kept in memory,
// or in "<volume>/.zylor/logs.db" when a file-system helper names a volume.
// The catalogue of codes (topic, severity, message, detail items) comes
// from the schema classes that extend "Log". Only events whose severity
// passes the configured filter are stored; at most the newest 5000 are kept
// and those older than the keep period are purged once an hour.
//
// Threads: Log, LogInternal and StoreLog may be called on any thread; a
// recursive lock serialises them, the writers and the volume switch, and an
// event raised on a thread already inside the write path is dropped.
// Everything else (queries, clear, purge, volumes, agents, writers' list)
// is main thread only. The database must outlive the logger.
class Logger : public IdleServiceHandler, public GenericLogger {
public:
    // The process's event log, created by the first call (with the process
    // database and the given source type of its own events) and kept until
    // the process ends.
    static Logger* instance(E_LogSourceType type);
    // The event log in use, or null while there is none. Never creates one.
    static Logger* current();

    // Opens the in-memory database, loads the catalogue from db's schema,
    // registers the logging settings, the commands, the "logs" engine, the
    // debug-log sink and the hourly purge. The first logger made becomes
    // current(). Throws when a catalogue class has a code that is no number.
    Logger(DB* db, E_LogSourceType type);
    ~Logger() override;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // The purge, run every 10 seconds of uptime; acts at most once an hour.
    void IdleHandler() override;

    // Stamps the event with the current time. Any thread.
    void Log(int code, const std::string& user, const std::string& details) override;
    // The write path: catalogue lookup, debug echo, writers, store. Any thread.
    void LogInternal(int code, const std::string& user, const std::string& details, int64_t time,
                     const std::string& source, E_LogSourceType sourceType);
    // Applies the severity filter and inserts the event. Any thread.
    void StoreLog(int code, const std::string& user, const std::string& details, int64_t time,
                  const std::string& source, E_LogSourceType sourceType);

    // The catalogue row of code; false (outputs untouched) when it has none.
    bool GetLogCodeParams(int code, E_LogTopic& topic, E_LogSeverity& severity,
                          std::string& message);
    // The code's severity; 7 for a code the catalogue does not know.
    E_LogSeverity GetLogSeverity(int code);

    // The id of the database under prefix (drawn once per database), and its
    // publication under "/status/logging/dbId".
    unsigned short GetLogDBID(std::string prefix);
    void updateLogDbId(std::string prefix);

    // Queries (main thread). Throw Exception on an SQLite failure.
    DataSet Query(E_LogTopic topic, E_LogSeverity severity, int minId, int countLimit,
                  int maxAgeDays, bool descending, const std::string& detailsField,
                  const std::string& detailsValue, E_LogSourceType sourceType);
    DataSet Query(const LogQueryParams& params);
    // Deletes the events of topic; topic 0 deletes the events of every topic.
    void ClearLogs(E_LogTopic topic);

    // Volumes (main thread).
    void SetFSHelper(std::unique_ptr<FSHelper> helper);
    FSHelper* GetFSHelper() const { return mFSHelper.get(); }
    // Moves the store to the named volume or to memory ("", "Memory", or
    // "Automatic" left unresolved); 1 when the volume's file could not be
    // attached, else 0.
    int SwitchVolume(const std::string& volume, DBTransaction* txn);
    const std::string& currentVolume() const { return mVolume; }
    const std::string& currentPrefix() const { return mPrefix; }

    // Writers: called for every event in registration order; owned here.
    void AddWriter(std::unique_ptr<LogWriter> writer);
    void ClearWriters();

    // Events of other agents (main thread).
    void UpdateAgentDbId(const std::string& hostname, int dbid, int logid);
    DataSet BuildAgentQuery(const std::string& hostname);
    void AddAgentLogs(const std::string& hostname, DataSet logs);

    LoggerSettings* getSettings() const { return mSettings.get(); }

    // Whether an event of the debug log's code would be kept anywhere (a
    // writer, or the store at its minimum severity). Any thread.
    bool takesDebugLine(int code);

private:
    struct StmtFinalizer {
        void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
    };
    struct DbCloser {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    typedef std::unique_ptr<sqlite3_stmt, StmtFinalizer> Stmt;

    // Clears the bindings of a reused statement and resets it at the end of
    // a use, unless the statements were replaced (and this one finalized)
    // meanwhile.
    class StatementUse {
    public:
        StatementUse(Logger& logger, sqlite3_stmt* statement)
            : mLogger(logger), mStatement(statement), mGeneration(logger.mStatementGeneration) {}
        ~StatementUse() {
            if (!mStatement || mLogger.mStatementGeneration != mGeneration) return;
            sqlite3_clear_bindings(mStatement);
            sqlite3_reset(mStatement);
        }
        StatementUse(const StatementUse&) = delete;
        StatementUse& operator=(const StatementUse&) = delete;

    private:
        Logger& mLogger;
        sqlite3_stmt* mStatement;
        unsigned mGeneration;
    };

    // Prepared once per database and reused.
    struct Statements {
        Stmt insert;
        Stmt topicDesc, anyDesc, topicAsc, anyAsc;
        Stmt clearTopic;
        Stmt purgeOld, purgeFuture;
        Stmt codeLookup;
        Stmt agentSelect, agentInsert;
    };

    // Item names of an event class beyond those of "Log", in field order.
    struct CodeEntry {
        SchemaClass* eventClass;                          // owned by the schema
        std::unique_ptr<std::vector<std::string>> items;  // null: no items
    };

    void CreateTables();
    void CreateNonPersTables();
    void CreatePersistentTables(std::string prefix);
    void InitLogMessages();
    void AddLogMessage(int code, E_LogTopic topic, E_LogSeverity severity,
                       const std::string& message);
    void AddLogCode(SchemaClass* eventClass, int code, int baseFieldCount);
    void InitStatements(std::string prefix);
    void TermStatements();
    Stmt prepare(const std::string& sql, int line);
    // Runs sql; false (with the debug line "op:line error") on failure.
    bool exec(const std::string& sql, const char* op, int line, bool report = true);

    // The beginning of every select: the columns and the join with logcodes.
    static std::string selectHead(const std::string& prefix);
    DataSet QueryInternal(sqlite3_stmt* statement, E_LogTopic topic, E_LogSeverity severity,
                          int minId, int countLimit, int maxAgeDays);
    DataSet BasicQuery(const LogQueryParams& params);
    // Steps statement to its end, filling list; the final step's result.
    int collectRows(sqlite3_stmt* statement, int64_t rowLimit, DataSet& list, bool& hasMore);
    DataSet getDataSetFromLog(sqlite3_stmt* statement);
    void AddDetails(int code, DataSet& event, const unsigned char* details);
    // Sets aside a corrupt volume file and starts a new one.
    void recoverCorruptDatabase();
    void raiseVolumeNotReady(const std::string& volume);

    static std::atomic<Logger*> sInstance;

    const E_LogSourceType mOwnSourceType;
    std::vector<std::unique_ptr<LogWriter>> mWriters;
    std::atomic<int> mWriterCount{0};
    // Severities of the codes 10001 to 10004 once looked up; -1 before.
    std::atomic<int> mDebugSeverity[4] = {{-1}, {-1}, {-1}, {-1}};
    std::unique_ptr<sqlite3, DbCloser> mDatabase;  // null when it could not be opened
    Statements mStatements;
    // Bumped whenever the statements are replaced, so that a use that began
    // before leaves the finalized ones alone.
    unsigned mStatementGeneration = 0;
    // The writer lock, and the flag that drops events raised inside the
    // write path (only read or written with the lock held).
    std::recursive_mutex mLock;
    bool mWriting = false;
    std::unique_ptr<LoggerSettings> mSettings;
    DB* mDB;                          // not owned
    LogsDBEngine* mEngine = nullptr;  // owned by the database
    std::unique_ptr<FSHelper> mFSHelper;
    std::string mVolume;  // empty: in memory
    std::string mPrefix;  // the attached name, empty for the main database
    std::map<int, CodeEntry> mCodes;
    int64_t mLastPurge = 0;
    int mAttachIndex = 0;                // the next attached name is db_<n>
    bool mVolumeNotReadyLogged = false;  // in memory the event comes once
    bool mSinkInstalled = false;
};
