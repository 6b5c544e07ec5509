// The event log's queries and the clearing of a topic. Main thread only.

#include <strings.h>

#include <cstring>

#include "common/Clock.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "common/TimeDate.h"
#include "db/Enums.h"
#include "db/SchemaClass.h"
#include "libmodules/Logger.h"

namespace {

// The columns a query may be sorted by, and how the query names them.
struct SortColumn {
    const char* name;
    const char* sql;
};
// Only the sql texts in this table reach a query, so a sort name supplied by a caller is looked up
// and never pasted in. Both joined tables have a code column, so "code" has to map to the
// qualified name; a bare one would be ambiguous to SQLite.
const SortColumn kSortColumns[] = {
    {"id", "id"},
    {"time", "time"},
    {"topic", "topic"},
    {"severity", "severity"},
    {"code", "logcodes.code"},
    {"logcodes.code", "logcodes.code"},
    {"message", "message"},
    {"username", "username"},
    {"details", "details"},
    {"source", "source"},
    {"source_type", "source_type"},
};

// Ignores case, so "TIME" finds "time". Null means the name is no sortable column, and the caller
// must refuse it.
const char* sortColumn(const std::string& name) {
    for (const SortColumn& column : kSortColumns)
        if (strcasecmp(column.name, name.c_str()) == 0) return column.sql;
    return nullptr;
}

// count + 1 rows are read to tell whether more match; -1 reads them all.
int64_t rowLimitFor(int countLimit) {
    // Widened before the addition so that the largest int does not overflow. A limit of 20 reads
    // up to 21 rows and a limit of 0 reads one; SQLite takes a negative LIMIT as no limit.
    return countLimit < 0 ? -1 : static_cast<int64_t>(countLimit) + 1;
}

// The oldest time stamp a query accepts, inclusive. Age 0 gives the current second itself; the
// product is computed in 64 bits, so a large number of days does not overflow an int.
int64_t timeBoundFor(int maxAgeDays) {
    return static_cast<int64_t>(Clock::get().now()) -
           static_cast<int64_t>(maxAgeDays) * kSecondsPerDay;
}

// The low byte of an extended result code is its primary code: SQLITE_CORRUPT_VTAB is 267, or 256
// + 11, and so counts as SQLITE_CORRUPT, which is 11.
bool isCorrupt(int rc) {
    int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// One value bound to a composed query.
struct Binding {
    explicit Binding(int64_t n) : isText(false), number(n) {}
    explicit Binding(const std::string& t) : isText(true), number(0), text(t) {}
    bool isText;
    int64_t number;
    // Owned here because BasicQuery binds a pointer into it without letting SQLite copy the text.
    std::string text;
};

}  // namespace

// For the prefix "db_1" the tables are "db_1.logs" and the unprefixed "logcodes". The text ends
// inside the WHERE clause, so conditions are appended with AND. getDataSetFromLog reads the
// columns by position: changing their order here means changing the indexes there. The join leaves
// out events whose code has no logcodes row.
std::string Logger::selectHead(const std::string& prefix) {
    std::string p = prefix.empty() ? prefix : prefix + ".";
    return "SELECT id,time,topic,severity,logcodes.code,message,username,details,source,"
           "source_type FROM " +
           p + "logs,logcodes WHERE " + p + "logs.code=logcodes.code ";
}

DataSet Logger::Query(E_LogTopic topic, E_LogSeverity severity, int minId, int countLimit,
                      int maxAgeDays, bool descending, const std::string& detailsField,
                      const std::string& detailsValue, E_LogSourceType sourceType) {
    LogQueryParams params;
    params.topic = topic;
    params.severity = severity;
    params.minId = minId;
    params.countLimit = countLimit;
    params.maxAgeDays = maxAgeDays;
    params.descending = descending;
    params.detailsField = detailsField;
    params.detailsValue = detailsValue;
    params.sourceType = sourceType;
    return Query(params);
}

DataSet Logger::Query(const LogQueryParams& params) {
    if (!mDatabase) throw Exception("Error during log query: the event log is not open");
    // The prepared statements have no place for sort fields, an offset, a source type or a details
    // filter; a query with one of these gets its own SQL. Half a details pair counts as no filter
    // and stays on the prepared path.
    bool composed = !params.sortFields.empty() || params.startFrom != 0 ||
                    params.sourceType != LOG_SOURCE_ALL ||
                    (!params.detailsField.empty() && !params.detailsValue.empty());
    if (composed) return BasicQuery(params);
    sqlite3_stmt* statement;
    // QueryInternal repeats this test on the topic to decide whether to bind it. The two must
    // agree, or each value would land one parameter off.
    if (params.topic != LOG_TOPIC_ALL)
        statement = params.descending ? mStatements.topicDesc.get() : mStatements.topicAsc.get();
    else
        statement = params.descending ? mStatements.anyDesc.get() : mStatements.anyAsc.get();
    return QueryInternal(statement, params.topic, params.severity, params.minId, params.countLimit,
                         params.maxAgeDays);
}

DataSet Logger::QueryInternal(sqlite3_stmt* statement, E_LogTopic topic, E_LogSeverity severity,
                              int minId, int countLimit, int maxAgeDays) {
    if (!statement)
        throw Exception(StringUtils::formatString(0, "Error during log query: %s",
                                                  sqlite_err_str(SQLITE_MISUSE)));
    int64_t rowLimit = rowLimitFor(countLimit);
    // Made before the first binding, so the throws below also leave the statement reset and
    // without bindings for the next query.
    StatementUse use(*this, statement);
    int index = 1;
    // The order is topic, severity, minimum id, time, row limit. Without a topic the severity
    // becomes parameter 1, hence the running index.
    if (topic != LOG_TOPIC_ALL) sqlite3_bind_int(statement, index++, topic);
    sqlite3_bind_int(statement, index++, severity);
    sqlite3_bind_int(statement, index++, minId);
    sqlite3_bind_int64(statement, index++, timeBoundFor(maxAgeDays));
    sqlite3_bind_int64(statement, index++, rowLimit);

    DataSet result(DataSet::OBJECT, nullptr, nullptr, false);
    result.setAttribute("hasMore", DataSet(false));
    result.setAttribute("logs", DataSet(DataSet::LIST, nullptr, nullptr, false));
    // Rows added through list show up in result, so it is not attached again at the end.
    DataSet list = result.get("logs");
    bool hasMore = false;
    int rc = collectRows(statement, rowLimit, list, hasMore);
    // The recovery replaces every statement; the use above then leaves this
    // finalized one alone.
    if (isCorrupt(rc)) recoverCorruptDatabase();
    // A query that met corruption still fails after the recovery: rc keeps the old result and
    // nothing is run again on the new store.
    if (rc != SQLITE_DONE)
        throw Exception(
            StringUtils::formatString(0, "Error during log query: %s", sqlite_err_str(rc)));
    // Set in place: "hasMore" stays ahead of "logs".
    result.get("hasMore").setValue(hasMore ? "true" : "false");
    return result;
}

// Composes the SQL from fixed fragments and keeps the values apart in bindings. Each "?" must be
// matched by one binding added in the same order, because they are numbered by position later.
DataSet Logger::BasicQuery(const LogQueryParams& params) {
    std::string sql = selectHead(mPrefix);
    std::vector<Binding> bindings;
    if (params.topic != LOG_TOPIC_ALL) {
        sql += " AND topic = ?";
        bindings.emplace_back(params.topic);
    }
    sql += " AND severity <= ? AND id >= ? AND time >= ?";
    bindings.emplace_back(params.severity);
    bindings.emplace_back(params.minId);
    bindings.emplace_back(timeBoundFor(params.maxAgeDays));
    // Items with LIKE's wildcards or a blank can't be matched exactly: the
    // filter is left out for them.
    if (!params.detailsField.empty() && !params.detailsValue.empty() &&
        StringUtils::isValidQueryElement(params.detailsField) &&
        StringUtils::isValidQueryElement(params.detailsValue)) {
        // The pattern for field "port" and value "S1" is "%port:S1%". It matches anywhere in the
        // details, so "port:S10" is found too.
        sql += " AND details LIKE ?";
        bindings.emplace_back("%" + params.detailsField + ":" + params.detailsValue + "%");
    }
    if (params.sourceType != LOG_SOURCE_ALL) {
        sql += " AND source_type = ?";
        bindings.emplace_back(enumString("LogSourceType", params.sourceType));
    }
    sql += " ORDER BY ";
    for (const LogQuerySortField& field : params.sortFields) {
        const char* column = sortColumn(field.field);
        // Thrown before anything is prepared, so an unknown name never gets as far as the
        // database.
        if (!column) throw Exception("Error creating log query: no such column: " + field.field);
        // Each field leaves a comma behind for the id term that follows. Sorting by code up and
        // time down gives "logcodes.code ASC ,time DESC , id DESC". The id comes last to put rows
        // with equal sort values in a definite order, which paging by offset relies on.
        sql += std::string(column) + (field.ascending ? " ASC ," : " DESC ,");
    }
    sql += params.descending ? " id DESC" : " id ASC";
    int64_t rowLimit = rowLimitFor(params.countLimit);
    sql += " LIMIT ? OFFSET ? ;";
    bindings.emplace_back(rowLimit);
    bindings.emplace_back(static_cast<int64_t>(params.startFrom));

    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(mDatabase.get(), sql.c_str(), -1, &raw, nullptr);
    // Takes ownership before rc is looked at, so the throw below finalizes whatever was prepared.
    Stmt statement(raw);
    if (rc != SQLITE_OK)
        throw Exception(
            StringUtils::formatString(0, "Error creating log query: %s", sqlite_err_str(rc)));
    int index = 1;
    for (const Binding& b : bindings) {
        if (b.isText)
            sqlite3_bind_text(raw, index++, b.text.c_str(), -1, SQLITE_STATIC);
        else
            sqlite3_bind_int64(raw, index++, b.number);
    }

    DataSet result(DataSet::OBJECT, nullptr, nullptr, false);
    result.setAttribute("hasMore", DataSet(false));
    result.setAttribute("logs", DataSet(DataSet::LIST, nullptr, nullptr, false));
    DataSet list = result.get("logs");
    bool hasMore = false;
    rc = collectRows(raw, rowLimit, list, hasMore);
    if (isCorrupt(rc)) {
        // This statement is not one of mStatements, so replacing those would not finalize it. It
        // has to go before the recovery replaces the store it reads from; raw must not be used
        // afterwards.
        statement.reset();
        recoverCorruptDatabase();
    }
    if (rc != SQLITE_DONE)
        throw Exception(
            StringUtils::formatString(0, "Error during log query: %s", sqlite_err_str(rc)));
    // Set in place: "hasMore" stays ahead of "logs".
    result.get("hasMore").setValue(hasMore ? "true" : "false");
    return result;
}

// With a limit of 20, rowLimit is 21: rows 1 to 20 are added and row 21 only sets hasMore. The
// loop goes on instead of leaving there, because callers accept nothing but SQLITE_DONE as
// success; the LIMIT in the SQL keeps that to one more step.
int Logger::collectRows(sqlite3_stmt* statement, int64_t rowLimit, DataSet& list, bool& hasMore) {
    int64_t count = 0;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        if (rowLimit != -1 && ++count >= rowLimit) {
            hasMore = true;  // the one row beyond the count limit
            continue;
        }
        DataSet event = getDataSetFromLog(statement);
        // A row whose code is missing from mCodes is dropped but has already been counted, so a
        // page can hold fewer events than its limit while hasMore is true.
        if (event != DataSet::NullDataSet) list.add(event, -1, true);
    }
    return rc;
}

