/*
 * Tests the name service on a manual clock, against dnsmasq processes or scripted UDP peers on
 * loopback. The fixture creates the process's service on its own loop for each test and deletes it
 * afterwards. Most lookups are queued through a requester that records what it is told, and the
 * loop is then run until a condition on those records holds or real time runs out. Tests of reply
 * checking skip the loop and do the exchange on their own thread. The hook that moves the clock
 * takes no argument, so its state sits in statics that each run of the loop sets anew.
 */
#include "libagent/NameResolver.h"

#include "common/Clock.h"
#include "common/MainThread.h"
#include "libagent/tests/DNSReplyBuilder.h"
#include "testsupport/LogCapture.h"
#include "testsupport/LoopTicker.h"
#include "testsupport/ServerProcess.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

const char* kDomain = "zytest.lan";
// The name as requesters give it, with a leading dot. kOwner is the same name without the dot, as
// it stands in the DNS records; answers are expected back under the dotted form.
const std::string kService = "._zylor._tcp.zytest.lan";
const std::string kOwner = "_zylor._tcp.zytest.lan";

// In network byte order, as inet_addr gives it, so it can go into sin_addr.s_addr without htonl.
rs_in_addr loopback() { return inet_addr("127.0.0.1"); }

std::string addrText(const sockaddr_storage& a) {
    if (a.ss_family != AF_INET) return "<none>";
    char buf[32];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof(buf));
    return buf;
}

// A UDP socket on a loopback address (127.0.0.1 unless given) and a port
// (a free one unless *port is given as non-zero).
int udpSocketOnLoopback(int* port, const char* address = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = inet_addr(address);
    // With no port given, sin_port stays 0 and the kernel picks a free one.
    if (port && *port) sin.sin_port = htons(*port);
    // Fails when the port is taken or the address is not configured on this machine; the caller
    // then gets -1 and *port stays as it was.
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof(sin);
    // Reads back the port that bind chose, which is not known before.
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    if (port) *port = ntohs(sin.sin_port);
    return fd;
}

// dnsmasq on 127.0.0.1 and a free port, serving the portal service of the
// test domain with two hosts; only local data, so other names are NXDOMAIN.
// The free port is only free when looked at: a start that fails (another
// process took the port meanwhile) is retried on a fresh one.
class Dnsmasq {
public:
    // stop() at the head of each round removes the process of a failed attempt before start()
    // replaces it; in the first round there is none and it does nothing.
    Dnsmasq() {
        for (int attempt = 0; attempt < 3 && !mReady; ++attempt) {
            stop();
            start();
            mReady = mServer->running() && waitReady();
        }
    }
    ~Dnsmasq() { stop(); }
    bool ready() const { return mReady; }
    int port() const { return mPort; }

private:
    void start() {
        mPort = 0;
        // Binds a socket only to learn a free port number. It must be closed before dnsmasq
        // starts, or dnsmasq could not bind the same port.
        int fd = udpSocketOnLoopback(&mPort);
        close(fd);
        // An srv-host entry reads owner, target, port, priority, weight: h1 has port 995, priority
        // 10 and weight 20. The lookup tests compare these numbers, so change both together.
        std::vector<std::string> args = {
            "/usr/sbin/dnsmasq",
            "--no-resolv",
            "--no-hosts",
            "--keep-in-foreground",
            "--bind-interfaces",
            "--listen-address=127.0.0.1",
            "--port=" + std::to_string(mPort),
            "--pid-file=",
            "--local=/" + std::string(kDomain) + "/",
            "--srv-host=" + kOwner + ",h1.zytest.lan,995,10,20",
            "--srv-host=" + kOwner + ",h2.zytest.lan,996,20,30",
            "--host-record=h1.zytest.lan,127.0.0.11",
            "--host-record=h2.zytest.lan,127.0.0.12",
        };
        // Started by root, dnsmasq switches to an unprivileged user by default; this keeps it
        // running as root.
        if (geteuid() == 0) args.push_back("--user=root");
        mServer.reset(new ServerProcess(args));
    }

    void stop() { mServer.reset(); }

