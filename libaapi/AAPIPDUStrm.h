#pragma once

#include <memory>

#include "libaapi/AAPIChannels.h"
#include "libaapi/AAPIWire.h"

class AsyncIStream;
class AsyncOStream;

// The PDU carriers of a byte stream (the local socket): PDUs follow each
// other on the stream, each delimited by the length in its header. Neither
// owns, closes nor deletes its stream. Main thread only.

class AsyncStrmPDURcvr : public AsyncPDURcvr {
public:
    explicit AsyncStrmPDURcvr(AsyncIStream* stream);
    ~AsyncStrmPDURcvr() override;

    // A length field of 0xFFFF is refused (-2) before anything is allocated.
    int readPDU(uskb*& pdu, int& selectType) override;
    int getFD() override;

    AsyncStrmPDURcvr(const AsyncStrmPDURcvr&) = delete;
    AsyncStrmPDURcvr& operator=(const AsyncStrmPDURcvr&) = delete;

private:
    enum Phase { kHeader = 0, kPayload = 1 };

    void restartHeader();

    AsyncIStream* mStream;  // not owned
    Phase mPhase = kHeader;
    unsigned char mHeader[aapiwire::kPduHeaderLen];
    unsigned char* mCursor;
    unsigned mBytesToRead;
    std::unique_ptr<uskb> mPDU;  // being filled
};

class AsyncStrmPDUXmitter : public AsyncPDUXmitter {
public:
    explicit AsyncStrmPDUXmitter(AsyncOStream* stream);
    ~AsyncStrmPDUXmitter() override;

    int write(uskb* pdu, int& selectType) override;
    int poll(int& selectType) override;
    int getFD() override;

    AsyncStrmPDUXmitter(const AsyncStrmPDUXmitter&) = delete;
    AsyncStrmPDUXmitter& operator=(const AsyncStrmPDUXmitter&) = delete;

private:
    int doWrite(int& selectType);

    AsyncOStream* mStream;          // not owned
    std::unique_ptr<uskb> mCurPDU;  // partly written
};