// The column numbers are positions in selectHead's list. The event takes the class of its
// catalogue entry, and the attributes keep the order in which they are set here.
DataSet Logger::getDataSetFromLog(sqlite3_stmt* statement) {
    int code = sqlite3_column_int(statement, 4);
    std::map<int, CodeEntry>::const_iterator entry = mCodes.find(code);
    if (entry == mCodes.end()) return DataSet::NullDataSet;
    DataSet event(DataSet::OBJECT, entry->second.eventClass->getId().c_str(), nullptr, false);
    event.setAttribute("id", DataSet(static_cast<long long>(sqlite3_column_int64(statement, 0))));
    event.setAttribute("time",
                       DataSet(tDateTime(static_cast<long>(sqlite3_column_int64(statement, 1)))));
    // A NULL user becomes a null attribute, whereas a NULL source below becomes an empty text.
    const unsigned char* user = sqlite3_column_text(statement, 6);
    event.setAttribute("username",
                       user ? DataSet(reinterpret_cast<const char*>(user)) : DataSet::NullDataSet);
    AddDetails(code, event, sqlite3_column_text(statement, 7));
    const unsigned char* source = sqlite3_column_text(statement, 8);
    event.setAttribute("source", DataSet(source ? reinterpret_cast<const char*>(source) : ""));
    return event;
}

