/*
 * Keeps the device's standing connection to the portal. apply builds a connector from the
 * settings; its reports become the module's state, and a connection that is up leads to a login,
 * or first to an attach when the stored secret does not fit the account. The two reply handlers
 * move the state on, and only a successful login makes it SERVICES_CONNECTED, which the folder
 * commands require and the backup callback is told of. State changes are logged and copied to the
 * status tree, and an idle handler raises an alert after a long outage.
 */
#include "nas/portal/ManagementModule.h"

#include <cstdio>
#include <cstdlib>

#include "common/Clock.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/IPAddress.h"
#include "common/MainThread.h"
#include "common/Password.h"
#include "common/SSLCtx.h"
#include "common/StringUtils.h"
#include "common/TimeDate.h"
#include "db/DB.h"
#include "db/DBException.h"
#include "db/DBTransaction.h"
#include "db/Enums.h"
#include "libmodules/AuditLog.h"
#include "libmodules/LogCatalogue.h"
#include "db/PrettyPrint.h"
#include "nas/portal/ConnectionCallBack.h"
#include "nas/portal/ManagementManager.h"
#include "nas/portal/PortalCommand.h"
#include "nas/portal/SecretAccount.h"

const char ManagementModule::kSettingsPath[] = "/config/services";
const char ManagementModule::kStatusPath[] = "/status/services/ZYLORPortal";

namespace {

// Shared with ManagementManager, which registers "attach" and "checkLogin" under the same class.
const char kCommandClass[] = "ServicesStatus";
const char kNotConnected[] = "The device is not connected to the ZYLOR Portal.";
// A refused login does not heal by itself: the device's secret, or the
// device, is gone from the portal. Said with the refusal.
const char kLoginRefused[] = "login refused: ";
// Appended to a refusal, so the stored error also tells the user how to recover.
const char kWayBack[] = "; a setup with the portal account attaches the device again";
const E_PortalType kManagementPortal = 0;

// The clear text of a password attribute; empty when it or its object is null.
std::string clearPassword(const DataSet& object, const char* name) {
    if (object == DataSet::NullDataSet) return "";
    DataSet value = object.get(name);
    return value == DataSet::NullDataSet ? "" : Password(value.value()).getClear();
}

// Maps a null pointer to a null value, so that storing it clears the attribute.
DataSet text(const char* value) { return value ? DataSet(value) : DataSet::NullDataSet; }

IPAddress addressOf(const sockaddr_storage& address) {
    return IPAddress(reinterpret_cast<const sockaddr*>(&address));
}

// A time in seconds since the epoch for an uptime second.
tDateTime wallTimeOf(long uptimeSecond) {
    // The distance from the current uptime is added to the current clock time. With an uptime of
    // 1000, second 1030 lies 30 seconds ahead, so a clock at 1700000000 gives 1700000030. The cast
    // keeps the difference signed for seconds already past.
    return tDateTime(static_cast<long>(uptimeSecond - static_cast<long>(rs_uptime()) +
                                       Clock::get().now()));
}

}  // namespace

ManagementModule::ManagementModule(DB* db, IPHelper* ipHelper, NASSession* session,
                                   const char* deviceMac, const char* deviceModel,
                                   ServiceDispatcher* loop)
    : IdleServiceHandler(1),
      mDB(db),
      mCtx(new SSLCtx(TLSv1_CLIENT)),
      mSession(session),
      mDeviceMac(deviceMac ? deviceMac : ""),
      mConnectingAddress(),
      mIPHelper(ipHelper),
      mLoop(loop ? loop : ServiceDispatcher::instance()) {
    mCtx->enableClientCertVerifyPolicy("/C=AU/ST=Some-State/O=Internet Widgits Pty Ltd/CN=ZYLOR");
    // getenv returns null for an unset variable, which must not be turned into a string.
    const char* etc = getenv("ZYLOR_ETCDIR");
    std::string cas = StringUtils::concatPath(etc ? etc : "", "trustedCAs.pem");
    mCtx->loadTrustedCAs(cas.c_str());

    mDB->registerListener(kSettingsPath, *this);
    mCommands = registerCommands(
        mDB, kCommandClass, {"reconnect", "attachFolder", "attachEncryptedFolder", "createFolder"},
        this);
    mLoginCallBack.reset(new LoginAAPICback(this));
    mAttachCallBack.reset(new AttachAAPICback(db, this));
    // The manager gets a bare pointer to the SSL context, so the context has to outlive it.
    mManager.reset(new ManagementManager(db, mCtx.get(), session, deviceMac, deviceModel, mLoop));
    mLoop->registerIdleHandler(this);
    if (mIPHelper) mIPHelper->registerNetStatListener(this);
}

