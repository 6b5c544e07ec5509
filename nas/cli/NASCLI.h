#pragma once

#include <string>

#include "nas/cli/CLIEngine.h"

class CLIHandler;
class NAS;

// The daemon's command line: TCP listener, prompt, sessions and command set.

// The port of the TCP command line: 8000, or ZYLOR_CLI_PORT when a test
// sets it (0: any free port, which the listener logs).
unsigned short cliPort();

// The address of the TCP command line: every address (0.0.0.0), or
// ZYLOR_CLI_ADDRESS (127.0.0.1 keeps it to this machine); "" when that is no
// IP address, which is logged: then nothing listens.
std::string cliAddress();

// With ZYLOR_DEBUG set, the TCP listener (no login: whoever reaches it runs
// commands as the daemon); then the banner, the host-name prompt and the
// commands.
void initNASCLI(CLIHandler* handler);
// From now on each client gets a management session of its own. nas is the
// engine's context (null while the daemon has no module container).
void startNASCLI(NAS* nas, CLIHandler* handler);

// The engine's session callback: a session and database context per client.
int cli_start_session(cli_def* cli);
// The host part of the prompt: the configured host name, or "NAS".
int print_cli_hostname(cli_def* cli);
// The command set: test, the database and debug commands, the "cloud" and
// "snap" groups, services, portal and logs, in that order.
void init_commands(CLIHandler* handler);
