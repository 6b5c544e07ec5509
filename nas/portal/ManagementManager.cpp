/*
 * Carries out one portal attach or trial login at a time as a background task. A command keeps its
 * account data and opens a connection, updateState sends the request once connected, and the reply
 * or abort ends in finishTask, which reports the result and disconnects. mProcessing guards this
 * path: it turns away a second command and makes late callbacks return at once. attachAndSave
 * takes the same path and also stores the account before the task ends. The request builders work
 * with a connector and channel given by the caller, so ManagementModule uses them for its own
 * connection.
 */
#include "nas/portal/ManagementManager.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Password.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/DBException.h"
#include "db/DBTransaction.h"
#include "db/Enums.h"
#include "nas/portal/PortalCommand.h"
#include "nas/portal/SecretAccount.h"

namespace {

// ManagementModule registers its commands under this class as well; the method name tells the two
// apart.
const char kCommandClass[] = "ServicesStatus";

// The text of a required parameter; throws failure when it is null. A
// parameter that is absent makes the data model throw.
std::string required(DataSet* params, const char* name, const char* failure) {
    if (!params || *params == DataSet::NullDataSet) throw Exception(failure);
    DataSet value = params->get(name);
    if (value == DataSet::NullDataSet) throw Exception(failure);
    return value.value();
}

// Turns the exception for a path that can't be read into null, so the caller has a single case for
// a value that is not there.
DataSet optionalAttribute(DB* db, const char* path) {
    try {
        return db->get(path, nullptr, false);
    } catch (const Exception&) {
        return DataSet::NullDataSet;
    }
}

}  // namespace

ManagementManager::ManagementManager(DB* db, SSLCtx* ctx, NASSession* session,
                                     const char* deviceMac, const char* deviceType,
                                     ServiceDispatcher* loop)
    : mDB(db),
      mCtx(ctx),
      mSession(session),
      mDeviceMac(deviceMac ? deviceMac : ""),
      mDeviceType(deviceType ? deviceType : ""),
      mLoop(loop) {
    // The methods registered are kept so that the destructor can unregister the same ones.
    mCommands = registerCommands(mDB, kCommandClass, {"attach", "checkLogin"}, this);
}

ManagementManager::~ManagementManager() {
    // The commands go first, so that the database can't start a new task on an object that is
    // being destroyed.
    for (const std::string& method : mCommands)
        mDB->unregisterCommandListener(kCommandClass, method, "");
    // mConnector is the first member declared and would otherwise be destroyed last, after the
    // strings its callbacks into this object use.
    mConnector.reset();
}

// Status and result are left as the caller passed them. The percentage is overwritten only by a
// value up to 100, so the initial 101 leaves it alone too.
void ManagementManager::queryBgTask(int, int& percentage, E_TaskRunningStatus&,
                                    std::string& description, DataSet&) {
    description = mDescription;
    if (mPercentage < 101) percentage = mPercentage;
}

DataSet ManagementManager::execute(const std::string&, const std::string& method,
                                   const std::string&, DataSet*, DataSet* params,
                                   const std::string&) {
    if (method == "attach") {
        mSaveOnSuccess = false;
        attach(params);
    } else if (method == "checkLogin") {
        login(params);
    } else {
        throw Exception("Internal Error - ManagementManager got unexpected command " + method);
    }
    // attach and login throw when they can't start, so mTaskId is the id of the task just started.
    DataSet result(DataSet::OBJECT, nullptr, nullptr, false);
    result.set("id", DataSet(StringUtils::i2s(mTaskId).c_str()));
    return result;
}

void ManagementManager::attachAndSave(const std::string&, const std::string&, const std::string&,
                                      DataSet*, DataSet* params, const std::string&) {
    // The flag belongs to the attach it starts: a refused start leaves the
    // running task's flag alone.
    refuseWhileProcessing();
    mSaveOnSuccess = true;
    try {
        attach(params);
    } catch (...) {
        // A start that throws, for example on a missing password, must not leave the flag set with
        // no task to use it.
        mSaveOnSuccess = false;
        throw;
    }
}

void ManagementManager::refuseWhileProcessing() const {
    if (mProcessing)
        throw Exception(std::string("Already trying to ") +
                        (mMode == MODE_LOGIN ? "Login" : "Attach"));
}

