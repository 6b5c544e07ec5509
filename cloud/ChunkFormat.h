#pragma once

#include <cstdint>

// Sizes of chunks, chunk ids, map records and map names as the cloud stores
// them. Chunk boundaries and ids decide what the cloud already holds, so none
// of these may change without every stored backup becoming foreign.
namespace ChunkFormat {

// HMAC-SHA1 of the chunk's plain bytes under the folder key.
const int kIdSize = 20;
// The folder key that ids, map names and payloads are keyed with.
const int kFolderKeySize = 32;
// No chunk is longer; its length always fits a map record's 24 bits.
const int kMaxChunkSize = 0x40000;
// Chunks listed by one map file.
const int kChunksPerMap = 10000;

// A map record: the 20-byte id, then the plain length as 24 bits, most
// significant byte first.
const int kRecordSize = 23;
const int kRecordLengthOffset = kIdSize;

// A map name: lower-case hex of HMAC-SHA1 over the map's ids in order.
const int kMapNameLength = 2 * kIdSize;

}  // namespace ChunkFormat
