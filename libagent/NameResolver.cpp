/*
 * Resolves host names and SRV records on a worker thread and delivers the answers on the main
 * thread. resolve() queues a ReqState in mPending; the worker marks it RESOLVING, queries without
 * the lock and stores the result as ANSWERED. The idle handler then moves finished states to
 * mToDeliver and calls do_answer(). mLock guards mPending, the states in it and mEnabled, whereas
 * mToDeliver belongs to the main thread. No query starts until updateDNSStatus() reports a usable
 * server, which DNSObserver does from a resolver configuration file.
 */
#include "libagent/NameResolver.h"

#include "common/CallbackGuard.h"
#include "common/Clock.h"
#include "common/Dlog.h"
#include "common/IPAddress.h"
#include "common/MainThread.h"
#include "common/Socket.h"
#include "common/StringUtils.h"
#include "common/UniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <typeinfo>
#include <vector>

namespace {

enum { TRACE_DNS = 0x100 };

// The arguments are evaluated only when the trace bit is set in gDLevel, so they must have no side
// effects the code relies on.
#define DNS_TRACE(...)                                  \
    do {                                                \
        if (gDLevel & TRACE_DNS) DlogFunc(4, __VA_ARGS__); \
    } while (0)

// Null before first use and again after NAMESVC_term(), which is why requests that may outlive the
// service test it before calling in.
NameService* s_service = nullptr;

uint16_t randomQueryId() {
    uint16_t id = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof(id)) != 1) {
        // Still unpredictable enough to tell our reply from a stray one.
        id = static_cast<uint16_t>(RealTime::monotonicMs() ^ getpid());
    }
    return id;
}

}  // namespace

// ---- NameResRequest ---------------------------------------------------------

NameResRequest::NameResRequest() : mInService(false), mType(HOST) {
    NAMESVC_service()->registerRequestor(this);
}

// cancel() comes first, so that no ReqState is left pointing at this object when it goes.
NameResRequest::~NameResRequest() {
    cancel();
    if (s_service) s_service->unregisterRequestor(this);
}

void NameResRequest::do_answer(const std::string&, int, sockaddr_storage*) {}
void NameResRequest::do_answer(const std::string&, int, DNSServiceInfo*) {}

void NameResRequest::resolve(const std::string& name, RequestType type) {
    RS_ASSERT_MAIN_THREAD();
    // A request has at most one state in the service, so starting a new lookup drops the previous
    // one along with its answer.
    cancel();
    mName = name;
    mType = type;
    mInService = true;
    NAMESVC_service()->addRequest(*this);
}

void NameResRequest::cancel() {
    RS_ASSERT_MAIN_THREAD();
    if (!mInService) return;
    if (s_service) s_service->cancelRequest(*this);
    mInService = false;
}

// Runs just before do_answer(). With mInService already false, a do_answer() that calls resolve()
// or destroys the object does not try to cancel a state that has left both lists.
void NameResRequest::answer() {
    RS_ASSERT(mInService);
    mInService = false;
}

// ---- NameService ------------------------------------------------------------

NameService::NameService(ServiceDispatcher* d)
    : IdleServiceHandler(1),
      mServer1(0),
      mServer2(0),
      mServer3(0),
      mTerminating(false),
      mDnsPort(DNS_PORT),
      mThread(0),
      mEnabled(false),
      mDisabledSeconds(0),
      mPkt(new DNSPkt()),
      mDispatcher(d ? d : ServiceDispatcher::instance()) {
    // Started in the constructor's body, when all members are initialised, because ServiceLoop()
    // takes the lock and reads the lists at once. It finds mEnabled false and waits.
    mThread = BeginThread(&NameService::threadMain, this);
    if (!mThread) DlogFunc(1, "Name Service: failed to start the resolver thread");
    mDispatcher->registerIdleHandler(this);
}

NameService::~NameService() {
    mLock.lock();
    // Set under the lock, so the worker cannot test the flag, miss the change and then go to sleep
    // past the notification.
    mTerminating = true;
    mLock.unlockAndNotifyAll();
    if (mThread) CloseThread(mThread);
    mDispatcher->unregisterIdleHandler(this);
    // Done without the lock, so the worker must have ended in CloseThread() before these states
    // are freed.
    while (!mPending.empty()) {
        delete mPending.front();
        mPending.pop_front();
    }
    while (!mToDeliver.empty()) {
        delete mToDeliver.front();
        mToDeliver.pop_front();
    }
}

