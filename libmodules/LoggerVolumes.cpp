// The event log on a storage volume, its writers and the events taken over
// from agents. Main thread only, but for the lock the switch takes against
// the write path.

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "common/StringUtils.h"
#include "common/TimeDate.h"
#include "db/DB.h"
#include "db/Enums.h"
#include "db/Schema.h"
#include "db/SchemaClass.h"
#include "libmodules/FSHelper.h"
#include "libmodules/LogCatalogue.h"
#include "libmodules/LogWriter.h"
#include "libmodules/Logger.h"
#include "libmodules/LoggerSettings.h"

namespace {

const char kLogDir[] = "/.zylor";
const char kLogFile[] = "logs.db";
const char kCorruptFile[] = "/logs.db.corrupt";
const int kAgentQueryLimit = 1000;

// Names that mean the in-memory log. "Automatic" gets this far when canonize found no volume to
// put in its place.
bool isMemoryName(const std::string& volume) {
    return volume.empty() || volume == "Automatic" || volume == "Memory";
}

}  // namespace

// Takes ownership and drops the former helper. Null is allowed: no volume can then be found, and
// SwitchVolume falls back to memory. The settings become the helper's listener, so they must exist
// by now to be registered here.
void Logger::SetFSHelper(std::unique_ptr<FSHelper> helper) {
    mFSHelper = std::move(helper);
    if (mFSHelper && mSettings) mFSHelper->registerListener(mSettings.get());
}

// Moves the log to the named volume, or to memory if the name means memory or its path can't be
// found. Returns 1 if the new database can't be attached, in which case the log stays where it
// was, and 0 otherwise, also when there is nothing to do.
int Logger::SwitchVolume(const std::string& volume, DBTransaction* txn) {
    if (!mDatabase) return 0;
    std::string newVolume;
    std::string newPath;
    bool ready = mFSHelper && mFSHelper->volumesReady();
    bool found = true;
    if (!isMemoryName(volume)) {
        found = mFSHelper && mFSHelper->getVolumePath(volume, newPath, txn);
        if (found) newVolume = volume;
    }
    bool raiseNotReady = false;
    // Worth an event just when the helper says its volumes are ready and this one is still
    // missing; before that, a missing volume is normal.
    if (ready && !found) {
        // In memory the event comes once a run; on a volume at every switch.
        raiseNotReady = !mVolume.empty() || !mVolumeNotReadyLogged;
        mVolumeNotReadyLogged = true;
    }
    if (newVolume == mVolume) {
        if (raiseNotReady) LogLogVolumeNotReady(volume, "");
        return 0;
    }

    DlogFunc(4, "Switching log db from %s to %s (new path:%s)", mVolume.c_str(), newVolume.c_str(),
             newPath.c_str());
    {
        // Held until mVolume and mPrefix are set, so the write path never meets statements for one
        // place and a prefix for another.
        std::lock_guard<std::recursive_mutex> lock(mLock);
        std::string newPrefix;
        if (!newVolume.empty()) {
            std::string dir = newPath + kLogDir;
            FSUtils::mkDir(dir.c_str(), 0771);
            // A new name for each attach, as the old database is still attached at this point:
            // db_3 stays in use while db_4 is set up.
            std::string name = "db_" + std::to_string(mAttachIndex++);
            // The path is bound: a mount path may hold any character.
            sqlite3_stmt* raw = nullptr;
            int rc =
                sqlite3_prepare_v2(mDatabase.get(), ("ATTACH DATABASE ?1 AS " + name + ";").c_str(),
                                   -1, &raw, nullptr);
            Stmt attach(raw);
            std::string file = dir + "/" + kLogFile;
            if (rc == SQLITE_OK) {
                // SQLITE_STATIC means SQLite makes no copy, so file has to stay alive through the
                // step.
                sqlite3_bind_text(raw, 1, file.c_str(), -1, SQLITE_STATIC);
                rc = sqlite3_step(raw);
            }
            // A successful ATTACH steps to SQLITE_DONE. On failure nothing has been changed yet:
            // statements, volume and prefix still belong to the old place.
            if (rc != SQLITE_OK && rc != SQLITE_DONE) {
                DlogFunc(4, "%s:%d %s", "SwitchVolume", __LINE__, sqlite3_errmsg(mDatabase.get()));
                return 1;
            }
            CreatePersistentTables(name);
            newPrefix = name;
        }

        // The statements leave the old database before it is detached below, since SQLite refuses
        // to detach one that is in use.
        TermStatements();
        InitStatements(newPrefix);
        updateLogDbId(newPrefix);

        // Events are carried over just from memory. Those on a volume stay in its file and are
        // there again when the log returns to it. Leaving memory implies a volume as the target,
        // so newPrefix isn't empty here.
        if (mVolume.empty()) {
            // Source and source type move with the events.
            exec("INSERT INTO " + newPrefix +
                     ".logs (time,code,username,details,source,source_type) SELECT "
                     "time,code,username,details,source,source_type FROM main.logs;",
                 "SwitchVolume", __LINE__);
            exec("DELETE FROM main.logs;", "SwitchVolume", __LINE__);
            exec("INSERT INTO " + newPrefix +
                     ".agents (hostname,dbid,logid) SELECT hostname,dbid,logid FROM main.agents;",
                 "SwitchVolume", __LINE__);
            exec("DELETE FROM main.agents;", "SwitchVolume", __LINE__);
        } else {
            // mPrefix still names the old database, which is why it is replaced after this.
            exec("DETACH DATABASE " + mPrefix + ";", "SwitchVolume", __LINE__);
        }
        mVolume = newVolume;
        mPrefix = newPrefix;
    }
    // Raised after the move, so the event is written to the place now in use.
    if (raiseNotReady) LogLogVolumeNotReady(volume, "");
    return 0;
}

