// The multiplexer and the TLV streams on a real TLS connection to the test
// portal, which checks every message the device sends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/Exception.h"
#include "common/SSLCtx.h"
#include "common/SSLInputStream.h"
#include "common/SSLOutputStream.h"
#include "common/SSLSocket.h"
#include "common/tests/TLSTestPeer.h"
#include "common/uskb.h"
#include "testsupport/LogCapture.h"
#include "nas/portal/SyncDispatcher.h"
#include "nas/portal/TLVInputStream.h"
#include "nas/portal/TLVOutputStream.h"
#include "nas/portal/tests/PortalLinkFixture.h"
#include "testportal/TestPortal.h"

using testportal::SyncAnswer;
using testportal::SyncRequest;
using testportal::TestPortal;

namespace {

using namespace portaltest;

class PortalLink : public PortalLinkFixture {};

TEST_F(PortalLink, InterleavedRepliesAreAssembledInTheirOwnBuffers) {
    connect();
    conn->setReplyPiece(7);
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 7);
    int a = send(90, "first");
    int b = send(110, big);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    SyncRequest ra, rb;
    ASSERT_TRUE(conn->awaitSyncRequest(ra));
    ASSERT_TRUE(conn->awaitSyncRequest(rb));
    EXPECT_EQ(ra.tag, 90);
    EXPECT_EQ(rb.content, big);
    conn->replyInterleaved({{ra.seq, testportal::tlvElement(1, "reply to first")},
                            {rb.seq, testportal::tlvElement(1, "reply to second")}});
    EXPECT_EQ(receive(b), "reply to second");
    EXPECT_EQ(receive(a), "reply to first");
    // The request's pieces, as the portal saw them.
    std::vector<int> bodySizes;
    for (const auto& e : conn->transcript())
        if (e.fromDevice && e.frame.seq == b && e.frame.type == 6) bodySizes.push_back(e.frame.payload.size());
    ASSERT_GE(bodySizes.size(), 3u);
    EXPECT_EQ(bodySizes.front(), 16387);  // tag, length, one whole segment
    EXPECT_EQ(bodySizes.back(), 0);
    EXPECT_TRUE(portal.violations().empty()) << portal.violations()[0];
}

TEST_F(PortalLink, PortalErrorReachesTheReaderWithItsCode) {
    portal.setSyncHandler([](const SyncRequest& r) {
        return r.tag == 30 ? SyncAnswer::error(1, "anything") : SyncAnswer::error(77, "Folder gone");
    });
    connect();
    EXPECT_EQ(receive(send(30, "")), "portal error 1: Out of quota");
    EXPECT_EQ(receive(send(140, "")), "portal error 77: Folder gone");
}

TEST_F(PortalLink, WaiterFailsSoonAfterThePortalCloses) {
    for (bool tlsClose : {true, false}) {
        SCOPED_TRACE(tlsClose ? "TLS close" : "TCP drop");
        BlockingHandler mng(15);
        connect(&mng);
        int seq = send(90, "");
        SyncRequest r;
        ASSERT_TRUE(conn->awaitSyncRequest(r));
        std::string result;
        std::thread waiter([&] { result = receive(seq); });
        if (tlsClose) conn->close();
        else conn->drop();
        waiter.join();
        // Failed by the close, not by a wait that ran out.
        EXPECT_EQ(result, "Connection failure");
        if (!tlsClose) {
            EXPECT_TRUE(failures.await());
        }
        tearDown();
        if (tlsClose) {
            EXPECT_EQ(failures.count, 0) << "a TLS close is a clean end";
        }
        d = new SyncDispatcher;
        failures.count = 0;
    }
}

