#pragma once

// The running daemon's backup module through its local API against the
// test portal program: value reads, commands and the backup settings.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>

#include "common/Clock.h"
#include "db/DataSet.h"
#include "db/NASSession.h"
#include "libaapi/tests/WireBytes.h"
#include "nas/tests/ApiClient.h"
#include "nas/tests/DaemonProcess.h"

namespace backupdaemon {

const auto kWait = std::chrono::seconds(30);

// The text at a '/'-separated path of a value; "(absent)" or "(null)".
inline std::string item(const DataSet& value, const char* path) {
    DataSet current = value;
    std::string rest = path;
    while (!rest.empty()) {
        std::string step = rest.substr(0, rest.find('/'));
        rest = rest.find('/') == std::string::npos ? "" : rest.substr(rest.find('/') + 1);
        if (current == DataSet::NullDataSet || !current.isExist(step.c_str())) return "(absent)";
        current = current.getAttribute(step.c_str());
    }
    return current == DataSet::NullDataSet ? "(null)" : current.value();
}

inline DataSet get(apitest::ApiClient& c, const std::string& path) {
    wirebytes::Response r = c.call(0, path);
    return r.code == 200 ? DataSet::fromXML(r.body) : DataSet::NullDataSet;
}

// The portal account settings to change: the stored ones, or the defaults on
// a device that has none yet.
inline DataSet servicesSettings(apitest::ApiClient& c) {
    DataSet settings = get(c, "/config/services");
    return settings == DataSet::NullDataSet ? get(c, "/defaults/ServicesSettings") : settings;
}

// The account "alice" of the test portal at 127.0.0.1 (portalArgs), set
// through the local API.
inline wirebytes::Response setAccount(apitest::ApiClient& c) {
    DataSet settings = servicesSettings(c);
    settings.set("serverName", DataSet("127.0.0.1"));
    settings.set("user", DataSet("alice"));
    settings.set("password", DataSet("wonderland"));
    return c.call(1, "/config/services", DataSet::toXML(settings));
}

// The status once it has left "Attaching", read every 50 ms for at most 30 s.
inline DataSet awaitStatus(apitest::ApiClient& c) {
    DataSet status;
    for (int i = 0; i < 600; ++i) {
        status = get(c, "/proc/backup/status");
        if (item(status, "desc") != "Attaching") return status;
        RealTime::sleepMs(50);
    }
    return status;
}

// The test portal program's arguments: the portal's port and name, the
// account "alice", and the --fault rules given.
inline std::vector<std::string> portalArgs(const std::vector<std::string>& faults) {
    std::vector<std::string> args = {"--port", "995", "--name", "127.0.0.1", "--account", "alice:wonderland"};
    for (const std::string& f : faults) {
        args.push_back("--fault");
        args.push_back(f);
    }
    return args;
}

inline std::string command(const char* name,
                           std::initializer_list<std::pair<const char*, const char*>> p) {
    DataSet params(DataSet::OBJECT, nullptr, nullptr, false);
    for (const auto& entry : p) params.set(entry.first, DataSet(entry.second));
    return DataSet::toXML(NASSession::generateCmdDS(name, params, NASSession::CMD_USER_DEFINED));
}

// Interval settings of a day, unencrypted; policy: a "backupPolicy" element
// or nothing.
inline std::string backupSettingsXML(const std::string& policy = "") {
    return "<obj class=\"BackupSettings\">"
           "<att id=\"schedule\"><obj class=\"TaskSchedule\"><att id=\"mode\"><val>Interval</val></att>"
           "<att id=\"interval\"><obj class=\"IntervalSchedule\"><att id=\"minutes\"><val>0</val></att>"
           "<att id=\"hours\"><val>24</val></att></obj></att></obj></att>"
           "<att id=\"encryptionMode\"><val>None</val></att>"
           "<att id=\"retryInterval\"><val>1</val></att>" +
           policy + "</obj>";
}

// A policy whose one include set takes every share, as the value of
// "backupPolicy" and as its element.
inline std::string everythingPolicy() {
    return "<obj class=\"BackupPolicy\"><att id=\"includeSets\"><list>"
           "<obj class=\"BackupSet\"><att id=\"name\"><val>All File Types</val></att>"
           "<att id=\"isEnabled\"><val>true</val></att><att id=\"directoryTree\">"
           "<obj class=\"DirEntry\"><att id=\"name\"><val>root</val></att>"
           "<att id=\"isIncluded\"><val>true</val></att></obj></att></obj></list></att></obj>";
}
inline std::string everythingPolicyXML() { return "<att id=\"backupPolicy\">" + everythingPolicy() + "</att>"; }

inline std::string answer(const std::string& inner) { return "<obj>" + inner + "</obj>"; }
inline std::string att(const char* name, const std::string& value) {
    return "<att id=\"" + std::string(name) + "\"><val>" + value + "</val></att>";
}

// The number of events of the schema class cls in the event log.
inline int eventsOf(apitest::ApiClient& c, const char* cls) {
    wirebytes::Response r = c.call(
        3, "/config/logging/general",
        "<obj>" + att("name", "query") +
            "<att id=\"param\"><obj class=\"QueryLogsParam\">" + att("countLimit", "100000") +
            "</obj></att></obj>");
    if (r.code != 200) return -1;
    DataSet logs = DataSet::fromXML(r.body);
    int n = 0;
    for (DataSet::Iterator it = logs.begin(); it != logs.end(); ++it)
        if (std::string((*it).getClass()) == cls) ++n;
    return n;
}

// The lines of a sanitizer's report in a sanitized daemon's output ("" when
// none): a report need not change the exit status (TSan's exitcode, a
// report on the way out), so the end-to-end tests read the output too.
inline std::string sanitizerReport(const std::string& output) {
    std::string report;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos)
            report += line + "\n";
    return report;
}

inline int exitOf(daemontest::Daemon& daemon) {
    bool hung = false;
    int status = daemon.terminate(kWait, hung);
    if (hung) ADD_FAILURE() << "the daemon did not end at SIGTERM within its time\n" << daemon.output();
    return status;
}

// Established TCP connections of this network namespace to port.
inline int connectionsTo(int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    int n = 0;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        size_t colon = remote.find(':');
        if (colon == std::string::npos || state != "01") continue;
        if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port) ++n;
    }
    return n;
}

}  // namespace backupdaemon
