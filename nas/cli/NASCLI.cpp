/*
 * Sets up the daemon's command line and gives each client its database context. initNASCLI adds
 * the optional TCP listener, the prompt and the commands; startNASCLI installs the callbacks that
 * open and close a client's session. cli_start_session stores a DBCLICtx in the client's state,
 * print_cli_hostname reads it from there, and cli_destroy_db_context deletes it.
 */
#include "nas/cli/NASCLI.h"

#include <cstdlib>
#include <string>

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/IPAddress.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "nas/ManagementSession.h"
#include "nas/cli/CLIHandler.h"
#include "nas/cli/CLISocketHandler.h"
#include "nas/cli/CloudCommands.h"
#include "nas/cli/DBCLI.h"
#include "nas/cli/NASCommands.h"
#include "nas/device/NAS.h"

namespace {
const unsigned short kCLIPort = 8000;
const char kCLIAddress[] = "0.0.0.0";
}  // namespace

unsigned short cliPort() {
    const char* text = getenv("ZYLOR_CLI_PORT");
    // An empty value is caught before parsing, because strtol would turn it into 0, which is a
    // valid setting.
    if (!text || !*text) return kCLIPort;
    char* end = nullptr;
    long port = strtol(text, &end, 10);
    // The whole text must be a number in range: "80x", "-1" and "70000" all fall back to 8000.
    if (*end != 0 || port < 0 || port > 65535) {
        DlogFunc(2, "ZYLOR_CLI_PORT \"%s\" is no port, using %u", text, kCLIPort);
        return kCLIPort;
    }
    return static_cast<unsigned short>(port);
}

std::string cliAddress() {
    const char* text = getenv("ZYLOR_CLI_ADDRESS");
    if (!text || !*text) return kCLIAddress;
    // A mistyped address must not open the command line on every address.
    if (!IPAddress(text, 0).isValid()) {
        DlogFunc(1, "ZYLOR_CLI_ADDRESS \"%s\" is no IP address: the command line does not listen on TCP", text);
        return "";
    }
    return text;
}

void initNASCLI(CLIHandler* handler) {
    // The variable only has to exist; its value is not looked at.
    if (getenv("ZYLOR_DEBUG")) {
        const std::string address = cliAddress();
        if (!address.empty()) handler->AddClient(new CLISocketHandler(address.c_str(), cliPort()));
    }
    handler->setPrompt("ZYLOR CLI", print_cli_hostname);
    init_commands(handler);
}

void startNASCLI(NAS* nas, CLIHandler* handler) {
    handler->setContext(nas, cli_destroy_db_context, cli_start_session);
}

int cli_start_session(cli_def* cli) {
    NAS* nas = cliNAS(cli);
    // Without a NAS the session is made directly on the database, so the client still gets one.
    // The DBCLICtx below takes ownership of it.
    NASSession* session = nas ? nas->generateSession() : newManagementSession(DB::instance());
    cli->state->session = new DBCLICtx(session, cli);
    return 0;
}

int print_cli_hostname(cli_def* cli) {
    std::string name = "NAS";
    // The cast is unchecked and relies on cli_start_session having stored a DBCLICtx here.
    DBCLICtx* ctx = static_cast<DBCLICtx*>(cli->state->session);
    if (ctx && ctx->getSession()) {
        try {
            name = ctx->getSession()->get("/config/device/hostname").value();
        } catch (const std::exception&) {
            // A failed read must not cost the client its prompt.
            name = "NAS";
        }
    }
    // The name is passed as an argument, not as the format, so a % in it is printed as it is.
    return cli_printf(cli, "%s", name.c_str());
}

void init_commands(CLIHandler* handler) {
    handler->registerCommand(nullptr, "test", cmd_test, nullptr);
    initDBCommands(handler);
    initGenericDbgCommands(handler);

    // A group has no function of its own; the returned command is the parent of the entries below,
    // so it must be registered first.
    cli_command* cloud = handler->registerCommand(nullptr, "cloud", nullptr, "Backup Debug commands");
    handler->registerCommand(cloud, "backup", cmd_backup, "backup to cloud");
    handler->registerCommand(cloud, "restore", cmd_restore, "restore from cloud");
    handler->registerCommand(cloud, "list", cmd_list_backup_folder, "list backup on cloud");
    handler->registerCommand(cloud, "file", cmd_cloud_file,
                             "download a cloud file and store it in a local folder");
    handler->registerCommand(cloud, "listsnapshots", cmd_list_snapshots, "list snapshots on cloud");
    handler->registerCommand(cloud, "clearcache", cmd_clear_cache, "clear cache");
    handler->registerCommand(cloud, "debug", cmd_backup_debug, "debug backup mode");

    cli_command* snap = handler->registerCommand(nullptr, "snap", nullptr, "Snapshot Debug commands");
    handler->registerCommand(snap, "level", cmd_snap_dbg_level, "snapshot debug level");

    handler->registerCommand(nullptr, "services", cmd_services, "Services Debug commands");
    handler->registerCommand(nullptr, "portal", cmd_portal, "Portal commands");
    handler->registerCommand(nullptr, "logs", cmd_logs, "show logs");
}