    // Asks until it answers: at most 50 tries of 100 ms, fewer when dnsmasq
    // has already given up.
    bool waitReady() {
        int fd = udpSocketOnLoopback(nullptr);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(mPort);
        to.sin_addr.s_addr = loopback();
        auto q = std::make_unique<DNSPkt>();
        DNSBuildQuery(q.get(), DNS_TYPE_SRV, kService);
        bool ok = false;
        for (int i = 0; i < 50 && !ok; ++i) {
            if (!mServer->running()) break;
            // Sent again in every round, because a datagram that arrives before dnsmasq has bound
            // its port is lost.
            sendto(fd, &q->header, q->length, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            pollfd p = {fd, POLLIN, 0};
            // Any datagram that comes back counts as ready; its content is not read.
            ok = poll(&p, 1, 100) == 1;
        }
        close(fd);
        return ok;
    }

    int mPort = 0;
    std::unique_ptr<ServerProcess> mServer;
    bool mReady = false;
};

// A UDP peer on 127.0.0.1 that answers each query with the datagrams that
// its script makes from the query; a datagram may come from another port,
// or from the same port of another address (127.0.0.2).
class Responder {
public:
    // One datagram of a script's reply. The delay is slept through before this datagram is sent,
    // so it also holds back those after it. If both source flags are set, fromOtherAddress wins.
    struct Datagram {
        std::string bytes;
        bool fromOtherSocket = false;
        int delayMs = 0;
        bool fromOtherAddress = false;
    };
    // Runs on the responder's own thread, so whatever a script captures must outlive the Responder
    // and must not be changed meanwhile.
    typedef std::function<std::vector<Datagram>(const std::string& query)> Script;