ManagementModule::~ManagementModule() {
    // The idle handler, the commands and the settings listener are taken off first, so that none
    // of them calls into a module that is half gone.
    mLoop->unregisterIdleHandler(this);
    for (const std::string& method : mCommands)
        mDB->unregisterCommandListener(kCommandClass, method, "");
    mDB->unregisterListener(kSettingsPath, *this);
    // The connector goes before the two callbacks, which its open requests may still use as their
    // channel. The manager goes before the context it points to.
    if (mConnector) dropConnector();
    mLoginCallBack.reset();
    mAttachCallBack.reset();
    mManager.reset();
    mCtx.reset();
}

// Needs a connector. The backup side is told first, while the server info and dispatcher it was
// given in connected() still exist; an exception from it must not keep the connector alive.
void ManagementModule::dropConnector() {
    if (mConnCallBack) {
        try {
            mConnCallBack->disconnected(true);
        } catch (const Exception& e) {
            DlogFunc(1, "ManagementModule - disconnected exception %s", e.details().c_str());
        }
    }
    // The null error marks this as a wanted disconnect, with nothing to show as a failure.
    mConnector->disconnect(nullptr, false);
    mConnector.reset();
}

// ---- Settings ---------------------------------------------------------------

void ManagementModule::apply(DB* db, DBTransaction* txn, const std::string&, DataSet value) {
    // A null value means the settings were removed. With none known before, there is nothing to
    // undo.
    if (value == DataSet::NullDataSet) {
        if (mSettings == DataSet::NullDataSet) return;
        mSettings = DataSet::NullDataSet;
        if (mConnector) dropConnector();
        mServerName.clear();
        return;
    }
    std::string server = value.get("serverName").value();
    // The login and attach requests take their serverName from the manager, so it must follow the
    // settings.
    mManager->setServer(server);
    // Nothing to connect to: the device has no portal account, or no
    // longer has one.
    if (server.empty()) {
        DlogFunc(3, "No portal server configured");
        if (mConnector) dropConnector();
        mServerName.clear();
        // The settings are remembered without a server too, so that the next change is compared
        // with them.
        mSettings = value.clone();
        return;
    }
    int permanent = value.get("permanentErrorReconnectInterval").intValue();
    int transient = value.get("transientErrorReconnectInterval").intValue();
    std::string newPassword = clearPassword(value, "password");
    std::string oldPassword = clearPassword(mSettings, "password");

    // A change is material when it alters whom the device talks to: the server, the user or the
    // password. A new deviceName alone is not. That matters because the login and attach replies
    // write to these settings themselves and should not cut the connection they came over.
    bool material = server != mServerName;
    if (!material) {
        DataSet user = value.get("user");
        DataSet oldUser = mSettings == DataSet::NullDataSet ? DataSet::NullDataSet
                                                            : mSettings.get("user");
        // The old user's text is read only when both users are set: the first test has by then
        // ruled out one being null without the other.
        material = (user == DataSet::NullDataSet) != (oldUser == DataSet::NullDataSet) ||
                   (user != DataSet::NullDataSet && user.value() != oldUser.value()) ||
                   newPassword != oldPassword;
    }
    bool needConnector;
    if (material) {
        DlogFunc(4, "Portal server or user changed reconnecting to portal");
        // Changes made while the database is being initialised are not audited. The first settings
        // have no earlier value to compare with and get a plain entry instead of a list of
        // differences.
        if (txn && !txn->isInit()) {
            if (mSettings == DataSet::NullDataSet)
                LogAuditLog("Management Settings", CHANGE_CHANGED, "", txn->getUsername());
            else
                AuditLog(txn, mSettings, value, "Management Settings", "", true);
        }
        mServerName = server;
        needConnector = true;
        // Whatever refused the account before is not this one's answer.
        tellLinkFailed("", false);
    } else {
        // Without a material change, a working connection is kept. Saving the same settings while
        // disconnected works as a retry, and a secret that does not fit the account needs a new
        // connection, on which updateState chooses to attach.
        needConnector = mState == SERVICES_DISCONNECTED || !secretaccount::fits(value);
    }
    if (needConnector) {
        // The old connector is dropped before the new one is built, so the two do not exist side
        // by side.
        if (mConnector) dropConnector();
        mConnector.reset(new ZYTPConnector(db, mServerName, mCtx.get(), mSession, permanent,
                                           transient, this, true, true, nullptr, mLoop));
        // With the network down the connector is only prepared; networkStatusChange connects it
        // when the network returns.
        if (mNetworkUp) mConnector->connect();
    }
    // Replaced last, because the comparison and the audit entry above need the previous settings.
    mSettings = value.clone();
}

