#pragma once

#include "nas/cli/CLIEngine.h"

class Logger;
class NAS;
class Schema;

// The device commands of the command line: test, portal, services, logs and
// "snap level". Each finds the module container as the engine's context.
// Main thread only.

// The container of the engine that runs cli; null before startNASCLI.
NAS* cliNAS(cli_def* cli);

// The program "snap level" runs, with "debug" and the level.
extern const char kSnapshotTool[];

int cmd_test(cli_def* cli, const char* command, char** argv, int argc);
int cmd_portal(cli_def* cli, const char* command, char** argv, int argc);
int cmd_services(cli_def* cli, const char* command, char** argv, int argc);
int cmd_logs(cli_def* cli, const char* command, char** argv, int argc);
int cmd_snap_dbg_level(cli_def* cli, const char* command, char** argv, int argc);

// The listing of "logs" (argv and argc as the command gets them) from
// logger, classes looked up in schema.
int print_logs(cli_def* cli, Logger* logger, Schema* schema, char** argv, int argc);