TEST_F(PortalLink, TearDownWithWaitersAndAStuckReaderDoesNotHang) {
    BlockingHandler mng(1);  // the second PDU leaves the reader waiting for room
    connect(&mng);
    std::vector<int> seqs;
    for (int i = 0; i < 3; ++i) seqs.push_back(send(90, std::to_string(i)));
    std::vector<std::string> results(seqs.size());
    std::vector<std::thread> waiters;
    SyncDispatcher* referenced = d;
    for (size_t i = 0; i < seqs.size(); ++i) {
        referenced->increaseRefCounter();
        waiters.emplace_back([&, i] { results[i] = receive(seqs[i], referenced); });
    }
    for (int i = 0; i < 2; ++i) conn->aapiRequest(0, "/status/" + std::to_string(i), "");
    ASSERT_TRUE(mng.awaitCount(1));
    tearDown();
    for (std::thread& t : waiters) t.join();
    // Failed by the take-down, not by a wait that ran out.
    for (const std::string& r : results) EXPECT_EQ(r, "Connection failure");
    EXPECT_EQ(failures.count, 0);  // a stop is no failure
}

// The failure report may take the whole connection down from the reader
// thread, dispatcher included.
TEST_F(PortalLink, FailureReportMayStopAndDestroyTheDispatcher) {
    LogCapture log(4);
    connect();
    failures.reaction = [&] {
        d->stop();
        d->destroy();
        d = nullptr;
    };
    conn->sendRaw(testportal::encodeFrame(5, 99, "rc"));  // a reply header too short
    ASSERT_TRUE(failures.await());
    EXPECT_EQ(d, nullptr);
    EXPECT_TRUE(log.contains("Invalid ZYTP reply header length 2"));
}

TEST_F(PortalLink, ManagementPDUsBothWays) {
    BlockingHandler mng(100);
    connect(&mng);
    uint16_t seq = conn->aapiRequest(0, "/config/services", "");
    ASSERT_TRUE(mng.awaitCount(2));
    EXPECT_EQ(mng.payloads()[0], testportal::encodeAapiRequestHead(0, std::string(16, '\0'), "/config/services"));
    std::string header = testportal::encodeFrame(1, seq, testportal::encodeAapiResponseHead(200));
    std::string body = testportal::encodeFrame(3, seq, "<obj/>");
    std::string end = testportal::encodeFrame(3, seq, "");
    for (std::string* pdu : {&header, &body, &end}) d->sendZYTPData(&(*pdu)[0], pdu->size());
    testportal::AapiResponse response;
    ASSERT_TRUE(conn->awaitAapiResponse(seq, response));
    EXPECT_EQ(response.code, 200);
    EXPECT_EQ(response.body, "<obj/>");
    d->aboutToStop();
    EXPECT_THROW(d->sendZYTPData(&end[0], end.size()), Exception);
    EXPECT_TRUE(portal.violations().empty()) << portal.violations()[0];
    tearDown();  // before the handler goes
}

// Requests sent ahead of their replies: each reply is matched to its own
// request whether it completed before anyone asked for it or while a
// thread waited, and a reply to another request does not end that wait.
TEST_F(PortalLink, PipelinedRequestsGetTheirOwnReplies) {
    connect();
    const int kAhead = 8;
    std::vector<int> seqs;
    std::vector<SyncRequest> got(kAhead);
    for (int i = 0; i < kAhead; ++i) {
        seqs.push_back(send(60, "request " + std::to_string(i)));
        ASSERT_TRUE(conn->awaitSyncRequest(got[i]));
        EXPECT_EQ(got[i].content, "request " + std::to_string(i));
    }
    // The first waits while the portal answers the others, last to first;
    // the answer to 1, read here, comes after all of them.
    std::string first;
    std::thread waiter([&] { first = receive(seqs[0]); });
    for (int i = kAhead - 1; i >= 1; --i)
        conn->reply(got[i].seq, testportal::tlvElement(1, "reply " + std::to_string(i)));
    EXPECT_EQ(receive(seqs[1]), "reply 1");
    conn->reply(got[0].seq, testportal::tlvElement(1, "reply 0"));
    waiter.join();
    EXPECT_EQ(first, "reply 0");
    for (int i = 2; i < kAhead; ++i) EXPECT_EQ(receive(seqs[i]), "reply " + std::to_string(i));
    EXPECT_TRUE(portal.violations().empty()) << portal.violations()[0];
}

