#pragma once

#include "common/TPList.h"
#include "libagent/DNSUtils.h"
#include "libagent/ServiceHandler.h"
#include "libagent/ThreadSyncPosix.h"

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>

// The name service: host lookups through the system resolver and DNS SRV
// lookups through our own UDP query, done one at a time on a resolver
// thread and answered on the main thread by the service's idle pass.

// Base of a requester. Main thread only: resolve, cancel and the answers all
// happen there (resolve and cancel check the caller); a requester has at most
// one lookup in the service. What do_answer or dns_state_changed throws is
// caught and logged there, and the other requesters still get theirs.
class NameResRequest {
public:
    enum RequestType { HOST = 0, SRV = 1 };

    NameResRequest();
    virtual ~NameResRequest();
    NameResRequest(const NameResRequest&) = delete;
    NameResRequest& operator=(const NameResRequest&) = delete;

    // Host answers.
    virtual void do_answer(const std::string& name, int count, sockaddr_storage* addrs);
    // SRV answers.
    virtual void do_answer(const std::string& name, int count, DNSServiceInfo* infos);
    // The name servers became usable or unusable.
    virtual void dns_state_changed(bool enabled) = 0;

    // Replaces any lookup in progress; the answer comes later, never from
    // inside resolve.
    void resolve(const std::string& name, RequestType type);
    // No do_answer follows.
    void cancel();
    // Called by the service just before do_answer.
    void answer();

    bool mInService;
    RequestType mType;
    std::string mName;
};

// The process's name service (one, through NAMESVC_init). Main thread only,
// except for what its own resolver thread does under mLock.
class NameService : public IdleServiceHandler {
public:
    enum { MAX_ANSWERS = 10, FLUSH_AFTER_SECONDS = 30, REPLY_TIMEOUT_SECONDS = 3 };

    struct ReqState {
        enum { QUEUED = 0, RESOLVING = 1, ANSWERED = 2 };
        struct Answers {
            sockaddr_storage addrs[MAX_ANSWERS];
            DNSServiceInfo infos[MAX_ANSWERS];
        };
        NameResRequest* requester;  // not owned
        int state = QUEUED;
        int count = 0;
        Answers answers = {};
    };

    // d: the loop whose idle pass delivers the answers; null means the
    // process's loop.
    explicit NameService(ServiceDispatcher* d = nullptr);
    // Stops and joins the thread; pending lookups are dropped unanswered.
    ~NameService() override;

    void addRequest(NameResRequest& r);
    void cancelRequest(NameResRequest& r);
    void updateDNSStatus(rs_in_addr s1, rs_in_addr s2, rs_in_addr s3);
    void registerRequestor(NameResRequest* r);
    void unregisterRequestor(NameResRequest* r);

    // The delivery pass, once a second.
    void IdleHandler() override;

    int resolveHost(const char* name, sockaddr_storage* out, int max);
    int resolveSRV(const char* name, DNSServiceInfo* out, int max);
    int getServiceInfo(DNSPkt* reply, std::string name, DNSServiceInfo* out, int max);
    // One UDP exchange with server 1; 0 on success.
    int sendAndReceive(DNSPkt& query, DNSPkt& reply);

    static void* threadMain(void* service);

    // The port name servers listen on; tests point it elsewhere.
    void setDNSPort(int port) { mDnsPort = port; }

private:
    void ServiceLoop();
    ReqState* getNextPending();
    void answerPending(ReqState* s, const ReqState::Answers& answers, int count);

    std::atomic<rs_in_addr> mServer1;
    std::atomic<rs_in_addr> mServer2;
    std::atomic<rs_in_addr> mServer3;
    std::atomic<bool> mTerminating;
    std::atomic<int> mDnsPort;
    TPList<NameResRequest> mRequestors;  // not owned
    TPList<ReqState> mPending;           // owned, under mLock
    TPList<ReqState> mToDeliver;         // owned, main thread
    pthread_t mThread;
    ThreadSyncPoint mLock;
    bool mEnabled;          // under mLock
    int mDisabledSeconds;   // under mLock
    std::unique_ptr<DNSPkt> mPkt;  // resolver thread only
    ServiceDispatcher* mDispatcher;  // not owned
};

// Reads the name servers from the resolver configuration at once and then
// every 300 seconds. Main thread only.
class DNSObserver : public IdleServiceHandler {
public:
    // Tests give a file of their own and their own loop.
    explicit DNSObserver(const char* path = "/etc/resolv.conf", ServiceDispatcher* d = nullptr);
    ~DNSObserver() override;

    void IdleHandler() override;

private:
    std::string mPath;
    ServiceDispatcher* mDispatcher;  // not owned
};

// A diagnostic requester: logs the SRV answers for the portal service of a
// domain.
class DNSSRVTest : public NameResRequest {
public:
    using NameResRequest::do_answer;
    explicit DNSSRVTest(const std::string& domain) : mDomain(domain) {}
    void doit();
    void do_answer(const std::string& name, int count, sockaddr_storage* addrs) override;
    void do_answer(const std::string& name, int count, DNSServiceInfo* infos) override;
    void dns_state_changed(bool) override {}

private:
    std::string mDomain;
};

// The process's service: created by NAMESVC_init or the first use of any of
// these, deleted by NAMESVC_term. Main thread only.
NameService* NAMESVC_service();
// d: the loop that delivers the answers; null means the process's loop.
void NAMESVC_init(ServiceDispatcher* d = nullptr);
void NAMESVC_term();
void NAMESVC_update_dns_status(rs_in_addr s1, rs_in_addr s2, rs_in_addr s3);
int NAMESVC_send_and_receive_dns_pkt(DNSPkt& query, DNSPkt& reply);
