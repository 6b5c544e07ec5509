/*
 * Tests the receive queue alone first, with a plain thread standing in for the connection's
 * reader, and then both queues on a live connection to a test portal. The checks cover the queue
 * bounds, the byte order, who owns a message after each result, and how both directions end.
 * Messages are held in a unique_ptr until a write returns 1, since any other result leaves them
 * with the test.
 */
#include "nas/portal/MgmtPDUXCeiver.h"

#include <poll.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/ByteWriter.h"
#include "common/Exception.h"
#include "common/uskb.h"
#include "libaapi/AAPIWire.h"
#include "testsupport/LogCapture.h"
#include "nas/portal/tests/PortalLinkFixture.h"
#include "nas/portal/ZYTPProtocol.h"

using namespace portaltest;

namespace {

// A message as the multiplexer's reader hands it over: header in host order.
uskb* fromReader(uint16_t type, uint16_t seq, const std::string& payload) {
    uskb* m = alloc_uskb(6 + payload.size(), zytp::kBufferHeadroom);
    // Six is the size of the ZYTP header: three 16-bit fields for type, sequence number and
    // payload length.
    m->put(6 + payload.size());
    tZYTPHdr h = {type, seq, static_cast<uint16_t>(payload.size())};
    memcpy(m->data(), &h, 6);
    memcpy(m->data() + 6, payload.data(), payload.size());
    return m;
}

// A message as it goes on the wire.
uskb* onWire(const std::string& bytes) {
    uskb* m = alloc_uskb(bytes.size(), zytp::kBufferHeadroom);
    m->put(bytes.size());
    memcpy(m->data(), bytes.data(), bytes.size());
    return m;
}

std::string bytesOf(uskb* m) { return std::string(reinterpret_cast<char*>(m->data()), m->len()); }

bool readable(int fd, int ms = 5000) {
    pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

TEST(MgmtPDURcvrTest, QueuesWireBytesAndHoldsTheReaderAtFifteen) {
    MgmtPDURcvr rcvr;
    std::mutex m;
    std::condition_variable cv;
    int handed = 0;
    std::thread reader([&] {
        for (int i = 0; i < 16; ++i) {
            // Message i carries i payload bytes and sequence number 0x0102 + i, so its place in
            // the order shows in both its length and its header.
            rcvr.handleMsg(fromReader(3, 0x0102 + i, std::string(i, 'x')));
            std::lock_guard<std::mutex> lock(m);
            ++handed;
            cv.notify_all();
        }
    });
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return handed == 15; }));
    // The sixteenth handleMsg must still be blocked, so this wait is meant to run out its 200 ms.
    EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return handed == 16; }));
    lock.unlock();

    ASSERT_TRUE(readable(rcvr.getFD()));
    uskb* pdu = nullptr;
    // Neither interest constant has this value, so the check below proves that readPDU set it.
    int interest = -7;
    ASSERT_EQ(rcvr.readPDU(pdu, interest), 1);
    EXPECT_EQ(interest, kSelectNone);
    std::unique_ptr<uskb> first(pdu);
    EXPECT_EQ(bytesOf(pdu), std::string("\x00\x03\x01\x02\x00\x00", 6));

    lock.lock();
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return handed == 16; }));
    lock.unlock();
    // The reader has counted its sixteenth message and has nothing left to block on, so the join
    // ends although fifteen messages are still queued.
    reader.join();
    for (int i = 1; i < 16; ++i) {
        ASSERT_EQ(rcvr.readPDU(pdu, interest), 1) << i;
        std::unique_ptr<uskb> owned(pdu);
        // Byte 3 is the low byte of the sequence number in wire order. It runs from 3 to 17 here,
        // with no carry into byte 2.
        EXPECT_EQ(pdu->data()[3], 2 + i);
        EXPECT_EQ(pdu->len(), 6 + i);
    }
    EXPECT_EQ(rcvr.readPDU(pdu, interest), -1);
    EXPECT_EQ(interest, kSelectRead);
}

