// The event log's store: construction, catalogue, statements, the write
// path, the purge, the database id and the debug-log sink.

#include "libmodules/Logger.h"

#include "common/Clock.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/DBException.h"
#include "db/Enums.h"
#include "db/Schema.h"
#include "db/SchemaClass.h"
#include "libmodules/FSHelper.h"
#include "libmodules/LogWriter.h"
#include "libmodules/LoggerSettings.h"
#include "libmodules/LogsDBEngine.h"

// Null until a logger is published. Both the constructor and instance() fill it by
// compare-and-exchange from null, so the first logger stays and a later one does not replace it.
std::atomic<Logger*> Logger::sInstance{nullptr};

namespace {

// Counted in ids and not in rows; the logs_limit trigger below applies it at each insert.
const int kMaxStoredEvents = 5000;
// Same unit as Clock's now(), as is the slack below.
const int64_t kLogPurgeInterval = 3600;
// How far ahead of the clock an event's time may lie before the purge removes it.
const int64_t kFutureSlack = 86400;

// Sets a flag for the life of a scope, on every way out.
class FlagScope {
public:
    // Not made for nesting: the destructor sets false whatever the flag was before. Callers
    // therefore test the flag and return before they create a scope on it.
    explicit FlagScope(bool& flag) : mFlag(flag) { mFlag = true; }
    ~FlagScope() { mFlag = false; }
    // A copy would clear the flag when it goes, while the first scope is still running.
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    // A reference, so the flag has to outlive the scope.
    bool& mFlag;
};

// Makes a schema name ready to stand before a table name: "old" becomes "old." and an empty prefix
// stays empty, which leaves the table name unqualified.
std::string dotted(const std::string& prefix) { return prefix.empty() ? prefix : prefix + "."; }

// text as an SQL string literal.
std::string quoted(const std::string& text) {
    // A quote inside the text is doubled, so it's becomes 'it''s'. This is needed for the DEFAULT
    // clause of a CREATE TABLE, where SQLite accepts no bound parameter.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// The four codes must stay consecutive from 10001, because takesDebugLine() uses code - 10001 as
// an array index.
bool isDebugLogCode(int code) { return code >= 10001 && code <= 10004; }

}  // namespace

// Creates the logger on first use. The source type matters just for that call; an existing logger
// keeps its own.
void Log(int code, const std::string& user, const std::string& details) {
    Logger::instance(LOG_SOURCE_LOCAL)->Log(code, user, details);
}

// The sink that the constructor hooks into the debug log. Logging an event can write debug lines
// itself, and these would come back here without end, so a line written by the same thread
// meanwhile is dropped.
void DLoggerLog(int code, const char* text) {
    // Per thread: a line another thread writes meanwhile is still an event.
    static thread_local bool tBusy = false;
    if (tBusy) return;
    // Uses current() and not instance(), so that a debug line never brings a logger into being,
    // not even while one is under construction.
    Logger* logger = Logger::current();
    if (!logger) return;
    // Most debug lines go nowhere but the console: skip the event's work.
    if (!logger->takesDebugLine(code)) return;
    // Builds the item:value form of the catalogue events by hand: the text "x" becomes
    // "details:x", and a null text becomes "details:" with nothing after it.
    std::string details = std::string("details:") + (text ? text : "");
    FlagScope busy(tBusy);
    logger->Log(code, "", details);
}

// After the first call this is a plain atomic load, and type is ignored. No lock is held while the
// logger is built.
Logger* Logger::instance(E_LogSourceType type) {
    Logger* logger = sInstance.load();
    if (logger) return logger;
    // Lives until the process ends. Kept also when its database could not be
    // opened (it then drops every event): one attempt per process.
    Logger* created = new Logger(DB::instance(), type);
    Logger* none = nullptr;
    // The constructor has normally published the object already, and then this exchange changes
    // nothing. When the constructor returned early because the database did not open, this is the
    // step that publishes it, so that the next call does not try again.
    sInstance.compare_exchange_strong(none, created);
    return sInstance.load();
}

// May return null; callers have to check.
Logger* Logger::current() { return sInstance.load(); }

// The steps build on one another: the tables must exist before the catalogue is filled and before
// the statements are prepared, since SQLite checks table names when it prepares. The settings
// follow, and until they are there StoreLog() stores nothing.
Logger::Logger(DB* db, E_LogSourceType type)
    : IdleServiceHandler(10), mOwnSourceType(type), mDB(db) {
    DlogFunc(4, "Starting Logger");

    sqlite3* handle = nullptr;
    // An in-memory database belongs to this one connection, so its events are gone when the handle
    // is closed. SQLITE_OPEN_FULLMUTEX makes SQLite serialise the calls of several threads on the
    // connection.
    int rc = sqlite3_open_v2(":memory:", &handle,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        DlogFunc(1, "Error opening log DB");
        rs_assertFailed("rc == SQLITE_OK", __FILE__, __LINE__);
        // SQLite may hand out a handle even when opening fails, and it has to be closed; closing a
        // null handle does nothing. mDatabase stays null, which the methods below take as the sign
        // to do nothing.
        sqlite3_close(handle);
        return;
    }
    mDatabase.reset(handle);

    CreateTables();
    InitLogMessages();
    InitStatements("");
    updateLogDbId("");

    mSettings.reset(new LoggerSettings(mDB, this));
    std::unique_ptr<LogsDBEngine> engine(new LogsDBEngine(mDB, this));
    // The raw pointer is taken before ownership moves to mDB. The destructor needs it to detach
    // the engine.
    LogsDBEngine* registered = engine.get();
    mDB->registerEngine("logs", std::move(engine), false);
    mEngine = registered;

    // From here on nothing throws: the process-wide hooks are set last.
    Logger* none = nullptr;
    sInstance.compare_exchange_strong(none, this);
    // A second logger built while one is published does not take over the debug log; it works for
    // those who hold it directly.
    if (sInstance.load() == this) {
        registerLoggerFunc(DLoggerLog);
        // Remembered so that the destructor removes the hook just when this object installed it.
        mSinkInstalled = true;
    }
    ServiceDispatcher::instance()->registerIdleHandler(this);
}

// First cuts the ways in, which are the idle calls, the debug-log sink and the shared pointer, and
// then takes the inside apart.
Logger::~Logger() {
    ServiceDispatcher::instance()->unregisterIdleHandler(this);
    if (mSinkInstalled) registerLoggerFunc(nullptr);
    Logger* self = this;
    // Clears the pointer just when it names this object; another published logger is left alone.
    sInstance.compare_exchange_strong(self, nullptr);
    // The engine is owned by mDB and may outlive this object, so it is told to let go of it. It is
    // null when the database did not open.
    if (mEngine) mEngine->detach();
    mSettings.reset();
    ClearWriters();
    // Statements go before the connection, because SQLite does not fully close a connection that
    // still has prepared statements.
    TermStatements();
    mDatabase.reset();
}

// ---- Tables and catalogue ----------------------------------------------

bool Logger::exec(const std::string& sql, const char* op, int line, bool report) {
    char* error = nullptr;
    int rc = sqlite3_exec(mDatabase.get(), sql.c_str(), nullptr, nullptr, &error);
    // report is false for statements that are expected to fail, such as the ALTER TABLE steps, so
    // they leave no line in the debug log.
    if (rc != SQLITE_OK && report)
        DlogFunc(4, "%s:%d %s", op, line, error ? error : sqlite_err_str(rc));
    // Accepts null, so it needs no check after a success.
    sqlite3_free(error);
    return rc == SQLITE_OK;
}

void Logger::CreateTables() {
    CreateNonPersTables();
    CreatePersistentTables("");
}

void Logger::CreateNonPersTables() {
    // Temporary because it is rebuilt from the schema at each construction. When two classes share
    // a code, REPLACE keeps the last message, topic and severity, whereas mCodes keeps the first
    // class.
    exec(
        "CREATE TEMPORARY TABLE IF NOT EXISTS logcodes (code INTEGER PRIMARY KEY ON CONFLICT "
        "REPLACE, topic INTEGER, severity INTEGER, message TEXT);",
        "CreateNonPersTables", __LINE__);
}

void Logger::CreatePersistentTables(std::string prefix) {
    prefix = dotted(prefix);
    std::string ownType;
    // The column holds the name of the source type and not its ordinal, so the default has to be
    // the name as well.
    enumString("LogSourceType", mOwnSourceType, ownType);
    std::string defaultType = quoted(ownType);
    // dummy is the key that holds the table to one row: GetLogDBID() inserts with dummy 1 each
    // time, and from the second time on the conflict is ignored.
    exec("CREATE TABLE IF NOT EXISTS " + prefix +
             "logid (dummy INTEGER PRIMARY KEY ON CONFLICT IGNORE, id INTEGER, time INTEGER);",
         "CreatePersistentTables", __LINE__);
    // AUTOINCREMENT keeps ids growing even after rows were deleted, so an id is not given out
    // twice and the order of ids is the order of insertion.
    exec("CREATE TABLE IF NOT EXISTS " + prefix +
             "logs (id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER, code INTEGER, username "
             "TEXT, details TEXT, source TEXT, source_type TEXT DEFAULT " +
             defaultType + ");",
         "CreatePersistentTables", __LINE__);
    // Bring a table of the older layout up to date; on a current one they fail.
    exec("ALTER TABLE " + prefix + "logs ADD COLUMN source TEXT;", "", 0, false);
    exec("ALTER TABLE " + prefix + "logs ADD COLUMN source_type TEXT DEFAULT " + defaultType + ";",
         "", 0, false);
    // With a newest id of 5003, rows with an id of 3 or less go and 4 to 5003 stay, which is 5000.
    // Gaps left by a purge count too, so fewer rows may remain. SQLite wants unqualified table
    // names inside a trigger body, so just the trigger's own name takes the prefix.
    exec("CREATE TRIGGER IF NOT EXISTS " + prefix +
             "logs_limit AFTER INSERT ON logs BEGIN DELETE FROM logs WHERE id <= (SELECT MAX(id) "
             "FROM logs) - " +
             std::to_string(kMaxStoredEvents) + "; END;",
         "CreatePersistentTables", __LINE__);
    // One row for a host name: inserting a known host replaces its dbid and logid, so no separate
    // update is needed.
    exec("CREATE TABLE IF NOT EXISTS " + prefix +
             "agents (hostname TEXT PRIMARY KEY ON CONFLICT REPLACE, dbid INTEGER, logid "
             "INTEGER);",
         "CreatePersistentTables", __LINE__);
}

void Logger::InitLogMessages() {
    Schema* schema = mDB->getSchema();
    SchemaClass* logClass = nullptr;
    // Without a Log class the catalogue stays empty, and the logger still works: codes then count
    // as unknown, with severity 7 and an empty message.
    try {
        logClass = schema->getClass("Log");
    } catch (const DBException&) {
        DlogFunc(2, "Logger - the schema defines no event classes");
        return;
    }
    // Fields of the base class come first by position; those from this count on are the event's
    // own items.
    int baseFieldCount = static_cast<int>(logClass->size());
    for (const auto& entry : schema->getClasses()) {
        SchemaClass* eventClass = entry.second;
        if (!eventClass->isExtends(logClass)) continue;
        std::string codeText = eventClass->getMeta("code", nullptr);
        int code = 0;
        // A code that is not a number ends the construction with an exception. That happens before
        // any process-wide hook is set, so nothing points to the failed object.
        if (!StringUtils::s2i(codeText, code))
            throw Exception("Invalid log code " + codeText + " for log " + eventClass->getId());
        E_LogTopic topic = enumOrdinal("LogTopic", eventClass->getMeta("topic", nullptr));
        E_LogSeverity severity =
            enumOrdinal("LogSeverity", eventClass->getMeta("severity", nullptr));
        AddLogMessage(code, topic, severity, eventClass->getMeta("msg", nullptr));
        AddLogCode(eventClass, code, baseFieldCount);
    }
}

void Logger::AddLogMessage(int code, E_LogTopic topic, E_LogSeverity severity,
                           const std::string& message) {
    // Bound, not spliced: a message may hold any character.
    Stmt insert = prepare("INSERT INTO logcodes VALUES(?1,?2,?3,?4);", __LINE__);
    // prepare() has reported the failure already; the code then stays unknown.
    if (!insert) return;
    sqlite3_bind_int(insert.get(), 1, code);
    sqlite3_bind_int(insert.get(), 2, topic);
    sqlite3_bind_int(insert.get(), 3, severity);
    // SQLITE_STATIC means SQLite does not copy the text. message outlives the step below, so that
    // holds.
    sqlite3_bind_text(insert.get(), 4, message.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(insert.get());
}

// Records the item names of a code in order of their position, which the order of iteration need
// not follow. With six base fields and a class of eight, extra is 2, and the field at position 7
// lands in slot 1.
void Logger::AddLogCode(SchemaClass* eventClass, int code, int baseFieldCount) {
    if (!eventClass) return;
    // items stays null for an event that adds no fields to the base class.
    CodeEntry entry{eventClass, nullptr};
    int extra = static_cast<int>(eventClass->size()) - baseFieldCount;
    if (extra > 0) {
        entry.items.reset(new std::vector<std::string>(extra));
        for (auto it = eventClass->begin(); it != eventClass->end(); ++it) {
            int slot = it->second.position - baseFieldCount;
            // Base fields give a negative slot and are skipped here.
            if (slot >= 0 && slot < extra) (*entry.items)[slot] = it->first;
        }
    }
    // The first class of a code keeps its items.
    mCodes.emplace(code, std::move(entry));
}

// ---- Statements --------------------------------------------------------

Logger::Stmt Logger::prepare(const std::string& sql, int line) {
    // A statement that cannot be prepared comes back empty, not as an exception, so users test it
    // before binding. The line number passed in tells in the debug log which one failed.
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(mDatabase.get(), sql.c_str(), -1, &statement, nullptr);
    if (rc != SQLITE_OK) {
        DlogFunc(4, "%s:%d Error:%d", "InitStatements", line, rc);
        sqlite3_finalize(statement);
        statement = nullptr;
    }
    return Stmt(statement);
}

void Logger::InitStatements(std::string prefix) {
    // selectHead() gets the bare prefix, so it has to be called before the dot is added.
    const std::string select = selectHead(prefix);
    prefix = dotted(prefix);
    // Starts with AND, so the select head must end inside a WHERE clause. Smaller severity
    // ordinals are more severe, hence <=. The topic takes the first parameter, which moves the
    // others up by one compared with anyFilter and makes the limit ?5 instead of ?4.
    const std::string topicFilter =
        " AND topic = ?1 AND severity <= ?2 AND id >= ?3 AND time >= ?4 ORDER BY id ";
    const std::string anyFilter = " AND severity <= ?1 AND id >= ?2 AND time >= ?3 ORDER BY id ";

    Statements& s = mStatements;
    s.insert = prepare("INSERT INTO " + prefix +
                           "logs (time,code,username,details,source,source_type) VALUES "
                           "(?1,?2,?3,?4,?5,?6);",
                       __LINE__);
    // SQLite reads a negative LIMIT as no limit, which fits the -1 of LogQueryParams::countLimit.
    s.topicDesc = prepare(select + topicFilter + "DESC LIMIT ?5 ;", __LINE__);
    s.anyDesc = prepare(select + anyFilter + "DESC LIMIT ?4 ;", __LINE__);
    s.topicAsc = prepare(select + topicFilter + "ASC LIMIT ?5 ;", __LINE__);
    s.anyAsc = prepare(select + anyFilter + "ASC LIMIT ?4 ;", __LINE__);
    // Topic 0 is every topic, as in the queries.
    s.clearTopic = prepare("DELETE FROM " + prefix + "logs WHERE id IN (SELECT id FROM " + prefix +
                               "logs,logcodes WHERE " + prefix +
                               "logs.code = logcodes.code AND (?1 = 0 OR topic = ?1) );",
                           __LINE__);
    s.purgeOld = prepare("DELETE FROM " + prefix + "logs WHERE time <= ?1;", __LINE__);
    s.purgeFuture = prepare("DELETE FROM " + prefix + "logs WHERE time > ?1;", __LINE__);
    s.codeLookup =
        prepare("SELECT topic, severity, message FROM logcodes WHERE code = ?1;", __LINE__);
    s.agentSelect =
        prepare("SELECT dbid,logid FROM " + prefix + "agents WHERE hostname = ?1;", __LINE__);
    s.agentInsert = prepare(
        "INSERT INTO " + prefix + "agents (hostname,dbid,logid) VALUES (?1,?2,?3);", __LINE__);
}

void Logger::TermStatements() {
    // Assigning an empty set releases the prepared ones. The generation number changes with it, so
    // code that noted the earlier number can tell that its statement is gone.
    mStatements = Statements();
    ++mStatementGeneration;
}

// ---- Writing -----------------------------------------------------------

void Logger::Log(int code, const std::string& user, const std::string& details) {
    // The time is taken before the lock, so an event that has to wait still carries the moment it
    // was raised.
    LogInternal(code, user, details, Clock::get().now(), "", mOwnSourceType);
}

// The path of an event: look up its code, echo it to the debug log, hand it to the writers, store
// it. The lock is held throughout, so writers see events one at a time, and it is recursive
// because the lookup and StoreLog() lock it again.
void Logger::LogInternal(int code, const std::string& user, const std::string& details,
                         int64_t time, const std::string& source, E_LogSourceType sourceType) {
    if (!mDatabase) return;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (mWriting) return;  // raised from inside the write path on this thread
    // Set under the lock, so another thread waits for its turn and never finds it true; a call
    // that does find it true comes from the thread that is writing.
    FlagScope writing(mWriting);

    // What an unknown code keeps, because a failed lookup leaves these values alone.
    E_LogTopic topic = LOG_TOPIC_ALL;
    E_LogSeverity severity = LOG_SEVERITY_UNKNOWN_CODE;
    std::string message;
    GetLogCodeParams(code, topic, severity, message);
    // The codes 10001 to 10004 stand for debug lines, and echoing them would write the same line
    // again.
    if (!isDebugLogCode(code)) DlogFunc(3, "%s %s (%d)", message.c_str(), details.c_str(), code);
    for (const std::unique_ptr<LogWriter>& writer : mWriters)
        writer->Log(code, topic, severity, message, user, details, time, source, sourceType);
    StoreLog(code, user, details, time, source, sourceType);
}

void Logger::StoreLog(int code, const std::string& user, const std::string& details, int64_t time,
                      const std::string& source, E_LogSourceType sourceType) {
    // Settings come last in the construction: nothing is stored before.
    if (!mDatabase || !mSettings) return;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    // Keeps events up to and including the limit: with a minimum severity of 4, an event of
    // severity 4 is stored and one of 5 is not.
    if (GetLogSeverity(code) > mSettings->getMinSeverity()) return;
    sqlite3_stmt* insert = mStatements.insert.get();
    if (!insert) return;
    // Bound without copying: every text lives until the statement is reset.
    const std::string typeName = enumString("LogSourceType", sourceType);
    StatementUse use(*this, insert);
    sqlite3_bind_int64(insert, 1, time);
    sqlite3_bind_int(insert, 2, code);
    sqlite3_bind_text(insert, 3, user.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, details.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, source.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, typeName.c_str(), -1, SQLITE_STATIC);
    // The insert also fires logs_limit, so trimming old events needs no step here.
    sqlite3_step(insert);
}

// Returns false and leaves the three outputs untouched when the code is not in the catalogue, so
// callers set their defaults first.
bool Logger::GetLogCodeParams(int code, E_LogTopic& topic, E_LogSeverity& severity,
                              std::string& message) {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    sqlite3_stmt* lookup = mStatements.codeLookup.get();
    if (!lookup) return false;
    StatementUse use(*this, lookup);
    sqlite3_bind_int(lookup, 1, code);
    if (sqlite3_step(lookup) != SQLITE_ROW) return false;
    topic = sqlite3_column_int(lookup, 0);
    severity = sqlite3_column_int(lookup, 1);
    const unsigned char* text = sqlite3_column_text(lookup, 2);
    // Copied at once: the text belongs to SQLite and does not survive a reset of the statement.
    message = text ? reinterpret_cast<const char*>(text) : "";
    return true;
}

// A cheap test ahead of Logger::Log(), free of the lock once the severity is cached. Codes other
// than the four debug ones pass, since the write path applies the severity filter itself.
bool Logger::takesDebugLine(int code) {
    if (!isDebugLogCode(code)) return true;
    if (!mDatabase || !mSettings) return false;
    // Writers get events before the severity filter, so with a writer present no line may be
    // skipped here.
    if (mWriterCount.load(std::memory_order_relaxed) > 0) return true;
    // Code 10001 uses slot 0 and 10004 slot 3. A negative value means the severity has not been
    // looked up yet.
    std::atomic<int>& cached = mDebugSeverity[code - 10001];
    int severity = cached.load(std::memory_order_relaxed);
    if (severity < 0) {
        // The catalogue is fixed once built; a race only looks it up twice.
        severity = GetLogSeverity(code);
        cached.store(severity, std::memory_order_relaxed);
    }
    // The minimum severity is read anew at each call and not cached, since it is a setting, unlike
    // the catalogue's severity.
    return severity <= mSettings->getMinSeverity();
}

// Gives 7 for a code the catalogue lacks, so such an event is stored just when the minimum
// severity is at least 7.
E_LogSeverity Logger::GetLogSeverity(int code) {
    E_LogTopic topic = LOG_TOPIC_ALL;
    E_LogSeverity severity = LOG_SEVERITY_UNKNOWN_CODE;
    std::string message;
    GetLogCodeParams(code, topic, severity, message);
    return severity;
}

// ---- Purge and database id ---------------------------------------------

void Logger::IdleHandler() {
    if (!mDatabase || !mSettings) return;
    int64_t now = Clock::get().now();
    // Idle calls come far more often than a purge is due. With a last purge at 1000, a call at
    // 4600 gives 3600 and returns; one at 4601 purges.
    int64_t since = now - mLastPurge;
    // A clock set back (since < 0) purges at once.
    if (since >= 0 && since <= kLogPurgeInterval) return;
    mLastPurge = now;

    struct Purge {
        sqlite3_stmt* statement;
        int64_t bound;
    };
    // With now at 1000000 and a keep period of 600000, events up to and including 400000 are
    // deleted, and so are those later than 1086400. The second bound removes events stamped while
    // the clock ran ahead, which would otherwise outlast the keep period.
    const Purge purges[] = {{mStatements.purgeOld.get(), now - mSettings->getKeepPeriod()},
                            {mStatements.purgeFuture.get(), now + kFutureSlack}};
    for (const Purge& purge : purges) {
        // One purge still runs when the statement of the other could not be prepared.
        if (!purge.statement) continue;
        StatementUse use(*this, purge.statement);
        sqlite3_bind_int64(purge.statement, 1, purge.bound);
        sqlite3_step(purge.statement);
    }
}

unsigned short Logger::GetLogDBID(std::string prefix) {
    prefix = dotted(prefix);
    unsigned short drawn = 0;
    // Fills both bytes, so the id lies between 0 and 65535.
    sqlite3_randomness(sizeof(drawn), &drawn);
    // An existing row wins: a database keeps its id.
    Stmt insert = prepare("INSERT INTO " + prefix + "logid VALUES(1,?1,?2);", __LINE__);
    if (insert) {
        sqlite3_bind_int(insert.get(), 1, drawn);
        sqlite3_bind_int64(insert.get(), 2, Clock::get().now());
        sqlite3_step(insert.get());
    }
    Stmt select = prepare("SELECT id FROM " + prefix + "logid;", __LINE__);
    // Reads the row back instead of trusting the number drawn: on a database that had an id
    // already, the insert was ignored and the stored id differs from it.
    if (select && sqlite3_step(select.get()) == SQLITE_ROW)
        return static_cast<unsigned short>(sqlite3_column_int(select.get(), 0));
    // Reached when the table could not be read; the id then holds for this call alone.
    return drawn;
}

// Copies the id to /status/logging/dbId in the main database. A failure is logged and otherwise
// ignored, so the event log works without it.
void Logger::updateLogDbId(std::string prefix) {
    unsigned short id = GetLogDBID(prefix);
    try {
        std::unique_ptr<DBTransaction> txn = mDB->startTransaction("");
        mDB->set("/status/logging/dbId", DataSet(static_cast<int>(id)), txn.get(), true);
        // A commit that returns false and an exception both end at the debug line below.
        if (mDB->commit(txn)) return;
    } catch (const std::exception&) {
    }
    DlogFunc(1, "couldn't set log DB id in the database");
}

// ---- Result-code texts -------------------------------------------------

const char* sqlite_err_str(int resultCode) {
    // The low byte is the primary result code and the bits above it refine the cause: 266, a
    // failed read, becomes 10, which is SQLITE_IOERR. The texts are literals, so callers must not
    // free them.
    switch (resultCode & 0xff) {
        case SQLITE_OK:
        // SQLITE_ROW and SQLITE_DONE are the normal results of a step, so they share the text of
        // success.
        case SQLITE_ROW:
        case SQLITE_DONE:
            return "not an error";
        case SQLITE_ERROR:
            return "SQL logic error or missing database";
        case SQLITE_PERM:
            return "access permission denied";
        case SQLITE_ABORT:
            return "callback requested query abort";
        case SQLITE_BUSY:
            return "database is locked";
        case SQLITE_LOCKED:
            return "database table is locked";
        case SQLITE_NOMEM:
            return "out of memory";
        case SQLITE_READONLY:
            return "attempt to write a readonly database";
        case SQLITE_INTERRUPT:
            return "interrupted";
        case SQLITE_IOERR:
            return "disk I/O error";
        case SQLITE_CORRUPT:
            return "database disk image is malformed";
        case SQLITE_FULL:
            return "database or disk is full";
        case SQLITE_CANTOPEN:
            return "unable to open database file";
        case SQLITE_EMPTY:
            return "table contains no data";
        case SQLITE_SCHEMA:
            return "database schema has changed";
        case SQLITE_TOOBIG:
            return "String or BLOB exceeded size limit";
        case SQLITE_CONSTRAINT:
            return "constraint failed";
        case SQLITE_MISMATCH:
            return "datatype mismatch";
        case SQLITE_MISUSE:
            return "library routine called out of sequence";
        case SQLITE_NOLFS:
            return "large file support is disabled";
        case SQLITE_AUTH:
            return "authorization denied";
        case SQLITE_FORMAT:
            return "auxiliary database format error";
        case SQLITE_RANGE:
            return "bind or column index out of range";
        case SQLITE_NOTADB:
            return "file is encrypted or is not a database";
        // Also takes valid codes that have no case above, such as SQLITE_NOTFOUND.
        default:
            return "unknown error";
    }
}