// ---- Commands ---------------------------------------------------------------

DataSet ManagementModule::execute(const std::string& classId, const std::string& method,
                                  const std::string& path, DataSet* object, DataSet* params,
                                  const std::string& user) {
    if (method == "reconnect") {
        // Without an account there is nothing to connect: not a success.
        if (!mConnector) throw Exception("No portal account is configured: nothing to connect to");
        // Closed first, so that an existing connection is really set up again from the start.
        mConnector->disconnect(nullptr, false);
        mConnector->connect();
        return DataSet::NullDataSet;
    }
    // "get" and "exec" return before the answer is there; it arrives later in rcvResponse and is
    // printed.
    if (method == "get") {
        aapiCommand(AAPI_GET, params);
        return DataSet::NullDataSet;
    }
    if (method == "exec") {
        aapiCommand(AAPI_POST, params);
        return DataSet::NullDataSet;
    }
    if (method == "attachFolder" || method == "attachEncryptedFolder" || method == "createFolder") {
        // An open connection is not enough for the folder commands: the login must have succeeded
        // as well. aapiCommand asks only for the connection.
        if (mState != SERVICES_CONNECTED) throw Exception(kNotConnected);
        int id;
        if (method == "attachFolder")
            id = attachFolder();
        else if (method == "attachEncryptedFolder")
            id = attachEncryptedFolder(classId, method, path, object, params, user);
        else
            id = createFolder(classId, method, path, object, params, user);
        // An id of 0 stands for no task, so no id is returned.
        if (id == 0) return DataSet::NullDataSet;
        DataSet result(DataSet::OBJECT, nullptr, nullptr, false);
        result.set("id", DataSet(StringUtils::i2s(id).c_str()));
        return result;
    }
    throw Exception("Internal Error - ManagementModule got unexpected command " + method);
}

// Takes url and body as text from a command and sends the body unchanged; the overload below
// writes a data set as XML first.
void ManagementModule::aapiCommand(eAAPIMethod method, DataSet* params) {
    if (!params || *params == DataSet::NullDataSet) throw Exception("Missing url and body");
    std::string url = params->get("url").value();
    std::string body = params->get("body").value();
    if (!mConnector || !mConnector->isConnected()) throw Exception(kNotConnected);
    if (!mConnector->sendZytpRequest(method, url, body, this))
        throw Exception("The request could not be sent to the portal");
}

void ManagementModule::aapiCommand(eAAPIMethod method, const std::string& url, DataSet& body) {
    // Tested before the body is turned into XML, so an unconnected device gives the plain message
    // and not a send failure.
    if (!mConnector || !mConnector->isConnected()) throw Exception(kNotConnected);
    if (!mConnector->sendZytpRequest(method, url, DataSet::toXML(body), this))
        throw Exception("The request could not be sent to the portal");
}

// Prints the reply for whoever runs the command. The text is written by length, so a percent sign
// in it is not taken for a format, and flushed so that it shows at once.
void ManagementModule::rcvResponse(const AAPIRequest* request, const AAPIResponse& response,
                                   const std::string& body) {
    try {
        DlogFunc(4, "Response for %s:", request ? request->toString().c_str() : "");
        DlogFunc(4, "RC=%d", static_cast<int>(response.getRc()));
        std::string printed = PrettyPrint::render(DataSet::fromXML(body));
        fwrite(printed.data(), 1, printed.size(), stdout);
        fflush(stdout);
    } catch (const Exception& e) {
        DlogFunc(1, "ManagementModule - rcvResponse exception %s", e.details().c_str());
    }
}

void ManagementModule::abortResponse(const AAPIRequest* request) {
    DlogFunc(4, "Request ABORTED %s", request ? request->toString().c_str() : "");
}

// ---- Connection state -------------------------------------------------------

