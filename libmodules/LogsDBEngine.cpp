/*
 * Serves reads of "/logs" by passing them to the event log as one fixed query, and answers each
 * write with an exception.
 */
#include "libmodules/LogsDBEngine.h"

#include "db/DBException.h"
#include "libmodules/Logger.h"

namespace {
const int kMaxEvents = 50;
const int kMaxAgeDays = 100;
const char kReadOnly[] = "Logs DB does not support updates";
}  // namespace

LogsDBEngine::LogsDBEngine(DB* db, Logger* logger) : DBEngine(db, "logs"), mLogger(logger) {}

DataSet LogsDBEngine::get(std::vector<std::string>& path) {
    // The path holds what follows "/logs", so only a read of the whole list gets through.
    if (!path.empty()) throw DBException("Logs db - path  " + path[0] + " not supported");
    // Empty once detach() has been called, when the event log went before the database.
    if (!mLogger) throw DBException("Logs db - the event log is gone");
    return mLogger->Query(LOG_TOPIC_ALL, 7, 0, kMaxEvents, kMaxAgeDays, true, "", "",
                          LOG_SOURCE_ALL);
}

DataSet LogsDBEngine::set(std::vector<std::string>&, DataSet) { throw DBException(kReadOnly); }

DataSet LogsDBEngine::add(std::vector<std::string>&, DataSet, int) { throw DBException(kReadOnly); }

DataSet LogsDBEngine::remove(std::vector<std::string>&) { throw DBException(kReadOnly); }
