// The connection engine on the real event loop, over socket pairs: a raw
// peer written from the wire format on one end, AAPIConnHandler on the
// other (or two handlers back to back).

#include "libaapi/AAPIConn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "libaapi/AAPIS.h"
#include "libaapi/AAPISSyncResponder.h"
#include "libaapi/tests/ConnTestSupport.h"
#include "libaapi/tests/TestResponders.h"
#include "libaapi/tests/WireBytes.h"
#include "libagent/tests/LogCapture.h"

using namespace conntest;
using namespace wirebytes;

namespace {

// A streaming channel that refuses the first segment offered to it.
class StreamChannel : public AAPIResponseChannel {
public:
    void startResponse(const AAPIRequest*, const AAPIResponse* r) override { code = r->getRc(); }
    int sendResponseBody(const AAPIRequest*, uskb* segment, AsyncMsgCallback* callback) override {
        // A refused segment is neither kept nor deleted here, so it still belongs to the caller,
        // who has to offer it again. The callback is stored for the test to fire when it wants the
        // stream to go on.
        if (refuseNext) {
            refuseNext = false;
            drained = callback;
            return kAsyncWouldBlock;
        }
        body.append(reinterpret_cast<char*>(segment->data()), segment->len());
        // Accepting a segment means owning it, so it is freed once its bytes are copied. Doing the
        // same on the refusing path would destroy data the caller still needs.
        delete segment;
        return kAsyncOK;
    }
    void endResponse(const AAPIRequest*) override { ++ends; }
    void abortResponse(const AAPIRequest*) override { ++aborts; }

    int code = -1;
    std::string body;
    // Counters rather than flags, so that a second call for the same request can be seen.
    int ends = 0;
    int aborts = 0;
    bool refuseNext = false;
    AsyncMsgCallback* drained = nullptr;
};

// Fixture with the handler under test on one end of a socket pair and the test acting as raw peer
// on the other. A test opens the connection, sends bytes through sp and turns the loop with
// answered() or terminated(), which return false when the turns run out. The map, journal and
// channels are declared before conn and so are destroyed after it, which matters because a dying
// connection still calls responders and channels.
class ConnTest : public ::testing::Test {
protected:
    ConnTest() {
        // The "/" entry answers any path that has no closer entry, such as "/status" or "/busy",
        // by echoing method, path and body.
        for (eAAPIMethod m : {AAPI_GET, AAPI_PUT, AAPI_DELETE, AAPI_POST})
            echoMap.addFactory(m, "/", new FnFactory([] { return new AAPISSyncResponder(echoCommand()); }));
        for (eAAPIMethod m : {AAPI_GET, AAPI_PUT, AAPI_DELETE, AAPI_POST}) {
            // Captures the fixture, not the value, so silentTimeout is read when a responder is
            // created and a test may still change it before sending a request.
            echoMap.addFactory(m, "/silent", new FnFactory([this] {
                return new SilentResponder(journal, silentTimeout);
            }));
        }
        echoMap.addFactory(AAPI_GET, "/eager", new FnFactory([] { return new EagerResponder(); }));
        // Stops the search with no responder, although "/" would match.
        echoMap.addFactory(AAPI_POST, "/null", new FnFactory([] { return nullptr; }));
    }

    // Tests that only send client requests pass a null map. Each call replaces the former
    // connection.
    void open(AAPISResponseMap* map) {
        conn.reset(new Conn(tl, sp.engine, map));
        conn->handler.start();
    }
    void open() { open(&echoMap); }

    void collect() {
        sp.drain();
        // PDUs are taken out of sp.received as they are returned, so calling collect() on every
        // turn does not file the same PDU twice.
        for (const Pdu& p : takePdus(sp.received)) {
            pdus.push_back(p);
            if (!addToResponse(responses[p.seq], p)) outOfPlace = true;
        }
    }
    bool answered(unsigned seq, int maxTurns = 200) {
        return tl.run([&] {
            collect();
            // Indexing creates an empty entry for the number asked about. A check that no answer
            // came for some number must therefore use count() on a number never passed to
            // answered().
            return responses[seq].ended;
        }, maxTurns);
    }
    bool terminated(int maxTurns = 200) {
        return tl.run([&] { return conn->callback.count > 0; }, maxTurns);
    }