void ManagementModule::updateState(sockaddr_storage address, eZytpConnectStatus status,
                                   const char* error, int retries, long nextRetry,
                                   std::vector<DNSServiceInfo>& servers) {
    // Translates the connector's status into the module's state and leaves the consequences to the
    // overload below. No lock guards the state or the callbacks here, so this has to stay on one
    // thread.
    RS_ASSERT_MAIN_THREAD();
    E_ServicesConnectionState state = SERVICES_DISCONNECTED;
    switch (status) {
        case eZytpIdle:
            state = SERVICES_DISCONNECTED;
            break;
        case eZytpResolvingSrv:
        case eZytpResolvingAddr:
            state = SERVICES_RESOLVING;
            break;
        case eZytpConnecting:
            state = SERVICES_CONNECTING;
            // Remembered because the reply handlers later report a new state and have no address
            // of their own.
            mConnectingAddress = address;
            break;
        case eZytpConnected:
            // A connection that is up is not yet a login; SERVICES_CONNECTED is set by
            // LoginAAPICback. An attach is chosen when the secret does not fit the account and a
            // password is stored. If the settings can't be read, the login is tried.
            state = SERVICES_LOGGING_IN;
            try {
                // A secret issued for another account (the settings name a
                // new one) stays until an attach to the new one replaces it.
                DataSet settings = mDB->get(kSettingsPath, nullptr, false);
                if (!secretaccount::fits(settings) &&
                    mDB->get("/config/services/password", nullptr, false) != DataSet::NullDataSet)
                    state = SERVICES_ATTACHING;
            } catch (const Exception& e) {
                DlogFunc(1, "ManagementModule - updateState exception %s", e.details().c_str());
            }
            break;
        // Every status not named above, a failed connection among them, counts as disconnected.
        default:
            state = SERVICES_DISCONNECTED;
            break;
    }
    updateState(address, state, error, retries, nextRetry, servers);
}

// Does the work of a state change in a fixed order: memory and callbacks, then the status tree,
// then the next request.
void ManagementModule::updateState(sockaddr_storage address, E_ServicesConnectionState state,
                                   const char* error, int retries, long nextRetry,
                                   std::vector<DNSServiceInfo>& servers) {
    // The module's state, its events and the backup module follow even when
    // the status tree can't be written.
    enterState(address, state, error, retries, nextRetry);
    try {
        storeStatus(address, state, error, retries, nextRetry, servers);
    } catch (const Exception& e) {
        DlogFunc(1, "ManagementModule - updateState exception %s", e.details().c_str());
    }
    // Sent last, because a request that can't be sent is aborted at once, and that disconnect may
    // lead back into this method. The older state must be stored by then, or it would overwrite
    // the newer one.
    if (state == SERVICES_LOGGING_IN) sendLogin();
    if (state == SERVICES_ATTACHING) sendAttach();
}

void ManagementModule::enterState(sockaddr_storage address, E_ServicesConnectionState state,
                                  const char* error, int retries, long nextRetry) {
    E_ServicesConnectionState previous = mState;
    mState = state;
    setLed(state);
    IPAddress ip = addressOf(address);
    // Only a fall from the full connection counts as lost; a failed attempt to connect or log in
    // does not.
    bool lost = state == SERVICES_DISCONNECTED && previous == SERVICES_CONNECTED;
    // The outage starts here; IdleHandler measures from this time.
    if (lost) mDisconnectTime = Clock::get().now();
    // A failure to log is caught so that the callbacks further down are still told.
    try {
        if (state == SERVICES_CONNECTED) {
            LogConnectedToPortal(mServerName, ip, kManagementPortal, "");
        } else {
            if (error) {
                // nextRetry is an uptime second and 0 means that no retry is planned. With an
                // uptime of 1000, a nextRetry of 1030 is logged as a delay of 30.
                long delay = nextRetry ? nextRetry - static_cast<long>(rs_uptime()) : 0;
                LogConnectionToPortalFailed(mServerName, ip, kManagementPortal, error, retries,
                                            delay, "");
            }
            if (lost) LogDisconnectedFromPortal(mServerName, ip, kManagementPortal, "");
        }
    } catch (const Exception& e) {
        DlogFunc(1, "ManagementModule - updateState exception %s", e.details().c_str());
    }
    // Success clears an earlier refusal here and on the backup side. An error is passed on
    // together with mRefusing, which is set only while refused() disconnects, so the portal's
    // refusal can be told from a broken link.
    if (state == SERVICES_CONNECTED) {
        mLoginRefused = false;
        tellLinkFailed("", false);
    }
    else if (error) tellLinkFailed(error, mRefusing);
    // The backup side gets the connection's server info and dispatcher, so a connector must still
    // exist at this point.
    if (state == SERVICES_CONNECTED && mConnCallBack && mConnector) {
        try {
            mConnCallBack->connected(mCtx.get(), mSession, mServerName, mConnector->getServerInfo(),
                                     mConnector->getSyncDispatcher());
        } catch (const Exception& e) {
            DlogFunc(1, "ManagementModule - connected exception %s", e.details().c_str());
        }
    }
    // False here, since the connector remains and can connect again; dropConnector passes true
    // because the connector is about to go.
    if (lost && mConnCallBack) {
        try {
            mConnCallBack->disconnected(false);
        } catch (const Exception& e) {
            DlogFunc(1, "ManagementModule - disconnected exception %s", e.details().c_str());
        }
    }
}

