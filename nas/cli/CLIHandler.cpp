/*
 * Keeps one engine definition for the process and feeds it commands, prompt and callbacks. The
 * constructor sets the engine up before it registers the debug group, because registration needs
 * the command tree. Each setContext form stores its callbacks and then passes the definition to
 * the transports listed at that moment, so transports have to be added before setContext is
 * called.
 */
#include "nas/cli/CLIHandler.h"

CLIHandler* CLIHandler::mInstance = nullptr;

CLIHandler* CLIHandler::instance(int port) {
    if (!mInstance) mInstance = new CLIHandler(port);
    return mInstance;
}

CLIHandler::CLIHandler(int) {
    cli_global_init(&mCli, nullptr);
    mDbg = registerCommand(nullptr, "dbg", nullptr, "Debug commands");
}

CLIHandler::~CLIHandler() { cli_global_done(&mCli); }

cli_command* CLIHandler::registerCommand(cli_command* parent, const char* name,
                                         cli_callback callback, const char* help) {
    return cli_register_command(&mCli, parent, name, callback, PRIVILEGE_UNPRIVILEGED, MODE_EXEC,
                                help);
}

cli_command* CLIHandler::registerDbgCommand(const char* name, cli_callback callback,
                                            const char* help) {
    return registerCommand(mDbg, name, callback, help);
}

void CLIHandler::setPrompt(const char* banner, int (*hostname)(cli_def*)) {
    cli_set_banner(&mCli, banner);
    cli_set_hostname_func(&mCli, hostname);
}

void CLIHandler::setContext(void* context) {
    cli_set_context(&mCli, context);
    handOutDef();
}

void CLIHandler::setContext(void* context, void (*destroySession)(void*),
                            int (*startSession)(cli_def*)) {
    cli_set_context(&mCli, context);
    cli_set_session_callback(&mCli, startSession);
    cli_set_destroy_session_callback(&mCli, destroySession);
    handOutDef();
}

void CLIHandler::setContext(void* context, void (*destroySession)(void*),
                            int (*auth)(cli_def*, const char*, const char*),
                            int (*isFirstLogin)(cli_def*),
                            int (*createFirstUser)(cli_def*, const char*, const char*)) {
    cli_set_context(&mCli, context);
    cli_set_destroy_session_callback(&mCli, destroySession);
    cli_set_auth_callback(&mCli, auth);
    cli_set_is_first_login_callback(&mCli, isFirstLogin);
    cli_set_create_first_user_callback(&mCli, createFirstUser);
    handOutDef();
}

// Only lists the transport. The definition reaches it with the next setContext, so one added after
// the last setContext gets none.
void CLIHandler::AddClient(CLIClient* client) { mClients.push_back(client); }

// Deletes through the list's raw pointers: a listed transport must come from new, and whoever
// added it must not delete it too.
void CLIHandler::ClearClients() {
    while (!mClients.empty()) {
        // The entry leaves the list before the transport is destroyed at the end of the pass.
        std::unique_ptr<CLIClient> client(mClients.front());
        mClients.pop_front();
    }
}

void CLIHandler::handOutDef() {
    for (TPList<CLIClient>::iterator it = mClients.begin(); it != mClients.end(); ++it)
        (*it)->SetCLIDef(&mCli);
}
