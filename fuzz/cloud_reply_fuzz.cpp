// The readers of the cloud file system's replies (listings, missing-chunk
// runs, snapshot ids, metadata pairs, folder and transaction ids, the error
// block): the first byte picks the reader, the second the chunk count of a
// missing-chunk query, the rest is the reply element. Any bytes are read or
// refused with an exception; no run leaves the map it was asked about.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudMessages.h"
#include "cloud/CloudProtocol.h"
#include "common/BufferStream.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "fuzz/support/FuzzSupport.h"
#include "nas/portal/TLVInputStream.h"

namespace {

const size_t kHeader = 2;
const int kMaxEntries = 100000;

void readListing(TLVInputStream& reply) {
    std::unique_ptr<InputStream> list(reply.readMsg(cloudproto::kTagNameList, true));
    if (!list) return;
    CloudFile entry;
    for (int i = 0; i < kMaxEntries && !list->eof(); ++i) {
        std::unique_ptr<InputStream> e(list->readMsg(cloudproto::kTagData, false));
        if (!e) break;
        CloudMessages::readListingEntry(static_cast<TLVInputStream&>(*e), entry);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gDLevel = 0;
    if (size < kHeader) return 0;
    int reader = data[0] % 7;
    int chunkCount = data[1];
    try {
        BufferInputStream in(reinterpret_cast<const char*>(data) + kHeader,
                             static_cast<int>(size - kHeader));
        TLVInputStream reply(1, &in, false);
        switch (reader) {
            case 0: readListing(reply); break;
            case 1: {
                std::vector<int> missing;
                CloudMessages::readMissingChunks(reply, chunkCount, missing);
                for (int index : missing)
                    FUZZ_CHECK(index >= 0 && index < chunkCount, "a missing chunk outside the map");
                break;
            }
            case 2: CloudMessages::readSnapshotId(reply); break;
            case 3: {
                std::vector<std::string> ids;
                CloudMessages::readSnapshotIds(reply, ids);
                break;
            }
            case 4: {
                std::vector<std::pair<std::string, std::string>> pairs;
                CloudMessages::readMetadataPairs(reply, pairs);
                break;
            }
            case 5: CloudMessages::readFolderId(reply); break;
            default: CloudMessages::readTransactionId(reply); break;
        }
    } catch (const MsgException& e) {
        int code = e.getMsgErrorTagID();
        FUZZ_CHECK(code >= -32768 && code <= 65535, "an error code wider than its 16 bits");
    } catch (const Exception&) {
    }
    return 0;
}
