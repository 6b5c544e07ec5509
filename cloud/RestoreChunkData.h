#pragma once

#include <cstdint>
#include <cstring>

#include "cloud/ChunkFormat.h"

// One outstanding pipelined Block Get: its request's sequence number, the
// chunk asked for, and where the chunk belongs in the file being restored.
struct RestoreChunkData {
    RestoreChunkData() = default;
    RestoreChunkData(int sequence, const char* id, long long position)
        : mSequence(sequence), mPosition(position) {
        memcpy(mChunkId, id, sizeof(mChunkId));
    }
    void setData(const RestoreChunkData& other) { *this = other; }

    int32_t mSequence;
    char mChunkId[ChunkFormat::kIdSize];
    int64_t mPosition;
};
