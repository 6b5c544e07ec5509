#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libaapi/AAPIChannels.h"
#include "libaapi/AAPIWire.h"
#include "libagent/DNSUtils.h"
#include "libagent/NBConnectNotifier.h"
#include "libagent/NameResolver.h"
#include "libagent/ServiceHandler.h"

class AAPIConnHandler;
class AAPIRequest;
class DB;
class DispatcherCallback;
class InputStream;
class MainLoopPoster;
class MgmtPDURcvr;
class MgmtPDUXmitter;
class NASSession;
class OutputStream;
class SSLCtx;
class SSLSocket;
class SyncDispatcher;
class ZYTPConnector;
class ZYTPHttpHandler;

// The status a connector reports to its owner.
enum eZytpConnectStatus {
    eZytpIdle = 0,
    eZytpResolvingSrv = 1,   // an SRV query for the portal servers is out
    eZytpResolvingAddr = 2,  // the server name's address records are asked for
    eZytpConnecting = 3,     // TCP, then TLS, to the chosen server
    eZytpConnected = 4,      // TLS up, certificate good, everything running
    eZytpFailed = 5,         // the last attempt or the link failed
};

// How a connector tells its owner of every status change, on the main
// thread. server: the chosen server (all zero while none is chosen);
// message: why it failed, null when there is nothing to say; failures: the
// consecutive failures; nextRetry: the uptime second of the next automatic
// attempt, 0 when none; candidates: every server of the last resolution.
// The owner may call connect or disconnect from inside.
class ZYTPConnectorCallBack {
public:
    virtual void updateState(sockaddr_storage server, eZytpConnectStatus status,
                             const char* message, int failures, long nextRetry,
                             std::vector<DNSServiceInfo>& candidates) = 0;

protected:
    ~ZYTPConnectorCallBack() = default;
};

// Forwards a TCP connect outcome to the connector.
class ConnectNotifier : public NBConnectNotifier {
public:
    explicit ConnectNotifier(ZYTPConnector* c) : mConnector(c) {}
    void notify(int fd, NBConnectRC rc, int err) override;

private:
    ZYTPConnector* mConnector;  // owns this
};

// Forwards a TLS handshake outcome to the connector.
class SSLConnectNotifier : public NBConnectNotifier {
public:
    explicit SSLConnectNotifier(ZYTPConnector* c) : mConnector(c) {}
    void notify(int fd, NBConnectRC rc, int err) override;

private:
    ZYTPConnector* mConnector;  // owns this
};

