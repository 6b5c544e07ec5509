/*
 * Runs the stream receiver and transmitter over a real socket pair, with the test playing the
 * peer. The receiver cases feed it fragments, joined PDUs, the length limits and an early end of
 * stream. The transmitter cases fill the socket until a PDU is stuck halfway, then drain it and
 * compare all bytes in order. Results are checked as plain numbers: 1 is success, 0 the end of the
 * stream, -1 try again and -2 failure.
 */
#include "libaapi/AAPIPDUStrm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/FdStream.h"
#include "common/uskb.h"
#include "libaapi/tests/ConnTestSupport.h"
#include "libaapi/tests/Segments.h"
#include "libaapi/tests/WireBytes.h"
#include "libagent/tests/LogCapture.h"

using namespace wirebytes;
using conntest::SocketPair;
using conntest::bytesOf;
using conntest::segmentOf;

namespace {

TEST(AsyncStrmPDURcvr, AssemblesPDUsFromAnyPiecesOfTheStream) {
    SocketPair sp;
    AsyncFDIStream in(sp.engine);
    AsyncStrmPDURcvr rcvr(&in);
    EXPECT_EQ(rcvr.getFD(), sp.engine);

    const std::string first = pdu(2, 7, "hello");
    const std::string empty = pdu(3, 8, "");
    uskb* got = nullptr;
    int interest = 0;
    // Byte by byte: nothing until the last byte is there.
    for (size_t i = 0; i < first.size(); ++i) {
        // Reading before each send shows that 0 to 10 of the 11 bytes (6 of header, 5 of payload)
        // never yield a PDU.
        EXPECT_EQ(rcvr.readPDU(got, interest), -1) << i;
        EXPECT_EQ(interest, 1);
        ASSERT_TRUE(sp.send(first.substr(i, 1)));
    }
    ASSERT_EQ(rcvr.readPDU(got, interest), 1);
    std::unique_ptr<uskb> one(got);
    EXPECT_EQ(bytesOf(one.get()), first);

    // Two at once, then an empty one.
    ASSERT_TRUE(sp.send(first + empty));
    // The receiver asks only for what the current PDU still lacks, so the first call stops at the
    // boundary and the second finds the empty PDU.
    ASSERT_EQ(rcvr.readPDU(got, interest), 1);
    delete got;
    ASSERT_EQ(rcvr.readPDU(got, interest), 1);
    std::unique_ptr<uskb> end(got);
    EXPECT_EQ(bytesOf(end.get()), empty);
    EXPECT_EQ(rcvr.readPDU(got, interest), -1);
}

TEST(AsyncStrmPDURcvr, RefusesTheInvalidLengthAndReportsTheEnd) {
    {
        SocketPair sp;
        AsyncFDIStream in(sp.engine);
        AsyncStrmPDURcvr rcvr(&in);
        ASSERT_TRUE(sp.send(pduWithLength(0, 1, 0xFFFF, "")));
        uskb* got = nullptr;
        int interest = 0;
        // Only the header was sent, so the refusal comes from the length field alone, without
        // waiting for payload.
        EXPECT_EQ(rcvr.readPDU(got, interest), -2);
        EXPECT_EQ(got, nullptr);
    }
    {
        // The largest valid payload is read whole.
        SocketPair sp;
        AsyncFDIStream in(sp.engine);
        AsyncStrmPDURcvr rcvr(&in);
        const std::string big = pdu(3, 1, std::string(65534, 'b'));
        uskb* got = nullptr;
        int interest = 0;
        size_t sent = 0;
        int rc = -1;
        // Sending and reading alternate because one thread does both. The 65540 bytes go out as
        // eight pieces of 8192 and a last one of 4; the round limit ends the loop should the PDU
        // never complete.
        for (int rounds = 0; rc == -1 && rounds < 1000; ++rounds) {
            size_t n = std::min<size_t>(8192, big.size() - sent);
            if (n) {
                ASSERT_TRUE(sp.send(big.substr(sent, n)));
            }
            sent += n;
            rc = rcvr.readPDU(got, interest);
        }
        ASSERT_EQ(rc, 1);
        std::unique_ptr<uskb> whole(got);
        EXPECT_EQ(whole->len(), 65540);
    }
    {
        SocketPair sp;
        AsyncFDIStream in(sp.engine);
        AsyncStrmPDURcvr rcvr(&in);
        // Seven bytes are the whole header and one of the three payload bytes, so the stream ends
        // in the payload phase.
        ASSERT_TRUE(sp.send(pdu(2, 1, "abc").substr(0, 7)));
        sp.closePeer();
        uskb* got = nullptr;
        int interest = 0;
        EXPECT_EQ(rcvr.readPDU(got, interest), 0);  // the end, mid-PDU
    }
}

TEST(AsyncStrmPDUXmitter, HalfWrittenPDUKeepsTheNextOneOut) {
    SocketPair sp;
    int small = 4096;
    setsockopt(sp.engine, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    AsyncFDOStream out(sp.engine);
    AsyncStrmPDUXmitter xmit(&out);

    // Fill the socket until a PDU is taken only partly.
    std::string expected;
    int interest = 0;
    int rc = 1;
    unsigned seq = 0;
    // A write that returns 1 but leaves interest set has taken the PDU and sent only part of it,
    // which is the state wanted here.
    for (; seq < 1000 && interest == 0; ++seq) {
        // The fill letter changes with each PDU, so a lost or misplaced stretch shows up in the
        // final comparison.
        std::string p = pdu(3, seq, std::string(65534, static_cast<char>('a' + seq % 26)));
        rc = xmit.write(segmentOf(p), interest);
        ASSERT_EQ(rc, 1);
        expected += p;
    }
    ASSERT_EQ(interest, 2) << "the socket never filled";

    // The next PDU is not taken while the last one is unfinished.
    const std::string next = pdu(3, 9999, "next");
    uskb* offered = segmentOf(next);
    EXPECT_EQ(xmit.write(offered, interest), -1);
    expected += next;

    std::string received;
    for (int rounds = 0; rounds < 10000 && received.size() < expected.size(); ++rounds) {
        sp.drain();
        received += sp.received;
        sp.received.clear();
        if (offered) {
            // Offering the PDU again also moves the stuck one forward, so no poll is needed until
            // this one is taken.
            rc = xmit.write(offered, interest);
            ASSERT_NE(rc, -2);
            // From here the transmitter owns the PDU; offering it again would hand over the same
            // pointer twice.
            if (rc == 1) offered = nullptr;
        } else if (interest != 0) {
            // Polling only while interest is set avoids the spurious-call path, which is tested on
            // its own below.
            ASSERT_NE(xmit.poll(interest), -2);
        }
    }
    EXPECT_EQ(offered, nullptr);
    EXPECT_TRUE(received == expected) << "PDUs lost or interleaved";

    LogCapture log;
    EXPECT_EQ(xmit.poll(interest), 1);
    EXPECT_TRUE(log.contains("Spurious call to AsyncStrmPDUXmitter::poll"));
}

TEST(AsyncStrmPDUXmitter, BrokenStreamFails) {
    SocketPair sp;
    sp.closePeer();
    AsyncFDOStream out(sp.engine);
    AsyncStrmPDUXmitter xmit(&out);
    uskb* p = segmentOf(pdu(1, 1, "abcd"));
    int interest = 0;
    // A failed write gives the PDU back, so the test has to delete it.
    EXPECT_EQ(xmit.write(p, interest), -2);
    delete p;  // not taken
}

}  // namespace
