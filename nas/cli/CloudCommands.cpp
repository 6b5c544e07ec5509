#include "nas/cli/CloudCommands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "cloud/CloudFile.h"
#include "cloud/CloudFileInputStream.h"
#include "cloud/FileStreams.h"
#include "cloud/LocalFS.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "nas/backup/BackupTask.h"
#include "nas/backup/SnapshotList.h"
#include "nas/backup/SyncManager.h"
#include "nas/backup/SyncModule.h"
#include "nas/cli/CLINameEscape.h"
#include "nas/cli/NASCommands.h"
#include "nas/device/NAS.h"

namespace {

int runCloud(cli_def* cli, char** argv, int argc, CloudBody body, bool printExceptions) {
    SyncModule* sync = cliSyncModule(cli);
    if (!sync) {
        cli_print(cli, "Sync module is not initialized");
        return CLI_ERROR;
    }
    if (!printExceptions) return body(cli, sync, argv, argc);
    try {
        return body(cli, sync, argv, argc);
    } catch (const Exception& e) {
        cli_print(cli, "%s", e.details().c_str());
        return CLI_ERROR;
    }
}

// Where cloud file gathers a file before it takes its name.
const char kWorkFile[] = ".zylor-cloud-file.part";

void putText(cli_def* cli, const std::string& text) {
    cli_puts(cli, text.c_str(), static_cast<int>(text.size()));
}

// What a pause or resume did, said also when the store could not keep it
// (the exception that says so follows).
void pauseOrResume(cli_def* cli, BackupTask* task, bool pause) {
    const bool paused = !task->isTaskEnabled();
    const char* said;
    if (pause) {
        said = paused                  ? "The backup was paused already: no backup starts until 'cloud backup resume'"
               : task->isTaskRunning() ? "Backup paused: the running backup stops; no backup starts until "
                                         "'cloud backup resume'"
                                       : "Backup paused: no backup starts until 'cloud backup resume'";
    } else {
        said = task->pausedRunWaits() ? "Backup resumed: the paused backup starts again"
               : paused               ? "Backup resumed: scheduled backups run again"
                                      : "The backup was not paused: nothing to resume";
    }
    try {
        if (pause) task->PauseTask();
        else task->ResumeTask();
    } catch (const Exception&) {
        cli_print(cli, "%s", said);
        throw;
    }
    cli_print(cli, "%s", said);
}

}  // namespace

SyncModule* cliSyncModule(cli_def* cli) {
    NAS* nas = cliNAS(cli);
    return nas ? nas->getSyncModule() : nullptr;
}

int cmd_backup(cli_def* cli, const char*, char** argv, int argc) {
    return runCloud(cli, argv, argc, cloud_backup, true);
}
int cmd_restore(cli_def* cli, const char*, char** argv, int argc) {
    return runCloud(cli, argv, argc, cloud_restore, true);
}
int cmd_list_backup_folder(cli_def* cli, const char*, char** argv, int argc) {
    return runCloud(cli, argv, argc, cloud_list, true);
}
int cmd_cloud_file(cli_def* cli, const char*, char** argv, int argc) {
    return runCloud(cli, argv, argc, cloud_file, true);
}
int cmd_list_snapshots(cli_def* cli, const char*, char** argv, int argc) {
    return runCloud(cli, argv, argc, cloud_listsnapshots, true);
}
int cmd_clear_cache(cli_def* cli, const char*, char** argv, int argc) {
    return runCloud(cli, argv, argc, cloud_clearcache, true);
}
int cmd_backup_debug(cli_def* cli, const char*, char** argv, int argc) {
    return runCloud(cli, argv, argc, cloud_debug, true);
}

// ---- Bodies -------------------------------------------------------------------

int cloud_backup(cli_def* cli, SyncModule* sync, char** argv, int argc) {
    // A word that names no action would do nothing and answer OK.
    bool known = false;
    for (const char* word : {"init", "start", "cancel", "pause", "resume"})
        known = known || (argc >= 2 && strcmp(argv[1], word) == 0);
    if (!known) {
        cli_print(cli,
                  "Usage: cloud backup <init/start/cancel/pause/resume> <shared secret(only in "
                  "init)>");
        return CLI_ERROR;
    }
    SyncManager* manager = sync->getSyncManager();
    if (!manager) {
        DlogFunc(1, "Synchronization manager is not initialized");
        return CLI_ERROR;
    }
    if (strcmp(argv[1], "init") == 0) {
        manager->initBackup(argc == 3 ? argv[2] : nullptr);
        // The portal's answer comes later; a request that can't go out
        // throws why, for runCloud to print.
        sync->attachFolder(true);
        return CLI_OK;
    }
    // Says why where nothing would be done.
    BackupTask* task = manager->scheduledTask();
    if (strcmp(argv[1], "start") == 0) manager->startBackup();
    else if (strcmp(argv[1], "cancel") == 0) manager->cancelBackup();
    else pauseOrResume(cli, task, strcmp(argv[1], "pause") == 0);
    return CLI_OK;
}

