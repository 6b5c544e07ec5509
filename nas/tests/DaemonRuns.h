#pragma once

// The steps every whole-daemon test takes through the daemon's local API:
// its state, its background tasks and their ends, holding its retries, and
// backups and restores started and followed to their end.
//
// The daemon starts runs of its own: it runs an interrupted or failed backup
// again at the attach after a restart, retries a failed one, runs once more
// after a run that a selection change met, and runs the paused backup at a
// resume. A test's own start that meets such a run is refused ("A backup
// task is already running"), or merges into it; either way the run that is
// under way is the one a test follows and judges, whoever started it.
// Where a test needs a run that starts after it changed the shares, it
// holds the retries (holdRetries) or follows the run under way first
// (awaitNoRun) and then starts its own.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "db/DataSet.h"
#include "db/NASSession.h"
#include "nas/tests/ApiClient.h"
#include "nas/tests/BackupDaemon.h"
#include "testsupport/Deadline.h"

namespace daemonruns {

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The statuses of a background task that has ended.
inline bool ended(const std::string& status) {
    return status == "Completed" || status == "Failed" || status == "Canceled" || status == "Stopped";
}

// The end of a backup or restore run followed to its end.
struct RunEnd {
    bool ended = false;
    std::string status;   // its background task's end ("Completed", "Failed", ...)
    std::string rc;       // a backup's "lastSyncRC" (GenericRC) after it
    std::string message;  // its "lastSyncResult", or why no run was followed
    bool followed = false;  // a run under way was followed, not one of the test's start
};

// The daemon's local API and what a test does through it. The fixture that
// starts the daemon makes api once its API answers.
class DaemonRuns {
public:
    static constexpr std::chrono::seconds kRunLimit{240};

    apitest::ApiClient& c() { return *api; }

    wirebytes::Response sync(const char* name) {
        return c().call(3, "/status/sync", backupdaemon::command(name, {}));
    }

    // The backup module's state, as /proc/backup/status words it.
    std::string status() { return backupdaemon::item(backupdaemon::get(c(), "/proc/backup/status"), "desc"); }
    // Waits for the state "OK": logged in, the folder attached.
    bool awaitOK(std::chrono::seconds limit = std::chrono::seconds(30)) {
        return poll([&] { return status() == "OK"; }, limit);
    }

    // Background tasks of that name ("Backup", "Restore"), oldest first.
    std::vector<DataSet> tasks(const char* name) {
        std::vector<DataSet> found;
        DataSet listed = backupdaemon::get(c(), "/proc/bgtasks");
        for (int i = 0; listed != DataSet::NullDataSet && i < listed.length(); ++i)
            if (backupdaemon::item(listed.get(i), "name") == name) found.push_back(listed.get(i));
        return found;
    }
    // The record of the newest background task of that name, null when none.
    DataSet task(const char* name) {
        DataSet newest;
        long long newestId = -1;
        for (const DataSet& t : tasks(name))
            if (idOf(t) > newestId) {
                newestId = idOf(t);
                newest = t;
            }
        return newest;
    }
    long long newestTaskId(const char* name) {
        DataSet t = task(name);
        return t == DataSet::NullDataSet ? 0 : idOf(t);
    }

    // Backup runs ended so far, by their events (the history's times have
    // whole seconds only, and two runs may end within one).
    int ends() {
        return backupdaemon::eventsOf(c(), "BackupEndedLog") + backupdaemon::eventsOf(c(), "BackupFailedLog");
    }
    // Waits for the end of a backup after before ends, at most limit.
    bool awaitEnd(int before, std::chrono::seconds limit = kRunLimit) {
        return poll([&] { return ends() > before && backupdaemon::item(task("Backup"), "status") != "Running"; },
                    limit);
    }
    // Waits until no backup runs or waits to run; false when one still
    // does at limit.
    bool awaitNoRun(std::chrono::seconds limit = kRunLimit) {
        return poll(
            [&] {
                DataSet t = task("Backup");
                return t == DataSet::NullDataSet || ended(backupdaemon::item(t, "status"));
            },
            limit);
    }

    // A failed backup's retry waits an hour: every backup of the test is its
    // own, and a retry never takes the caches or refuses the test's start.
    void holdRetries() {
        ASSERT_EQ(c().call(1, "/config/backup/retryInterval", DataSet::toXML(DataSet(3600))).code, 200);
    }

    // Starts a backup and follows the run under way to its end, at most
    // limit: the test's own, or the daemon's own one that the start met.
    RunEnd backup(std::chrono::seconds limit = kRunLimit) {
        RunEnd end;
        long long after = newestTaskId("Backup");
        int before = ends();
        wirebytes::Response started = sync("start");
        long long following = 0;
        if (started.code != 200) {
            if (!has(started.body, "already running")) {
                end.message = "start answered " + std::to_string(started.code) + " " + started.body;
                return end;
            }
            following = newestTaskId("Backup");
            end.followed = true;
        }
        end.ended = poll(
            [&] {
                DataSet t = task("Backup");
                long long id = t == DataSet::NullDataSet ? 0 : idOf(t);
                if (following ? id < following : id <= after) return false;
                // The newest run is the one followed or a later one: it
                // ends after the one followed.
                end.status = backupdaemon::item(t, "status");
                return ended(end.status) && ends() > before;
            },
            limit);
        // The history is read through the portal link, which a fault may have cut.
        awaitOK();
        end.rc = lastSync("lastSyncRC");
        end.message = lastSync("lastSyncResult");
        return end;
    }
    // A field of the last backup's status ("lastSyncRC", "lastSyncResult").
    std::string lastSync(const char* field) {
        return backupdaemon::item(backupdaemon::get(c(), "/proc/backup/history"),
                                  (std::string("syncLastStatus/") + field).c_str());
    }

