/*
 * Turns words typed at the device command line into calls on the management module, the event
 * logger and the snapshot tool, and prints the outcome to the same session. The portal and
 * services commands get the module through one helper that also prints why it is absent, then pack
 * their words into a DataSet for it. The log command hands the shared logger and schema to
 * print_logs, which queries, filters and formats. Results go back to the engine as CLI_OK or
 * CLI_ERROR.
 */
#include "nas/cli/NASCommands.h"

#include <cstring>
#include <set>
#include <string>

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/TimeDate.h"
#include "db/DB.h"
#include "db/DataSet.h"
#include "db/NASSession.h"
#include "db/Schema.h"
#include "db/SchemaClass.h"
#include "libagent/ExecAndWait.h"
#include "libmodules/LogEnums.h"
#include "libmodules/Logger.h"
#include "nas/device/NAS.h"
#include "nas/portal/ManagementManager.h"
#include "nas/portal/ManagementModule.h"

// A const at namespace scope is private to its file by default; the extern declaration in the
// header included above is what lets other files link to it.
const char kSnapshotTool[] = "/usr/sbin/snapshot";

namespace {

const char kNoManagement[] = "Management module is not initialized";
// The portal commands need no schema class or path of their own.
const char kAnyClass[] = "bla";

// A missing container and a missing module give the same message. The message is already printed
// when null comes back, so callers only return CLI_ERROR.
ManagementModule* managementOf(cli_def* cli) {
    NAS* nas = cliNAS(cli);
    ManagementModule* module = nas ? nas->getManagementModule() : nullptr;
    if (!module) cli_print(cli, "%s", kNoManagement);
    return module;
}

DataSet newObject() { return DataSet(DataSet::OBJECT, nullptr, nullptr, false); }

// Field/value pairs from words; a last name without a value is dropped.
DataSet pairsOf(char** words, int count) {
    DataSet object = newObject();
    // With the words a 1 b 2 c the count is 5: i takes 0 and 2, and at 4 the test 5 < 5 fails, so
    // c is left out and nothing past the end is read.
    for (int i = 0; i + 1 < count; i += 2) object.set(words[i], DataSet(words[i + 1]));
    return object;
}

// These classes carry their text in the event's own "details" field; other classes take it from
// the schema's "msg".
bool isDebugLine(const std::string& cls) {
    return cls == "DebugLog" || cls == "InfoLog" || cls == "WarningLog" || cls == "ErrorLog";
}

std::set<std::string> fieldNames(const SchemaClass* cls) {
    std::set<std::string> names;
    // A null class gives an empty set, so for a class without a base no field counts as inherited.
    if (cls)
        for (auto it = cls->begin(); it != cls->end(); ++it) names.insert(it->first);
    return names;
}

// " name:value" for each field of the event's own class that is set.
std::string ownFields(const DataSet& event, const SchemaClass* cls) {
    std::set<std::string> inherited = fieldNames(cls->getBaseClass());
    std::string text = "[";
    for (DataSet::Iterator it = event.begin(); it != event.end(); ++it) {
        const char* name = it.getName();
        DataSet value = *it;
        // The null test must come first, because looking up a null name in a set of std::string
        // would build a string from a null pointer.
        if (!name || inherited.count(name) || value == DataSet::NullDataSet) continue;
        text += std::string(" ") + name + ":" + value.value();
    }
    return text + " ]";
}

}  // namespace

// The cast is unchecked: the engine's context must have been set from a NAS pointer or be null.
NAS* cliNAS(cli_def* cli) { return static_cast<NAS*>(cli_get_context(cli)); }

int cmd_test(cli_def* cli, const char* command, char** argv, int argc) {
    cli_print(cli, "called %s with \"%s\"", "cmd_test", command);
    cli_print(cli, "%d arguments:", argc);
    for (int i = 0; i < argc; ++i) cli_print(cli, "\t%s", argv[i]);
    return CLI_OK;
}

// Exceptions of the management module reach the engine, which logs them.
int cmd_portal(cli_def* cli, const char*, char** argv, int argc) {
    ManagementModule* module = managementOf(cli);
    if (!module) return CLI_ERROR;
    if (argc < 1) {
        cli_print(cli, "Usage: portal get|exec url [cmdname params]");
        return CLI_ERROR;
    }
    DataSet params = newObject();
    if (strcmp(argv[0], "get") == 0) {
        if (argc != 2) {
            cli_print(cli, "Usage: get <url>");
            return CLI_ERROR;
        }
        params.set("url", DataSet(argv[1]));
        params.set("body", DataSet(""));
        module->execute(kAnyClass, "get", kAnyClass, nullptr, &params, "");
    } else if (strcmp(argv[0], "exec") == 0) {
        if (argc < 3) {
            cli_print(cli, "Usage: exec url cmdname [params]");
            return CLI_ERROR;
        }
        // For "exec /x run a 1" argc is 5, so the pairs start at argv[3] with a count of 2.
        // Without parameters the command carries an empty string, not an empty object.
        DataSet cmdParams = argc == 3 ? DataSet("") : pairsOf(argv + 3, argc - 3);
        DataSet cmd = NASSession::generateCmdDS(argv[2], cmdParams, NASSession::CMD_USER_DEFINED);
        params.set("url", DataSet(argv[1]));
        params.set("body", DataSet(DataSet::toXML(cmd).c_str()));
        module->execute(kAnyClass, "exec", kAnyClass, nullptr, &params, "");
    } else {
        // Nothing was sent.
        cli_print(cli, "Usage: portal get|exec url [cmdname params]");
        return CLI_ERROR;
    }
    return CLI_OK;
}

