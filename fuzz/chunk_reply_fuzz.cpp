// Chunk payloads come back from the portal: any bytes must be refused
// cleanly or give a chunk whose id is the one asked for. The first byte
// picks the folder's mode, the next 20 the id asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cloud/Chunk.h"
#include "cloud/ChunkFormat.h"
#include "cloud/ChunkPayloadReader.h"
#include "cloud/CloudFolder.h"
#include "common/BufferStream.h"
#include "common/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char kKey[33] = "fuzzing-key-of-a-cloud-folder-32";
    static std::unique_ptr<char[]> buffer(new char[ChunkFormat::kMaxChunkSize]);
    if (size < 1 + ChunkFormat::kIdSize) return 0;
    CloudFolder folder;
    folder.init(1, (data[0] & 1) != 0, (data[0] & 2) != 0, kKey);
    const char* id = reinterpret_cast<const char*>(data + 1);
    size_t offset = 1 + ChunkFormat::kIdSize;
    BufferInputStream payload(reinterpret_cast<const char*>(data + offset),
                              static_cast<int>(size - offset));
    // Both inflaters, in turn.
    static ChunkPayloadReader fast(GzipMemberDecoder::Backend::Fast);
    static ChunkPayloadReader zlib(GzipMemberDecoder::Backend::Zlib);
    ChunkPayloadReader& reader = (data[0] & 4) != 0 ? zlib : fast;
    int length;
    try {
        length = reader.decode(folder, id, &payload, buffer.get(), -1);
    } catch (const Exception&) {
        return 0;
    }
    if (length < 0 || length > ChunkFormat::kMaxChunkSize) abort();
    Chunk check(buffer.get(), length, folder.getShareKey(), ChunkFormat::kFolderKeySize);
    if (memcmp(check.getChunkId(), id, ChunkFormat::kIdSize) != 0) abort();
    // Without filters the chunk is the payload after its flag byte.
    if ((data[0] & 3) == 0 &&
        (size - offset != static_cast<size_t>(length) + 1 ||
         memcmp(buffer.get(), data + offset + 1, static_cast<size_t>(length)) != 0)) {
        abort();
    }
    return 0;
}