TEST(MgmtPDURcvrTest, TerminatedEndsReadingAtOnce) {
    // 0x800 is the trace bit that the receiver and transmitter test before logging their start and
    // end lines.
    LogCapture log(4 | 0x800);
    MgmtPDURcvr rcvr;
    rcvr.handleMsg(fromReader(0, 1, "a"));
    rcvr.terminated();
    EXPECT_TRUE(log.contains("Management receiver terminating management queue"));
    uskb* pdu = nullptr;
    int interest = 5;
    EXPECT_EQ(rcvr.readPDU(pdu, interest), 0);  // though one is still queued
    // The closed result must not touch interest, so the starting value survives.
    EXPECT_EQ(interest, 5);
    std::unique_ptr<uskb> late(fromReader(0, 2, "b"));
    try {
        // The call throws without taking the message, so late keeps ownership and frees it.
        rcvr.handleMsg(late.get());
        ADD_FAILURE();
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Management queue has been shut down");
    }
}

// Joins a receiver and a transmitter to the fixture's connection. up() leaves the transmit thread
// unstarted, so a test can fill the send queue with nothing draining it.
class CarrierLink : public PortalLinkFixture {
protected:
    void up() {
        xmitter.reset(new MgmtPDUXmitter(d));
        connect(&rcvr);
    }
    void down() {
        // The transmit thread calls into the dispatcher, so it has to end before the connection is
        // taken down. The transmitter object itself stays usable, and its destructor finds no
        // thread left to stop.
        xmitter->stop();
        tearDown();
    }

    MgmtPDURcvr rcvr;
    std::unique_ptr<MgmtPDUXmitter> xmitter;
};

TEST_F(CarrierLink, FourthPDUWaitsUntilTheTransmitThreadMakesRoom) {
    LogCapture log(4 | 0x800);
    up();
    std::string pdus[4];
    int interest = -7;
    // With no thread running, exactly three writes fit, which makes the refusal of the fourth
    // certain and not a matter of timing.
    for (int i = 0; i < 3; ++i) {
        pdus[i] = testportal::encodeFrame(0, i + 1, testportal::encodeAapiRequestHead(0, "", "/x")) ;
        ASSERT_EQ(xmitter->write(onWire(pdus[i]), interest), 1);
        EXPECT_EQ(interest, kSelectNone);
    }
    pdus[3] = testportal::encodeFrame(2, 1, "");
    std::unique_ptr<uskb> fourth(onWire(pdus[3]));
    EXPECT_EQ(xmitter->write(fourth.get(), interest), -1);
    EXPECT_EQ(interest, kSelectRead);
    // A zero timeout only samples the descriptor: while the queue is full it must not signal room.
    EXPECT_FALSE(readable(xmitter->getFD(), 0));

    xmitter->start();
    ASSERT_TRUE(readable(xmitter->getFD()));
    EXPECT_EQ(xmitter->write(fourth.release(), interest), 1);
    // The fourth PDU is the only one of type 2 so far, so its arrival shows that the retried write
    // went out.
    ASSERT_TRUE(conn->awaitFromDevice([](const testportal::Frame& f) { return f.type == 2; }));
    EXPECT_TRUE(log.contains("Management PDU Tx task starting"));

    // A message cut over two PDUs: the short one is reported and still sent.
    std::string split = testportal::encodeFrame(2, 10, "");
    std::string head = testportal::encodeFrame(0, 10, testportal::encodeAapiRequestHead(0, "", "/y"));
    ASSERT_EQ(xmitter->write(onWire(head), interest), 1);
    ASSERT_TRUE(readable(xmitter->getFD()));
    // The frame is a bare six-byte header, cut into four and two bytes. Both pieces are shorter
    // than a header, and the portal joins them again from the byte stream.
    ASSERT_EQ(xmitter->write(onWire(split.substr(0, 4)), interest), 1);
    ASSERT_TRUE(readable(xmitter->getFD()));
    ASSERT_EQ(xmitter->write(onWire(split.substr(4)), interest), 1);
    testportal::AapiRequest r;
    ASSERT_TRUE(conn->awaitAapiRequest(r));
    // Only requests 1 and 10 were finished with an empty type 2 frame, so the first wait takes
    // "/x" and this one "/y".
    ASSERT_TRUE(conn->awaitAapiRequest(r));
    EXPECT_EQ(r.uri, "/y");
    EXPECT_TRUE(log.contains("cur_skb->len()>=sizeof(tZYTPHdr)"));

    // The assertion inside poll only logs, so the call still returns its normal result.
    EXPECT_EQ(xmitter->poll(interest), 1);  // never needed; says so
    EXPECT_TRUE(log.contains("Assertion: \"0\" failed"));

    down();  // the thread was waiting on an empty queue
    EXPECT_TRUE(log.contains("Management PDU Tx task exiting"));
    std::unique_ptr<uskb> refused(onWire(split));
    EXPECT_EQ(xmitter->write(refused.get(), interest), -2);  // still ours
    EXPECT_TRUE(portal.violations().empty()) << portal.violations()[0];
}

