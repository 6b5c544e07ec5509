#pragma once

#include <sys/socket.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "db/CommandListener.h"
#include "db/DBListener.h"
#include "libaapi/AAPIChannels.h"
#include "libagent/IPHelper.h"
#include "libagent/ServiceHandler.h"
#include "nas/portal/ZYTPConnector.h"

class ConnectionCallBack;
class DB;
class ManagementManager;
class NASSession;
class SSLCtx;

// The portal connection state published under "/status/services/ZYLORPortal":
// ordinals of the schema enum "ServicesConnectionState".
enum E_ServicesConnectionState : int {
    SERVICES_RESOLVING = 0,
    SERVICES_CONNECTING = 1,
    SERVICES_CONNECTED = 2,   // logged in
    SERVICES_ATTACHING = 3,
    SERVICES_LOGGING_IN = 4,
    SERVICES_DISCONNECTED = 5,
};

// The device's management link to the portal. Follows the account settings
// under "/config/services/", builds and keeps the management connection,
// attaches the device or logs it in once TLS is up, publishes the
// connection state, tells the backup module of logins and losses, raises
// the portal events and the daily not-connected alert, and serves the
// "ServicesStatus" commands reconnect and the cloud-folder ones, and the
// command line's portal requests.
//
// Main thread only (the connector carries a disconnect asked for on another
// thread to the main loop before it reports).
class ManagementModule : public DBListener,
                         public CommandListener,
                         public ZYTPConnectorCallBack,
                         public AAPIBufferedResponseChannel,
                         public IdleServiceHandler,
                         public NetStatusListener {
public:
    static const char kSettingsPath[];
    static const char kStatusPath[];

    // Receives the reply to "loginDevice".
    class LoginAAPICback : public AAPIBufferedResponseChannel {
    public:
        explicit LoginAAPICback(ManagementModule* module) : mModule(module) {}
        void rcvResponse(const AAPIRequest* request, const AAPIResponse& response,
                         const std::string& body) override;
        void abortResponse(const AAPIRequest* request) override;

    private:
        void handle(const AAPIResponse& response, const std::string& body);
        ManagementModule* mModule;  // owns this
    };

    // Receives the reply to "attachDevice".
    class AttachAAPICback : public AAPIBufferedResponseChannel {
    public:
        AttachAAPICback(DB* db, ManagementModule* module) : mDB(db), mModule(module) {}
        void rcvResponse(const AAPIRequest* request, const AAPIResponse& response,
                         const std::string& body) override;
        void abortResponse(const AAPIRequest* request) override;

    private:
        void handle(const AAPIResponse& response, const std::string& body);
        DB* mDB;                    // not owned
        ManagementModule* mModule;  // owns this
    };

    // Registers the listener, the commands, the idle handler and the network
    // listener. The TLS context trusts "trustedCAs.pem" of ZYLOR_ETCDIR.
    // loop null: the process's loop.
    ManagementModule(DB* db, IPHelper* ipHelper, NASSession* session, const char* deviceMac,
                     const char* deviceModel, ServiceDispatcher* loop = nullptr);
    ~ManagementModule() override;
    ManagementModule(const ManagementModule&) = delete;
    ManagementModule& operator=(const ManagementModule&) = delete;

    // ---- Settings, commands, reports ----
    const char* name() override { return "Management Module"; }
    void apply(DB* db, DBTransaction* txn, const std::string& path, DataSet value) override;
    DataSet execute(const std::string& classId, const std::string& method, const std::string& path,
                    DataSet* object, DataSet* params, const std::string& user) override;
    // The connector's report, mapped to the published state.
    void updateState(sockaddr_storage address, eZytpConnectStatus status, const char* error,
                     int retries, long nextRetry, std::vector<DNSServiceInfo>& servers) override;
    // Publishes a state; also used by the reply handlers.
    void updateState(sockaddr_storage address, E_ServicesConnectionState state, const char* error,
                     int retries, long nextRetry, std::vector<DNSServiceInfo>& servers);
    // The not-connected alert.
    void IdleHandler() override;
    void networkStatusChange(const NetStatus& status) override;
    // Replies to the command line's requests: printed.
    void rcvResponse(const AAPIRequest* request, const AAPIResponse& response,
                     const std::string& body) override;
    void abortResponse(const AAPIRequest* request) override;

    // The command line's portal requests: "url" and "body" of params, or the
    // XML of body, sent over the management connection; the reply is printed.
    void aapiCommand(eAAPIMethod method, DataSet* params);
    void aapiCommand(eAAPIMethod method, const std::string& url, DataSet& body);

    // ---- Cloud folders ----
    // The commands: each returns the id of the background task that follows
    // its request.
    int createFolder(const std::string& classId, const std::string& method,
                     const std::string& path, DataSet* object, DataSet* params,
                     const std::string& user);
    int attachEncryptedFolder(const std::string& classId, const std::string& method,
                              const std::string& path, DataSet* object, DataSet* params,
                              const std::string& user);
    int attachFolder();
    // The key helpers (keys of 32 bytes): a random folder key, throwing
    // "Failed to create rand key"; the folder key unwrapped from its base64
    // text under the derived key (all zero when it does not unwrap); the
    // 40-digit check code and its terminating zero.
    static void createFolderKey(char* folderKey);
    static void getFolderKey(const char* wrappedBase64, const char* derivedKey, char* folderKey);
    static void calcCheckCode(const char* derivedKey, const char* folderKey, char* code);
    // The requests; false when they could not be sent.
    bool sendCreateFolder(int mode, char* derivedKey, char* folderKey, char* salt,
                          AAPIBufferedResponseChannel* channel);
    bool sendAttachFolder(AAPIBufferedResponseChannel* channel);
    bool sendEncryptedAttachFolder(char* folderKey, char* derivedKey,
                                   AAPIBufferedResponseChannel* channel);

    // ---- Accessors ----
    bool isConnected() const { return mState == SERVICES_CONNECTED; }
    E_ServicesConnectionState getState() const { return mState; }
    ManagementManager* getManagementManager() { return mManager.get(); }
    ZYTPConnector* getZYTPConnector() { return mConnector.get(); }
    DB* getDB() { return mDB; }
    SSLCtx* getSSLCtx() { return mCtx.get(); }
    NASSession* getSession() { return mSession; }
    void setConnectionCallBack(ConnectionCallBack* cb) { mConnCallBack = cb; }
    ConnectionCallBack* getConnCallBack() { return mConnCallBack; }
    std::string getBackupSessionID() const { return mBackupSessionID; }
    std::string getServerName() const { return mServerName; }
    const sockaddr_storage& getConnectingAddress() const { return mConnectingAddress; }
    void setBackupSessionID(const std::string& id) { mBackupSessionID = id; }
    // Called with every state report; the device has no portal LED.
    void setLed(E_ServicesConnectionState) {}
    // Sets "failedConnectionError" of the published status.
    void updateErrorString(const char* text);
    // The portal refused the device's login (its shared secret, or the
    // device itself) since the last login it took: the secret will not do
    // again, and only an attach with the account brings the device back.
    bool loginRefused() const { return mLoginRefused; }

private:
    // Tells the backup module and takes the connector down and away.
    void dropConnector();
    // The portal refused the account or the login: the link goes down with
    // the portal's reason, and the backup module hears it was a refusal.
    void refused(const std::string& reason);
    // Tells the backup module why the link is down; nothing without one.
    void tellLinkFailed(const std::string& why, bool refused);
    // Steps 5 and 6 of a publication: the login or the attach request.
    void sendLogin();
    void sendAttach();
    // The module's own state, the portal events and the backup module's
    // calls of a publication; nothing here reaches the status tree.
    void enterState(sockaddr_storage address, E_ServicesConnectionState state,
                    const char* error, int retries, long nextRetry);
    // The status object with the state's fields set.
    void storeStatus(sockaddr_storage address, E_ServicesConnectionState state,
                     const char* error, int retries, long nextRetry,
                     std::vector<DNSServiceInfo>& servers);

    std::unique_ptr<ZYTPConnector> mConnector;
    std::unique_ptr<ManagementManager> mManager;
    std::unique_ptr<LoginAAPICback> mLoginCallBack;
    std::unique_ptr<AttachAAPICback> mAttachCallBack;
    E_ServicesConnectionState mState = SERVICES_DISCONNECTED;
    DB* mDB;  // not owned
    std::unique_ptr<SSLCtx> mCtx;
    NASSession* mSession;  // not owned
    std::string mDeviceMac;
    std::string mServerName;
    sockaddr_storage mConnectingAddress;
    DataSet mSettings;  // as last applied; null before
    time_t mDisconnectTime = 0;
    time_t mLastAlertTime = 0;
    ConnectionCallBack* mConnCallBack = nullptr;  // not owned
    std::string mBackupSessionID;
    bool mNetworkUp = false;
    bool mRefusing = false;  // the link goes down for a refusal
    bool mLoginRefused = false;
    IPHelper* mIPHelper;      // not owned
    ServiceDispatcher* mLoop;  // not owned
    std::vector<std::string> mCommands;  // the methods registered
};
