/*
 * Moves whole ZYTP messages between a connection's threads and an event loop through two bounded
 * queues. The connection's side may block on a queue, while the event loop's calls return at once
 * with a code and the select interest to wait on. Closing a queue is the one way either direction
 * ends: blocked calls return and later ones report the closed state.
 */
#include "nas/portal/MgmtPDUXCeiver.h"

#include <string.h>

#include <memory>

#include "common/ByteWriter.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/uskb.h"
#include "libaapi/AAPIWire.h"
#include "libagent/ThreadSyncPosix.h"
#include "nas/portal/SyncDispatcher.h"
#include "nas/portal/ZYTPProtocol.h"

namespace {
const uint32_t kSyncTrace = 0x800;
}

MgmtPDURcvr::MgmtPDURcvr() : mQueue(kQueueLimit) {}

MgmtPDURcvr::~MgmtPDURcvr() = default;

int MgmtPDURcvr::readPDU(uskb*& pdu, int& interest) {
    int rc = mQueue.read(MsgQueue::NON_BLOCKING, pdu);
    // A closed queue (0) leaves interest untouched, so callers must look at the result first.
    if (rc == 1) interest = kSelectNone;
    if (rc == -1) interest = kSelectRead;
    return rc;
}

int MgmtPDURcvr::getFD() { return mQueue.getReadFD(); }

void MgmtPDURcvr::handleMsg(uskb* pdu) {
    // The reader hands the header over in host order; queued, the message
    // is as it came on the wire.
    tZYTPHdr hdr;
    memcpy(&hdr, pdu->data(), zytp::kHeaderSize);
    ByteWriter wire;
    wire.u16be(hdr.type);
    wire.u16be(hdr.seq);
    wire.u16be(hdr.len);
    // The header is rewritten in place, so type 3, seq 0x0102, len 0 becomes 00 03 01 02 00 00. A
    // caller that gets the exception below keeps a message already in wire order.
    memcpy(pdu->data(), wire.data().data(), zytp::kHeaderSize);
    if (mQueue.write(MsgQueue::BLOCKING, pdu) != 1)
        throw IOException("Management queue has been shut down");
}

void MgmtPDURcvr::terminated() {
    if (gDLevel & kSyncTrace) DlogFunc(4, "Management receiver terminating management queue");
    mQueue.close();
}

MgmtPDUXmitter::MgmtPDUXmitter(SyncDispatcher* dispatcher)
    : mQueue(kQueueLimit), mDispatcher(dispatcher) {}

MgmtPDUXmitter::~MgmtPDUXmitter() {
    if (mThread != 0) stop();
}

void MgmtPDUXmitter::start() {
    mThread = BeginThread(&MgmtPDUXmitter::threadFunc, this);
    if (mThread == 0) {
        DlogFunc(1, "Failed to start the management PDU Tx task");
        // With no thread to drain it, an open queue would fill after three messages and then
        // report "full" for good; closed, write returns -2.
        mQueue.close();
    }
}

void MgmtPDUXmitter::stop() {
    // Closing comes first because the thread may be blocked reading an empty queue, and waiting
    // for it would then never end.
    mQueue.close();
    if (mThread != 0) CloseThread(mThread);
    mThread = 0;
}

int MgmtPDUXmitter::write(uskb* pdu, int& interest) {
    int rc = mQueue.write(MsgQueue::NON_BLOCKING, pdu);
    if (rc == 1) interest = kSelectNone;
    if (rc == -1) interest = kSelectRead;
    return rc;
}

int MgmtPDUXmitter::poll(int& interest) {
    RS_ASSERT_TEXT(false, "0");
    interest = kSelectNone;
    return kAsyncOK;
}

int MgmtPDUXmitter::getFD() { return mQueue.getWriteFD(); }

void* MgmtPDUXmitter::threadFunc(void* self) {
    static_cast<MgmtPDUXmitter*>(self)->writeLoop();
    return nullptr;
}

void MgmtPDUXmitter::writeLoop() {
    if (gDLevel & kSyncTrace) DlogFunc(4, "Management PDU Tx task starting");
    try {
        for (;;) {
            uskb* taken = nullptr;
            if (mQueue.read(MsgQueue::BLOCKING, taken) != 1) break;
            std::unique_ptr<uskb> pdu(taken);
            RS_ASSERT_TEXT(pdu->len() >= zytp::kHeaderSize, "cur_skb->len()>=sizeof(tZYTPHdr)");
            mDispatcher->sendZYTPData(reinterpret_cast<char*>(pdu->data()), pdu->len());
        }
    } catch (const Exception& e) {
        DlogFunc(mDispatcher->isClosing() ? 4 : 1, "Management PDU Tx task: %s", e.what());
    }
    // After a failed send this makes write return -2 instead of leaving the event loop waiting for
    // room.
    mQueue.close();
    if (gDLevel & kSyncTrace) DlogFunc(4, "Management PDU Tx task exiting");
}