TEST_F(CarrierLink, BrokenConnectionEndsTheTransmitThread) {
    up();
    xmitter->start();
    conn->drop();
    std::string pdu = testportal::encodeFrame(3, 1, std::string(60000, 'r'));
    int rc = 1, interest = 0;
    // The writes go on until a failed send ends the transmit loop, which closes the queue. The cap
    // of 1000 keeps a broken build from looping forever.
    for (int i = 0; i < 1000 && rc != -2; ++i) {
        std::unique_ptr<uskb> m(onWire(pdu));
        rc = xmitter->write(m.get(), interest);
        if (rc == 1) m.release();
        if (rc == -1) {
            // The descriptor has to become readable whether room is made or the queue closes while
            // full; otherwise the writer would miss the end.
            ASSERT_TRUE(readable(xmitter->getFD()));
        }
    }
    EXPECT_EQ(rc, -2);
    down();
}

// The portal's requests reach the event loop's side whole and in order
// through the receive queue, and the answers go back through the transmit
// queue, both within their bounds.
TEST_F(CarrierLink, PDUsPassBothWays) {
    up();
    xmitter->start();
    // Twenty requests make 59 PDUs, a head and an ending frame each plus 19 bodies. Nothing is
    // read until all are sent, so the 15-place queue must hold the reader back.
    const int kRequests = 20;
    std::vector<uint16_t> seqs;
    for (int i = 0; i < kRequests; ++i)
        seqs.push_back(conn->aapiRequest(0, "/status/" + std::to_string(i), std::string(i * 100, 'q')));

    std::vector<std::string> expected;
    for (int i = 0; i < kRequests; ++i) {
        std::string head = testportal::encodeAapiRequestHead(0, std::string(16, '\0'), "/status/" + std::to_string(i));
        expected.push_back(testportal::encodeFrame(0, seqs[i], head));
        // Request 0 has an empty body, so its head is followed directly by the empty frame that
        // ends it.
        if (i > 0) expected.push_back(testportal::encodeFrame(2, seqs[i], std::string(i * 100, 'q')));
        expected.push_back(testportal::encodeFrame(2, seqs[i], ""));
    }
    std::vector<std::string> received;
    uskb* pdu = nullptr;
    int interest = 0;
    for (int i = 0; i < 1000 && received.size() < expected.size(); ++i) {
        int rc = rcvr.readPDU(pdu, interest);
        if (rc == -1) {
            ASSERT_TRUE(readable(rcvr.getFD()));
            continue;
        }
        ASSERT_EQ(rc, 1);
        received.push_back(bytesOf(pdu));
        delete pdu;
    }
    EXPECT_TRUE(received == expected);

    std::vector<std::string> answers;
    for (int i = 0; i < kRequests; ++i) {
        answers.push_back(testportal::encodeFrame(1, seqs[i], testportal::encodeAapiResponseHead(200)));
        answers.push_back(testportal::encodeFrame(3, seqs[i], "answer " + std::to_string(i)));
        answers.push_back(testportal::encodeFrame(3, seqs[i], ""));
    }
    int refused = 0;
    // The index moves on only after a successful write, so a refused answer is built again and
    // retried before any later one, which keeps the 60 answers in order.
    for (size_t i = 0; i < answers.size();) {
        std::unique_ptr<uskb> m(onWire(answers[i]));
        int rc = xmitter->write(m.get(), interest);
        if (rc == 1) {
            m.release();
            ++i;
        } else {
            ASSERT_EQ(rc, -1);
            ++refused;
            ASSERT_TRUE(readable(xmitter->getFD()));
        }
    }
    for (int i = 0; i < kRequests; ++i) {
        testportal::AapiResponse response;
        ASSERT_TRUE(conn->awaitAapiResponse(seqs[i], response)) << i;
        EXPECT_EQ(response.body, "answer " + std::to_string(i));
    }
    EXPECT_TRUE(portal.violations().empty()) << portal.violations()[0];
    down();
}

}  // namespace