// Sets the damaged file aside and starts a new one on the same volume. In memory, or without a
// path for the volume, it does nothing. With the path "/mnt/b", "/mnt/b/.zylor/logs.db" becomes
// "/mnt/b/logs.db.corrupt".
void Logger::recoverCorruptDatabase() {
    std::string volume = mVolume;
    std::string path;
    if (volume.empty() || !mFSHelper || !mFSHelper->getVolumePath(volume, path, nullptr)) return;
    // The detour through memory detaches the file before it is renamed. It also makes the second
    // switch a real one: with the volume unchanged, SwitchVolume would return early. Events raised
    // in between move to the new file.
    SwitchVolume("", nullptr);
    FSUtils::rename((path + kLogDir + "/" + kLogFile).c_str(), (path + kCorruptFile).c_str());
    SwitchVolume(volume, nullptr);
    LogLogDBReset("");
}

void Logger::AddWriter(std::unique_ptr<LogWriter> writer) {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mWriters.push_back(std::move(writer));
    // Set under the same lock as the list, so the two agree for whoever holds it.
    mWriterCount = static_cast<int>(mWriters.size());
}

void Logger::ClearWriters() {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mWriters.clear();
    mWriterCount = 0;
}

// Stores an agent's database id and the next event id to ask for; -1 means keep the stored value.
// With 5 and 42 stored, (-1, 60) gives 5 and 60, (5, -1) keeps both, and (6, 60) gives 6 and 0. An
// unknown host counts as -1 and 0, so its first real dbid starts it at 0.
void Logger::UpdateAgentDbId(const std::string& hostname, int dbid, int logid) {
    int storedDb = -1;
    int storedLog = 0;
    if (sqlite3_stmt* select = mStatements.agentSelect.get()) {
        StatementUse use(*this, select);
        sqlite3_bind_text(select, 1, hostname.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(select) == SQLITE_ROW) {
            storedDb = sqlite3_column_int(select, 0);
            storedLog = sqlite3_column_int(select, 1);
        }
    }
    if (dbid == -1)
        dbid = storedDb;
    else if (dbid != storedDb)
        logid = 0;  // the agent's event database is a new one
    else if (logid == -1)
        logid = storedLog;

    sqlite3_stmt* insert = mStatements.agentInsert.get();
    if (!insert) return;
    StatementUse use(*this, insert);
    sqlite3_bind_text(insert, 1, hostname.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(insert, 2, dbid);
    sqlite3_bind_int(insert, 3, logid);
    sqlite3_step(insert);
}

// Builds the query that fetches an agent's next events, using this log's own severity filter and
// keep period, so the agent needn't send what would not be kept here.
DataSet Logger::BuildAgentQuery(const std::string& hostname) {
    if (!mSettings) throw Exception("The event log is not open");
    int minId = 0;
    if (sqlite3_stmt* select = mStatements.agentSelect.get()) {
        StatementUse use(*this, select);
        sqlite3_bind_text(select, 1, hostname.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(select) == SQLITE_ROW) minId = sqlite3_column_int(select, 1);
    }
    std::string severity;
    enumString("LogSeverity", mSettings->getMinSeverity(), severity);
    int64_t days = mSettings->getKeepPeriod() / 86400;

    DataSet query(DataSet::OBJECT, "QueryLogsParam", nullptr, false);
    query.setAttribute("minSeverity", DataSet(severity.c_str()));
    query.setAttribute("minID", DataSet(minId));
    query.setAttribute("countLimit", DataSet(kAgentQueryLimit));
    query.setAttribute("maxAgeInDays", DataSet(static_cast<int>(std::min<int64_t>(days, INT_MAX))));
    // Oldest first matters with the limit: AddAgentLogs continues after the highest id it saw, so
    // a newest-first batch would skip the older events beyond the limit for good.
    query.setAttribute("descOrder", DataSet(false));
    return query;
}

void Logger::AddAgentLogs(const std::string& hostname, DataSet logs) {
    // Items left out of the details text. Time and user are passed to LogInternal separately, the
    // source is replaced by hostname and LOG_SOURCE_AGENT, and the id serves the bookkeeping.
    static const char* const kOwnItems[] = {"id", "time", "username", "source", "sourceType"};
    Schema* schema = mDB->getSchema();
    int highest = 0;
    for (DataSet::Iterator it = logs.begin(); it != logs.end(); ++it) {
        DataSet event = *it;
        // Counted before any event is skipped, so skipped ones aren't fetched again: ids 7, 8 and
        // 9 with 9 skipped still store 10.
        highest = std::max(highest, event.get("id").intValue());
        int64_t time = tDateTime(event.get("time").value()).longVal();
        DataSet userValue = event.get("username");
        std::string user = userValue == DataSet::NullDataSet ? "" : userValue.value();

        std::string details;
        bool first = true;
        for (DataSet::Iterator att = event.begin(); att != event.end(); ++att) {
            const char* name = att.getName();
            if (!name || std::any_of(std::begin(kOwnItems), std::end(kOwnItems),
                                     [name](const char* own) { return strcmp(own, name) == 0; }))
                continue;
            DataSet value = *att;
            if (value == DataSet::NullDataSet || !value.isType(DataSet::VALUE)) continue;
            addToString(details, name, value.value(), first);
        }

        const char* classId = event.getClass();
        int code = -1;
        E_LogTopic topic = LOG_TOPIC_ALL;
        std::string module;
        SchemaClass* eventClass = nullptr;
        // An unknown class or a code that isn't a number leaves code at -1, and the event is
        // skipped below.
        try {
            eventClass = schema->getClass(classId ? classId : "");
            int number = 0;
            if (StringUtils::s2i(eventClass->getMeta("code", nullptr), number)) code = number;
            topic = enumOrdinal("LogTopic", eventClass->getMeta("topic", nullptr));
        } catch (const std::exception&) {
        }
        // A try of its own: if the module can't be read, code and topic are kept, and a backup
        // event still passes.
        try {
            if (eventClass) module = eventClass->getMeta("module", nullptr);
        } catch (const std::exception&) {
        }
        // Backup events of an agent are always taken; others only from the
        // agent's own or its sync module.
        if (code == -1 || (topic != LOG_TOPIC_BACKUP && module != "agent" && module != "sync")) {
            DlogFunc(4, "skipping agent log (%s) with unknown code or wrong category (%d)",
                     classId ? classId : "", topic);
            continue;
        }
        LogInternal(code, user, details, time, hostname, LOG_SOURCE_AGENT);
    }
    // An empty batch leaves the stored id alone. The -1 keeps the agent's database id, and the
    // test for INT_MAX avoids an overflow in highest + 1.
    if (highest != 0) UpdateAgentDbId(hostname, -1, highest < INT_MAX ? highest + 1 : INT_MAX);
}