void NameService::addRequest(NameResRequest& r) {
    DNS_TRACE("DNS addRequest: request for %s", r.mName.c_str());
    ReqState* s = new (std::nothrow) ReqState();
    if (!s) {
        DlogFunc(1, "Name Resolver: out of memory");
        return;
    }
    s->requester = &r;
    mLock.lock();
    mPending.push_back(s);
    // While disabled the worker would take nothing, so waking it is pointless; updateDNSStatus()
    // notifies it when the service is enabled.
    if (mEnabled)
        mLock.unlockAndNotify();
    else
        mLock.unlock();
}

// The state may be in either list. Taking it out of mPending is enough even while the worker is
// resolving it, because answerPending() looks the pointer up again before touching it.
void NameService::cancelRequest(NameResRequest& r) {
    DNS_TRACE("DNS cancelRequest: canceling %s", r.mName.c_str());
    ReqState* found = nullptr;
    mLock.lock();
    for (auto it = mPending.begin(); it != mPending.end(); ++it) {
        if ((*it)->requester == &r) {
            found = *it;
            mPending.erase(it);
            break;
        }
    }
    mLock.unlock();
    // Searched without the lock, as the worker never touches mToDeliver.
    if (!found) {
        for (auto it = mToDeliver.begin(); it != mToDeliver.end(); ++it) {
            if ((*it)->requester == &r) {
                found = *it;
                mToDeliver.erase(it);
                break;
            }
        }
    }
    if (!found) {
        DlogFunc(1, "Name Service: attempt to cancel a non existent request");
        return;
    }
    delete found;
}

void NameService::updateDNSStatus(rs_in_addr s1, rs_in_addr s2, rs_in_addr s3) {
    RS_ASSERT_MAIN_THREAD();
    // The third address does not count here: sendAndReceive() uses it as the local address to bind
    // to, not as a server.
    bool usable = s1 != 0 || s2 != 0;
    mServer1 = s1;
    mServer2 = s2;
    mServer3 = s3;
    DNS_TRACE("DNS updateDNSStatus: state is %s", usable ? "enabled" : "disabled");
    mLock.lock();
    bool changed = usable != mEnabled;
    mLock.unlock();
    if (!changed) return;
    for (auto it = mRequestors.begin(); it != mRequestors.end();) {
        // The iterator moves on before the callback runs, so it no longer refers to the requestor
        // being called.
        NameResRequest* r = *it++;
        guardCallback(typeid(*r).name(), "dns_state_changed",
                      [r, usable] { r->dns_state_changed(usable); });
    }
    // The new state takes effect only after the requestors have been told, and they are told
    // without the lock, since a callback may call resolve(), which takes it.
    mLock.lock();
    mDisabledSeconds = 0;
    mEnabled = usable;
    if (usable)
        mLock.unlockAndNotify();
    else
        mLock.unlock();
}

void NameService::registerRequestor(NameResRequest* r) {
    for (auto it = mRequestors.begin(); it != mRequestors.end(); ++it) {
        if (*it == r) {
            DlogFunc(1, "BUG: Trying to register DNS requestor twice");
            return;
        }
    }
    mRequestors.push_back(r);
}

void NameService::unregisterRequestor(NameResRequest* r) {
    for (auto it = mRequestors.begin(); it != mRequestors.end(); ++it) {
        if (*it == r) {
            mRequestors.erase(it);
            return;
        }
    }
    DlogFunc(1, "BUG: Trying to unregister a non-existant DNS requestor");
}