int cmd_services(cli_def* cli, const char*, char** argv, int argc) {
    ManagementModule* module = managementOf(cli);
    if (!module) return CLI_ERROR;
    if (argc < 1) {
        cli_print(cli, "Usage: services connect / attach <server> <user> <password>");
        return CLI_ERROR;
    }
    try {
        // A single word, or a first word other than "attach", means reconnect. Past this point the
        // word is "attach" with at least one more after it.
        if (argc == 1 || strcmp(argv[0], "attach") != 0) {
            module->execute(kAnyClass, "reconnect", kAnyClass, nullptr, nullptr, "");
            return CLI_OK;
        }
        if (argc != 4) {
            cli_print(cli, "Usage: attach <server> <user> <password>");
            return CLI_ERROR;
        }
        DataSet account = newObject();
        account.set("server", DataSet(argv[1]));
        account.set("user", DataSet(argv[2]));
        account.set("password", DataSet(argv[3]));
        module->getManagementManager()->attachAndSave(kAnyClass, "attach", kAnyClass, nullptr,
                                                      &account, "");
    } catch (const Exception& e) {
        // Unlike cmd_portal, this command answers module exceptions itself, so the user sees their
        // details.
        cli_print(cli, "%s", e.details().c_str());
        return CLI_ERROR;
    }
    return CLI_OK;
}

int cmd_logs(cli_def* cli, const char*, char** argv, int argc) {
    return print_logs(cli, Logger::instance(LOG_SOURCE_LOCAL), DB::instance()->getSchema(), argv,
                      argc);
}

int print_logs(cli_def* cli, Logger* logger, Schema* schema, char** argv, int argc) {
    // No words give the 20 newest events without fields. Any word lifts that limit to -1 and adds
    // the fields. A word starting with "snap" narrows the query only if a value follows; alone it
    // gives the detailed form.
    bool detailed = argc > 0;
    bool bySnapshot = argc >= 2 && strncmp(argv[0], "snap", 4) == 0;
    try {
        // Every event that names a snapshot is a backup event. The log's
        // details filter is a substring match (and is left out for values it
        // can't match exactly), so the entries are checked once more below.
        DataSet result =
            bySnapshot ? logger->Query(LOG_TOPIC_BACKUP, 6, 0, -1, 1000, true, "snapshot", argv[1],
                                       LOG_SOURCE_ALL)
                       : logger->Query(LOG_TOPIC_ALL, 7, 0, detailed ? -1 : 20, 100, true, "", "",
                                       LOG_SOURCE_ALL);
        DataSet logs = result.get("logs");
        for (DataSet::Iterator it = logs.begin(); it != logs.end(); ++it) {
            DataSet event = *it;
            // Asking for 17 can also bring back 170 from the substring filter; this comparison
            // drops it.
            if (bySnapshot && event.get("snapshot").value("") != argv[1]) continue;
            const char* name = event.getClass();
            std::string cls = name ? name : "";
            // A class the schema lacks makes this throw. The catch below then ends the listing,
            // and lines already printed stay.
            SchemaClass* schemaClass = schema->getClass(cls);
            bool debugLine = isDebugLine(cls);
            std::string message =
                debugLine ? event.get("details").value("") : schemaClass->getMeta("msg", "");
            std::string fields = detailed && !debugLine ? ownFields(event, schemaClass) : "";
            std::string time = tDateTime(event.get("time").value("")).print();
            std::string severity = schemaClass->getMeta("severity", nullptr);
            cli_print(cli, "%s %-7s - %s %s", time.c_str(), severity.c_str(), message.c_str(),
                      fields.c_str());
        }
    } catch (const Exception& e) {
        cli_print(cli, "%s", e.details().c_str());
        return CLI_ERROR;
    }
    return CLI_OK;
}

// Blocks the loop while the tool runs, as the appliance's other helpers do.
int cmd_snap_dbg_level(cli_def* cli, const char*, char** argv, int argc) {
    if (argc < 2) {
        // This usage answer returns CLI_OK, so the engine adds no failure mark to it.
        cli_print(cli, "Usage: snap debug <level>");
        return CLI_OK;
    }
    cli_print(cli, "Setting snapshot debug level to \"%s\"", argv[1]);
    int status = 0;
    // The null ends the argument list. status is the tool's exit status only if the call returned
    // 0, so success needs both checks.
    bool ended = RSExecAndWait(kSnapshotTool, &status, "debug", argv[1], nullptr) == 0;
    if (ended && status == 0) return CLI_OK;
    // The level was not set: the user is told, not only the debug log.
    DlogFunc(2, "%s debug %s ended with status %d", kSnapshotTool, argv[1], status);
    if (!ended) cli_print(cli, "The snapshot tool %s was stopped by a signal: level not set", kSnapshotTool);
    else if (status == 127) cli_print(cli, "The snapshot tool %s could not be run: level not set", kSnapshotTool);
    else cli_print(cli, "The snapshot tool %s failed with status %d: level not set", kSnapshotTool, status);
    return CLI_ERROR;
}