// Reads the whole status object, changes it and writes it back in one transaction. Exceptions go
// to updateState, which logs them and carries on.
void ManagementModule::storeStatus(sockaddr_storage address, E_ServicesConnectionState state,
                                   const char* error, int retries, long nextRetry,
                                   std::vector<DNSServiceInfo>& servers) {
    DataSet status = mDB->get(kStatusPath, nullptr, false);
    std::string stateName = enumString("ServicesConnectionState", state);
    status.set("connectionState", DataSet(stateName.c_str()));
    if (state == SERVICES_CONNECTED) {
        status.set("establishedTime", DataSet(tDateTime(Clock::get().now())));
        status.set("connectedAddress", DataSet(toString(addressOf(address)).c_str()));
    } else {
        status.set("failedConnectionRetries", DataSet(retries));
        status.set("failedConnectionError", text(error));
        // Stored as a wall-clock time, while the connector counts in uptime seconds.
        status.set("nextConnectionRetry",
                   nextRetry ? DataSet(wallTimeOf(nextRetry)) : DataSet::NullDataSet);
        status.set("establishedTime", DataSet::NullDataSet);
        status.set("connectedAddress", DataSet::NullDataSet);
        // The server list is replaced only while connecting. In the other states the last one
        // stays, because the reply handlers report their states with an empty vector.
        if (state == SERVICES_CONNECTING) {
            DataSet list(DataSet::LIST, nullptr, nullptr, false);
            for (const DNSServiceInfo& server : servers) {
                DataSet record(DataSet::OBJECT, "ServerSRVRecord", nullptr, false);
                record.set("name", DataSet(server.host.c_str()));
                record.set("ip", DataSet(toString(addressOf(server.address)).c_str()));
                record.set("priority", DataSet(server.priority));
                record.set("weight", DataSet(server.weight));
                list.add(record, -1, true);
            }
            status.set("serverList", list);
        }
    }
    std::unique_ptr<DBTransaction> txn = mDB->startTransaction("");
    mDB->set(kStatusPath, status, txn.get(), false);
    mDB->commit(txn);
}

// Reads the secret from the database and not from mSettings, so it finds one that an attach has
// stored a moment ago.
void ManagementModule::sendLogin() {
    try {
        DataSet secret = mDB->get("/config/services/sharedSecret", nullptr, false);
        DataSet user = mDB->get("/config/services/user", nullptr, false);
        // Nothing to log in with: the connection is closed with a reason, using the same true flag
        // as a refusal by the portal.
        if (secret == DataSet::NullDataSet) {
            DlogFunc(1, "ManagementModule - no shared secret and no password to log in with");
            if (mConnector) mConnector->disconnect("No portal account configured", true);
            return;
        }
        std::string userName = user == DataSet::NullDataSet ? "" : user.value();
        // An unsent request brings no callback, so the abort is called by hand and the connection
        // closed as for an aborted login. The manager serves only as the request builder; its own
        // task is not involved.
        if (!mManager->sendLoginRequest(mConnector.get(), userName,
                                        Password(secret.value()).getClear(), false,
                                        mLoginCallBack.get()))
            mLoginCallBack->abortResponse(nullptr);
    } catch (const Exception& e) {
        DlogFunc(1, "ManagementModule - sendLogin exception %s", e.details().c_str());
    }
}