int cloud_restore(cli_def* cli, SyncModule* sync, char** argv, int argc) {
    const char kUsage[] = "Usage: cloud restore <start/cancel> snapshot <snapshot>";
    // A word that names no action would do nothing and answer OK; a pair
    // without its value is refused before anything is asked.
    const bool start = argc >= 2 && strcmp(argv[1], "start") == 0;
    std::string chosen;
    if (!(start || (argc >= 2 && strcmp(argv[1], "cancel") == 0)) ||
        (start && !restore_snapshot_arg(argv + 2, argc - 2, chosen))) {
        cli_print(cli, "%s", kUsage);
        return CLI_ERROR;
    }
    SyncManager* manager = sync ? sync->getSyncManager() : nullptr;
    if (!manager) {
        DlogFunc(1, "Sync Manager is NULL");
        return CLI_ERROR;
    }
    if (start) {
        // One that can't be read fails the command with why.
        std::string snapshot = chosen.empty() ? sync->newestFinishedSnapshot() : chosen;
        const std::string warning = sync->unfinishedWarning(snapshot);
        // The whole folder.
        DataSet selection(DataSet::OBJECT, "DirEntry", nullptr, false);
        selection.set("name", DataSet("root"));
        selection.set("children", DataSet::NullDataSet);
        if (!warning.empty()) cli_print(cli, "%s", warning.c_str());
        manager->startRestore(snapshot, selection, 0);
        cli_print(cli, "Restoring %s", backupdata::snapshotNamed(snapshot).c_str());
        return CLI_OK;
    }
    // Nothing lost where nothing runs, but nothing was cancelled either; a
    // queued restore is not cancelled and still starts.
    if (manager->stopRestore() == 0) cli_print(cli, "No restore is running: nothing to cancel");
    const int waiting = manager->waitingRestores();
    if (waiting > 0)
        cli_print(cli, "%d queued restore%s not cancelled: %s once nothing else runs", waiting,
                  waiting == 1 ? "" : "s", waiting == 1 ? "it starts" : "they start");
    return CLI_OK;
}

int cloud_list(cli_def* cli, SyncModule* sync, char** argv, int argc) {
    if (argc < 2) {
        cli_print(cli, "Usage: cloud list <path> [<snapshotID>]");
        return CLI_ERROR;
    }
    // A listing that can't be made throws why, for runCloud to print.
    const std::string path = CLINameEscape::unescape(argv[1]);
    print_cloud_listing(cli, path,
                        argc >= 3 ? sync->listFiles(argv[2], path) : sync->listCurrentFiles(path));
    return CLI_OK;
}

int cloud_file(cli_def* cli, SyncModule* sync, char** argv, int argc) {
    if (argc < 5) {
        cli_print(cli, "Usage: cloud file <snapshotID> <path> <filename> <local_folder>");
        return CLI_ERROR;
    }
    const std::string name = CLINameEscape::unescape(argv[3]);
    std::unique_ptr<CloudFileInputStream> in;
    try {
        in.reset(sync->openFile(CLINameEscape::unescape(argv[2]) + "/" + name, argv[1]));
    } catch (const Exception& e) {
        throw Exception("Failed to open file", e);
    }
    if (!in) throw Exception("Failed to open file");
    const std::string replaced = store_cloud_file(
        [&](char* buffer, long long offset, int n) { return in->read(buffer, offset, n); }, name, argv[4]);
    // The user's own file of that name is gone: said, never silently.
    const std::string besides = replaced.empty() ? "" : " (it replaced the " + replaced + " of that name there)";
    cli_print(cli, "File %s stored in %s%s", CLINameEscape::escape(name).c_str(), argv[4], besides.c_str());
    return CLI_OK;
}