void NameService::IdleHandler() {
    mLock.lock();
    // Counts calls of this handler while disabled. Once the count exceeds FLUSH_AFTER_SECONDS,
    // everything pending is delivered with 0 answers, so requesters do not wait for ever for a
    // server.
    if (!mEnabled) ++mDisabledSeconds;
    bool flushing = mDisabledSeconds > FLUSH_AFTER_SECONDS;
    for (auto it = mPending.begin(); it != mPending.end();) {
        // Flushing also takes states that are still RESOLVING; the worker's late answer then finds
        // nothing in mPending and is discarded.
        if (flushing || (*it)->state == ReqState::ANSWERED) {
            mToDeliver.push_back(*it);
            it = mPending.erase(it);
        } else {
            ++it;
        }
    }
    mLock.unlock();

    // A do_answer may resolve or cancel any requester: cancelling one whose
    // state waits here takes it out of this list.
    while (!mToDeliver.empty()) {
        // Owns the state from here on and leaves the list at once, so a cancel from inside
        // do_answer() cannot free it a second time.
        std::unique_ptr<ReqState> s(mToDeliver.front());
        mToDeliver.pop_front();
        NameResRequest* r = s->requester;
        int count = s->state == ReqState::ANSWERED ? s->count : 0;
        DNS_TRACE("DNS Idle: answering request for %s got %d answers", r->mName.c_str(), count);
        r->answer();
        // A copy, because do_answer() may call resolve(), which overwrites mName while the
        // callback is still using its argument.
        const std::string name = r->mName;
        ReqState* state = s.get();
        guardCallback(typeid(*r).name(), "do_answer", [r, &name, count, state] {
            if (r->mType == NameResRequest::HOST)
                r->do_answer(name, count, state->answers.addrs);
            else
                r->do_answer(name, count, state->answers.infos);
        });
    }
}

// The caller holds mLock. Requests are taken in the order they were queued, and marking one
// RESOLVING keeps it from being picked again.
NameService::ReqState* NameService::getNextPending() {
    if (!mEnabled) return nullptr;
    for (auto it = mPending.begin(); it != mPending.end(); ++it) {
        if ((*it)->state == ReqState::QUEUED) {
            (*it)->state = ReqState::RESOLVING;
            return *it;
        }
    }
    return nullptr;
}

void NameService::answerPending(ReqState* s, const ReqState::Answers& answers, int count) {
    // A cancel may have freed the state while the lock was released.
    for (auto it = mPending.begin(); it != mPending.end(); ++it) {
        // Compares addresses only, since s may already be freed. If a new request happens to reuse
        // the address it is still QUEUED, and the state test below keeps the old answer out of it.
        if (*it == s) {
            if (s->state != ReqState::RESOLVING) return;
            s->state = ReqState::ANSWERED;
            s->count = count;
            for (int i = 0; i < MAX_ANSWERS; ++i) {
                s->answers.addrs[i] = answers.addrs[i];
                s->answers.infos[i] = answers.infos[i];
            }
            return;
        }
    }
}

void* NameService::threadMain(void* service) {
    static_cast<NameService*>(service)->ServiceLoop();
    return nullptr;
}

void NameService::ServiceLoop() {
    // Allocated once and cleared before each query. Without the clearing, an address left by an
    // earlier lookup could look already known to getServiceInfo().
    std::unique_ptr<ReqState::Answers> answers(new ReqState::Answers());
    mLock.lock();
    while (!mTerminating) {
        ReqState* s = getNextPending();
        if (!s) {
            // The lock has to be held again afterwards, as the loop goes straight back to testing
            // mTerminating and mPending.
            mLock.unlockWaitLock();
            continue;
        }
        // Copied under the lock, because the requester may cancel and be destroyed during the
        // query.
        const std::string name = s->requester->mName;
        const NameResRequest::RequestType type = s->requester->mType;
        mLock.unlock();

        *answers = ReqState::Answers();
        int count = type == NameResRequest::HOST
                        ? resolveHost(name.c_str(), answers->addrs, MAX_ANSWERS)
                        : resolveSRV(name.c_str(), answers->infos, MAX_ANSWERS);
        DNS_TRACE("DNS Thread: queried %s got %d answers", name.c_str(), count);

        mLock.lock();
        answerPending(s, *answers, count);
    }
    DNS_TRACE("DNS Thread: terminating");
    mLock.unlock();
}

int NameService::resolveHost(const char* name, sockaddr_storage* out, int max) {
    // Negative results are folded into 0, so callers see a failure and an empty answer alike.
    int n = rs_resolve_name(name, out, max);
    return n > 0 ? n : 0;
}