// Reached when updateState found a password but no secret that fits. The reply handler stores the
// new secret and starts the login over the same connection.
void ManagementModule::sendAttach() {
    try {
        DataSet user = mDB->get("/config/services/user", nullptr, false);
        DataSet password = mDB->get("/config/services/password", nullptr, false);
        // The user name forms the request's URI, so an attach without one can't be addressed.
        if (user == DataSet::NullDataSet || user.value().empty()) {
            DlogFunc(1, "ManagementModule - no portal user to attach to");
            if (mConnector) mConnector->disconnect("No portal user configured", true);
            return;
        }
        if (!mManager->sendAttachDevice(mConnector.get(), user.value(),
                                        Password(password.value()).getClear(),
                                        mAttachCallBack.get()))
            mAttachCallBack->abortResponse(nullptr);
    } catch (const Exception& e) {
        DlogFunc(1, "ManagementModule - sendAttach exception %s", e.details().c_str());
    }
}

// Closes the connection because the portal said no. The reason comes back through updateState as
// the error, and mRefusing tells enterState what kind it is.
void ManagementModule::refused(const std::string& reason) {
    ZYTPConnector* conn = getZYTPConnector();
    // The connector may have been dropped before the reply was handled.
    if (!conn) return;
    mRefusing = true;
    try {
        // The flag covers only what is reported during this call, and it is cleared on an
        // exception too, or a later network error would pass as a refusal.
        conn->disconnect(reason.c_str(), true);
    } catch (...) {
        mRefusing = false;
        throw;
    }
    mRefusing = false;
}

// An exception from the backup side is logged and goes no further, so it can't stop the state
// change or settings change that called this.
void ManagementModule::tellLinkFailed(const std::string& why, bool refused) {
    if (!mConnCallBack) return;
    try {
        mConnCallBack->linkFailed(why, refused);
    } catch (const Exception& e) {
        DlogFunc(1, "ManagementModule - linkFailed exception %s", e.details().c_str());
    }
}

void ManagementModule::updateErrorString(const char* error) {
    try {
        // The whole object is read and written back, so the other status fields keep their values.
        DataSet status = mDB->get(kStatusPath, nullptr, false);
        status.set("failedConnectionError", text(error));
        std::unique_ptr<DBTransaction> txn = mDB->startTransaction("");
        mDB->set(kStatusPath, status, txn.get(), false);
        mDB->commit(txn);
    } catch (const Exception& e) {
        DlogFunc(2, "ManagementModule - updateErrorString exception %s", e.details().c_str());
    }
}

void ManagementModule::networkStatusChange(const NetStatus& status) {
    // Recorded even without a connector, because apply looks at it when it builds one.
    mNetworkUp = status.mNetworkUp;
    if (!mConnector) return;
    if (mNetworkUp) {
        DlogFunc(4, "Network is up. Try to connect to portal");
        mConnector->connect();
    } else {
        DlogFunc(4, "Network is down. Disconnect from portal");
        // The connector is kept, so that the next report of a working network can start it again.
        mConnector->disconnect(nullptr, false);
    }
}

// ---- The not-connected alert ------------------------------------------------

void ManagementModule::IdleHandler() {
    try {
        // Without settings there is no portal to miss. The cheap and common reasons to stay quiet
        // are all tested before the alert is logged.
        if (mDB->get(kSettingsPath, nullptr, false) == DataSet::NullDataSet) return;
        DataSet alerts = mDB->get("/config/logging/alert/specificAlerts", nullptr, false);
        // Used when no alert settings are stored: six hours, and switched off.
        int hours = 6;
        bool on = false;
        if (alerts != DataSet::NullDataSet) {
            hours = alerts.get("CloudConnectFailHours").intValue(6);
            on = alerts.get("CloudConnectFailAlert").boolValue(false);
        }
        if (!on) return;
        time_t now = Clock::get().now();
        // Leaves time to connect after a start. With 6 hours, an uptime of 21599 seconds is 5
        // whole hours and returns; 21600 is 6 and goes on.
        if (static_cast<long>(rs_uptime() / 3600) < hours) return;
        if (mState == SERVICES_CONNECTED) return;
        // Whole hours are compared, so with a limit of 6 an outage of 25199 seconds still counts
        // as 6 and returns, while 25200 makes 7 and goes on.
        if ((now - mDisconnectTime) / 3600 <= hours) return;
        // Allows one alert a day: the next can go out once 86400 seconds have passed since the
        // last.
        if (now - mLastAlertTime <= 86399) return;
        DlogFunc(4, "Send 'not connected to portal' alert");
        // A disconnect time of 0 means that no lost connection was recorded, so the current time
        // is given instead.
        LogCloudConnectFailed(mServerName, tDateTime(mDisconnectTime ? mDisconnectTime : now), "");
        // Set after the logging, so that an alert that throws is tried again on a later call.
        mLastAlertTime = now;
    } catch (const Exception& e) {
        DlogFunc(1, "ManagementModule - IdleHandler exception %s", e.details().c_str());
    }
}