    // "restorestart" with params; follows the restore to its end, at most
    // limit, and waits for its task to go so that the next may start. The
    // task's status, "refused: ..." or "" when it did not end.
    std::string restore(const DataSet& params, std::chrono::seconds limit = kRunLimit) {
        long long after = newestTaskId("Restore");
        wirebytes::Response r = c().call(
            3, "/status/sync",
            DataSet::toXML(NASSession::generateCmdDS("restorestart", params, NASSession::CMD_USER_DEFINED)));
        if (r.code != 200) return "refused: " + r.body;
        std::string status;
        poll(
            [&] {
                DataSet t = task("Restore");
                if (t == DataSet::NullDataSet || idOf(t) <= after) return false;
                status = backupdaemon::item(t, "status");
                return ended(status);
            },
            limit);
        if (!ended(status)) return "";
        awaitRestoreGone();
        return status;
    }
    // A snapshot restored with an overwrite mode: the folders selected
    // ("share/folder/..."), the whole snapshot when none.
    std::string restore(const std::string& snapshot, const char* overwrite = "Overwrite",
                        const std::vector<std::string>& folders = {}, std::chrono::seconds limit = kRunLimit) {
        DataSet params(DataSet::OBJECT, nullptr, nullptr, false);
        params.set("snapshotID", DataSet(snapshot.c_str()));
        params.set("overwrite", DataSet(overwrite));
        if (!folders.empty()) params.set("files", selection(folders));
        return restore(params, limit);
    }
    // The newest restore task's status once it has ended, at most limit;
    // "" when it did not.
    std::string awaitRestoreEnd(std::chrono::seconds limit = kRunLimit) {
        std::string status;
        poll(
            [&] {
                status = backupdaemon::item(task("Restore"), "status");
                return ended(status);
            },
            limit);
        return ended(status) ? status : "";
    }
    // Waits until the ended restore task has gone, so the next may start.
    void awaitRestoreGone() {
        poll([&] { return backupdaemon::item(backupdaemon::get(c(), "/status/sync"), "restoreTaskId") == "(null)"; },
             std::chrono::seconds(10));
    }

    // The snapshots the API lists, and the newest of them ("" when none).
    std::vector<std::string> snapshots() {
        std::vector<std::string> ids;
        DataSet list = backupdaemon::get(c(), "/proc/backup/snapshots");
        for (int i = 0; list != DataSet::NullDataSet && i < list.length(); ++i)
            ids.push_back(backupdaemon::item(list.get(i), "id"));
        return ids;
    }
    // The listed snapshot's "unfinished" mark: "true", or "" when it has
    // none; "(not listed)" when the list lacks it.
    std::string snapshotMark(const std::string& snapshot) {
        DataSet list = backupdaemon::get(c(), "/proc/backup/snapshots");
        for (int i = 0; list != DataSet::NullDataSet && i < list.length(); ++i)
            if (backupdaemon::item(list.get(i), "id") == snapshot) {
                std::string mark = backupdaemon::item(list.get(i), "unfinished");
                return mark == "(null)" ? "" : mark;
            }
        return "(not listed)";
    }
    std::string newestSnapshot() {
        std::string newest;
        for (const std::string& id : snapshots())
            if (newest.empty() || std::stoll(id) > std::stoll(newest)) newest = id;
        return newest;
    }

    // Waits until the newest backup task runs, at most limit: a run that
    // waits at a portal's gate or fault, whoever started it.
    bool awaitRunning(std::chrono::seconds limit = std::chrono::seconds(60)) {
        return poll([&] { return backupdaemon::item(task("Backup"), "status") == "Running"; }, limit);
    }

    std::unique_ptr<apitest::ApiClient> api;

protected:
    virtual ~DaemonRuns() = default;
    // Reads what the daemon wrote so far, where its fixture must.
    virtual void drain() {}

    // Asks done every 50 ms until it holds, at most limit.
    template <class Done>
    bool poll(Done done, std::chrono::milliseconds limit) {
        Deadline deadline(limit);
        for (;;) {
            drain();
            if (done()) return true;
            if (deadline.passed()) return false;
            RealTime::sleepMs(50);
        }
    }

private:
    // The "files" of a restore: one DirEntry per folder, nested by path.
    static DataSet selection(const std::vector<std::string>& folders) {
        DataSet top(DataSet::LIST, nullptr, nullptr, false);
        for (const std::string& folder : folders) {
            std::vector<std::string> parts;
            for (size_t at = 0; at <= folder.size();) {
                size_t slash = folder.find('/', at);
                if (slash == std::string::npos) slash = folder.size();
                if (slash > at) parts.push_back(folder.substr(at, slash - at));
                at = slash + 1;
            }
            DataSet entry;
            for (size_t i = parts.size(); i-- > 0;) {
                DataSet dir(DataSet::OBJECT, "DirEntry", nullptr, false);
                dir.set("name", DataSet(parts[i].c_str()));
                if (entry != DataSet::NullDataSet) {
                    DataSet children(DataSet::LIST, nullptr, nullptr, false);
                    children.add(entry);
                    dir.set("children", children);
                }
                entry = dir;
            }
            top.add(entry);
        }
        return top;
    }

    static long long idOf(const DataSet& task) {
        std::string id = backupdaemon::item(task, "id");
        return id.empty() || id[0] == '(' ? 0 : std::stoll(id);
    }
};

}  // namespace daemonruns
