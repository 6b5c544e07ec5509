#pragma once

// Checks around whole backup and restore runs of the daemon against the
// test portal program: the runs' ends and results, the portal's transcript
// counted by message type, faults set at run time, the shares copied,
// emptied and compared, and the state the daemon leaves on disk.

#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/TimeDate.h"
#include "nas/tests/CliBackupDaemon.h"
#include "testsupport/Deadline.h"

namespace runchecks {

inline int shell(const std::string& line) { return system(line.c_str()); }

// SIGTERM ends the daemon as it should: "Exiting", code 0, no sanitizer's report.
inline void expectCleanExit(wholecli::CliBackupDaemon& d, const std::function<void()>& stopping = nullptr) {
    int status = d.stop(stopping);
    std::string log = d.daemon->output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
    EXPECT_NE(log.find("Exiting"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

// SIGKILL, as a power cut would end it; no word of a sanitizer before.
inline void kill9(wholecli::CliBackupDaemon& d) {
    d.api.reset();
    kill(d.daemon->pid(), SIGKILL);
    d.daemon->readToEnd(std::chrono::seconds(30));
    d.daemon->reap();
    EXPECT_EQ(d.daemon->output().find("Sanitizer"), std::string::npos) << d.daemon->output();
}

// The id of the newest snapshot the API lists; "" when none.
inline std::string newestSnapshot(wholecli::CliBackupDaemon& d) { return d.newestSnapshot(); }

// "ok" when SQLite finds the database file whole.
inline std::string integrity(const std::string& file) {
    sqlite3* db = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* check = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
            sqlite3_step(check) == SQLITE_ROW)
            result = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
        sqlite3_finalize(check);
    }
    sqlite3_close(db);
    return result;
}

// The cloud requests the portal got, by message type, from the transcript
// offset from on (faulted ones included).
inline std::map<int, int> requestsByType(const std::string& transcript, size_t from = 0) {
    std::map<int, int> counts;
    const std::string mark = "sync request in tag=";
    for (size_t at = transcript.find(mark, from); at != std::string::npos; at = transcript.find(mark, at + 1))
        ++counts[atoi(transcript.c_str() + at + mark.size())];
    return counts;
}

inline std::string transcript(wholecli::CliBackupDaemon& d) {
    return portalprogram::slurp(d.state.path() + "/transcript.log");
}

// "30x4 50x2 ...": what a run sent.
inline std::string describe(const std::map<int, int>& counts) {
    std::string text;
    for (const auto& c : counts) text += (text.empty() ? "" : " ") + std::to_string(c.first) + "x" + std::to_string(c.second);
    return text.empty() ? "nothing" : text;
}

// The portal answers the next request of type (or its nth since the
// portal's start, "NTH:ACTION") with action.
inline void setFault(wholecli::CliBackupDaemon& d, int type, const std::string& action) {
    std::ofstream(d.state.path() + "/fault." + std::to_string(type)) << action << "\n";
}
inline bool faultPending(wholecli::CliBackupDaemon& d, int type) {
    return access((d.state.path() + "/fault." + std::to_string(type)).c_str(), F_OK) == 0;
}
inline void clearFault(wholecli::CliBackupDaemon& d, int type) {
    unlink((d.state.path() + "/fault." + std::to_string(type)).c_str());
}
// Waits until the portal has taken the fault set for type, at most limit:
// the request it held or failed has come.
inline bool awaitTaken(wholecli::CliBackupDaemon& d, int type, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return waitUntil([&] { return !faultPending(d, type); }, limit);
}

using daemonruns::RunEnd;

// A time as the daemon shows it (a local text of the test's own zone, or
// one with its offset) as a moment; -1 when it is none.
inline long momentOf(const std::string& text) {
    tDateTime when(text);
    return when.isValid() ? when.longVal() : -1;
}

inline std::string history(wholecli::CliBackupDaemon& d, const char* path) {
    return backupdaemon::item(backupdaemon::get(d.c(), "/proc/backup/history"), path);
}

inline wirebytes::Response sync(wholecli::CliBackupDaemon& d, const char* name) { return d.sync(name); }

// Starts a backup and follows the run under way to its end, at most limit.
inline RunEnd backup(wholecli::CliBackupDaemon& d, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return d.backup(limit);
}

// The newest restore task's status once it has ended, at most limit; ""
// when it did not.
inline std::string awaitRestore(wholecli::CliBackupDaemon& d, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return d.awaitRestoreEnd(limit);
}
inline void awaitRestoreGone(wholecli::CliBackupDaemon& d) { d.awaitRestoreGone(); }

inline wirebytes::Response startRestore(wholecli::CliBackupDaemon& d, const std::string& snapshot) {
    return d.c().call(3, "/status/sync",
                      backupdaemon::command("restorestart",
                                            {{"snapshotID", snapshot.c_str()}, {"overwrite", "Overwrite"}}));
}

const char* const kShares[] = {"docs", "media"};

inline void copyShares(wholecli::CliBackupDaemon& d, const std::string& to) {
    shell("rm -rf '" + to + "'/* && cp -a '" + d.storage() + "/docs' '" + d.storage() + "/media' '" + to + "/'");
}
inline void emptyShares(wholecli::CliBackupDaemon& d) {
    for (const char* share : kShares)
        shell("find '" + d.storage() + "/" + share + "' -mindepth 1 -maxdepth 1 ! -name .zylor -exec rm -rf {} +");
}
// True when both shares hold what copy holds, byte for byte.
inline bool sharesEqual(wholecli::CliBackupDaemon& d, const std::string& copy) {
    bool same = true;
    for (const char* share : kShares)
        same = shell("diff -r --no-dereference -x .zylor '" + copy + "/" + share + "' '" + d.storage() + "/" + share +
                     "' >/dev/null") == 0 &&
               same;
    return same;
}

// A backup of what the shares hold now and a copy of them at copy: the
// snapshot's id, "" when the backup did not complete.
inline std::string backUpAndCopy(wholecli::CliBackupDaemon& d, const std::string& copy) {
    if (backup(d).rc != "OK") return "";
    copyShares(d, copy);
    return newestSnapshot(d);
}

// The names in folder but the daemon's .zylor; none when it can't be read.
inline std::set<std::string> entriesOf(const std::string& folder) {
    std::set<std::string> found;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return found;
    for (dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != ".zylor") found.insert(name);
    }
    closedir(dir);
    return found;
}

// Empties the shares, restores snapshot into them and compares them with
// copy: "yes", "no" or what kept the restore from completing.
inline std::string restoreMatches(wholecli::CliBackupDaemon& d, const std::string& snapshot, const std::string& copy) {
    emptyShares(d);
    std::string status = d.restore(snapshot);
    if (status.compare(0, 8, "refused:") == 0) return status;
    if (status != "Completed") return "restore " + (status.empty() ? std::string("hung") : status);
    return sharesEqual(d, copy) ? "yes" : "no";
}

}  // namespace runchecks