// ---- Replies to attach and login --------------------------------------------

void ManagementModule::LoginAAPICback::rcvResponse(const AAPIRequest*, const AAPIResponse& response,
                                                   const std::string& body) {
    // Exceptions stop here, so that the connector that delivers the reply does not see them.
    try {
        handle(response, body);
    } catch (const Exception& e) {
        DlogFunc(1, "LoginAAPICback - rcvResponse exception %s", e.details().c_str());
    }
}

void ManagementModule::LoginAAPICback::handle(const AAPIResponse& response,
                                              const std::string& body) {
    DataSet reply = DataSet::fromXML(body);
    ZYTPConnector* conn = mModule->getZYTPConnector();
    if (response.getRc() != AAPI_RC_OK) {
        std::string reason = "Login to portal failed : unknown problem";
        if (reply != DataSet::NullDataSet) {
            DataSet msg = reply.get("msg");
            if (msg != DataSet::NullDataSet) reason = msg.value();
        }
        // Stays set until a login succeeds; enterState clears it.
        mModule->mLoginRefused = true;
        // The parts form one sentence: a message of "bad secret" becomes "login refused: bad
        // secret" followed by the advice to set the account up again.
        mModule->refused(kLoginRefused + reason + kWayBack);
        return;
    }
    DB* db = mModule->getDB();
    // A login that succeeds with a null reply is accepted as well; there is then nothing to store.
    if (reply != DataSet::NullDataSet) {
        std::unique_ptr<DBTransaction> txn;
        try {
            txn = db->startTransaction("");
            DataSet sla = db->get("/status/services/sla", nullptr, false);
            // Handed over before the state becomes SERVICES_CONNECTED below, because that is when
            // the backup side is told it may start.
            if (reply.isExist("backupSessionID") &&
                reply.get("backupSessionID") != DataSet::NullDataSet)
                mModule->setBackupSessionID(reply.get("backupSessionID").value());
            // Only what the reply contains is replaced; the rest of the stored service data stays.
            if (reply.isExist("services")) sla.set("subscribedServices", reply.get("services"));
            if (reply.isExist("quota")) sla.set("calculatedQuota", reply.get("quota"));
            db->set("/status/services/sla", sla, txn.get(), false);
            db->commit(txn);
        } catch (const Exception& e) {
            DlogFunc(1, "Failed to set SLA in DB %s", e.details().c_str());
        }
        // A transaction of its own, so that a failure with the service data does not lose the
        // device's name, or the reverse. Neither failure undoes the login.
        try {
            txn = db->startTransaction("");
            // The settings are read afresh and only two fields change, neither of which apply
            // counts as material.
            DataSet settings = db->get(kSettingsPath, nullptr, false);
            for (const char* name : {"deviceUID", "deviceName"})
                if (reply.isExist(name) && reply.get(name) != DataSet::NullDataSet)
                    settings.set(name, reply.get(name));
            db->set(kSettingsPath, settings, txn.get(), true);
            db->commit(txn);
        } catch (const Exception& e) {
            DlogFunc(1, "Failed to set deviceName and deviceUID in DB %s", e.details().c_str());
        }
    }
    std::vector<DNSServiceInfo> none;
    // Reports with the address remembered while connecting. This is the step that opens the folder
    // commands and starts the backup side.
    mModule->updateState(mModule->getConnectingAddress(), SERVICES_CONNECTED, nullptr, 0, 0, none);
    // Fetched again, because the settings commit or the callbacks run by updateState may have
    // replaced or dropped the connector since the first look.
    conn = mModule->getZYTPConnector();
    if (conn) conn->fullyConnected();
}

