#pragma once

#include <list>
#include <memory>
#include <string>

#include "db/CmdResponseIface.h"
#include "db/DataSet.h"
#include "nas/cli/CLIEngine.h"

class CLIHandler;
class DBExceptions;
class Exception;
class NASSession;

// A named object tied to one command-line client, deleted with the client.
class CLIConnectionObject {
public:
    explicit CLIConnectionObject(const std::string& name) : mName(name) {}
    virtual ~CLIConnectionObject() = default;
    const std::string& getName() const { return mName; }

private:
    std::string mName;
};

// The database context of one command-line client: its own management
// session, so that its transaction is not seen by other clients. It is the
// engine's per-session pointer of the client. Main thread only.
class DBCLICtx {
public:
    // Takes the session.
    DBCLICtx(NASSession* session, cli_def* cli);
    ~DBCLICtx();
    DBCLICtx(const DBCLICtx&) = delete;
    DBCLICtx& operator=(const DBCLICtx&) = delete;

    NASSession* getSession() { return mSession.get(); }
    cli_def* getCLI() { return mCli; }

private:
    std::unique_ptr<NASSession> mSession;
    cli_def* mCli;  // not owned
    std::list<std::unique_ptr<CLIConnectionObject>> mObjects;
};

// The engine's destroy-session callback: deletes a client's DBCLICtx.
void cli_destroy_db_context(void* context);

// Prints the outcome of one method started by "exec" or "dbexec" on its
// client, then deletes itself. Main thread only.
class CLICmdResponseHandler : public CmdResponseIface {
public:
    CLICmdResponseHandler(cli_def* cli, NASSession* session) : mCli(cli), mSession(session) {}

    void cmdComplete(DataSet result) override;
    void cmdError(int code, const std::string& text) override;
    void cmdAborted() override;

    // Shared with the starter, so it can tell whether the outcome came
    // (and the handler is gone) before a failure of the start.
    std::shared_ptr<bool> delivered() const { return mDelivered; }

private:
    void done();

    cli_def* mCli;         // not owned
    NASSession* mSession;  // not owned; outlives this handler
    std::shared_ptr<bool> mDelivered = std::make_shared<bool>(false);
};

// Registration of the database commands and of the generic debug commands.
void initDBCommands(CLIHandler* handler);
void initGenericDbgCommands(CLIHandler* handler);

// The file "dbg syslog" writes; tests move it.
void setSyslogConfPath(const std::string& path);

// Shared helpers of the command sets.
void handle_cli_exception(cli_def* cli, const Exception& e, bool rolledBack);
void handle_cli_dbexception(cli_def* cli, const DBExceptions& e, bool rolledBack);
std::string concat_path(char** words, int count);
void args_to_dataset(DataSet& target, char** words, int count);

// The database commands.
int cmd_set(cli_def* cli, const char* command, char** argv, int argc);
int cmd_add(cli_def* cli, const char* command, char** argv, int argc);
int cmd_show(cli_def* cli, const char* command, char** argv, int argc);
int cmd_del(cli_def* cli, const char* command, char** argv, int argc);
int cmd_exec(cli_def* cli, const char* command, char** argv, int argc);
int cmd_dbexec(cli_def* cli, const char* command, char** argv, int argc);
int cmd_cancel(cli_def* cli, const char* command, char** argv, int argc);
int cmd_trans(cli_def* cli, const char* command, char** argv, int argc);
int cmd_commit(cli_def* cli, const char* command, char** argv, int argc);
int cmd_rollback(cli_def* cli, const char* command, char** argv, int argc);
int cmd_dbg_refs(cli_def* cli, const char* command, char** argv, int argc);
int cmd_dbg_level(cli_def* cli, const char* command, char** argv, int argc);
int cmd_dbg_timestamp(cli_def* cli, const char* command, char** argv, int argc);
int cmd_dbg_syslog(cli_def* cli, const char* command, char** argv, int argc);
