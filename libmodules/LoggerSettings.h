#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "db/CommandListener.h"
#include "db/DBListener.h"
#include "libmodules/LogEnums.h"
#include "libmodules/LogQueryParams.h"

class Logger;

// The event log's settings and commands. As the listener of
// "/config/logging/general" it takes the keep period, the severity filter
// and the volume from the configuration and audits their changes; as the
// command listener of class "GenLogConfig" it serves "clear", "query" and
// "pagedQuery". Main thread only, but for the keep period and the severity
// filter, which the event log's writers read on any thread.
class LoggerSettings : public DBListener, public CommandListener {
public:
    static const char kPath[];

    // Registers the listener and the commands with db.
    LoggerSettings(DB* db, Logger* logger);
    ~LoggerSettings() override;
    LoggerSettings(const LoggerSettings&) = delete;
    LoggerSettings& operator=(const LoggerSettings&) = delete;

    const char* name() override { return "logger"; }
    // Puts the file-system helper's choice in place of "Automatic".
    bool canonize(DB* db, DBTransaction* txn, const std::string& path, DataSet value,
                  std::vector<std::string>* problems) override;
    void apply(DB* db, DBTransaction* txn, const std::string& path, DataSet value) override;

    DataSet execute(const std::string& classId, const std::string& method, const std::string& path,
                    DataSet* object, DataSet* params, const std::string& user) override;

    // Seconds; ten days until the configuration is applied.
    int64_t getKeepPeriod() const { return mKeepPeriod.load(); }
    // The least severe severity still stored (-1 for an unknown name).
    E_LogSeverity getMinSeverity() const { return mMinSeverity.load(); }
    const std::string& getVolume() const { return mVolume; }

private:
    // A query from a command's parameters; absent or empty ones take their
    // defaults.
    LogQueryParams queryParams(DataSet* params) const;

    std::atomic<int64_t> mKeepPeriod{864000};
    std::atomic<int> mMinSeverity{6};
    DB* mDB;            // not owned
    Logger* mLogger;    // owns this
    DataSet mSettings;  // as last applied; null before
    std::string mVolume;
    bool mListening = false;
    std::vector<std::string> mCommands;  // the methods registered
};
