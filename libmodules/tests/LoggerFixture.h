#pragma once

// An event log over the daemon's own schema, with a manual clock and a
// writer that records every event, for the event log's tests.

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Clock.h"
#include "common/Dlog.h"
#include "db/DB.h"
#include "db/NonPersistentDBEngine.h"
#include "libmodules/FSHelper.h"
#include "libmodules/LogWriter.h"
#include "libmodules/Logger.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/ScopedEnv.h"
#include "testsupport/TempDir.h"

namespace logtest {

// Keeps the debug level for the life of the object.
class ScopedDebugLevel {
public:
    explicit ScopedDebugLevel(uint32_t level) : mSaved(gDLevel) { gDLevel = level; }
    ~ScopedDebugLevel() { gDLevel = mSaved; }
    ScopedDebugLevel(const ScopedDebugLevel&) = delete;
    ScopedDebugLevel& operator=(const ScopedDebugLevel&) = delete;

private:
    uint32_t mSaved;
};

// One event as a writer saw it.
struct SeenEvent {
    int code;
    E_LogTopic topic;
    E_LogSeverity severity;
    std::string message;
    std::string user;
    std::string details;
    int64_t time;
    std::string source;
    E_LogSourceType sourceType;
};

// Records every event; any thread. onEvent, when set, runs inside the
// write path (with the event log's lock held).
class RecordingWriter : public LogWriter {
public:
    void Log(int code, E_LogTopic topic, E_LogSeverity severity, const std::string& message,
             const std::string& user, const std::string& details, int64_t time,
             const std::string& source, E_LogSourceType sourceType) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mEvents.push_back(
                {code, topic, severity, message, user, details, time, source, sourceType});
        }
        if (onEvent) onEvent(code);
    }
    std::vector<SeenEvent> events() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    std::vector<SeenEvent> withCode(int code) const {
        std::vector<SeenEvent> out;
        for (const SeenEvent& e : events())
            if (e.code == code) out.push_back(e);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.clear();
    }

    std::function<void(int)> onEvent;

private:
    mutable std::mutex mMutex;
    std::vector<SeenEvent> mEvents;
};

// Volumes as mount paths in a temporary directory.
class TestFSHelper : public FSHelper {
public:
    bool getVolumePath(const std::string& volume, std::string& path, DBTransaction*) override {
        auto it = volumes.find(volume);
        if (it == volumes.end()) return false;
        path = it->second;
        return true;
    }
    std::string getAutomaticVolume(DBTransaction*) override { return automatic; }
    bool volumesReady() override { return ready; }

    std::map<std::string, std::string> volumes;
    std::string automatic;
    bool ready = true;
};

// Runs sql on a database file with the sqlite3 shell; its output, one line
// per row and "|" between columns.
inline std::string sqliteShell(const std::string& file, const std::string& sql) {
    std::string cmd = "sqlite3 -batch '" + file + "' \"" + sql + "\" 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return "popen failed";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
}

inline bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A database on the daemon's schema (in-memory "config"), a manual clock
// and an event log with a recording writer. Debug lines at level 3 (the
// echo of every event) are kept off the console.
class LoggerFixture : public ::testing::Test {
protected:
    LoggerFixture()
        : etc("ZYLOR_ETCDIR", buildpaths::data("/etc").c_str()), level(2), clockScope(&clock), db(new DB()) {
        db->registerEngine("config",
                           std::unique_ptr<DBEngine>(new NonPersistentDBEngine(db.get(), "config")),
                           false);
        logger.reset(new Logger(db.get(), LOG_SOURCE_LOCAL));
        db->setGenericLogger(logger.get());
        writer = new RecordingWriter;
        logger->AddWriter(std::unique_ptr<LogWriter>(writer));
    }
    ~LoggerFixture() override {
        db->setGenericLogger(nullptr);
        logger.reset();
    }

    // Every stored event that a query sees, oldest first.
    DataSet all() { return logger->Query(LOG_TOPIC_ALL, 7, 0, -1, 36500, false, "", "", 0); }
    int storedCount() { return all().get("logs").length(); }

    // Commits value at path of the logging settings.
    void setLogging(const char* item, DataSet value, const std::string& user = "admin") {
        std::unique_ptr<DBTransaction> txn = db->startTransaction(user);
        db->set(std::string("/config/logging/general/") + item, value, txn.get(), true);
        ASSERT_TRUE(db->commit(txn)) << txn->getError();
    }

    ScopedEnv etc;
    ScopedDebugLevel level;
    ManualClock clock;
    ScopedClock clockScope;
    std::unique_ptr<DB> db;
    std::unique_ptr<Logger> logger;
    RecordingWriter* writer;  // owned by the logger
};

}  // namespace logtest
