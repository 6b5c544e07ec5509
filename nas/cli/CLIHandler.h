#pragma once

#include <memory>

#include "common/TPList.h"
#include "nas/cli/CLIEngine.h"

// A transport of the command line: it is handed the engine's master
// definition, which its sessions copy.
class CLIClient {
public:
    virtual ~CLIClient() = default;
    virtual void SetCLIDef(cli_def* cli) = 0;
};

// The process's command line: the engine's master definition (the command
// tree shared by every session), the "dbg" group and the transports.
// Main thread only.
class CLIHandler {
public:
    // The one handler, created on first call and kept for the life of the
    // process. The port is not used: each listener has its own.
    static CLIHandler* instance(int port);

    explicit CLIHandler(int port);
    ~CLIHandler();
    CLIHandler(const CLIHandler&) = delete;
    CLIHandler& operator=(const CLIHandler&) = delete;

    // A command of the exec mode needing no privilege; parent null: top level.
    cli_command* registerCommand(cli_command* parent, const char* name, cli_callback callback,
                                 const char* help);
    cli_command* registerDbgCommand(const char* name, cli_callback callback, const char* help);

    void setPrompt(const char* banner, int (*hostname)(cli_def*));
    void setContext(void* context);
    void setContext(void* context, void (*destroySession)(void*), int (*startSession)(cli_def*));
    void setContext(void* context, void (*destroySession)(void*),
                    int (*auth)(cli_def*, const char*, const char*), int (*isFirstLogin)(cli_def*),
                    int (*createFirstUser)(cli_def*, const char*, const char*));

    // The list does not own the transport.
    void AddClient(CLIClient* client);
    // Removes and deletes every transport.
    void ClearClients();

    cli_def* getCLIDef() { return &mCli; }

private:
    void handOutDef();

    static CLIHandler* mInstance;

    cli_def mCli;                 // the master: owns the global part
    cli_command* mDbg = nullptr;  // owned by the command tree
    TPList<CLIClient> mClients;   // not owned
};