// One portal connection: finds the portal's servers (DNS SRV records under
// "._zylor._tcp." and the server name, else its address records, or the
// name itself when it is an IP address), chooses one by priority and
// weight, connects over TCP and TLS, checks the certificate against the
// server name, and then runs the connection: the ZYTP multiplexer, the
// management and tunnel PDU carriers, an AAPI connection that serves the
// portal's management requests and carries the device's own
// (sendZytpRequest), and the remote-access tunnel. Every status change is
// reported to the owner; failed attempts are retried on the next server or
// after a back-off delay.
//
// Use: construct, connect(); the owner hears eZytpConnected, logs in, and
// calls fullyConnected() once the portal has accepted. disconnect() takes
// the connection down (with a message: as a failure, retried by the
// back-off rules when reconnection is on).
//
// Main thread only, except disconnect(), which any thread may call: from
// another thread it is carried to the main thread by the post-to-main-loop
// facility and runs there in a later turn.
class ZYTPConnector : public NameResRequest,
                      public IdleServiceHandler,
                      public AAPIConnectionCallback {
public:
    static const uint16_t kDefaultPort = 995;
    static const int kConnectTimeout = 15;         // seconds, TCP and TLS each
    static const int kAapiIdleTimeout = 1200;      // seconds
    static const int kLostLinkRetryDelay = 10;     // seconds
    static const int kLongRetryDelay = 3600;       // seconds, from the 6th failure
    static const int kBackoffFailures = 5;
    // The failure text of a connection or handshake that got no answer
    // within its wait.
    static const char kTimedOut[];

    // Both intervals 0: no automatic retry after the servers of one
    // resolution are used up. followAapiConnection: the AAPI connection's
    // end ends the portal connection. dcb (may be null) hears, on the reader
    // thread, that the connection failed. dispatcher null: the process's
    // loop.
    ZYTPConnector(DB* db, std::string serverName, SSLCtx* ctx, NASSession* session,
                  int permanentErrorReconnectInterval, int transientErrorReconnectInterval,
                  ZYTPConnectorCallBack* cb, bool aapiIdleTimeout, bool followAapiConnection,
                  DispatcherCallback* dcb, ServiceDispatcher* dispatcher = nullptr);
    ~ZYTPConnector() override;
    ZYTPConnector(const ZYTPConnector&) = delete;
    ZYTPConnector& operator=(const ZYTPConnector&) = delete;

    // Points the next connect at one known server: no DNS, the address and
    // port of info, the certificate checked against server.
    void setConfiguration(std::string server, SSLCtx* ctx, NASSession* session,
                          DNSServiceInfo* info);
    // A new attempt from scratch; while a followed connection is still
    // being taken down, it starts once that is done.
    void connect();
    // How long the next connects wait for TCP and for TLS each, in seconds
    // (kConnectTimeout unless set).
    void setConnectTimeout(int seconds) { mConnectTimeout = seconds; }
    int connectTimeout() const { return mConnectTimeout; }
    // Takes the connection down. Without a message: status idle; with one: a
    // failure (permanent: waits the permanent interval). Any thread.
    void disconnect(const char* message, bool permanent);
    // The portal accepted the login: a later failure starts afresh.
    void fullyConnected();
    // A whole-body AAPI request to the portal; null when not connected.
    const AAPIRequest* sendZytpRequest(eAAPIMethod method, const std::string& uri,
                                       const std::string& body,
                                       AAPIBufferedResponseChannel* channel);

    SyncDispatcher* getSyncDispatcher() { return mDispatcher; }
    DNSServiceInfo* getServerInfo() { return &mServerInfo; }
    bool isConnected() const { return mStatus == eZytpConnected; }
    eZytpConnectStatus getStatus() const { return mStatus; }
    int getFailedRetries() const { return mFailedRetries; }
    long getNextRetry() const { return mNextRetry; }
    // The AAPI connection of a connected link, else null.
    AAPIConnHandler* getAAPIConnHandler() { return mAAPISConnHandler; }
    // The tunnel of a connected link, else null (diagnostics and tests).
    ZYTPHttpHandler* getHttpHandler() { return mHttpHandler; }
    const std::vector<DNSServiceInfo>& getCandidates() const { return mCandidates; }

    // ---- Callbacks ----
    void do_answer(const std::string& name, int count, sockaddr_storage* addresses) override;
    void do_answer(const std::string& name, int count, DNSServiceInfo* records) override;
    void dns_state_changed(bool usable) override;
    void IdleHandler() override;
    void terminated(AAPIConnHandler* connection) override;
    void tcpConnected(NBConnectRC rc);
    void tlsConnected(NBConnectRC rc, int err);

    // The SRV choice among servers of one priority (a group of two or more):
    // r in [0, 1) weighted by SRV weight, a weight of 0 never taken unless all
    // are 0. Returns the index into group.
    static size_t pickWeighted(const std::vector<DNSServiceInfo>& group, double r);
    // Seconds to wait before the next attempt after a failure.
    static long retryDelay(bool untriedLeft, bool permanent, int failures, size_t candidates,
                           int permanentInterval, int transientInterval);

private:
    class DeferredCleanup;

    void resolvingServersSrvReq();
    void resolvingServersAddrReq();
    void takeServers(std::vector<DNSServiceInfo> records);
    void chooseServer();
    void connecting();
    void connected();
    void connectionFailed(const char* message, bool permanent);
    void updateState(eZytpConnectStatus status, const char* message);
    void aboutToStop();
    void disconnected();
    void cleanup();
    void disconnectHere(const char* message, bool permanent);
    void cancelNotifications();

    ZYTPConnectorCallBack* mCallback;  // not owned
    std::unique_ptr<ConnectNotifier> mTcpNotifier;
    std::unique_ptr<SSLConnectNotifier> mTlsNotifier;
    std::unique_ptr<std::recursive_mutex> mLock;
    DB* mDB;  // not owned
    std::vector<DNSServiceInfo> mCandidates;
    std::vector<DNSServiceInfo> mUntried;  // by ascending priority
    DNSServiceInfo mServerInfo;
    eZytpConnectStatus mStatus = eZytpIdle;
    SSLCtx* mCtx;  // not owned
    std::unique_ptr<SSLSocket> mSocket;
    std::string mAddress;     // what is resolved
    std::string mServerName;  // what the certificate must name
    uint16_t mPort = kDefaultPort;
    NASSession* mSession;  // not owned
    std::unique_ptr<InputStream> mInStream;
    std::unique_ptr<OutputStream> mOutStream;
    MgmtPDURcvr* mHttpPDURcvr = nullptr;       // owned
    MgmtPDUXmitter* mHttpPDUXmitter = nullptr;  // owned
    ZYTPHttpHandler* mHttpHandler = nullptr;    // owned
    MgmtPDURcvr* mPDURcvr = nullptr;            // owned
    MgmtPDUXmitter* mPDUXmitter = nullptr;      // owned
    AAPIConnHandler* mAAPISConnHandler = nullptr;  // owned
    SyncDispatcher* mDispatcher;  // released with destroy()
    void* mConnectNotifyHandle = nullptr;
    void* mSSLConnectNotifyHandle = nullptr;
    bool mReconnect;
    long mNextRetry = 0;
    int mFailedRetries = 0;
    int mPermanentErrorReconnectInterval;
    int mTransientErrorReconnectInterval;
    bool mStopping = false;
    int mConnectTimeout = kConnectTimeout;
    bool mReconnectPending = false;
    bool mAapiIdleTimeout;
    bool mFollowAapiConnection;
    DispatcherCallback* mDispatcherCallback;  // not owned, may be null

    ServiceDispatcher* mLoop;  // not owned
    // The take-down that a report from inside the AAPI connection or the
    // tunnel asks for runs from the loop's deferred commands, never inside
    // the report: the reporting object is deleted by it.
    std::unique_ptr<DeferredCleanup> mDeferredCleanup;
    // Lets jobs posted from other threads find out that the connector is gone.
    std::shared_ptr<ZYTPConnector*> mSelf;
    std::unique_ptr<MainLoopPoster> mOwnPoster;  // only for a loop of a test's own
    MainLoopPoster* mPoster;  // not owned unless mOwnPoster
};