// The parameters are all read before a member changes, so a missing one throws with the previous
// outcome still intact.
void ManagementManager::attach(DataSet* params) {
    refuseWhileProcessing();
    std::string server = required(params, "server", "Failed to get server name");
    std::string user = required(params, "user", "Failed to get user name");
    std::string password = required(params, "password", "Failed to get password");
    mMode = MODE_ATTACH;
    mUser = user;
    mPassword = password;
    connect(server);
}

void ManagementManager::login(DataSet* params) {
    refuseWhileProcessing();
    std::string server = required(params, "server", "Failed to get server name");
    std::string user = required(params, "user", "Failed to get user name");
    std::string secret = required(params, "sharedSecret", "Failed to get shared secret");
    mMode = MODE_LOGIN;
    mUser = user;
    // The secret arrives in the form Password reads and is kept in clear, because sendLoginRequest
    // puts the text it is given into the request unchanged. The attach password above is taken as
    // it comes.
    mSharedSecret = Password(secret).getClear();
    connect(server);
}

void ManagementManager::connect(const std::string& server) {
    // Set before the connector is started, because updateState ignores a report that arrives while
    // it is false.
    mProcessing = true;
    mDescription = "Connecting to portal";
    mServerName = server;
    mResultCode = RC_IN_PROGRESS;
    BgTaskMgr* tasks = BgTaskMgr::instance();
    // The task must exist before the connection starts: a failure may be reported during
    // connect(), and finishTask then ends the task by this id.
    mTaskId = tasks->startBgTask("Connecting to portal", this, TASK_RUNNING, 0);
    // The previous connection is idle by now: its task has ended.
    mConnector.reset();
    // The old connector is already gone at this point. A lone reset with the new one would build
    // it first and destroy the old one afterwards.
    mConnector.reset(
        new ZYTPConnector(mDB, server, mCtx, mSession, 0, 0, this, true, true, nullptr, mLoop));
    mConnector->connect();
}

// Reacts only to the connection being up or having failed; the statuses in between leave the task
// as it is.
void ManagementManager::updateState(sockaddr_storage, eZytpConnectStatus status, const char*,
                                    int, long, std::vector<DNSServiceInfo>&) {
    // finishTask clears the flag before it disconnects, so a report caused by that disconnect ends
    // here and does not finish the task twice.
    if (!mProcessing) return;
    if (status == eZytpConnected) {
        mResultCode = RC_IN_PROGRESS;
        bool sent;
        if (mMode == MODE_ATTACH) {
            mDescription = "Attach device";
            sent = sendAttachDevice(mConnector.get(), mUser, mPassword, this);
        } else {
            mDescription = "Login to portal";
            // The true marks the login as temporary; ManagementModule passes false for the
            // device's standing login.
            sent = sendLoginRequest(mConnector.get(), mUser, mSharedSecret, true, this);
        }
        // Nothing would ever answer a request that never left.
        if (!sent) abortResponse(nullptr);
    } else if (status == eZytpFailed) {
        mDescription = "Connection failure";
        mResultCode = RC_NO_CONNECTION;
        finishTask(TASK_FAILED);
    }
}

// An Exception from reading the reply must still end the task. Otherwise mProcessing would stay
// set and later commands would be refused.
void ManagementManager::rcvResponse(const AAPIRequest*, const AAPIResponse& response,
                                    const std::string& body) {
    if (!mProcessing) return;
    try {
        handleReply(response, body);
    } catch (const Exception& e) {
        DlogFunc(1, "ManagementManager: Receive response failure %s", e.details().c_str());
        mDescription = "Failed with exception" + e.details();
        finishTask(TASK_FAILED);
    }
}

