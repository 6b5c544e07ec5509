// The runs of missing chunks a portal answers for one map: the first two
// bytes give the map's chunk count (up to a whole map), the rest is the
// reply element, whose runs may come in any order. Read or refused; what is
// read names chunks of the map only, each at most once and in map order, so
// no reply makes the upload send more than the map holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cloud/ChunkFormat.h"
#include "cloud/CloudMessages.h"
#include "common/BufferStream.h"
#include "common/Exception.h"
#include "fuzz/support/FuzzSupport.h"
#include "nas/portal/TLVInputStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setDebugLevel(0);
    if (size < 2) return 0;
    const int chunkCount = ((data[0] << 8) | data[1]) % (ChunkFormat::kChunksPerMap + 1);
    // What earlier maps of the file left in the list stays.
    std::vector<int> missing = {7};
    try {
        BufferInputStream in(reinterpret_cast<const char*>(data) + 2, static_cast<int>(size - 2));
        TLVInputStream reply(1, &in, false);
        CloudMessages::readMissingChunks(reply, chunkCount, missing);
    } catch (const Exception&) {
        return 0;
    }
    FUZZ_CHECK(!missing.empty() && missing[0] == 7, "the list of earlier maps changed");
    FUZZ_CHECK(missing.size() <= static_cast<size_t>(chunkCount) + 1,
               std::to_string(missing.size() - 1) + " missing of " + std::to_string(chunkCount));
    for (size_t i = 1; i < missing.size(); ++i) {
        FUZZ_CHECK(missing[i] >= 0 && missing[i] < chunkCount, "a missing chunk outside the map");
        FUZZ_CHECK(i == 1 || missing[i] > missing[i - 1], "a missing chunk twice or out of order");
    }
    return 0;
}
