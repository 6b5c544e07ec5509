/*
 * Turns the logging branch of the configuration into values the logger uses, and session commands
 * into calls on the logger. A configuration change first passes canonize, which may replace the
 * volume name inside the transaction, then apply, which caches the values, audits the change and
 * has the logger switch volume. Commands arrive in execute; queries go through queryParams to
 * Logger::Query and take their default age from the cached keep period. The destructor undoes the
 * constructor's registrations, so the DB must outlive this object.
 */
#include "libmodules/LoggerSettings.h"

#include <algorithm>
#include <climits>

#include "common/Dlog.h"
#include "common/TimeDate.h"
#include "db/DB.h"
#include "db/DBException.h"
#include "db/DBTransaction.h"
#include "db/Enums.h"
#include "libmodules/AuditLog.h"
#include "libmodules/FSHelper.h"
#include "libmodules/LogCatalogue.h"
#include "libmodules/Logger.h"

const char LoggerSettings::kPath[] = "/config/logging/general";

namespace {

const char kCommandClass[] = "GenLogConfig";
// Keeps every product with a day's seconds, and the clock minus it, in range.
const long long kMaxKeepDays = 1000000000LL;

// The text of an attribute of params; empty when absent, null or not a scalar.
std::string paramText(DataSet* params, const char* name) {
    if (!params || *params == DataSet::NullDataSet || !params->isExist(name)) return "";
    DataSet value = params->get(name);
    if (value == DataSet::NullDataSet || !value.isType(DataSet::VALUE)) return "";
    return value.value();
}

// The text just decides whether a value is there; intValue reads it. An empty string counts as
// absent, so "countLimit" set to "" gives def.
int paramInt(DataSet* params, const char* name, int def) {
    if (paramText(params, name).empty()) return def;
    return params->get(name).intValue();
}

// def replaces a missing text, not an unknown name: that keeps enumOrdinal's own result, so a
// misspelt topic doesn't widen a query to all topics.
int ordinalOr(const char* enumName, const std::string& text, int def) {
    return text.empty() ? def : enumOrdinal(enumName, text);
}

}  // namespace

LoggerSettings::LoggerSettings(DB* db, Logger* logger) : mDB(db), mLogger(logger) {
    mDB->registerListener(kPath, *this);
    mListening = true;
    const struct {
        const char* method;
        eCmdPermType permission;
    } commands[] = {
        {"clear", CMD_PERM_WRITE}, {"query", CMD_PERM_READ}, {"pagedQuery", CMD_PERM_READ}};
    // Each command has its own try, so one failure doesn't stop the next. mCommands takes the
    // successful ones, which are those the destructor unregisters.
    for (const auto& command : commands) {
        try {
            mDB->registerCommandListener(kCommandClass, command.method, this, command.permission,
                                         "");
            mCommands.push_back(command.method);
        } catch (const DBException& e) {
            // A schema without the command class: the event log works on.
            DlogFunc(2, "LoggerSettings - can't register %s: %s", command.method, e.what());
        }
    }
}

LoggerSettings::~LoggerSettings() {
    for (const std::string& method : mCommands)
        mDB->unregisterCommandListener(kCommandClass, method, "");
    if (mListening) mDB->unregisterListener(kPath, *this);
}

// Reads the volume through txn, so a change to another setting also resolves a stored "Automatic".
// Without a helper, or when it has no choice, the name stays and SwitchVolume treats it as memory.
// Returns true if it changed the volume.
bool LoggerSettings::canonize(DB* db, DBTransaction* txn, const std::string&, DataSet,
                              std::vector<std::string>*) {
    DataSet requested = db->get(std::string(kPath) + "/volume", txn, false);
    std::string volume = requested == DataSet::NullDataSet ? "" : requested.value();
    std::string chosen;
    FSHelper* helper = mLogger->GetFSHelper();
    if (volume == "Automatic" && helper) chosen = helper->getAutomaticVolume(txn);
    if (chosen.empty()) return false;
    db->set(std::string(kPath) + "/volume", DataSet(chosen.c_str()), txn, true);
    return true;
}