void ManagementManager::handleReply(const AAPIResponse& response, const std::string& body) {
    DataSet reply = DataSet::fromXML(body);
    // The mode picks the result code and the wording. A refused attach whose message is "unknown
    // user" is described as "Failed to attach device: unknown user"; with a null reply the ending
    // is ": unknown problem".
    if (response.getRc() != AAPI_RC_OK) {
        std::string message = ": unknown problem";
        if (reply != DataSet::NullDataSet) message = ": " + replyMessage(reply);
        if (mMode == MODE_ATTACH) {
            mResultCode = RC_ATTACH_FAILED;
            mDescription = "Failed to attach device" + message;
        } else {
            mResultCode = RC_LOGIN_FAILED;
            mDescription = "Failed to login" + message;
        }
        finishTask(TASK_FAILED);
        return;
    }
    // A trial login is settled by the return code alone: the body is not looked at and nothing is
    // stored.
    if (mMode == MODE_LOGIN) {
        mResultCode = RC_LOGGED_IN;
        mDescription = "Finish successfully";
        finishTask(TASK_COMPLETED);
        return;
    }
    if (reply == DataSet::NullDataSet) throw Exception("Empty attach reply");
    DataSet secret = reply.get("sharedSecret");
    DataSet name = reply.get("deviceName");
    // The UID is optional. isExist is asked first because get throws for an attribute that is
    // absent.
    DataSet uid = reply.isExist("deviceUID") ? reply.get("deviceUID") : DataSet::NullDataSet;
    // The secret is stored as a password, which holds 1 to 31 characters.
    bool secretUsable = secret != DataSet::NullDataSet && !secret.value().empty() &&
                        Password(secret.value()).getClear().size() <= 31;
    // The name is tested first, so when both are unusable the description speaks of the device
    // name.
    if (name == DataSet::NullDataSet || name.value().empty() || !secretUsable) {
        const char* what = (name == DataSet::NullDataSet || name.value().empty())
                               ? "device name"
                               : "shared secret";
        DlogFunc(1, "Failed to get %s", what);
        mDescription = std::string("Failed to get ") + what;
        mResultCode = RC_ATTACH_FAILED;
        finishTask(TASK_FAILED);
        return;
    }
    // The members must be filled before saveAccount, which reads them. When saving fails the code
    // stays RC_ATTACHED, since the portal did attach the device: the task ends as failed, but its
    // result still carries the secret and the name.
    mResultCode = RC_ATTACHED;
    // Kept as the portal sent it, ready to be stored; in login mode the same member holds the
    // clear text.
    mSharedSecret = secret.value();
    mDeviceName = name.value();
    mDeviceUIDKnown = uid != DataSet::NullDataSet;
    mDeviceUID = mDeviceUIDKnown ? uid.value("") : "";
    if (mSaveOnSuccess) {
        std::string why;
        if (!saveAccount(why)) {
            mDescription = "Failed to save the account: " + why;
            finishTask(TASK_FAILED);
            return;
        }
    }
    mDescription = "Finish successfully";
    finishTask(TASK_COMPLETED);
}

// Changes only the account fields: it starts from the stored settings, or from the defaults when
// there are none, so the other settings survive.
bool ManagementManager::saveAccount(std::string& why) {
    try {
        std::unique_ptr<DBTransaction> txn = mDB->startTransaction("");
        DataSet settings = mDB->get("/config/services/", nullptr, true);
        if (settings == DataSet::NullDataSet)
            settings = mDB->get("/defaults/ServicesSettings/", nullptr, true);
        // The account fields must be in place before stampOf reads the settings below, or the
        // stamp would describe the old account.
        settings.set("serverName", DataSet(mServerName.c_str()));
        settings.set("sharedSecret", DataSet(mSharedSecret.c_str()));
        settings.set("deviceName", DataSet(mDeviceName.c_str()));
        settings.set("user", DataSet(mUser.c_str()));
        if (mDeviceUIDKnown) settings.set("deviceUID", DataSet(mDeviceUID.c_str()));
        // The secret goes with the account as stored (its password is not).
        settings.set(secretaccount::kField, DataSet(secretaccount::stampOf(settings).c_str()));
        mDB->set("/config/services/", settings, txn.get(), true);
        // commit gets the transaction pointer itself and can leave it null, hence the test before
        // its error text is asked for.
        if (!mDB->commit(txn)) {
            why = txn ? txn->getError() : "the commit was refused";
            DlogFunc(1, "AttachDeviceManager Exception: %s", why.c_str());
            return false;
        }
        // A commit can succeed and still report that it was not stored. The account would then be
        // lost, so this counts as a failure too.
        if (mDB->lastCommitUnstored()) {
            why = DB::kNotStored;
            return false;
        }
        return true;
    } catch (const Exception& e) {
        DlogFunc(1, "AttachDeviceManager Exception: %s", e.what());
        why = e.what();
        return false;
    }
}

// Also called directly by updateState, with a null request, when the send returns false; the
// request is therefore not looked at.
void ManagementManager::abortResponse(const AAPIRequest*) {
    if (!mProcessing) return;
    if (mMode == MODE_ATTACH) {
        mResultCode = RC_ATTACH_FAILED;
        mDescription = "Failed to attach device";
    } else {
        mResultCode = RC_LOGIN_FAILED;
        mDescription = "Failed to login";
    }
    finishTask(TASK_FAILED);
}