int NameService::resolveSRV(const char* name, DNSServiceInfo* out, int max) {
    DNSPkt* pkt = mPkt.get();
    if (!DNSBuildQuery(pkt, DNS_TYPE_SRV, name)) {
        DlogFunc(1, "Failed building DNS SRV query for %s", name);
        return 0;
    }
    // The same packet serves as query and reply. That works because the query is sent once, before
    // anything is received, and its id is kept in a local variable.
    if (sendAndReceive(*pkt, *pkt) != 0) return 0;
    return getServiceInfo(pkt, name, out, max);
}

int NameService::getServiceInfo(DNSPkt* reply, std::string name, DNSServiceInfo* out, int max) {
    std::string err;
    char* records = DNSIsResponseToQuery(reply, DNS_TYPE_SRV, name, err);
    if (!records) {
        DlogFunc(1, "%s", err.c_str());
        return 0;
    }
    int count = DNSCollectSRVAnswers(reply, records, name, out, max);
    if (count <= 0) return 0;
    // k advances only past an answer with an address. With A, B, C and B unresolvable, C is copied
    // over B, count drops to 2 and C is examined at index 1, so the order of the answers can
    // change.
    for (int k = 0; k < count;) {
        if (out[k].address.ss_family != 0 || resolveHost(out[k].host.c_str(), &out[k].address, 1)) {
            ++k;
            continue;
        }
        // Unresolvable: the last answer takes its place and is looked at next.
        out[k] = out[count - 1];
        --count;
    }
    return count;
}

// Returns 0 with the reply's header in host byte order, or 1 on failure. It blocks the calling
// thread for up to REPLY_TIMEOUT_SECONDS and sends the query only once.
int NameService::sendAndReceive(DNSPkt& query, DNSPkt& reply) {
    sockaddr_storage server;
    zero_addr(&server);
    reinterpret_cast<sockaddr_in*>(&server)->sin_addr.s_addr = mServer1;
    rs_set_port(htons(static_cast<uint16_t>(mDnsPort.load())), &server);

    // Bound to any address on an ephemeral (kernel-chosen, random) port.
    sockaddr_storage local;
    zero_addr(&local);
    reinterpret_cast<sockaddr_in*>(&local)->sin_addr.s_addr = mServer3;
    UniqueFd fd(rs_create_and_bind(SOCK_DGRAM, 0, 0, &local));
    if (!fd.valid()) {
        DlogFunc(1, "Failed creating DNS socket (%s)", getSysLastError());
        return 1;
    }

    const uint16_t id = randomQueryId();
    query.header.id = id;  // a random value needs no byte-order conversion
    if (rs_sendto(fd.get(), &query.header, query.length, 0, &server) != query.length) {
        DlogFunc(1, "Failed sending DNS packet");
        return 1;
    }

    // A wait on a socket: real time, never the test seam.
    const RealDeadline deadline(REPLY_TIMEOUT_SECONDS * 1000LL);
    for (;;) {
        long long left = deadline.remainingMs();
        // Stays 0 when no time is left, which the test below then reports as a timeout without
        // another poll.
        int rc = 0;
        if (left > 0) {
            // poll, not select: the descriptor may lie beyond select's sets.
            pollfd p = {fd.get(), POLLIN, 0};
            rc = poll(&p, 1, static_cast<int>(left));
            if (rc < 0 && errno == EINTR) continue;
        }
        if (rc <= 0) {
            if (rc == 0)
                DlogFunc(1, "Select %s %s", "timeout", "");
            else
                DlogFunc(1, "Select %s %s", "error", getSysLastError());
            return 1;
        }

        sockaddr_storage from;
        socklen_t fromLen = sizeof(from);
        ssize_t n = recvfrom(fd.get(), &reply.header, DNS_HEADER_SIZE + DNS_DATA_SIZE, 0,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            DlogFunc(1, "Failed receiving DNS packet");
            return 1;
        }
        const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(&from);
        const sockaddr_in* want = reinterpret_cast<const sockaddr_in*>(&server);
        if (n < DNS_HEADER_SIZE || from.ss_family != AF_INET ||
            sin->sin_addr.s_addr != want->sin_addr.s_addr || sin->sin_port != want->sin_port ||
            reply.header.id != id) {
            // Not the answer to our query: a late or forged datagram.
            DNS_TRACE("DNS: ignoring a datagram that does not answer our query");
            continue;
        }
        // Set from the datagram's size, header included, just as query.length counts the header
        // when sending.
        reply.length = static_cast<int>(n);
        DNSHeader& h = reply.header;
        h.id = ntohs(h.id);
        h.flags = ntohs(h.flags);
        h.qdcount = ntohs(h.qdcount);
        h.ancount = ntohs(h.ancount);
        h.nscount = ntohs(h.nscount);
        h.arcount = ntohs(h.arcount);
        return 0;
    }
}

