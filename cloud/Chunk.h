#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "cloud/ChunkFormat.h"

class HmacSha1;

// One chunk in hand: its bytes (not owned: they lie in a chunker's or an
// upload's buffer) and its id, the HMAC-SHA1 of the bytes under the folder
// key. The id is followed by a zero byte. The keyed hash state is kept
// between chunks, so naming many chunks under one key costs only hashing.
//
// One thread at a time.
class Chunk {
public:
    Chunk();
    Chunk(const char* data, int length, const char* key, int keyLength);
    ~Chunk();
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;

    // Keeps the data pointer and length, then computes the id.
    void setChunk(const char* data, int length, const char* key, int keyLength);
    void generateId(const char* key, int keyLength);

    const char* getChunkId() const { return mId; }
    const char* getChunkData() const { return mData; }
    int getChunkLength() const { return mLength; }

private:
    char mId[ChunkFormat::kIdSize + 1];
    const char* mData = nullptr;
    int mLength = 0;
    std::unique_ptr<HmacSha1> mHmac;
};

// One entry of a chunk list, a plain value.
class ChunkData {
public:
    ChunkData(const char* id, int length, long long offset, bool sent);

    const char* getChunkId() const { return mId; }
    int getLength() const { return mLength; }
    // Where the chunk lies in the local file it was cut from (0 from a map).
    long long getOffset() const { return mOffset; }
    bool isSent() const { return mSent; }
    void setSent(bool sent) { mSent = sent; }

private:
    char mId[ChunkFormat::kIdSize];
    int32_t mLength;
    int64_t mOffset;
    bool mSent;
};

// The order of chunk ids: their bytes compared as unsigned, as memcmp does.
struct cmp_str {
    bool operator()(const ChunkData& a, const ChunkData& b) const;
};

// The chunks of one map in file order. Each distinct id has one entry, made
// by its first occurrence; every position of the map refers to the entry of
// its id, so marking an entry sent marks all its positions.
//
// One thread at a time.
class ChunkList {
public:
    ChunkList() = default;
    ChunkList(const ChunkList&) = delete;
    ChunkList& operator=(const ChunkList&) = delete;

    // A known id keeps its first entry; the position is appended either way.
    void addChunk(const ChunkData& chunk);
    // Null when absent.
    ChunkData* findChunkByKey(const char* id);
    ChunkData* findChunkByIndex(int index);
    // The positions in map order.
    std::vector<ChunkData*> getChunkList() const { return mSequence; }
    // Positions, repeats included.
    int getChunkSize() const { return static_cast<int>(mSequence.size()); }
    // Distinct ids.
    int getDistinctCount() const { return static_cast<int>(mEntries.size()); }
    void clearChunkList();

private:
    using Key = std::array<unsigned char, ChunkFormat::kIdSize>;
    static Key keyOf(const char* id);

    // std::array orders its unsigned bytes as memcmp does; map nodes never
    // move, so the positions' pointers stay valid.
    std::map<Key, ChunkData> mEntries;
    std::vector<ChunkData*> mSequence;
};
