// The management API's PDU receiver and request-header checks: bytes as a
// local client would send them, through the stream receiver into a
// connection that serves the fallback answers and has requests of its own
// open; and the same bytes as a request header payload, whose accepted
// form must encode back to the bytes read.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/Dlog.h"
#include "common/Streams.h"
#include "common/uskb.h"
#include "libaapi/AAPIConn.h"
#include "libaapi/AAPIConnWire.h"
#include "libaapi/AAPIPDUStrm.h"
#include "libaapi/AAPIS.h"
#include "libagent/ServiceHandler.h"

namespace {

// Hands out the input in pieces of varying size, then the end.
class InputBytes : public AsyncIStream {
public:
    InputBytes(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    int read(void* buf, unsigned len, int& err) override {
        err = 0;
        size_t piece = 1 + (mCalls++ * 7919) % 997;
        size_t n = mSize - mAt;
        if (n > piece) n = piece;
        if (n > len) n = len;
        memcpy(buf, mData + mAt, n);
        mAt += n;
        return static_cast<int>(n);
    }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mAt = 0;
    size_t mCalls = 0;
};

// Takes everything, a few bytes at a time.
class Sink : public AsyncOStream {
public:
    int write(void*, unsigned len, int& err) override {
        err = 0;
        return static_cast<int>(len < 4096 ? len : 4096);
    }
};

class Buffered : public AAPIBufferedResponseChannel {
public:
    void rcvResponse(const AAPIRequest*, const AAPIResponse&, const std::string&) override {}
};

class Streamed : public AAPIResponseChannel {
public:
    void startResponse(const AAPIRequest*, const AAPIResponse*) override {}
    int sendResponseBody(const AAPIRequest*, uskb* segment, AsyncMsgCallback*) override {
        delete segment;
        return kAsyncOK;
    }
    void endResponse(const AAPIRequest*) override {}
    void abortResponse(const AAPIRequest*) override {}
};

void checkHeaderRoundTrip(const uint8_t* data, size_t size) {
    AAPIConnWire::RequestHeader h;
    if (AAPIConnWire::decodeRequestHeader(data, size, h) != AAPIConnWire::ReqHdrStatus::kOK) return;
    if (h.uri.size() != h.uriLength || h.uriLength > 500 || h.method > 3) abort();
    AAPIRequest request(nullptr, 1, static_cast<eAAPIMethod>(h.method), h.sessionId, nullptr, h.uri);
    std::unique_ptr<uskb> pdu(AAPIConnWire::encodeReqHdr(request));
    if (!pdu || static_cast<size_t>(pdu->len()) != 6 + 20 + h.uriLength) abort();
    const uint8_t* written = pdu->data() + 6;
    // The reserved byte is sent as 0 and never read.
    if (written[0] != data[0] || memcmp(written + 2, data + 2, 18 + h.uriLength) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The malformed inputs' log lines would only slow the run down.
    static const bool quiet = (gDLevel = 0, true);
    (void)quiet;
    static AAPISResponseMap* map = [] {
        AAPISResponseMap* m = new AAPISResponseMap();
        addFallbackFactories(m);
        return m;
    }();

    checkHeaderRoundTrip(data, size);

    // A loop of its own per input: a loop that never turns would keep the
    // entries of every connection that unregistered from it.
    ServiceDispatcher loop;
    InputBytes in(data, size);
    Sink out;
    AsyncStrmPDURcvr rcvr(&in);
    AsyncStrmPDUXmitter xmit(&out);
    Buffered buffered;
    Streamed streamed;
    AAPIConnHandler conn(&rcvr, &xmit, map, &loop);
    // Requests of our own, numbers 1 and 2, for response PDUs to meet.
    conn.startRequest(AAPI_GET, "/config", "", &buffered);
    const AAPIRequest* s = conn.startRequest(AAPI_POST, "/x", &streamed);
    if (s) conn.endRequest(s);
    conn.start();
    return 0;
}
