#pragma once

#include "db/DBEngine.h"

class Logger;

// The read-only engine "logs": a read of "/logs" gives the newest events of
// the event log (at most 50, of the last 100 days, newest first); every
// write fails. Created by the event log, owned by the database. Main
// thread only.
class LogsDBEngine : public DBEngine {
public:
    LogsDBEngine(DB* db, Logger* logger);

    DataSet get(std::vector<std::string>& path) override;
    DataSet set(std::vector<std::string>& path, DataSet value) override;
    DataSet add(std::vector<std::string>& path, DataSet value, int pos) override;
    DataSet remove(std::vector<std::string>& path) override;
    // The event log keeps its own data.
    void flush() override {}

    // Called by an event log that goes before the database: reads fail then.
    void detach() { mLogger = nullptr; }

private:
    Logger* mLogger;  // not owned
};
