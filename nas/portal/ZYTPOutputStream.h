#pragma once

#include <mutex>

#include "common/ByteWriter.h"
#include "common/Streams.h"

// Frames one synchronous request as ZYTP messages: the request header when
// made, one body message per write, the empty body message at close. Each
// message is written whole under the dispatcher's request lock, so messages
// of other writers never land inside it. One thread at a time.
class ZYTPOutputStream : public OutputStream {
public:
    // Sends the request header (not flushed). out and the lock are not owned.
    ZYTPOutputStream(unsigned short seq, OutputStream* out, std::mutex* requestLock);
    // Closes a stream not yet closed; a failure is logged.
    ~ZYTPOutputStream() override;
    ZYTPOutputStream(const ZYTPOutputStream&) = delete;
    ZYTPOutputStream& operator=(const ZYTPOutputStream&) = delete;

    // A write of more than a message can carry becomes several messages; a
    // write of 0 bytes sends nothing (an empty message would end the request).
    void write(char* buf, int n) override;
    // Sends the end of the request and flushes. A second close does nothing.
    void close() override { end(true); }
    // Sends the end of the request; without flush it waits in the
    // connection's buffer for the bytes that fill it or the next flush.
    void end(bool flush);

    OutputStream* getOutputStream() { return mOut; }

private:
    void sendMessage(int type, char* payload, int n, bool flush);

    OutputStream* mOut;  // not owned
    unsigned short mSeq;
    bool mClosed = false;
    std::mutex* mRequestLock;  // not owned
    // Payloads up to this size travel in the frame with their header.
    static const int kJoinedPayload = 1024;
    ByteWriter mFrame;
};