int cloud_listsnapshots(cli_def* cli, SyncModule* sync, char**, int argc) {
    if (argc != 1) {
        cli_print(cli, "Usage: cloud listsnapshots");
        return CLI_ERROR;
    }
    std::vector<std::string> ids;
    sync->listSnapshots(ids);
    cli_print(cli, "List snapshots: ");
    for (const std::string& id : ids)
        cli_print(cli, "%s%s", id.c_str(), sync->isUnfinishedSnapshot(id) ? "  unfinished" : "");
    return CLI_OK;
}

int cloud_clearcache(cli_def* cli, SyncModule* sync, char**, int) {
    const std::vector<SyncModule::ShareCacheCleared> shares = sync->clearCache();
    if (shares.empty()) cli_print(cli, "No share on this device: no cache to clear");
    bool remains = false;
    for (const SyncModule::ShareCacheCleared& share : shares) {
        cli_print(cli, "%s: %s", share.share.c_str(), share.what.c_str());
        remains = remains || !share.cleared;
    }
    return remains ? CLI_ERROR : CLI_OK;
}

int cloud_debug(cli_def* cli, SyncModule* sync, char** argv, int argc) {
    const char* mode = argc >= 2 ? argv[1] : "";
    if (strcmp(mode, "on") != 0 && strcmp(mode, "off") != 0) {
        cli_print(cli, "Usage: cloud debug <on/off>");
        return CLI_ERROR;
    }
    cli_print(cli, "set cloud debug %s", mode);
    sync->setDebugMode(strcmp(mode, "on") == 0);
    return CLI_OK;
}

// ---- Shared pieces ------------------------------------------------------------

bool restore_snapshot_arg(char** words, int count, std::string& snapshot) {
    if (count % 2 != 0) return false;
    for (int i = 0; i + 1 < count; i += 2)
        if (strcmp(words[i], "snapshot") == 0) snapshot = words[i + 1];
    return true;
}

void print_cloud_listing(cli_def* cli, const std::string& path, CloudFilesIterator* files) {
    std::unique_ptr<CloudFilesIterator> owned(files);
    putText(cli, "Listing of " + CLINameEscape::escape(path) + ":\n\n");
    while (CloudFile* file = files->next()) {
        std::string size =
            file->info.type == FSUtils::FT_DIR
                ? StringUtils::formatString(0, "%7s", "")
                : StringUtils::formatString(0, "%7llu",
                                            static_cast<unsigned long long>(file->info.size));
        // Local time, as the rest of the command line shows times.
        time_t written = file->info.modifiedTime;
        tm fields = {};
        localtime_r(&written, &fields);
        std::string time = StringUtils::formatString(
            0, "%4d-%02d-%02d %02d:%02d:%02d", fields.tm_year + 1900, fields.tm_mon + 1,
            fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
        // By its name alone, whichever snapshot is listed: the portal's
        // listing of an older one gives full names, the caches' names alone.
        const std::string full = file->getFileFullName();
        const std::string name = full.substr(full.rfind('/') == std::string::npos ? 0 : full.rfind('/') + 1);
        putText(cli, size + " " + time + " <" + CLINameEscape::escape(name) + ">\n");
    }
}

std::string store_cloud_file(const CloudReadFn& read, const std::string& name, const std::string& folder) {
    // The name comes from the command line: it never leads out of the folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw Exception("Not a file name: \"" + name + "\"");
    LocalFS fs(folder);
    std::unique_ptr<File> target(fs.getFile(name));
    // Read into a work file first: a portal that fails midway must not cost
    // the user the file of that name that was there.
    std::unique_ptr<File> work(fs.getFile(kWorkFile));
    const std::string workPath = work->getFullPath();
    try {
        std::unique_ptr<FileOutputStream> out(work->getOutputFile());
        char block[1000];
        long long offset = 0;
        for (;;) {
            int got = read(block, offset, static_cast<int>(sizeof(block)));
            if (got < 1) break;
            out->write(block, got);
            offset += got;
        }
        out->close();
    } catch (...) {
        ::unlink(workPath.c_str());
        throw;
    }
    struct stat standing;
    std::string replaced;
    if (::lstat(target->getFullPath().c_str(), &standing) == 0)
        replaced = S_ISREG(standing.st_mode) ? "file" : S_ISLNK(standing.st_mode) ? "link" : "entry";
    // A link of that name is replaced, never followed.
    if (::rename(workPath.c_str(), target->getFullPath().c_str()) != 0) {
        int error = errno;
        ::unlink(workPath.c_str());
        throw Exception("Failed to store " + target->getFullPath() + ": " + strerror(error));
    }
    return replaced;
}