// The one way a task ends. Callers set mResultCode and mDescription first, because both are read
// here.
void ManagementManager::finishTask(E_TaskRunningStatus status) {
    try {
        DataSet result(DataSet::OBJECT, "ManagementResult", nullptr, false);
        result.set("rc", DataSet(enumString("ManagementRC", mResultCode).c_str()));
        // The secret and the names leave only with a successful attach; the members may still hold
        // values from an earlier task.
        if (mResultCode == RC_ATTACHED) {
            result.set("sharedSecret", DataSet(mSharedSecret.c_str()));
            result.set("deviceName", DataSet(mDeviceName.c_str()));
            if (mDeviceUIDKnown)
                result.set("deviceUID", DataSet(mDeviceUID.c_str()));
        }
        BgTaskMgr::instance()->endBgTask(mTaskId, status, mDescription, result, false);
    } catch (const Exception& e) {
        DlogFunc(1, "ManagementManager - finishTask exception %s", e.details().c_str());
    }
    // Outside the try, so that a failure to report the result does not block later commands, and
    // before the disconnect, so that updateState ignores what it reports.
    mProcessing = false;
    // Disconnected but not destroyed, because this can run inside one of the connector's own
    // callbacks. The next connect or the destructor frees it.
    if (mConnector) mConnector->disconnect(nullptr, false);
}

// Addressed to the user, not to the device as the other two requests are: user "bob" gives
// "/users/bob".
bool ManagementManager::sendAttachDevice(ZYTPConnector* conn, std::string user,
                                         std::string password,
                                         AAPIBufferedResponseChannel* channel) {
    DataSet params(DataSet::OBJECT, nullptr, nullptr, false);
    params.set("deviceMac", DataSet(mDeviceMac.c_str()));
    params.set("deviceType", DataSet(mDeviceType.c_str()));
    params.set("password", DataSet(password.c_str()));
    params.set("serverName", DataSet(mServerName.c_str()));
    // The host name is extra information. When it can't be read, hostName is set to null and the
    // attach goes on.
    DataSet device = optionalAttribute(mDB, "/config/device");
    DataSet host = device != DataSet::NullDataSet && device.isExist("hostname")
                       ? device.get("hostname")
                       : DataSet::NullDataSet;
    params.set("hostName", host);
    return postPortalCommand(conn, "/users/" + user, "attachDevice", params, channel);
}

// The user name is not used: the device's URI, MAC address and secret identify the login.
bool ManagementManager::sendLoginRequest(ZYTPConnector* conn, std::string, std::string sharedSecret,
                                         bool isTempLogin, AAPIBufferedResponseChannel* channel) {
    DataSet params(DataSet::OBJECT, nullptr, nullptr, false);
    params.set("deviceMac", DataSet(mDeviceMac.c_str()));
    params.set("sharedSecret", DataSet(sharedSecret.c_str()));
    params.set("serverName", DataSet(mServerName.c_str()));
    params.set("isTempLogin", DataSet(isTempLogin));
    DataSet uid = mDB->get("/config/services/deviceUID", nullptr, false);
    if (uid != DataSet::NullDataSet) params.set("deviceUID", uid);
    try {
        // A device without a readable address on its first port still logs in, just without
        // privateIP.
        DataSet ip = mDB->get("/status/network/ports/0/ip/address", nullptr, false);
        if (ip != DataSet::NullDataSet) params.set("privateIP", ip);
    } catch (const Exception&) {
        DlogFunc(1, "Failed to get device ip address for login command");
    }
    std::string uri;
    // A URI that can't be built is reported as false, like a request that could not be sent, so
    // callers need only their one path for that.
    try {
        uri = deviceUri(mDB);
    } catch (const Exception& e) {
        DlogFunc(1, "ManagementManager - can't log in: %s", e.what());
        return false;
    }
    return postPortalCommand(conn, uri, "loginDevice", params, channel);
}

bool ManagementManager::sendAddNewSessionRequest(ZYTPConnector* conn, std::string backupSessionID,
                                                 AAPIBufferedResponseChannel* channel) {
    // The session id is passed through as given. The server name is the one last set on this
    // object, by setServer or by a command's connect.
    DataSet params(DataSet::OBJECT, nullptr, nullptr, false);
    params.set("serverName", DataSet(mServerName.c_str()));
    params.set("backupSessionID", DataSet(backupSessionID.c_str()));
    std::string uri;
    try {
        uri = deviceUri(mDB);
    } catch (const Exception& e) {
        DlogFunc(1, "ManagementManager - can't open a backup session: %s", e.what());
        return false;
    }
    return postPortalCommand(conn, uri, "addNewSession", params, channel);
}
