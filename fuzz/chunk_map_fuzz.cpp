// Map files come back from the portal: any bytes must be refused cleanly or
// read into a list that writes back to the same bytes and checks against its
// own name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/Chunk.h"
#include "cloud/ChunkMap.h"
#include "common/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char kKey[33] = "fuzzing-key-of-a-cloud-folder-32";
    std::string bytes(reinterpret_cast<const char*>(data), size);
    ChunkList list;
    MapName name(kKey, 32);
    try {
        ChunkMap::parse(bytes, list, &name);
    } catch (const Exception&) {
        if (list.getChunkSize() != 0) abort();  // a refused map adds nothing
        return 0;
    }
    if (ChunkMap::encode(list) != bytes) abort();
    for (int i = 0; i < list.getChunkSize(); ++i) {
        int length = list.findChunkByIndex(i)->getLength();
        if (length < 1 || length > ChunkFormat::kMaxChunkSize) abort();
    }
    ChunkList checked;
    try {
        ChunkMap::read(bytes, kKey, 32, name.finish(), checked);
    } catch (const Exception&) {
        abort();  // its own name must match
    }
    if (checked.getChunkSize() != list.getChunkSize()) abort();
    return 0;
}
