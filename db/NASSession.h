#pragma once

#include <list>
#include <memory>
#include <string>

#include "db/CmdResponseIface.h"
#include "db/CommandListener.h"
#include "db/DataSet.h"
#include "db/OngoingCommandIface.h"

class DB;
class DBTransaction;
class SessionTracker;

// The permission of a session: 0 read and write, 1 read only, 2 no access.
typedef int tUserPermission;
// Ordinal of the schema enum "SessionSource"; -1 for an unknown name.
typedef int E_SessionSource;

// The handle through which a management request reads and changes the
// database: who acts (user, permission, source, remote address), the one
// transaction that collects the request's changes until commit or
// rollback, the text of the last refusal or veto, and the asynchronous
// commands started through it. Made by generateSession, deleted by whoever
// asked for it. Main thread only; not to be shared between threads.
class NASSession {
public:
    enum cmdType { CMD_DB = 0, CMD_USER_DEFINED = 1 };

    // The session's own record between a listener's running command and the
    // requester: the listener reports to it, the requester holds it as the
    // running command. The session owns it.
    class SessOngoingCommand : public OngoingCommandIface, public CmdResponseIface {
    public:
        explicit SessOngoingCommand(NASSession* session) : mSession(session) {}
        SessOngoingCommand(const SessOngoingCommand&) = delete;
        SessOngoingCommand& operator=(const SessOngoingCommand&) = delete;
        // Aborts a command still bound and tells its requester cmdAborted.
        ~SessOngoingCommand() override;

        // The requester's side: the listener's command is aborted, the
        // requester is not told, the record is deleted.
        void abortCommand() override;
        unsigned int getTimeout() override;

        // The listener's side: passed on to the requester, then the record
        // leaves the session (and is deleted unless it is the prepared one).
        void cmdComplete(DataSet result) override;
        void cmdError(int code, const std::string& text) override;
        void cmdAborted() override;

        void setRealCmd(OngoingCommandIface* cmd) { mRealCmd = cmd; }
        void setRealReponse(CmdResponseIface* response) { mRealResponse = response; }
        void reset() {
            mRealCmd = nullptr;
            mRealResponse = nullptr;
        }

    private:
        OngoingCommandIface* mRealCmd = nullptr;    // the listener's
        CmdResponseIface* mRealResponse = nullptr;  // the requester's
        NASSession* mSession;                       // owns this record
    };

    // How deeply "exec-multi" commands may nest inside one another.
    static const int kMaxExecMultiDepth = 8;

    static NASSession* generateSession(DB* db, const std::string& user,
                                       tUserPermission permission,
                                       const std::string& sourceName,
                                       const std::string& remoteIpAddr);
    NASSession(DB* db, const std::string& user, tUserPermission permission,
               E_SessionSource& source, const std::string& remoteIpAddr);
    NASSession(const NASSession&) = delete;
    NASSession& operator=(const NASSession&) = delete;
    // Drops the open transaction and aborts every pending command.
    ~NASSession();

    void enableTracking(SessionTracker* tracker);

    DB* getDB() const { return mDB; }
    std::string getUser() const { return mUser; }
    E_SessionSource getSource() const { return mSource; }
    std::string getRemoteIpAddr() const { return mRemoteIpAddr; }
    std::string getDBRef() const { return mDBRef; }
    DBTransaction* getCurTransaction() const { return mTransaction.get(); }
    bool isMoribund() const { return mMoribund; }
    bool hasOngoingCommands() const { return !mOngoing.empty(); }
    std::string& getError() { return mError; }
    bool inTransaction() const { return mTransaction != nullptr; }

    // Reading: stored values overlaid with this session's pending changes.
    // No permission check.
    DataSet get(const char* path);
    DataSet query(const char* path, const char* query);
    DataSet querySingle(const char* path, const char* query);

    // Changing: refused (Exception with the error text) without write
    // access; otherwise recorded in the session's transaction.
    std::string set(const char* path, DataSet* value);
    std::string add(const char* path, DataSet* value);
    DataSet remove(const char* path);

    // Checks value at path without storing: the would-be path, or the
    // validation errors as a DataSet.
    DataSet validate(const char* path, DataSet* value);

    void startTransaction();
    // False: refused or vetoed, with the reason in getError(); also when the
    // change is in force but could not be stored (DB::kNotStored).
    bool commit();
    void rollback() { destroyCurTransaction(); }
    void destroyCurTransaction();

    bool actionAllowed(eCmdPermType type);
    static bool isAdminSessionSource(E_SessionSource source);

    // Commands: a DataSet with "type", "name" and an optional "param".
    DataSet execute(const char* path, DataSet* command);
    // The result reaches response (not null); returns the running command,
    // or null when it already finished.
    OngoingCommandIface* executeOngoing(const char* path, DataSet* command,
                                        CmdResponseIface* response);
    void doExecUserCommand(const std::string& path, const std::string& name, DataSet* params,
                           CmdResponseIface* response, DataSet& result,
                           OngoingCommandIface*& running);
    void parseExecCommand(DataSet* command, std::string& name, DataSet& params,
                          std::string& type);
    static DataSet generateCmdDS(const char* name, DataSet params, cmdType kind);
    // The predefined "db" commands.
    DataSet executePredefined(const char* path, const std::string& name, DataSet* param,
                              const std::string& type);

    SessOngoingCommand* getOngoingCmd();
    void saveOngoingCommand(SessOngoingCommand* record);
    void removeOngoingCommand(SessOngoingCommand* record);
    void cancelOngoingCommands();

private:
    // Takes record off the ongoing list and hands it over; null (and
    // nothing done) for the prepared record or one not in the list.
    std::unique_ptr<SessOngoingCommand> takeOngoingCommand(SessOngoingCommand* record);
    // The shared body of execute (no response) and executeOngoing.
    OngoingCommandIface* runCommand(const char* path, DataSet* command,
                                    CmdResponseIface* response, DataSet& result);
    // Throws Exception with the error text unless type is allowed.
    void requireAccess(eCmdPermType type);

    DataSet cmdAdd(const std::string& path, DataSet* param);
    DataSet cmdRemoveMulti(const std::string& path, DataSet* param);
    DataSet cmdGetMulti(const std::string& path, DataSet* param);
    DataSet cmdJoinByPrimaryKey(const std::string& path, DataSet* param);
    DataSet cmdExecMulti(const std::string& path, DataSet* param);
    DataSet cmdQuery(const std::string& path, DataSet* param);
    DataSet cmdImport(DataSet* param);

    DB* mDB;  // not owned
    std::string mUser;
    tUserPermission mPermission;
    E_SessionSource mSource;
    std::string mRemoteIpAddr;
    std::string mError;
    std::unique_ptr<DBTransaction> mTransaction;
    // Running commands, oldest first.
    std::list<std::unique_ptr<SessOngoingCommand>> mOngoing;
    std::unique_ptr<SessOngoingCommand> mPrepared;
    bool mMoribund = false;
    SessionTracker* mTracker = nullptr;  // not owned
    std::string mDBRef;
    int mExecMultiDepth = 0;
};