// ---- Process-wide functions -------------------------------------------------

NameService* NAMESVC_service() {
    // Created on first use with the process's own dispatcher; NAMESVC_init() must therefore run
    // earlier to choose another, and does nothing once a service exists.
    if (!s_service) s_service = new NameService();
    return s_service;
}

void NAMESVC_init(ServiceDispatcher* d) {
    if (!s_service) s_service = new NameService(d);
}

void NAMESVC_term() {
    delete s_service;
    s_service = nullptr;
}

void NAMESVC_update_dns_status(rs_in_addr s1, rs_in_addr s2, rs_in_addr s3) {
    NAMESVC_service()->updateDNSStatus(s1, s2, s3);
}

int NAMESVC_send_and_receive_dns_pkt(DNSPkt& query, DNSPkt& reply) {
    return NAMESVC_service()->sendAndReceive(query, reply);
}

// ---- DNSObserver ------------------------------------------------------------

DNSObserver::DNSObserver(const char* path, ServiceDispatcher* d)
    : IdleServiceHandler(300), mPath(path), mDispatcher(d ? d : ServiceDispatcher::instance()) {
    // One pass at construction, so the servers are known before the first idle interval has gone
    // by.
    IdleHandler();
    mDispatcher->registerIdleHandler(this);
}

DNSObserver::~DNSObserver() { mDispatcher->unregisterIdleHandler(this); }

void DNSObserver::IdleHandler() {
    FILE* f = fopen(mPath.c_str(), "re");
    if (!f) {
        DlogFunc(1, "Failed opening %s (%s)", mPath.c_str(), getSysLastError());
        // An unreadable file leaves the last known servers in force, whereas a readable one
        // without a usable nameserver line passes zeros and disables the service.
        return;
    }
    rs_in_addr servers[2] = {0, 0};
    int found = 0;
    char line[1024];
    std::vector<std::string> tokens;
    while (found < 2 && fgets(line, sizeof(line), f)) {
        line[strcspn(line, "\n")] = 0;
        tokens.clear();
        StringUtils::tokenize(line, tokens, " \t");
        if (tokens.size() < 2 || tokens[0] != "nameserver") continue;
        in_addr_t a = inet_addr(tokens[1].c_str());
        // inet_addr() understands only IPv4, so IPv6 nameserver lines are skipped and do not use
        // up one of the two places.
        if (a == INADDR_NONE) continue;
        servers[found++] = a;
    }
    fclose(f);
    NAMESVC_update_dns_status(servers[0], servers[1], 0);
}

// ---- DNSSRVTest -------------------------------------------------------------

void DNSSRVTest::doit() { resolve("._zylor._tcp." + mDomain, SRV); }

void DNSSRVTest::do_answer(const std::string& name, int count, DNSServiceInfo* infos) {
    DlogFunc(4, "do_answer name=%s", name.c_str());
    // A failed lookup arrives with count 0 and logs just the line above.
    for (int i = 0; i < count; ++i) {
        IPAddress ip(reinterpret_cast<const sockaddr*>(&infos[i].address));
        DlogFunc(4, "%s: host=%s port=%d, prio=%d weight=%d ip=%s", name.c_str(),
                 infos[i].host.c_str(), infos[i].port, infos[i].priority, infos[i].weight,
                 toString(ip).c_str());
    }
}

// Called for HOST requests only; doit() asks for SRV, so its answers go to the other overload.
void DNSSRVTest::do_answer(const std::string&, int, sockaddr_storage*) {
    DlogFunc(4, "no no no no no no");
}
