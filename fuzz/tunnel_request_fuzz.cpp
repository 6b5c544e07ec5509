// The remote-access tunnel's reading of the portal's messages: a stream of
// tunnel messages (open, request data, and anything else) dispatched to the
// tunnel handler, whose relays the access rule refuses (no database), and
// the first segment's choice of the local server.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "common/Dlog.h"
#include "common/uskb.h"
#include "fuzz/support/FuzzSupport.h"
#include "libagent/ServiceHandler.h"
#include "nas/portal/TunnelProtocol.h"
#include "nas/portal/ZYTPHttpHandler.h"

namespace {

// Receive and transmit queues without descriptors; the transmitter refuses
// a message now and then, as a full link does.
class Queue : public AsyncPDURcvr, public AsyncPDUXmitter {
public:
    std::deque<std::unique_ptr<uskb>> in;
    size_t sent = 0;
    uint8_t refusals = 0;

    int readPDU(uskb*& pdu, int& interest) override {
        interest = 0;
        if (in.empty()) {
            interest = 1;
            return -1;
        }
        pdu = in.front().release();
        in.pop_front();
        return 1;
    }
    int write(uskb* pdu, int& interest) override {
        interest = 0;
        if (refusals & 1) {
            refusals >>= 1;
            interest = 1;
            return -1;
        }
        refusals >>= 1;
        FUZZ_CHECK(pdu->len() >= 6, "a message without its header");
        tunnel::Header h;
        FUZZ_CHECK(tunnel::parseHeader(pdu->data(), pdu->len(), h), "a message the portal can't read");
        FUZZ_CHECK(h.type == 9 || h.type == 11, "an answer of another type");
        delete pdu;
        ++sent;
        return 1;
    }
    int poll(int& interest) override {
        interest = 0;
        return 1;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gDLevel = 0;
    static ServiceDispatcher loop;
    tunnel::choosePort(reinterpret_cast<const char*>(data), size);

    Queue q;
    q.refusals = size ? data[0] : 0;
    // Whole messages as the reader hands them over: the header as sent, the
    // payload as long as the input lasts.
    size_t at = size ? 1 : 0;
    for (int i = 0; i < 4000 && at + 6 <= size; ++i) {
        size_t declared = (data[at + 4] << 8) | data[at + 5];
        size_t len = std::min(declared, size - at - 6);
        std::unique_ptr<uskb> m(alloc_uskb(static_cast<int>(6 + len), 16));
        m->put(static_cast<int>(6 + len));
        memcpy(m->data(), data + at, 6 + len);
        tunnel::Header h;
        if (tunnel::parseHeader(m->data(), m->len(), h)) {
            // The device's writer makes the same header again.
            std::unique_ptr<uskb> again(makeTunnelMessage(h.type, h.relay,
                                                          reinterpret_cast<char*>(m->data()) + 6, h.length));
            FUZZ_CHECK(again && again->len() == m->len() &&
                           memcmp(again->data(), m->data(), m->len()) == 0,
                       "the writer's message differs");
        }
        q.in.push_back(std::move(m));
        at += 6 + len;
    }
    {
        ZYTPHttpHandler handler(nullptr, &q, &q, &loop);
        for (int round = 0; round < 100 && !q.in.empty(); ++round) {
            handler.doRead();
            handler.doWrite();
        }
        FUZZ_CHECK(handler.relayCount() <= tunnel::kMaxRelays, "more relays than the limit");
    }
    return 0;
}
