#pragma once

#include <string>

#include "cloud/ChunkFormat.h"
#include "cloud/HmacSha1.h"

class ChunkData;
class ChunkList;

// The name of a map while its chunks are added: HMAC-SHA1 under the folder
// key over the ids in map order, repeats included. One thread at a time.
class MapName {
public:
    MapName(const char* key, int keyLength);

    void addId(const char* id) { mHmac.update(id, ChunkFormat::kIdSize); }
    // Drops the ids added so far.
    void restart() { mHmac.reset(); }
    bool hasKey(const char* key, int keyLength) const {
        return mHmac.hasKey(key, keyLength > 0 ? static_cast<size_t>(keyLength) : 0);
    }
    // 40 lower-case hex digits; the object then starts a new name.
    std::string finish();
    // The same into out (41 bytes, zero-terminated).
    void finish(char* out);

private:
    HmacSha1 mHmac;
};

// Map files: one 23-byte record per chunk position (id, then the plain length
// in 24 bits, big-endian), in map order.
namespace ChunkMap {

// The records of every position of list.
std::string encode(ChunkList& list);
// One record.
std::string encodeRecord(const ChunkData& chunk);

// Appends the records of bytes to list (offset 0, not sent) and their ids
// to name when given. A trailing partial record, a length of 0 or above the
// largest chunk, or one id with two lengths is refused with Exception "Map
// file data is incorrect", with nothing of that map added.
void parse(const std::string& bytes, ChunkList& list, MapName* name);

// parse, then the map's recomputed name must equal expectedName over its 40
// digits; otherwise "Compare received map name with the requested failed"
// goes to the debug log and the same Exception is thrown.
void read(const std::string& bytes, const char* key, int keyLength,
          const std::string& expectedName, ChunkList& list);

}  // namespace ChunkMap