// Requests left in the connection's buffer go out together, when a reply
// is first waited for, and each gets its own reply.
TEST_F(PortalLink, RequestsLeftInTheBufferGoOutTogetherBeforeAWait) {
    portal.setSyncHandler([](const SyncRequest& r) {
        return SyncAnswer::reply(testportal::tlvElement(r.tag, "echo:" + r.content));
    });
    connect();
    const int kRequests = 20;
    std::vector<int> seqs;
    for (int i = 0; i < kRequests; ++i) seqs.push_back(send(60, "request " + std::to_string(i), false));
    EXPECT_EQ(counted->sends.load(), 0);
    for (int i = 0; i < kRequests; ++i) EXPECT_EQ(receive(seqs[i]), "echo:request " + std::to_string(i));
    EXPECT_EQ(counted->sends.load(), 1);
    // A request sent alone goes at once.
    int alone = send(60, "alone");
    EXPECT_EQ(counted->sends.load(), 2);
    EXPECT_EQ(receive(alone), "echo:alone");
    EXPECT_TRUE(portal.violations().empty()) << portal.violations()[0];
}

// The link goes while a request is half written: its rest and its reply
// fail, a thread waiting for an earlier reply fails, nothing hangs.
TEST_F(PortalLink, LinkLostWithARequestHalfWritten) {
    LogCapture log(1);
    connect();
    int earlier = send(60, "earlier");
    SyncRequest r;
    ASSERT_TRUE(conn->awaitSyncRequest(r));
    std::string result;
    std::thread waiter([&] { result = receive(earlier); });
    d->increaseRefCounter();
    std::unique_ptr<Request> half(d->createRequest(nullptr));
    std::string piece(20000, 'h');  // more than the TLS buffer: some of it is sent
    {
        TLVOutputStream body(60, half->getSeq(), half->getOutputStream(), false);
        body.write(&piece[0], piece.size());
        conn->drop();
        waiter.join();
        EXPECT_EQ(result, "Connection failure");
        try {
            for (int i = 0; i < 100; ++i) body.write(&piece[0], piece.size());
            body.close();
        } catch (const IOException&) {
            // the send that meets the closed link
        }
    }
    half->close();  // a failure here is logged, not thrown
    EXPECT_EQ(receive(half->getSeq()), "Connection failure");
    EXPECT_TRUE(failures.await());
}

// One reader and several writers on one connection: requests from four
// threads, PDUs from a fifth, PDUs from the portal meanwhile. Under
// ThreadSanitizer this is the race check of the whole link.
TEST_F(PortalLink, OneReaderAndSeveralWriters) {
    portal.setSyncHandler([](const SyncRequest& r) {
        return SyncAnswer::reply(testportal::tlvElement(r.tag, "echo:" + r.content));
    });
    BlockingHandler mng(1000);
    connect(&mng);
    const int kThreads = 4, kRequests = 25;
    std::atomic<int> wrong{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                std::string content(100 + 997 * i, static_cast<char>('a' + t));
                int seq = send(60, content);
                if (receive(seq) != "echo:" + content) ++wrong;
            }
        });
    }
    writers.emplace_back([&] {
        for (int i = 0; i < kRequests; ++i) {
            std::string pdu = testportal::encodeFrame(0, i + 1, testportal::encodeAapiRequestHead(0, "", "/p")) +
                              testportal::encodeFrame(2, i + 1, "");
            // Two PDUs, each written whole.
            d->sendZYTPData(&pdu[0], 6 + 22);
            d->sendZYTPData(&pdu[28], 6);
        }
    });
    for (int i = 0; i < kRequests; ++i) conn->aapiRequest(0, "/status", "");
    for (std::thread& w : writers) w.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(mng.awaitCount(2 * kRequests));
    testportal::AapiRequest r;
    int seen = 0;
    while (seen < kRequests && conn->awaitAapiRequest(r, 2000)) ++seen;
    EXPECT_EQ(seen, kRequests);
    EXPECT_TRUE(portal.violations().empty()) << portal.violations()[0];
    tearDown();  // before the handler goes
}

}  // namespace
