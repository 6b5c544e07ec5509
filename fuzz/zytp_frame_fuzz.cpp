// The portal link's message reader: ZYTP frames from the portal, routed to
// the management and tunnel handlers and assembled into replies.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/BufferStream.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringOutputStream.h"
#include "common/uskb.h"
#include "fuzz/support/FuzzSupport.h"
#include "nas/portal/SyncDispatcher.h"
#include "nas/portal/TLVInputStream.h"

namespace {

// Takes each message and checks its length against its header.
class Sink : public ManagementHandlerCallback {
public:
    void handleMsg(uskb* msg) override {
        std::unique_ptr<uskb> owned(msg);
        tZYTPHdr hdr;
        memcpy(&hdr, msg->data(), sizeof(hdr));
        FUZZ_CHECK(hdr.len + zytp::kHeaderSize == msg->len(), "a message of another length than its header says");
    }
    void terminated() override {}
};

const int kOpenRequests = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gDLevel = 0;
    SyncDispatcher* d = new SyncDispatcher;
    Sink mng, tunnel;
    d->setMngHandlerCallback(&mng);
    d->setWebdavHandlerCallback(&tunnel);
    std::string sent;
    StringOutputStream out(sent);
    // Requests 1 to 4 wait for replies.
    for (int i = 0; i < kOpenRequests; ++i) {
        d->increaseRefCounter();
        std::unique_ptr<Request> r(d->createRequest(&out));
        r->close();
    }
    BufferInputStream in(reinterpret_cast<const char*>(data), static_cast<int>(size));
    d->ThreadReadStream(&in, nullptr);
    for (int seq = 1; seq <= kOpenRequests; ++seq) {
        d->increaseRefCounter();
        try {
            std::unique_ptr<Reply> r(d->getReply(seq));
            TLVInputStream body(seq, r->getInputStream(), false);
            char buf[512];
            for (int i = 0; i < 100000 && body.read(buf, sizeof(buf)) > 0; ++i) {
            }
        } catch (const Exception&) {
        }
    }
    d->stop();
    d->destroy();
    return 0;
}
