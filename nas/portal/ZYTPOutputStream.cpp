/*
 * Turns a caller's bytes into framed messages on a shared output stream. The constructor, write
 * and end all go through sendMessage, which builds the header in mFrame and sends under
 * mRequestLock. Once mClosed is set, write throws, while end and the destructor do nothing more.
 */
#include "nas/portal/ZYTPOutputStream.h"

#include <algorithm>

#include "common/ByteWriter.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "nas/portal/ZYTPProtocol.h"

ZYTPOutputStream::ZYTPOutputStream(unsigned short seq, OutputStream* out, std::mutex* requestLock)
    : mOut(out), mSeq(seq), mRequestLock(requestLock) {
    // Room for the largest joined message, 6 + 1024 = 1030 bytes, so filling the frame needn't
    // grow it.
    mFrame.reserve(zytp::kHeaderSize + kJoinedPayload);
    char payload[zytp::kSyncRequestHeaderLength] = {};
    payload[1] = static_cast<char>(zytp::kSyncRequestReserved);
    sendMessage(zytp::kSyncRequestHeader, payload, sizeof(payload), false);
}

ZYTPOutputStream::~ZYTPOutputStream() {
    if (mClosed) return;
    // An exception leaving a destructor would end the process, so a failed close is only logged.
    try {
        close();
    } catch (const Exception& e) {
        DlogFunc(1, "Failed to close ZYTP output stream. error - %s", e.details().c_str());
    }
}

void ZYTPOutputStream::write(char* buf, int n) {
    if (mClosed) throw IOException("Failed to send protocol message", IOException("Stream closed"));
    while (n > 0) {
        // The length field is 16 bits: 70000 bytes go out as messages of 65535 and 4465.
        int piece = std::min(n, zytp::kMaxPayload);
        sendMessage(zytp::kSyncRequestBody, buf, piece, false);
        buf += piece;
        n -= piece;
    }
}

void ZYTPOutputStream::end(bool flush) {
    if (mClosed) return;
    // Set before sending, so that if the send throws, the destructor doesn't try a second end
    // message.
    mClosed = true;
    sendMessage(zytp::kSyncRequestBody, nullptr, 0, flush);
}

void ZYTPOutputStream::sendMessage(int type, char* payload, int n, bool flush) {
    // A small message goes down as one write, header and payload together,
    // in a frame kept for the request's life: one lock round trip below and
    // no heap per message.
    mFrame.clear();
    mFrame.u16be(static_cast<uint16_t>(type));
    mFrame.u16be(mSeq);
    mFrame.u16be(static_cast<uint16_t>(n));
    bool joined = n <= kJoinedPayload;
    if (joined && n > 0) mFrame.bytes(payload, static_cast<size_t>(n));
    char* frame = const_cast<char*>(mFrame.data().data());
    // Held across both writes: a payload over 1024 bytes follows its header separately, and
    // another writer's message must not come between them.
    std::lock_guard<std::mutex> lock(*mRequestLock);
    try {
        mOut->write(frame, static_cast<int>(mFrame.size()));
        if (!joined) mOut->write(payload, n);
        if (flush) mOut->flush();
    } catch (const Exception& e) {
        throw IOException("Failed to send protocol message", e);
    }
}