// Comes from the connector or, with a null request, from sendLogin. The disconnect gets false,
// where a refusal by the portal gets true.
void ManagementModule::LoginAAPICback::abortResponse(const AAPIRequest* request) {
    try {
        DlogFunc(1, "LoginAAPICback - Request ABORTED %s",
                 request ? request->toString().c_str() : "(not started)");
        if (ZYTPConnector* conn = mModule->getZYTPConnector())
            conn->disconnect("login request aborted", false);
    } catch (const Exception& e) {
        DlogFunc(1, "LoginAAPICback - abortResponse exception %s", e.details().c_str());
    }
}

void ManagementModule::AttachAAPICback::rcvResponse(const AAPIRequest*,
                                                    const AAPIResponse& response,
                                                    const std::string& body) {
    try {
        handle(response, body);
    } catch (const Exception& e) {
        DlogFunc(1, "AttachAAPICback - rcvResponse exception %s", e.details().c_str());
    }
}

void ManagementModule::AttachAAPICback::handle(const AAPIResponse& response,
                                               const std::string& body) {
    DataSet reply = DataSet::fromXML(body);
    ZYTPConnector* conn = mModule->getZYTPConnector();
    if (response.getRc() != AAPI_RC_OK) {
        std::string reason = "attach failed";
        // Adds the portal's own message when there is one: "attach failed: unknown user" in place
        // of plain "attach failed".
        if (reply != DataSet::NullDataSet) reason += ": " + replyMessage(reply);
        mModule->refused(reason);
        return;
    }
    if (reply == DataSet::NullDataSet) throw Exception("Empty attach reply");
    DataSet secret = reply.get("sharedSecret");
    DataSet name = reply.get("deviceName");
    // The secret is kept as a password, which holds 1 to 31 characters.
    bool nameMissing = name == DataSet::NullDataSet || name.value().empty();
    // The order of the tests matters: the text is read only once the secret is known not to be
    // null, and its clear length is checked last.
    bool secretMissing = secret == DataSet::NullDataSet || secret.value().empty() ||
                         Password(secret.value()).getClear().size() > 31;
    if (nameMissing || secretMissing) {
        DlogFunc(1, "Failed to get %s", nameMissing ? "device name" : "shared secret");
        if (conn) conn->disconnect("Failed to get shared secret", true);
        return;
    }
    // A portal may leave the UID out; the stored one is then not touched.
    DataSet uid = reply.isExist("deviceUID") ? reply.get("deviceUID") : DataSet::NullDataSet;
    std::unique_ptr<DBTransaction> txn;
    try {
        txn = mDB->startTransaction("");
        DataSet settings = mDB->get(kSettingsPath, nullptr, false);
        // The settings were removed while the attach was under way, so there is no account left to
        // keep the secret with.
        if (settings == DataSet::NullDataSet) {
            DlogFunc(1, "Failed to get services configuration");
            if (conn) conn->disconnect("Failed to get services configuration", true);
            return;
        }
        settings.set("sharedSecret", DataSet(secret.value().c_str()));
        settings.set("deviceName", DataSet(name.value().c_str()));
        if (uid != DataSet::NullDataSet) settings.set("deviceUID", uid);
        // Taken after the secret is set, and stored in the same write. Without a stamp that fits,
        // updateState would choose to attach again on the next connection.
        settings.set(secretaccount::kField, DataSet(secretaccount::stampOf(settings).c_str()));
        mDB->set(kSettingsPath, settings, txn.get(), true);
        if (!mDB->commit(txn)) {
            DlogFunc(1, "AttachAAPICback Exception: %s", txn ? txn->getError().c_str() : "");
            return;
        }
        std::vector<DNSServiceInfo> none;
        // Goes on to the login over the same connection. The commit must come first, because
        // sendLogin reads the secret back from the database.
        mModule->updateState(mModule->getConnectingAddress(), SERVICES_LOGGING_IN, nullptr, 0, 0,
                             none);
    } catch (const Exception& e) {
        DlogFunc(1, "AttachAAPICback Exception: %s", e.what());
    }
}

// Mirrors the login's abort: sendAttach calls it with a null request when nothing could be sent,
// and the connection is closed with false, not as a refusal.
void ManagementModule::AttachAAPICback::abortResponse(const AAPIRequest* request) {
    try {
        DlogFunc(1, "AttachAAPICback - Request ABORTED %s",
                 request ? request->toString().c_str() : "(not started)");
        if (ZYTPConnector* conn = mModule->getZYTPConnector())
            conn->disconnect("attach request aborted", false);
    } catch (const Exception& e) {
        DlogFunc(1, "AttachAAPICback - abortResponse exception %s", e.details().c_str());
    }
}