    // Channels outlive the connection, which tells them of what it aborts.
    BufferedChannel& channel() {
        channels.emplace_back(new BufferedChannel());
        return *channels.back();
    }

    StreamChannel& stream() {
        streams.emplace_back(new StreamChannel());
        return *streams.back();
    }

    TestLoop tl;
    SocketPair sp;
    AAPISResponseMap echoMap;
    Journal journal;
    unsigned silentTimeout = 60;
    // Held through pointers so that the references handed out by channel() stay valid while the
    // vector grows.
    std::vector<std::unique_ptr<BufferedChannel>> channels;
    std::vector<std::unique_ptr<StreamChannel>> streams;
    std::unique_ptr<Conn> conn;

    std::map<unsigned, Response> responses;
    std::vector<Pdu> pdus;
    // Set when a PDU does not fit the response collected so far, and not reset by later PDUs that
    // do fit.
    bool outOfPlace = false;
};

TEST_F(ConnTest, RequestWithoutBodyIsAnsweredHeaderBodyEnd) {
    open();
    ASSERT_TRUE(sp.send(request(5, 0, "/status")));
    ASSERT_TRUE(answered(5));
    EXPECT_EQ(responses[5].code, 200);
    EXPECT_EQ(responses[5].body, "GET /status|");
    // The response header, one body PDU, and the empty PDU that marks the end.
    ASSERT_EQ(pdus.size(), 3u);
    EXPECT_EQ(pdus[0].type, 1u);
    EXPECT_EQ(pdus[0].payload, std::string("\x00\xC8\x00\x00", 4));
    EXPECT_EQ(pdus[2].payload, "");
    EXPECT_FALSE(outOfPlace);
    EXPECT_FALSE(conn->handler.isTerminated());
}

TEST_F(ConnTest, MalformedInputEndsThatConnectionAndTellsItsOwnerOnce) {
    // The logged texts are matched literally as parts of the engine's messages, so rewording a
    // message there breaks its case here. In the second case the payload has 20 + 5 = 25 bytes
    // while the URI length field says 6.
    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;
    } cases[] = {
        {"short payload", pdu(0, 1, reqHdrPayload(0, "").substr(0, 19)),
         "dispatchRequestHdr: request header length is too small (19)"},
        {"URI past the payload", pdu(0, 1, reqHdrPayload(0, "/abcd", 6)),
         "the URI is out of the request header bounds (hdr-len=25 uri-len=6)"},
        {"URI too long", pdu(0, 1, reqHdrPayload(0, "/" + std::string(500, 'u'))),
         "dispatchRequestHdr: URI length is 501"},
        {"unknown method", pdu(0, 1, reqHdrPayload(4, "/a")), "dispatchRequestHdr: illegal method 4"},
        {"duplicate sequence number",
         pdu(0, 3, reqHdrPayload(1, "/a")) + pdu(0, 3, reqHdrPayload(1, "/b")),
         "startRequset: A pending request already exist seq=3"},
        {"path without a slash", request(1, 0, "status"),
         "startRequset: URI for request GET status does not begin with a '/'"},
        {"empty path", request(1, 0, ""), "does not begin with a '/'"},
        {"no responder", request(1, 3, "/null"),
         "startRequset: cannot find a responder for request POST /null"},
        {"PDU type 4", pdu(4, 1, "x"), "Terminating connection"},
        {"length 0xFFFF", pduWithLength(2, 1, 0xFFFF, ""), "Terminating connection"},
        {"response header of 3 bytes", pdu(1, 1, "abc"),
         "dispatchResponseHdr: response header length is too small (3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(4 | 0x20);
        // Each case ends its connection, so each gets a socket pair and a handler of its own.
        SocketPair pair;
        Conn bad(tl, pair.engine, &echoMap);
        bad.handler.start();
        // A good request first: it is answered, the bad input ends it all.
        ASSERT_TRUE(pair.send(request(9, 0, "/ok") + c.bytes));
        ASSERT_TRUE(tl.run([&] { return bad.callback.count > 0; }));
        EXPECT_TRUE(bad.handler.isTerminated());
        EXPECT_EQ(bad.callback.last, &bad.handler);
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;

        // Whatever comes later changes nothing, and the owner is not told again.
        pair.send(request(10, 0, "/later"));
        // Leaves time for a delayed second notice to the owner, which the count below would
        // reveal.
        tl.seconds(3);
        EXPECT_EQ(bad.callback.count, 1);
        pair.drain();
        std::vector<Pdu> got = takePdus(pair.received);
        for (const Pdu& p : got) EXPECT_NE(p.seq, 10u);
    }
}

TEST_F(ConnTest, BordersThatAreAccepted) {
    open();
    std::string uri500 = "/" + std::string(499, 'u');
    // A URI of exactly 500 bytes; body and end PDUs of unknown requests.
    ASSERT_TRUE(sp.send(pdu(2, 77, "stray body") + pdu(2, 77, "") + pdu(3, 78, "x") + pdu(3, 78, "") +
                        request(1, 0, uri500)));
    // The stray PDUs were sent ahead of this request, so its answer shows that they were read and
    // dropped without harm.
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(responses[1].body, "GET " + uri500 + "|");
    EXPECT_EQ(responses.count(77), 0u);
    EXPECT_EQ(conn->callback.count, 0);
}

TEST_F(ConnTest, PeerClosingEndsTheConnectionOnce) {
    open();
    // Only the request header is sent, without the empty PDU that ends the body, so a request is
    // still open when the peer closes.
    ASSERT_TRUE(sp.send(pdu(0, 1, reqHdrPayload(0, "/silent"))));
    sp.closePeer();
    ASSERT_TRUE(terminated());
    tl.seconds(5);
    EXPECT_EQ(conn->callback.count, 1);
}

TEST_F(ConnTest, IdlePeerIsCutOffAfterTheIdleTimeout) {
    open();
    // Default: an hour after the last dispatched PDU.
    ASSERT_TRUE(sp.send(request(1, 0, "/x")));
    ASSERT_TRUE(answered(1));
    // The two waits bracket the limit of 3600 s: no cut by 3590 s, and the cut by 3610 s.
    EXPECT_FALSE(tl.seconds(3590, [&] { return conn->callback.count > 0; }));
    EXPECT_TRUE(tl.seconds(20, [&] { return conn->callback.count > 0; }));
}

TEST_F(ConnTest, NoIdleTimeoutKeepsASilentPeer) {
    conn.reset(new Conn(tl, sp.engine, &echoMap));
    conn->handler.setIdleTimeout(0);
    conn->handler.start();
    // Well past the default of an hour, so a timeout of 0 must mean no limit at all rather than
    // the default.
    EXPECT_FALSE(tl.seconds(4000, [&] { return conn->callback.count > 0; }));
    ASSERT_TRUE(sp.send(request(1, 0, "/still")));
    EXPECT_TRUE(answered(1));
}

TEST_F(ConnTest, PartlySentRequestGetsSixtySeconds) {
    open();
    // The body has begun but its empty end PDU is missing, so the request stays incomplete. The
    // waits below bracket the limit at 55 s and 65 s.
    ASSERT_TRUE(sp.send(pdu(0, 1, reqHdrPayload(1, "/x")) + pdu(2, 1, "part")));
    EXPECT_FALSE(tl.seconds(55, [&] { return conn->callback.count > 0; }));
    EXPECT_TRUE(tl.seconds(10, [&] { return conn->callback.count > 0; }));
}

TEST_F(ConnTest, NasdelayPausesEachRequestHeader) {
    struct Case {
        const char* value;
        long ms;
    } cases[] = {{"250", 250}, {"abc", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The variable is set only while Conn is constructed, so the handler has to read it then;
        // by start() it is gone again. Removing it also keeps it from slowing the connections of
        // later tests.
        setenv("nasdelay", c.value, 1);
        SocketPair pair;
        Conn delayed(tl, pair.engine, &echoMap);
        unsetenv("nasdelay");
        delayed.handler.start();
        timespec before = tl.clock.monotonic();
        ASSERT_TRUE(pair.send(request(1, 0, "/a") + request(2, 0, "/b")));
        std::map<unsigned, Response> got;
        ASSERT_TRUE(tl.run([&] {
            pair.drain();
            for (const Pdu& p : takePdus(pair.received)) addToResponse(got[p.seq], p);
            return got[2].ended;
        }));
        timespec after = tl.clock.monotonic();
        long ms = (after.tv_sec - before.tv_sec) * 1000 + (after.tv_nsec - before.tv_nsec) / 1000000;
        // Each of the two request headers costs one pause, so "250" gives 500 ms in total. "abc"
        // is no number and gives no pause.
        EXPECT_EQ(ms, 2 * c.ms);
    }
}

TEST_F(ConnTest, EarlyAnswerWaitsForTheEndOfItsRequest) {
    open();
    // Only the header goes out, yet the responder already answers. The request itself ends with
    // the empty PDU sent further down.
    ASSERT_TRUE(sp.send(pdu(0, 4, reqHdrPayload(0, "/eager"))));
    ASSERT_TRUE(answered(4));
    EXPECT_EQ(responses[4].body, "early");
    // Still pending: the same number again is a duplicate.
    responses.clear();
    ASSERT_TRUE(sp.send(pdu(2, 4, "ignored") + pdu(2, 4, "")));
    tl.turns(5);
    ASSERT_TRUE(sp.send(request(4, 0, "/eager")));
    // Number 4 can be used again only because the end of the first request has been read. Had it
    // still been pending, the repeated number would have ended the connection.
    ASSERT_TRUE(answered(4));
    EXPECT_EQ(conn->callback.count, 0);
}

TEST_F(ConnTest, RequestsThatStallAreDroppedAndTheirRespondersAborted) {
    open();
    // Fully received, never answered: dropped after the responder's 60 s.
    ASSERT_TRUE(sp.send(request(1, 0, "/silent")));
    tl.turns(5);
    EXPECT_EQ(journal.ended, 1);
    // First half of a bracket around the 60 s limit: no abort at 55 s, and one within the next 10
    // s.
    EXPECT_FALSE(tl.seconds(55, [&] { return journal.aborted > 0; }));
    EXPECT_TRUE(tl.seconds(10, [&] { return journal.aborted == 1; }));
    EXPECT_EQ(journal.deleted, 1);

    // Body stops while the peer keeps the connection busy: 600 s after the
    // last segment.
    ASSERT_TRUE(sp.send(pdu(0, 2, reqHdrPayload(1, "/silent")) + pdu(2, 2, "a")));
    // Each round waits at most 50 s and then sends a complete request. That is below the 60 s a
    // connection with a partly sent request may stay quiet, so the connection survives and only
    // the limit on the stalled body can strike.
    int busy = 0;
    for (int round = 0; round < 20 && journal.aborted == 1; ++round) {
        tl.seconds(50, [&] { return journal.aborted > 1; });
        ASSERT_TRUE(sp.send(request(100 + round, 0, "/busy")));
        busy += 50;
    }
    EXPECT_EQ(journal.aborted, 2);
    // Whole rounds are added even when the wait stops early, so busy is a multiple of 50 and may
    // run somewhat past the true 600 s.
    EXPECT_GE(busy, 600);
    EXPECT_LE(busy, 700);
    EXPECT_EQ(conn->callback.count, 0);
}

TEST_F(ConnTest, ReadingPausesWhileFiveRequestsAwaitAnswers) {
    // Keeps the silent responders from timing out during the test. A dropped request would also
    // make room for the sixth and hide what is being tested.
    silentTimeout = 1000;
    open();
    std::string six;
    for (unsigned seq = 1; seq <= 6; ++seq) six += request(seq, 0, "/silent");
    ASSERT_TRUE(sp.send(six));
    tl.turns(20);
    // Six complete requests are on the wire, but the handler stops reading once five wait for
    // answers.
    EXPECT_EQ(journal.started, 5);
    // One answered and sent: the sixth is read.
    static_cast<SilentResponder*>(journal.live.front())->answer("one");
    ASSERT_TRUE(tl.run([&] { return journal.started == 6; }));
    EXPECT_EQ(conn->callback.count, 0);
}

TEST_F(ConnTest, SixPartlySentRequestsEndTheConnection) {
    LogCapture log;
    open();
    std::string heads;
    // Headers without the end of their bodies. Pausing, as with complete requests, could not help
    // here because the rest of each request still has to be read, so the sixth ends the connection
    // instead.
    for (unsigned seq = 1; seq <= 6; ++seq) heads += pdu(0, seq, reqHdrPayload(0, "/silent"));
    ASSERT_TRUE(sp.send(heads));
    ASSERT_TRUE(terminated());
    EXPECT_TRUE(log.contains("updateSReqStats: too many partial requests"));
}

TEST_F(ConnTest, DestroyingTheConnectionAbortsLiveResponders) {
    open();
    // One request is complete and one has only its header, so responders in both states must be
    // aborted and deleted.
    ASSERT_TRUE(sp.send(request(1, 0, "/silent") + pdu(0, 2, reqHdrPayload(1, "/silent"))));
    ASSERT_TRUE(tl.run([&] { return journal.started == 2; }));
    conn.reset();
    EXPECT_EQ(journal.aborted, 2);
    EXPECT_EQ(journal.deleted, 2);
}

// ---- Client requests ------------------------------------------------------------

TEST_F(ConnTest, BufferedRequestBytesAndItsAnswer) {
    open(nullptr);
    BufferedChannel& ch = channel();
    // An empty body passed here completes the request at once, with no endRequest() call. The
    // overload without a body, used with the streaming channels, leaves the request open until
    // endRequest().
    const AAPIRequest* r = conn->handler.startRequest(AAPI_GET, "/status", "", &ch);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->getSeq(), 1);
    ASSERT_TRUE(tl.run([&] {
        sp.drain();
        return sp.received.size() >= 33;
    }));
    // The empty body still produces a PDU of its own, the end marker of type 2 behind the request
    // header.
    EXPECT_EQ(sp.received, pdu(0, 1, reqHdrPayload(0, "/status")) + pdu(2, 1, ""));

    ASSERT_TRUE(sp.send(response(1, 200, "<val>1</val>")));
    ASSERT_TRUE(tl.run([&] { return ch.responses > 0; }));
    EXPECT_EQ(ch.code, 200);
    EXPECT_EQ(ch.body, "<val>1</val>");
    EXPECT_EQ(ch.lastRequest, r);
    EXPECT_EQ(ch.aborts, 0);
}

TEST_F(ConnTest, BufferedAnswerLargerThanTheChannelTakesIsAbandoned) {
    open(nullptr);
    struct Case {
        size_t size;
        bool delivered;
    } cases[] = {{102400, true}, {150000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        BufferedChannel& ch = channel();
        const AAPIRequest* r = conn->handler.startRequest(AAPI_GET, "/big", "", &ch);
        ASSERT_NE(r, nullptr);
        // The connection is shared by both cases, so the second request has another number and the
        // answer must use the one the handler gave out.
        ASSERT_TRUE(sp.send(response(static_cast<unsigned>(r->getSeq()), 200, std::string(c.size, 'b'))));
        ASSERT_TRUE(tl.run([&] { return ch.responses + ch.aborts > 0; }));
        EXPECT_EQ(ch.responses, c.delivered ? 1 : 0);
        EXPECT_EQ(ch.body.size(), c.delivered ? c.size : 0u);
        tl.turns(5);
        // Further turns must add nothing: a request ends either with one response or with one
        // abort, not both.
        EXPECT_EQ(ch.responses + ch.aborts, 1);
    }
    EXPECT_EQ(conn->callback.count, 0);
}

TEST_F(ConnTest, UnansweredClientRequestTimesOutAndLateAnswersAreDropped) {
    open(nullptr);
    BufferedChannel& ch = channel();
    const AAPIRequest* r = conn->handler.startRequest(AAPI_PUT, "/slow", "<val>x</val>", &ch);
    ASSERT_NE(r, nullptr);
    conn->handler.setIdleTimeout(0);
    // The limit for an unanswered request is 600 s, bracketed here by 590 s and 610 s. The idle
    // timeout was switched off so that it cannot play a part.
    EXPECT_FALSE(tl.seconds(590, [&] { return ch.aborts > 0; }));
    EXPECT_TRUE(tl.seconds(20, [&] { return ch.aborts > 0; }));
    // Request 1 no longer exists, so this answer belongs to no one. It is dropped, and the channel
    // hears nothing after its abort.
    ASSERT_TRUE(sp.send(response(1, 200, "late")));
    tl.turns(10);
    EXPECT_EQ(ch.responses, 0);
    EXPECT_EQ(ch.aborts, 1);
}

TEST_F(ConnTest, ClientSequenceNumbersAndTheLimitOfFifty) {
    open(nullptr);
    BufferedChannel& ch = channel();
    std::vector<const AAPIRequest*> held;
    for (int i = 0; i < 50; ++i) {
        held.push_back(conn->handler.startRequest(AAPI_GET, "/n", "", &ch));
        ASSERT_NE(held.back(), nullptr);
        EXPECT_EQ(held.back()->getSeq(), i + 1);
    }
    LogCapture log;
    // Requests 1 to 50 are all still pending, so the next one is refused with null and a log line.
    EXPECT_EQ(conn->handler.startRequest(AAPI_GET, "/n", "", &ch), nullptr);
    EXPECT_TRUE(log.contains("API: Too many pending client requests for connection"));

    // Numbers wrap from 65535 to 0 and skip those still held (1 to 49).
    for (size_t i = 1; i < held.size(); ++i) conn->handler.cancelRequest(held[i]);
    int seq = 0;
    // Each request is cancelled at once, so the limit of fifty is not met while the numbers climb.
    // The bound of 70000 exceeds the 65536 possible numbers and stops the loop should 65535 never
    // turn up.
    for (int n = 0; n < 70000 && seq != 65535; ++n) {
        const AAPIRequest* r = conn->handler.startRequest(AAPI_GET, "/n", "", &ch);
        ASSERT_NE(r, nullptr);
        seq = r->getSeq();
        conn->handler.cancelRequest(r);
    }
    ASSERT_EQ(seq, 65535);
    const AAPIRequest* zero = conn->handler.startRequest(AAPI_GET, "/n", "", &ch);
    EXPECT_EQ(zero->getSeq(), 0);
    // held[0] was not cancelled and still owns number 1, so the number after 0 is 2.
    const AAPIRequest* two = conn->handler.startRequest(AAPI_GET, "/n", "", &ch);
    EXPECT_EQ(two->getSeq(), 2);
    EXPECT_EQ(ch.aborts, 0);  // cancelled requests hear nothing
}

TEST_F(ConnTest, StreamingChannelThatRefusesASegmentLosesNothing) {
    open(nullptr);
    StreamChannel& ch = stream();
    // Must be set before the answer arrives, so that the very first body segment is turned down.
    ch.refuseNext = true;
    BufferedChannel& other = channel();
    const AAPIRequest* r = conn->handler.startRequest(AAPI_GET, "/stream", &ch);
    conn->handler.endRequest(r);
    const AAPIRequest* r2 = conn->handler.startRequest(AAPI_GET, "/other", "", &other);
    ASSERT_NE(r2, nullptr);
    std::string body;
    // A pattern of 23 letters does not line up with the usual power-of-two buffer sizes, so a lost
    // or repeated block would shift the text and fail the comparison.
    for (int i = 0; i < 100000; ++i) body += static_cast<char>('a' + i % 23);
    ASSERT_TRUE(sp.send(response(1, 200, body) + response(2, 200, "second")));
    ASSERT_TRUE(tl.run([&] { return ch.drained != nullptr; }));
    tl.turns(10);
    // Nothing overtakes the refused segment meanwhile.
    EXPECT_EQ(other.responses, 0);
    EXPECT_TRUE(ch.body.empty());

    // Tells the handler that the channel has room again. It must then offer the refused segment
    // once more, or the start of the body would be missing from the comparison below.
    ch.drained->queueDrained();
    ASSERT_TRUE(tl.run([&] { return ch.ends == 1 && other.responses == 1; }));
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 100000 characters.
    EXPECT_TRUE(ch.body == body) << ch.body.size();
    EXPECT_EQ(ch.aborts, 0);
    EXPECT_EQ(other.body, "second");
}

TEST_F(ConnTest, DoubleEndOfResponseErasesTheRequestOnce) {
    open(nullptr);
    StreamChannel& ch = stream();
    // The request is left open, without endRequest(), so the response ends before its request
    // does.
    const AAPIRequest* r = conn->handler.startRequest(AAPI_POST, "/stream", &ch);
    ASSERT_NE(r, nullptr);
    // response() already closes with an empty PDU, so the extra one is a second end for the same
    // number. It must neither reach the channel nor end the connection.
    ASSERT_TRUE(sp.send(response(1, 200, "x") + pdu(3, 1, "")));
    ASSERT_TRUE(tl.run([&] { return ch.ends == 1; }));
    tl.turns(5);
    EXPECT_EQ(ch.ends, 1);
    EXPECT_EQ(ch.aborts, 0);
    EXPECT_EQ(conn->callback.count, 0);
}

TEST_F(ConnTest, DestroyingTheConnectionAbortsOpenClientRequests) {
    open(nullptr);
    BufferedChannel& a = channel();
    BufferedChannel& b = channel();
    ASSERT_NE(conn->handler.startRequest(AAPI_GET, "/a", "", &a), nullptr);
    ASSERT_NE(conn->handler.startRequest(AAPI_GET, "/b", "", &b), nullptr);
    // A channel that starts a new request on the dying connection gets null.
    const AAPIRequest* again = reinterpret_cast<const AAPIRequest*>(1);
    // The pointer is taken beforehand because unique_ptr::reset() clears conn before it deletes
    // the object, so conn->handler could not be used from inside the callback.
    AAPIConnHandler* dying = &conn->handler;
    a.onAbort = [&](const AAPIRequest*) { again = dying->startRequest(AAPI_GET, "/c", "", &b); };
    tl.turns(3);
    conn.reset();
    EXPECT_EQ(a.aborts, 1);
    EXPECT_EQ(b.aborts, 1);
    // The variable started out non-null, so null here proves both that the callback ran and that
    // the new request was refused.
    EXPECT_EQ(again, nullptr);
}

// ---- Two engines back to back ----------------------------------------------------

class TwoEngines : public ConnTest {
protected:
    // Both ends of the pair are driven by handlers in one loop. The client gets no map because it
    // only sends requests. The inherited conn stays empty; calling open() here would put a second
    // handler on the client's socket.
    TwoEngines() : client(tl, sp.engine, nullptr), server(tl, sp.peer, &echoMap) {
        client.handler.start();
        server.handler.start();
    }
    Conn client;
    Conn server;
};

TEST_F(TwoEngines, ManyRequestsWithLargeBodiesAllComeBackWhole) {
    std::vector<BufferedChannel*> chans;
    for (int i = 0; i < 20; ++i) chans.push_back(&channel());
    std::vector<std::string> bodies;
    // Sizes run from 0 to 95000 bytes, so there is an empty body and, from 70000 up, bodies that
    // need more than one PDU. Twenty requests also exceed the five the server lets wait, so its
    // reading has to pause and resume. Every body has its own letter, which would reveal mixed-up
    // answers.
    for (int i = 0; i < 20; ++i) {
        bodies.push_back(std::string(static_cast<size_t>(i) * 5000, static_cast<char>('A' + i)));
        ASSERT_NE(client.handler.startRequest(AAPI_PUT, "/item/" + std::to_string(i), bodies[i], chans[i]),
                  nullptr);
    }
    ASSERT_TRUE(tl.run([&] {
        // The loop goes on until each channel has its answer, in whatever order they come.
        for (BufferedChannel* c : chans)
            if (c->responses == 0) return false;
        return true;
    }, 2000));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(chans[i]->code, 200);
        EXPECT_TRUE(chans[i]->body == "PUT /item/" + std::to_string(i) + "|" + bodies[i]) << i;
    }
    EXPECT_EQ(client.callback.count + server.callback.count, 0);
}

TEST_F(TwoEngines, ChannelsMayStartAndCancelRequestsFromTheirCallbacks) {
    BufferedChannel& first = channel();
    BufferedChannel& second = channel();
    BufferedChannel& third = channel();
    const AAPIRequest* cancelled = nullptr;
    // The lambda captures by reference because cancelled gets its value only after the first
    // request has been started.
    first.onResponse = [&](const AAPIRequest*) {
        // Cancel the other one and start a new one from inside the answer.
        client.handler.cancelRequest(cancelled);
        EXPECT_NE(client.handler.startRequest(AAPI_GET, "/third", "", &third), nullptr);
    };
    ASSERT_NE(client.handler.startRequest(AAPI_GET, "/first", "", &first), nullptr);
    cancelled = client.handler.startRequest(AAPI_GET, "/silent", "", &second);
    ASSERT_NE(cancelled, nullptr);
    // The third request is started inside the first one's callback, so its answer also shows that
    // the callback ran and that the connection still works after it.
    ASSERT_TRUE(tl.run([&] { return third.responses == 1; }));
    EXPECT_EQ(third.body, "GET /third|");
    // The server never answers "/silent", and a cancelled request must not be reported as aborted
    // either, so the second channel hears nothing at all.
    EXPECT_EQ(second.responses + second.aborts, 0);
}

TEST_F(TwoEngines, ServerAnswersAFailingCommandWith500) {
    AAPISResponseMap map;
    map.addFactory(AAPI_GET, "/", new FnFactory([] {
        return new AAPISSyncResponder(new FnCommand(
            [](const AAPIRequest&, const std::string&, AAPIResponse&, std::string&) {
                throw std::runtime_error("disk on fire");
            }));
    }));
    // Swaps the map on a running handler, so the request started below is served by the throwing
    // command and not by the echo.
    server.handler.changeResponseMap(&map);
    BufferedChannel& ch = channel();
    ASSERT_NE(client.handler.startRequest(AAPI_GET, "/x", "", &ch), nullptr);
    ASSERT_TRUE(tl.run([&] { return ch.responses == 1; }));
    EXPECT_EQ(ch.code, 500);
    // The text of the exception is passed on to the client in the body of the answer.
    EXPECT_NE(ch.body.find("disk on fire"), std::string::npos) << ch.body;
    // The local map dies at the end of this test body while the server lives on in the fixture, so
    // the handler is pointed back at a map that outlives it.
    server.handler.changeResponseMap(&echoMap);
}

}  // namespace
