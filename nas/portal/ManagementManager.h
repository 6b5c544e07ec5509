#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/CommandListener.h"
#include "libaapi/AAPIChannels.h"
#include "libmodules/BgTaskMgr.h"
#include "nas/portal/ZYTPConnector.h"

class DB;
class NASSession;
class SSLCtx;

// The "attach" and "checkLogin" commands of "ServicesStatus": each opens a
// portal connection of its own, sends one attach or temporary login with
// the account data given to the command, shows its progress and outcome as
// a background task and closes the connection again. Also builds the
// device's portal requests (attach, login, new backup session) for the
// management connection and the backup connection. Main thread only.
class ManagementManager : public BgTasker,
                          public CommandListener,
                          public ZYTPConnectorCallBack,
                          public AAPIBufferedResponseChannel {
public:
    // Ordinals of the schema enum "ManagementRC".
    enum ResultCode {
        RC_IN_PROGRESS = 0,
        RC_NO_CONNECTION = 1,
        RC_ATTACHED = 2,
        RC_ATTACH_FAILED = 3,
        RC_LOGGED_IN = 4,
        RC_LOGIN_FAILED = 5,
    };

    // Registers the two commands with db. loop null: the process's loop.
    ManagementManager(DB* db, SSLCtx* ctx, NASSession* session, const char* deviceMac,
                      const char* deviceType, ServiceDispatcher* loop = nullptr);
    ~ManagementManager() override;
    ManagementManager(const ManagementManager&) = delete;
    ManagementManager& operator=(const ManagementManager&) = delete;

    void queryBgTask(int id, int& percentage, E_TaskRunningStatus& status,
                     std::string& description, DataSet& result) override;
    // "attach" and "checkLogin": {"id": the background task's id}.
    DataSet execute(const std::string& classId, const std::string& method, const std::string& path,
                    DataSet* object, DataSet* params, const std::string& user) override;
    void updateState(sockaddr_storage address, eZytpConnectStatus status, const char* error,
                     int retries, long nextRetry, std::vector<DNSServiceInfo>& servers) override;
    void rcvResponse(const AAPIRequest* request, const AAPIResponse& response,
                     const std::string& body) override;
    void abortResponse(const AAPIRequest* request) override;

    // The command line's attach: as "attach", and on success the account is
    // stored under "/config/services/".
    void attachAndSave(const std::string& classId, const std::string& method,
                       const std::string& path, DataSet* object, DataSet* params,
                       const std::string& user);

    void setServer(const std::string& server) { mServerName = server; }
    const std::string& getServer() const { return mServerName; }
    bool isProcessing() const { return mProcessing; }
    int getTaskId() const { return mTaskId; }

    // The requests. Each returns false when it could not be sent (no
    // connection, or the API engine refused to start it); the channel then
    // hears nothing.
    bool sendAttachDevice(ZYTPConnector* conn, std::string user, std::string password,
                          AAPIBufferedResponseChannel* channel);
    bool sendLoginRequest(ZYTPConnector* conn, std::string user, std::string sharedSecret,
                          bool isTempLogin, AAPIBufferedResponseChannel* channel);
    bool sendAddNewSessionRequest(ZYTPConnector* conn, std::string backupSessionID,
                                  AAPIBufferedResponseChannel* channel);

private:
    enum Mode { MODE_ATTACH = 0, MODE_LOGIN = 1 };

    // Throws "Already trying to Login" or "... Attach" while a task runs.
    void refuseWhileProcessing() const;
    void attach(DataSet* params);
    void login(DataSet* params);
    void connect(const std::string& server);
    void handleReply(const AAPIResponse& response, const std::string& body);
    // Stores the account; false (and the reason in why) when it failed.
    bool saveAccount(std::string& why);
    void finishTask(E_TaskRunningStatus status);

    std::unique_ptr<ZYTPConnector> mConnector;
    DB* mDB;                // not owned
    SSLCtx* mCtx;           // not owned
    NASSession* mSession;   // not owned
    std::string mDeviceMac;
    std::string mDeviceType;
    bool mProcessing = false;
    int mMode = MODE_ATTACH;
    int mPercentage = 101;
    std::string mDescription;
    int mTaskId = 0;
    int mResultCode = RC_IN_PROGRESS;
    std::string mServerName;
    std::string mUser;
    std::string mPassword;
    std::string mSharedSecret;
    std::string mDeviceName;
    std::string mDeviceUID;  // the portal's text: not every portal's id is a number
    bool mDeviceUIDKnown = false;
    bool mSaveOnSuccess = false;
    ServiceDispatcher* mLoop;  // not owned; null: the process's
    std::vector<std::string> mCommands;  // the methods registered
};
