#pragma once

#include <functional>
#include <string>

#include "nas/cli/CLIEngine.h"

class CloudFilesIterator;
class SyncModule;

// The "cloud" commands of the command line: backups, restores, listings and
// file fetches by hand on the backup module. Each cmd_ callback answers
// "Sync module is not initialized" (-1) when the container has no backup
// module, and otherwise runs its cloud_ body with the module; the bodies of
// backup, restore, list, file, listsnapshots and debug print a caught
// Exception's details. Main thread only.

// The backup module of the engine's container, or null.
SyncModule* cliSyncModule(cli_def* cli);

int cmd_backup(cli_def* cli, const char* command, char** argv, int argc);
int cmd_restore(cli_def* cli, const char* command, char** argv, int argc);
int cmd_list_backup_folder(cli_def* cli, const char* command, char** argv, int argc);
int cmd_cloud_file(cli_def* cli, const char* command, char** argv, int argc);
int cmd_list_snapshots(cli_def* cli, const char* command, char** argv, int argc);
int cmd_clear_cache(cli_def* cli, const char* command, char** argv, int argc);
int cmd_backup_debug(cli_def* cli, const char* command, char** argv, int argc);

// The bodies, with the module; argv[0] is the subcommand's own word. The
// cloud path and file name words of list and file are read as
// CLINameEscape reads them.
typedef int (*CloudBody)(cli_def* cli, SyncModule* sync, char** argv, int argc);
int cloud_backup(cli_def* cli, SyncModule* sync, char** argv, int argc);
int cloud_restore(cli_def* cli, SyncModule* sync, char** argv, int argc);
int cloud_list(cli_def* cli, SyncModule* sync, char** argv, int argc);
int cloud_file(cli_def* cli, SyncModule* sync, char** argv, int argc);
int cloud_listsnapshots(cli_def* cli, SyncModule* sync, char** argv, int argc);
int cloud_clearcache(cli_def* cli, SyncModule* sync, char** argv, int argc);
int cloud_debug(cli_def* cli, SyncModule* sync, char** argv, int argc);

// Shared pieces of the bodies.

// The snapshot chosen by the name/value pairs of words (the last "snapshot"
// wins), else snapshot as given. False when a last name has no value: the
// words never say which snapshot was meant.
bool restore_snapshot_arg(char** words, int count, std::string& snapshot);

// "Listing of <path>:" and one line per entry: its size (64 bits; blank
// for a folder), its time and its full name, the path and the names as
// CLINameEscape shows them; deletes files.
void print_cloud_listing(cli_def* cli, const std::string& path, CloudFilesIterator* files);

// Reads a cloud file through read (offset, at most n bytes; fewer than 1 at
// the end) in blocks of 1000 bytes into name in folder, a new file. Throws
// Exception when name is not a plain file name, or the file can't be written.
// The file appears, in place of any file of that name, only once the whole
// of it has been read: a read that fails leaves the folder as it was.
// What it replaced: "file", "link" or "entry" (a FIFO, say); "" for nothing.
typedef std::function<int(char* buffer, long long offset, int n)> CloudReadFn;
std::string store_cloud_file(const CloudReadFn& read, const std::string& name, const std::string& folder);