void LoggerSettings::apply(DB*, DBTransaction* txn, const std::string& path, DataSet value) {
    if (path == kPath) {
        long long days = value.get("LogKeepPeriod").int64Value();
        // Clamped before the multiplication: -3 days gives 0, 30 gives 2592000 seconds, and 10^15
        // is cut to 10^9 days, whose seconds fit in 64 bits.
        mKeepPeriod = std::min(std::max(days, 0LL), kMaxKeepDays) * kSecondsPerDay;
        mMinSeverity = enumOrdinal("LogSeverity", value.get("minSeverity").value(""));
        DataSet volume = value.get("volume");
        mVolume = volume == DataSet::NullDataSet ? "" : volume.value();
        // The start-up load isn't a user's change and leaves no audit event. The first change
        // without earlier settings has nothing to compare, so it gets a plain event.
        if (!txn || !txn->isInit()) {
            if (mSettings == DataSet::NullDataSet)
                LogAuditLog("Log Settings", CHANGE_CHANGED, "", txn ? txn->getUsername() : "");
            else
                AuditLog(txn, mSettings, value, "Log Settings", "", true);
        }
        // An own copy, as the next change is audited against it.
        mSettings = value.clone();
    }
    // Runs for other paths too: the file-system helper gets this listener as well, and the same
    // volume name may by now lead to a different place.
    mLogger->SwitchVolume(mVolume, txn);
}

DataSet LoggerSettings::execute(const std::string&, const std::string& method, const std::string&,
                                DataSet*, DataSet* params, const std::string& user) {
    if (method == "clear") {
        std::string topicText = paramText(params, "topic");
        E_LogTopic topic = enumOrdinal("LogTopic", topicText);
        // Nothing was cleared: no success, and no audit event.
        if (topic < 0)
            throw DBException("Unknown log topic \"" + topicText + "\"", DBEX_INVALID_VALUE,
                              "topic", topicText, "LogTopic");
        // Clear first, then audit: after clearing "All" the audit event is what remains in the
        // log.
        mLogger->ClearLogs(topic);
        LogAuditLog("Event Log", CHANGE_REMOVED, topicText, user);
        return DataSet::NullDataSet;
    }
    if (method == "query" || method == "pagedQuery") {
        DataSet result = mLogger->Query(queryParams(params));
        return method == "query" ? result.get("logs") : result;
    }
    return DataSet::NullDataSet;
}

LogQueryParams LoggerSettings::queryParams(DataSet* params) const {
    LogQueryParams query;
    query.severity = ordinalOr("LogSeverity", paramText(params, "minSeverity"), 7);
    query.topic = ordinalOr("LogTopic", paramText(params, "topic"), LOG_TOPIC_ALL);
    query.minId = paramInt(params, "minID", 0);
    query.countLimit = paramInt(params, "countLimit", -1);
    // The keep period in whole days, 864000 seconds giving 10, cut to INT_MAX so that the cast
    // can't overflow.
    query.maxAgeDays =
        paramInt(params, "maxAgeInDays",
                 static_cast<int>(std::min<int64_t>(getKeepPeriod() / kSecondsPerDay, INT_MAX)));
    std::string desc = paramText(params, "descOrder");
    query.descending = desc.empty() ? true : params->get("descOrder").boolValue();
    query.detailsField = paramText(params, "detailsField");
    query.detailsValue = paramText(params, "detailsVal");
    query.sourceType = ordinalOr("LogSourceType", paramText(params, "sourceType"), LOG_SOURCE_ALL);
    query.startFrom = paramInt(params, "startFrom", 0);
    if (params && *params != DataSet::NullDataSet && params->isExist("sortBy")) {
        DataSet sortBy = params->get("sortBy");
        if (sortBy != DataSet::NullDataSet && sortBy.isType(DataSet::LIST)) {
            for (DataSet::Iterator it = sortBy.begin(); it != sortBy.end(); ++it) {
                DataSet item = *it;
                // A sort field without a direction sorts descending, like the query itself.
                bool ascending = paramText(&item, "ascending").empty()
                                     ? false
                                     : item.get("ascending").boolValue();
                query.sortFields.emplace_back(item.get("field").value(), ascending);
            }
        }
    }
    return query;
}