void Logger::AddDetails(int code, DataSet& event, const unsigned char* details) {
    std::map<int, CodeEntry>::const_iterator entry = mCodes.find(code);
    if (entry == mCodes.end() || !entry->second.items || entry->second.items->empty()) return;
    std::vector<std::string>* items = entry->second.items.get();
    // getFromString cuts the text as it reads: it works on a copy.
    const char* text = details ? reinterpret_cast<const char*>(details) : "";
    std::vector<char> copy(text, text + strlen(text) + 1);
    char* cursor = copy.data();
    int next = 0;
    int count = static_cast<int>(items->size());
    for (int i = 0; i < count; ++i) {
        char* value = nullptr;
        // Items before next, and those left once the text is used up, are set to null instead of
        // being skipped. Events of one code therefore have the same attributes whatever their
        // details contain.
        if (i >= next && *cursor) value = getFromString(cursor, items, i, next);
        event.setAttribute((*items)[i].c_str(), value ? DataSet(value) : DataSet::NullDataSet);
    }
}

void Logger::ClearLogs(E_LogTopic topic) {
    sqlite3_stmt* statement = mStatements.clearTopic.get();
    if (!statement) return;
    StatementUse use(*this, statement);
    // Topic 0 is bound like the others: unlike the queries, clearing has a single statement, which
    // must itself take 0 as every topic.
    sqlite3_bind_int(statement, 1, topic);
    sqlite3_step(statement);
}