    explicit Responder(Script script) : mScript(std::move(script)) {
        mPort = 0;
        mFd = udpSocketOnLoopback(&mPort);
        mOther = udpSocketOnLoopback(nullptr);
        // A copy, because udpSocketOnLoopback takes the wanted port and writes the result through
        // the same pointer.
        int samePort = mPort;
        mOtherAddress = udpSocketOnLoopback(&samePort, "127.0.0.2");
        // Started last, since serve() uses the sockets opened above.
        mThread = std::thread([this] { serve(); });
    }
    ~Responder() {
        mStop = true;
        // Joined before the sockets are closed, so serve() cannot use a closed descriptor. The
        // wait is at most one 50 ms poll plus the delays of a reply being sent.
        mThread.join();
        close(mFd);
        close(mOther);
        if (mOtherAddress >= 0) close(mOtherAddress);
    }
    int port() const { return mPort; }
    bool hasOtherAddress() const { return mOtherAddress >= 0; }
    // Waits (at most 5 s) until a query has come in.
    bool waitForQuery() {
        std::unique_lock<std::mutex> lock(mMutex);
        // mQueries is not reset, so once a query has come in, later calls return at once.
        return mCond.wait_for(lock, std::chrono::seconds(5), [this] { return mQueries > 0; });
    }

private:
    void serve() {
        char buf[1500];
        while (!mStop) {
            pollfd p = {mFd, POLLIN, 0};
            // The short timeout lets the loop look at mStop even when no query comes.
            if (poll(&p, 1, 50) != 1) continue;
            sockaddr_in from;
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(mFd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            {
                // Counted before the script runs and its delays are slept through, so waitForQuery
                // returns while the service still waits for its reply.
                std::lock_guard<std::mutex> lock(mMutex);
                ++mQueries;
            }
            mCond.notify_all();
            for (const Datagram& d : mScript(std::string(buf, n))) {
                if (d.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(d.delayMs));
                int fd = d.fromOtherAddress ? mOtherAddress : d.fromOtherSocket ? mOther : mFd;
                sendto(fd, d.bytes.data(), d.bytes.size(), 0,
                       reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }

    Script mScript;
    int mFd = -1;
    int mOther = -1;
    int mOtherAddress = -1;
    int mPort = 0;
    std::atomic<bool> mStop{false};
    std::thread mThread;
    std::mutex mMutex;
    std::condition_variable mCond;
    int mQueries = 0;
};

// The id is the first two bytes of a DNS message, high byte first: 0x12 0xF0 gives 0x12F0. Without
// the casts, a signed char of 0xF0 would extend its sign and set all the higher bits.
unsigned queryId(const std::string& q) {
    return (static_cast<unsigned char>(q[0]) << 8) | static_cast<unsigned char>(q[1]);
}

// The header and question of a reply to the SRV query for the service.
DNSReplyBuilder replyHead(unsigned id, unsigned flags, unsigned an, unsigned ns, unsigned ar) {
    DNSReplyBuilder b;
    // The record counts go in as given and are not derived from the records added later, so a test
    // can claim more than it sends. In flags, 0x8180 is an ordinary response, 0x8183 one with the
    // code for "no such domain", and 0x0100 lacks the response bit.
    b.header(id, flags, 1, an, ns, ar).question(kOwner, DNS_TYPE_SRV);
    return b;
}

// One call of do_answer, copied so that a test can look at it after the call has returned. Only
// the vector of the answer's own kind is filled; the other stays empty.
struct Answer {
    std::string name;
    int count;
    std::vector<DNSServiceInfo> infos;
    std::vector<sockaddr_storage> addrs;
    int pass;  // the idle pass it came in
};

// Records what the service tells it, then runs the test's hook. The record comes first, so a hook
// sees the current answer in answers (size 1 during the first), and an answer or state is kept
// even when the hook throws.
class Requester : public NameResRequest {
public:
    void do_answer(const std::string& name, int count, sockaddr_storage* addrs) override {
        answers.push_back({name, count, {}, std::vector<sockaddr_storage>(addrs, addrs + count),
                           *passes});
        if (onAnswer) onAnswer();
    }
    void do_answer(const std::string& name, int count, DNSServiceInfo* infos) override {
        answers.push_back({name, count, std::vector<DNSServiceInfo>(infos, infos + count), {},
                           *passes});
        if (onAnswer) onAnswer();
    }
    void dns_state_changed(bool enabled) override {
        states.push_back(enabled);
        if (onState) onState();
    }

    std::vector<Answer> answers;
    std::vector<bool> states;
    std::function<void()> onAnswer;
    std::function<void()> onState;
    // Points at a constant zero unless a test sets it to the fixture's counter, so tests that
    // don't compare passes need no setup.
    const int* passes = &sNoPasses;
    static int sNoPasses;
};
int Requester::sNoPasses = 0;

// Counts the loop's idle passes; registered after the service, it runs
// just before it in every pass.
class PassCounter : public IdleServiceHandler {
public:
    explicit PassCounter(ServiceDispatcher* d) : IdleServiceHandler(1), mLoop(d) {
        mLoop->registerIdleHandler(this);
    }
    ~PassCounter() override { mLoop->unregisterIdleHandler(this); }
    // Since this runs ahead of the service, an answer delivered in the n-th pass is recorded with
    // pass n, not n - 1.
    void IdleHandler() override { ++passes; }
    int passes = 0;

private:
    ServiceDispatcher* mLoop;
};

// Every test walks a manual clock: the loop's select() never waits and the
// clock moves one second every other turn, so the idle pass that delivers
// the answers comes within a few milliseconds of the resolver thread
// storing them instead of once per real second.
class NameServiceTest : public ::testing::Test {
protected:
    NameServiceTest() {
        // The service must register with the loop before the counter does; the other order would
        // shift the pass numbers that tests compare.
        NAMESVC_init(&loop);
        counter.reset(new PassCounter(&loop));
    }
    ~NameServiceTest() override {
        // The counter unregisters from the loop and the service ends while the loop still exists;
        // the loop itself is a member and goes after this body.
        counter.reset();
        NAMESVC_term();
        loop.setAuxLoopFunction(nullptr);
    }

    // Runs the loop until done(), at most maxSeconds of real time. Once per
    // test: a loop that was shut down stays down.
    void runUntil(std::function<bool()> done, int maxSeconds) {
        s_done = std::move(done);
        s_clock = &clock;
        s_turns = 0;
        // Real time, not the manual clock, which runs far ahead of it. Passing the deadline only
        // ends the loop, so each test must still check that its answer came.
        s_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
        s_loop = &loop;
        LoopTicker ticker(&loop);
        loop.setAuxLoopFunction(&NameServiceTest::aux);
        loop.Run();
    }

    void useServer(int port) {
        // The port is set before the address makes the service usable, so the first lookup cannot
        // go out to the default port.
        NAMESVC_service()->setDNSPort(port);
        NAMESVC_update_dns_status(loopback(), 0, 0);
    }

    // One SRV exchange and collection outside the loop.
    int lookupDirect(const std::string& name, DNSServiceInfo* out) {
        // One packet serves as query and reply; the reply overwrites the query. The result is -1
        // when the query cannot be built or the exchange fails, otherwise the number of answers,
        // which may be 0. out needs room for MAX_ANSWERS entries.
        auto pkt = std::make_unique<DNSPkt>();
        if (!DNSBuildQuery(pkt.get(), DNS_TYPE_SRV, name)) return -1;
        if (NAMESVC_send_and_receive_dns_pkt(*pkt, *pkt) != 0) return -1;
        return NAMESVC_service()->getServiceInfo(pkt.get(), name, out, NameService::MAX_ANSWERS);
    }

    // Installed before the loop and the service take their first readings.
    ManualClock clock;
    // Declared after clock, which it points at, and before loop, because members are initialized
    // in this order.
    ScopedClock scopedClock{&clock};
    ServiceDispatcher loop;
    std::unique_ptr<PassCounter> counter;

private:
    static void aux() {
        // done() is asked between turns on the loop's thread, the one that delivers answers, so it
        // can read a requester's records without a lock.
        if (s_done() || std::chrono::steady_clock::now() > s_deadline) {
            s_loop->Shutdown();
            return;
        }
        // Turns 1, 3, 5 move the clock and turns 2, 4, 6 sleep, so 30 seconds of the service's
        // time take about 60 turns and at least 30 ms of real time.
        if (++s_turns % 2 == 1) {
            s_clock->advance(1);
        } else {
            // Leaves the resolver thread the processor; the answer it stores
            // cannot be waited for from here.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    static std::function<bool()> s_done;
    static ManualClock* s_clock;
    static int s_turns;
    static std::chrono::steady_clock::time_point s_deadline;
    static ServiceDispatcher* s_loop;
};
std::function<bool()> NameServiceTest::s_done;
ManualClock* NameServiceTest::s_clock = nullptr;
int NameServiceTest::s_turns = 0;
std::chrono::steady_clock::time_point NameServiceTest::s_deadline;
ServiceDispatcher* NameServiceTest::s_loop = nullptr;

TEST_F(NameServiceTest, SrvLookupThroughDnsmasqGivesBothHosts) {
    Dnsmasq dns;
    ASSERT_TRUE(dns.ready()) << "dnsmasq did not start";
    useServer(dns.port());
    Requester r;
    r.resolve(kService, NameResRequest::SRV);
    EXPECT_TRUE(r.mInService);
    EXPECT_TRUE(r.answers.empty());  // never from inside resolve
    runUntil([&] { return !r.answers.empty(); }, 10);
    ASSERT_EQ(r.answers.size(), 1u);
    const Answer& a = r.answers[0];
    EXPECT_EQ(a.name, kService);
    ASSERT_EQ(a.count, 2);
    EXPECT_FALSE(r.mInService);
    std::vector<DNSServiceInfo> infos = a.infos;
    // The test does not rely on the order of the answers, so they are sorted by host before being
    // compared row by row.
    std::sort(infos.begin(), infos.end(),
              [](const DNSServiceInfo& x, const DNSServiceInfo& y) { return x.host < y.host; });
    struct Row {
        const char* host;
        int port, prio, weight;
        const char* ip;
    } rows[] = {{"h1.zytest.lan", 995, 10, 20, "127.0.0.11"},
                {"h2.zytest.lan", 996, 20, 30, "127.0.0.12"}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(infos[i].name, kService);
        EXPECT_EQ(infos[i].host, rows[i].host);
        EXPECT_EQ(infos[i].port, rows[i].port);
        EXPECT_EQ(infos[i].priority, rows[i].prio);
        EXPECT_EQ(infos[i].weight, rows[i].weight);
        EXPECT_EQ(addrText(infos[i].address), rows[i].ip);
    }
}

TEST_F(NameServiceTest, NoSuchDomainGivesNoAnswer) {
    Dnsmasq dns;
    ASSERT_TRUE(dns.ready()) << "dnsmasq did not start";
    useServer(dns.port());
    // Captures from before resolve, because the message may be logged on the resolver thread as
    // soon as the request is queued.
    LogCapture log;
    Requester r;
    r.resolve("._zylor._tcp.missing.zytest.lan", NameResRequest::SRV);
    runUntil([&] { return !r.answers.empty(); }, 10);
    ASSERT_EQ(r.answers.size(), 1u);
    // A failed lookup is still answered, once and with count 0, so a requester is not left
    // waiting.
    EXPECT_EQ(r.answers[0].count, 0);
    EXPECT_TRUE(log.contains("No such domain name"));
}

TEST_F(NameServiceTest, HostLookupUsesTheSystemResolver) {
    useServer(53);  // DNS must be usable for the thread to take requests
    Requester r;
    r.resolve("localhost", NameResRequest::HOST);
    runUntil([&] { return !r.answers.empty(); }, 10);
    ASSERT_EQ(r.answers.size(), 1u);
    // The system may list more than one address for localhost; only the first is compared.
    ASSERT_GE(r.answers[0].count, 1);
    EXPECT_EQ(addrText(r.answers[0].addrs[0]), "127.0.0.1");
    EXPECT_EQ(r.answers[0].name, "localhost");
}

// Each datagram carries its own SRV port, so the port in the result tells which one was accepted.
// The genuine reply comes last, so the exchange has to discard the forged ones and keep waiting.
TEST_F(NameServiceTest, ForgedRepliesAreIgnored) {
    Responder peer([](const std::string& q) {
        // The id is taken from the query, since the genuine reply has to repeat it. XOR with a
        // non-zero constant cannot give the same id: 0x1234 becomes 0x486E.
        unsigned id = queryId(q);
        auto reply = [&](unsigned rid, unsigned port) {
            return replyHead(rid, 0x8180, 1, 0, 1)
                .srv(kOwner, 1, 1, port, "h.test")
                .a("h.test", 127, 0, 0, 9)
                .bytes();
        };
        return std::vector<Responder::Datagram>{
            {reply(id ^ 0x5A5A, 1111), false, 0},  // wrong id
            {reply(id, 2222), true, 0},            // right id, wrong sender port
            {reply(id, 4444), false, 0, true},     // right id and port, wrong address
            {"\x12", false, 0},                    // not even a header
            {reply(id, 3333), false, 0},
        };
    });
    // Without the second address the third datagram would not be sent at all, and the test would
    // pass without having tried that case.
    ASSERT_TRUE(peer.hasOtherAddress());
    useServer(peer.port());
    DNSServiceInfo infos[NameService::MAX_ANSWERS];
    ASSERT_EQ(lookupDirect(kService, infos), 1);
    EXPECT_EQ(infos[0].port, 3333);
    EXPECT_EQ(addrText(infos[0].address), "127.0.0.9");
}

TEST_F(NameServiceTest, OnlyForgedRepliesTimeOut) {
    Responder peer([](const std::string& q) {
        return std::vector<Responder::Datagram>{
            {replyHead(queryId(q) + 1, 0x8180, 0, 0, 0).bytes(), false, 0}};
    });
    useServer(peer.port());
    LogCapture log;
    DNSServiceInfo infos[NameService::MAX_ANSWERS];
    // -1 means that the exchange itself failed; had the forged reply been accepted, its empty
    // answer section would have given 0.
    EXPECT_EQ(lookupDirect(kService, infos), -1);
    EXPECT_TRUE(log.contains("Select timeout"));
}

// Sends each reply over a real socket and compares the hosts that come out as "host=address", in
// order. Rows with an empty list expect no answers, whether the exchange fails or the reply is
// rejected later.
TEST_F(NameServiceTest, RepliesOfEveryShape) {
    struct Row {
        const char* what;
        std::function<std::string(unsigned id)> reply;
        std::vector<std::string> hosts;  // expected answers, in order
        const char* line;                // expected log text, or null
    };
    std::vector<Row> rows = {
        {"two SRV with A records",
         [](unsigned id) {
             // The A records stand in the opposite order to the SRV records, so the addresses must
             // be matched by name and not by position.
             return replyHead(id, 0x8180, 2, 0, 2)
                 .srv(kOwner, 1, 2, 3, "a.test")
                 .srv(kOwner, 4, 5, 6, "b.test")
                 .a("b.test", 127, 0, 0, 2)
                 .a("a.test", 127, 0, 0, 1)
                 .bytes();
         },
         {"a.test=127.0.0.1", "b.test=127.0.0.2"}, nullptr},
        {"target resolved by the system",
         [](unsigned id) { return replyHead(id, 0x8180, 1, 0, 0).srv(kOwner, 1, 2, 3, "localhost").bytes(); },
         {"localhost=127.0.0.1"}, nullptr},
        {"first of three resolves nowhere",
         [](unsigned id) {
             // Names under .invalid are reserved and do not resolve, so the first entry drops out.
             // The expected order, c before b, shows that the last entry takes the place of the
             // removed one.
             return replyHead(id, 0x8180, 3, 0, 2)
                 .srv(kOwner, 1, 1, 1, "nowhere.invalid")
                 .srv(kOwner, 2, 2, 2, "b.test")
                 .srv(kOwner, 3, 3, 3, "c.test")
                 .a("b.test", 127, 0, 0, 2)
                 .a("c.test", 127, 0, 0, 3)
                 .bytes();
         },
         {"c.test=127.0.0.3", "b.test=127.0.0.2"}, nullptr},
        {"other owner ignored, AAAA skipped",
         [](unsigned id) {
             // The AAAA record has to be stepped over by its length of 16 bytes, or the A record
             // behind it would not be found. 28 in the log text is the type number of AAAA.
             return replyHead(id, 0x8180, 2, 0, 2)
                 .srv("_other._tcp.zytest.lan", 1, 1, 1, "x.test")
                 .srv(kOwner, 2, 2, 2, "b.test")
                 .name("b.test").rrHead(DNS_TYPE_AAAA, 1, 16).raw(std::string(16, '\1'))
                 .a("b.test", 127, 0, 0, 2)
                 .bytes();
         },
         {"b.test=127.0.0.2"}, "Unsupported DNS Resource Record 28"},
        {"record of class CH spoils all",
         [](unsigned id) {
             // The first record alone would give localhost, yet the expected list is empty: a
             // record of another class discards the answers already collected.
             return replyHead(id, 0x8180, 2, 0, 0)
                 .srv(kOwner, 2, 2, 2, "localhost")
                 .name(kOwner).rrHead(DNS_TYPE_SRV, 3, 10).u16(1).u16(1).u16(1).name("x")
                 .bytes();
         },
         {}, nullptr},
        {"response bit clear",
         [](unsigned id) { return replyHead(id, 0x0100, 1, 0, 0).srv(kOwner, 1, 1, 1, "localhost").bytes(); },
         {}, nullptr},
        {"no such domain",
         [](unsigned id) { return replyHead(id, 0x8183, 0, 0, 0).bytes(); }, {},
         "No such domain name"},
        {"question for another name",
         [](unsigned id) {
             return DNSReplyBuilder().header(id, 0x8180, 1, 0, 0, 0).question("_zylor._tcp.other.lan", 33).bytes();
         },
         {}, nullptr},
        {"pointer beyond a 200-byte reply",
         [](unsigned id) { return replyHead(id, 0x8180, 1, 0, 0).pointer(300).padTo(200).bytes(); },
         {}, "DecodeDotted: redirected offset is out of scope!!!! (offset:300 max_offset:200)"},
        {"pointer loop",
         [](unsigned id) {
             // b.size() is the offset at which the pointer itself is written, so it points at
             // itself: 12 bytes of header and 28 of question put it at offset 40, pointing to 40.
             DNSReplyBuilder b = replyHead(id, 0x8180, 1, 0, 0);
             return b.pointer(b.size()).bytes();
         },
         {}, "DecodeDotted: found DNS packet with too many DNs"},
        {"label past the end",
         [](unsigned id) { return replyHead(id, 0x8180, 1, 0, 0).raw(std::string("\x30" "abc", 4)).bytes(); },
         {}, nullptr},
        {"fewer records than counted",
         [](unsigned id) { return replyHead(id, 0x8180, 2, 0, 0).srv(kOwner, 1, 1, 1, "localhost").bytes(); },
         {}, nullptr},
        {"SRV target cut short",
         [](unsigned id) {
             // The target takes 11 bytes: the length 9, "localhost" and a closing zero. Without
             // the last 4, the length still says 9 but only "localh" follows.
             std::string m = replyHead(id, 0x8180, 1, 0, 0).srv(kOwner, 1, 1, 1, "localhost").bytes();
             return m.substr(0, m.size() - 4);
         },
         {}, nullptr},
    };
    for (const Row& row : rows) {
        // A new peer on a new port for each row. It is destroyed at the end of the round, which
        // joins its thread before the captured row goes out of scope.
        Responder peer([&](const std::string& q) {
            return std::vector<Responder::Datagram>{{row.reply(queryId(q)), false, 0}};
        });
        useServer(peer.port());
        LogCapture log(0x104);
        DNSServiceInfo infos[NameService::MAX_ANSWERS];
        int n = lookupDirect(kService, infos);
        std::vector<std::string> got;
        // Does nothing for n of 0 or -1, so both leave got empty.
        for (int i = 0; i < n; ++i) got.push_back(infos[i].host + "=" + addrText(infos[i].address));
        EXPECT_EQ(got, row.hosts) << row.what;
        if (row.line) {
            EXPECT_TRUE(log.contains(row.line)) << row.what;
        }
        // Selected by the row's text, so renaming that row means changing this line too. The row
        // has to leave an empty line in the log, which contains() could not tell apart from other
        // lines.
        if (std::string(row.what) == "response bit clear") {
            std::vector<std::string> lines = log.all();
            EXPECT_NE(std::find(lines.begin(), lines.end(), ""), lines.end()) << row.what;
        }
    }
}

TEST_F(NameServiceTest, OverlongLabelIsNotQueried) {
    useServer(53);
    LogCapture log;
    Requester r;
    // A DNS label holds at most 63 bytes, so one of 64 fails while the query is being built.
    // Server and port only make the service usable; nothing is sent to them.
    std::string name = "._zylor._tcp." + std::string(64, 'x') + ".lan";
    r.resolve(name, NameResRequest::SRV);
    runUntil([&] { return !r.answers.empty(); }, 10);
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_EQ(r.answers[0].count, 0);
    EXPECT_TRUE(log.contains("Failed building DNS SRV query for " + name));
}

TEST_F(NameServiceTest, WithoutNameServersRequestsAreFlushedAfterThirtySeconds) {
    Requester r;
    r.passes = &counter->passes;
    // A lookup asked once flushing has begun is answered at the next pass.
    r.onAnswer = [&] {
        // Asks again only after the first answer; otherwise each answer would start another
        // lookup.
        if (r.answers.size() == 1) r.resolve(kService, NameResRequest::SRV);
    };
    r.resolve(kService, NameResRequest::SRV);
    runUntil([&] { return r.answers.size() == 2; }, 10);
    ASSERT_EQ(r.answers.size(), 2u);
    EXPECT_EQ(r.answers[0].count, 0);
    // With one pass per second, the lookup waits through 30 passes and is answered in the 31st.
    // The second lookup is made during that pass and comes back in the 32nd, without a new wait of
    // 30 seconds.
    EXPECT_EQ(r.answers[0].pass, 31);
    EXPECT_EQ(r.answers[1].count, 0);
    EXPECT_EQ(r.answers[1].pass, 32);
}

TEST_F(NameServiceTest, DnsStateChangesReachEveryRequester) {
    // Neither requester registers itself here; constructing a NameResRequest is enough to hear of
    // state changes.
    Requester a, b;
    NAMESVC_update_dns_status(0, 0, 0);  // no change: still disabled
    NAMESVC_update_dns_status(0, inet_addr("127.0.0.2"), 0);
    NAMESVC_update_dns_status(loopback(), 0, 0);  // still usable
    NAMESVC_update_dns_status(0, 0, loopback());  // server 3 does not count
    // Four updates but two changes: the second makes the service usable through server 2 alone,
    // and the fourth leaves only server 3 and makes it unusable again.
    EXPECT_EQ(a.states, (std::vector<bool>{true, false}));
    EXPECT_EQ(b.states, (std::vector<bool>{true, false}));
}

// A requester that throws from its answer or its state change is logged;
// the requesters after it still hear theirs, in the same pass.
TEST_F(NameServiceTest, AThrowingRequesterKeepsNothingFromTheOthers) {
    LogCapture log;
    // The thrower is declared first and asks first, so that it comes before the other requester,
    // whose calls would be lost if the exception ended the pass.
    Requester thrower, other;
    thrower.onAnswer = [] { throw std::runtime_error("answer broke"); };
    thrower.onState = [] { throw std::runtime_error("state broke"); };
    NAMESVC_update_dns_status(0, inet_addr("127.0.0.2"), 0);
    EXPECT_EQ(other.states, std::vector<bool>{true});
    NAMESVC_update_dns_status(0, 0, 0);  // flushed from now on
    thrower.resolve(kService, NameResRequest::SRV);
    other.resolve(kService, NameResRequest::SRV);
    runUntil([&] { return !other.answers.empty(); }, 10);
    ASSERT_EQ(thrower.answers.size(), 1u);
    ASSERT_EQ(other.answers.size(), 1u);
    // The request is marked as finished before do_answer runs, so a throw from there does not
    // leave it in service.
    EXPECT_FALSE(thrower.mInService);
    const std::string cls = typeid(Requester).name();
    EXPECT_TRUE(log.contains(cls + " - do_answer exception answer broke"));
    // Once for becoming usable and once for becoming unusable.
    EXPECT_EQ(log.count(cls + " - dns_state_changed exception state broke"), 2);
}

// Name requests belong to the recorded main thread.
TEST_F(NameServiceTest, RequestsFromAnotherThreadAreReported) {
    // Makes the test's own thread the recorded main thread, so that the threads started below
    // count as foreign.
    ScopedMainThread mainThread;
    const std::string report = "Assertion: \"onMainThread()\" failed";
    Requester r;
    for (auto call : {std::function<void()>([&] { r.resolve(kService, NameResRequest::SRV); }),
                      std::function<void()>([&] { r.cancel(); })}) {
        LogCapture log;
        std::thread other(call);
        // Joined first, so the call has finished before the log is read.
        other.join();
        EXPECT_TRUE(log.contains(report));
    }
    // The refused resolve must not leave a lookup behind.
    EXPECT_FALSE(r.mInService);
}

TEST_F(NameServiceTest, CancelledLookupsAreNeverAnswered) {
    // The peer answers late, so the cancel comes while the thread resolves.
    Responder peer([](const std::string& q) {
        return std::vector<Responder::Datagram>{
            {replyHead(queryId(q), 0x8180, 1, 0, 0).srv(kOwner, 1, 1, 1, "localhost").bytes(), false,
             300}};
    });
    useServer(peer.port());
    Requester busy, queued;
    busy.resolve(kService, NameResRequest::SRV);
    queued.resolve(kService, NameResRequest::SRV);
    // Lookups run one at a time, so now busy is being resolved and queued still waits behind it;
    // the two cancels cover both states.
    ASSERT_TRUE(peer.waitForQuery());
    busy.cancel();
    queued.cancel();
    EXPECT_FALSE(busy.mInService);
    Requester witness;
    // Queued behind the cancelled lookup, so its answer shows that the resolver thread has
    // finished with busy. The empty records below then mean dropped, not merely late.
    witness.resolve("localhost", NameResRequest::HOST);
    runUntil([&] { return !witness.answers.empty(); }, 10);
    EXPECT_EQ(witness.answers.size(), 1u);
    EXPECT_TRUE(busy.answers.empty());
    EXPECT_TRUE(queued.answers.empty());

    LogCapture log;
    // busy has no lookup left, so the cancel finds nothing and is logged.
    NAMESVC_service()->cancelRequest(busy);
    EXPECT_TRUE(log.contains("Name Service: attempt to cancel a non existent request"));
    // The constructor has already registered busy, so this is the second time.
    NAMESVC_service()->registerRequestor(&busy);
    EXPECT_TRUE(log.contains("BUG: Trying to register DNS requestor twice"));
    NAMESVC_service()->unregisterRequestor(&busy);
    NAMESVC_service()->unregisterRequestor(&busy);
    EXPECT_TRUE(log.contains("BUG: Trying to unregister a non-existant DNS requestor"));
    // Leaves busy registered again, as its constructor did, for the end of its life.
    NAMESVC_service()->registerRequestor(&busy);
}

TEST_F(NameServiceTest, AnswerMayStartTheNextLookup) {
    useServer(53);
    Requester r;
    r.passes = &counter->passes;
    Requester other;
    r.onAnswer = [&] {
        // The hook runs inside the delivery pass, so the service must cope with requests being
        // added while it hands out answers. The size check stops r after its second lookup.
        if (r.answers.size() == 1) {
            r.resolve("localhost", NameResRequest::HOST);
            other.resolve("localhost", NameResRequest::HOST);
        }
    };
    r.resolve("localhost", NameResRequest::HOST);
    runUntil([&] { return r.answers.size() == 2 && other.answers.size() == 1; }, 10);
    ASSERT_EQ(r.answers.size(), 2u);
    // Later, but not necessarily by one pass: how soon the resolver thread finishes is not fixed.
    EXPECT_GT(r.answers[1].pass, r.answers[0].pass);
    EXPECT_EQ(other.answers.size(), 1u);
}

// A resolv.conf of the given text in a folder of its own.
class TempFile {
public:
    explicit TempFile(const std::string& text) : mPath(mDir.write("resolv.conf", text)) {}
    const char* path() const { return mPath.c_str(); }

private:
    // Declared before mPath, whose initializer writes the file into this folder.
    TempDir mDir{"resolvconf"};
    const std::string mPath;
};

TEST_F(NameServiceTest, ObserverReadsTheNameServers) {
    Dnsmasq dns;
    ASSERT_TRUE(dns.ready()) << "dnsmasq did not start";
    // Sets only the port; the server's address has to come from the file.
    NAMESVC_service()->setDNSPort(dns.port());
    Requester r;
    {
        TempFile conf("# comment\nsearch lan\nnameserver\nnameserver 255.255.255.255\n");
        // The observer reads the file in its constructor, so the effect can be checked without
        // running the loop. A nameserver line without an address and the broadcast address must
        // both be passed over.
        DNSObserver none(conf.path(), &loop);
        EXPECT_TRUE(r.states.empty());  // nothing valid: still disabled
    }
    {
        LogCapture log;
        DNSObserver missing("/nonexistent/resolv.conf", &loop);
        EXPECT_TRUE(log.contains("Failed opening /nonexistent/resolv.conf ("));
    }
    // The first valid line becomes server 1, the one queried.
    TempFile conf("nameserver ::1\n\tnameserver \t127.0.0.1  # local\nnameserver 127.0.0.2\n");
    DNSObserver observer(conf.path(), &loop);
    EXPECT_EQ(r.states, std::vector<bool>{true});
    r.resolve(kService, NameResRequest::SRV);
    runUntil([&] { return !r.answers.empty(); }, 10);
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_EQ(r.answers[0].count, 2);
}

TEST_F(NameServiceTest, DiagnosticRequesterLogsTheAnswers) {
    Dnsmasq dns;
    ASSERT_TRUE(dns.ready()) << "dnsmasq did not start";
    useServer(dns.port());
    LogCapture log;
    DNSSRVTest t(kDomain);
    t.doit();
    // The condition is checked between turns, so by the time the first line is seen do_answer has
    // returned and its host lines are in the log too.
    runUntil([&] { return log.contains("do_answer name=" + kService); }, 10);
    EXPECT_TRUE(log.contains(kService + ": host=h1.zytest.lan port=995, prio=10 weight=20 ip=127.0.0.11"));
}

}  // namespace
