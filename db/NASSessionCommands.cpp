// Running commands through a session: parsing the command object, handing
// user-defined commands to their listeners and keeping the records of the
// commands that keep running.

#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/DB.h"
#include "db/NASSession.h"

// Both pointers are copied and cleared before anyone is called. If the aborted command reports
// back to this record, it finds no requester, so the requester hears of the abort once.
NASSession::SessOngoingCommand::~SessOngoingCommand() {
    OngoingCommandIface* cmd = mRealCmd;
    CmdResponseIface* response = mRealResponse;
    reset();
    if (cmd) cmd->abortCommand();
    if (response) response->cmdAborted();
}

// The record leaves the session before the requester hears: a requester
// that ends the session inside the callback then frees nothing that is
// still in use here.
void NASSession::SessOngoingCommand::abortCommand() {
    OngoingCommandIface* cmd = mRealCmd;
    // Clearing the requester here also keeps the destructor quiet: when self is released at the
    // end of the call, it has nobody left to tell.
    reset();
    std::unique_ptr<SessOngoingCommand> self = mSession->takeOngoingCommand(this);
    if (cmd) cmd->abortCommand();
}

unsigned int NASSession::SessOngoingCommand::getTimeout() {
    return mRealCmd ? mRealCmd->getTimeout() : 0;
}

void NASSession::SessOngoingCommand::cmdComplete(DataSet result) {
    CmdResponseIface* response = mRealResponse;
    reset();
    // self keeps the record alive until the requester has heard, then deletes it. For a listener
    // that finishes inside its own executeOngoing the record is still the prepared one, so self is
    // null and the record stays for reuse.
    std::unique_ptr<SessOngoingCommand> self = mSession->takeOngoingCommand(this);
    if (response) response->cmdComplete(result);
}

void NASSession::SessOngoingCommand::cmdError(int code, const std::string& text) {
    CmdResponseIface* response = mRealResponse;
    reset();
    std::unique_ptr<SessOngoingCommand> self = mSession->takeOngoingCommand(this);
    if (response) response->cmdError(code, text);
}

void NASSession::SessOngoingCommand::cmdAborted() {
    CmdResponseIface* response = mRealResponse;
    reset();
    std::unique_ptr<SessOngoingCommand> self = mSession->takeOngoingCommand(this);
    if (response) response->cmdAborted();
}

// One unbound record is kept ready and handed out again until saveOngoingCommand moves it into the
// list; the next call then makes a new one.
NASSession::SessOngoingCommand* NASSession::getOngoingCmd() {
    if (!mPrepared) mPrepared.reset(new SessOngoingCommand(this));
    return mPrepared.get();
}

// Takes ownership either way. A record other than the prepared one must come from new and must not
// be in the list already, or it would be deleted twice.
void NASSession::saveOngoingCommand(SessOngoingCommand* record) {
    if (record == mPrepared.get())
        mOngoing.push_back(std::move(mPrepared));
    else
        mOngoing.emplace_back(record);
}

std::unique_ptr<NASSession::SessOngoingCommand> NASSession::takeOngoingCommand(
    SessOngoingCommand* record) {
    std::unique_ptr<SessOngoingCommand> taken;
    if (record == mPrepared.get()) return taken;
    for (auto it = mOngoing.begin(); it != mOngoing.end(); ++it) {
        if (it->get() == record) {
            taken = std::move(*it);
            mOngoing.erase(it);
            return taken;
        }
    }
    DlogFunc(1, "NASSession::removeOngoingCommand: Command not found");
    return taken;
}

// The returned pointer is dropped at once, which deletes the record; its destructor aborts a
// command that is still bound.
void NASSession::removeOngoingCommand(SessOngoingCommand* record) { takeOngoingCommand(record); }

// The aborting happens in the records' destructors, which run one by one from the oldest as the
// list is emptied.
void NASSession::cancelOngoingCommands() {
    // Taken over first: a requester told of the abort may end this session.
    std::list<std::unique_ptr<SessOngoingCommand>> pending;
    pending.swap(mOngoing);
    while (!pending.empty()) pending.pop_front();
}

// A command without "type" counts as user-defined. A missing "param" becomes NullDataSet, which
// runCommand turns into a null pointer.
void NASSession::parseExecCommand(DataSet* command, std::string& name, DataSet& params,
                                  std::string& type) {
    name = command->get("name").value();
    type = command->isExist("type") ? command->get("type").value() : "user-defined";
    params = command->isExist("param") ? command->get("param") : DataSet::NullDataSet;
}

DataSet NASSession::execute(const char* path, DataSet* command) {
    DataSet result;
    runCommand(path, command, nullptr, result);
    return result;
}

OngoingCommandIface* NASSession::executeOngoing(const char* path, DataSet* command,
                                                CmdResponseIface* response) {
    DataSet result;
    return runCommand(path, command, response, result);
}

// A predefined command finishes within this call, so its response hears cmdComplete before null is
// returned. Exceptions go to the caller and are not turned into cmdError.
OngoingCommandIface* NASSession::runCommand(const char* path, DataSet* command,
                                            CmdResponseIface* response, DataSet& result) {
    std::string name, type;
    DataSet params;
    parseExecCommand(command, name, params, type);
    DataSet* paramsPtr = params == DataSet::NullDataSet ? nullptr : &params;
    if (type == "user-defined") {
        OngoingCommandIface* running = nullptr;
        doExecUserCommand(path, name, paramsPtr, response, result, running);
        return running;
    }
    result = executePredefined(path, name, paramsPtr, type);
    if (response) response->cmdComplete(result);
    return nullptr;
}

void NASSession::doExecUserCommand(const std::string& path, const std::string& name,
                                   DataSet* params, CmdResponseIface* response, DataSet& result,
                                   OngoingCommandIface*& running) {
    eCmdPermType access = CMD_PERM_WRITE;
    CommandListener* listener = nullptr;
    std::string classId;
    DataSet object;
    mDB->getExecParams(path, name, params, access, listener, classId, object);
    // The check has to follow the lookup, since the access to test is one of the values handed to
    // getExecParams.
    requireAccess(access);

    if (!response) {
        result = listener->execute(classId, name, path, &object, params, mUser);
        return;
    }

    SessOngoingCommand* record = getOngoingCmd();
    // The requester is bound before the listener starts, because the listener may report its
    // result before executeOngoing returns.
    record->setRealReponse(response);
    OngoingCommandIface* started = nullptr;
    try {
        started = listener->executeOngoing(classId, name, path, &object, params, mUser, record);
    } catch (...) {
        // The record stays prepared after a failure. Left bound, it would later send cmdAborted to
        // a requester that has already received the exception.
        record->reset();
        throw;
    }
    if (!started) {
        // Already reported through the record, which stays prepared. The
        // requester may have ended this session meanwhile: touch nothing.
        running = nullptr;
        return;
    }
    // The listener's command is known only now. From here on the record is in the list, and the
    // next report or abort deletes it.
    record->setRealCmd(started);
    saveOngoingCommand(record);
    running = record;
}

// Builds the object that parseExecCommand reads. A null parameter is left out, so parsing gives
// NullDataSet again.
DataSet NASSession::generateCmdDS(const char* name, DataSet params, cmdType kind) {
    DataSet command(DataSet::OBJECT, nullptr, nullptr, false);
    command.set("type", DataSet(kind == CMD_USER_DEFINED ? "user-defined" : "db"));
    command.set("name", DataSet(name));
    if (params != DataSet::NullDataSet) command.set("param", params);
    return command;
}
