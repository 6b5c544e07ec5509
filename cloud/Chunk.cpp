/*
 * Names chunks by a keyed hash of their bytes and keeps the chunks of a map by position and by id.
 * The list stores its entries in the map and only pointers to them in the sequence, so a lookup by
 * either route reaches the same entry and sees the same sent mark.
 */
#include "cloud/Chunk.h"

#include <cstring>

#include "cloud/HmacSha1.h"

Chunk::Chunk() { memset(mId, 0, sizeof(mId)); }

Chunk::Chunk(const char* data, int length, const char* key, int keyLength) : Chunk() {
    setChunk(data, length, key, keyLength);
}

Chunk::~Chunk() = default;

void Chunk::setChunk(const char* data, int length, const char* key, int keyLength) {
    mData = data;
    mLength = length;
    generateId(key, keyLength);
}

void Chunk::generateId(const char* key, int keyLength) {
    size_t keySize = keyLength > 0 ? static_cast<size_t>(keyLength) : 0;
    // The keyed state is rebuilt only when the key differs from the last one; a negative key
    // length counts as zero.
    if (!mHmac || !mHmac->hasKey(key, keySize)) mHmac.reset(new HmacSha1(key, keySize));
    size_t length = mLength > 0 ? static_cast<size_t>(mLength) : 0;
    mHmac->digest(mData, length, reinterpret_cast<unsigned char*>(mId));
    mId[ChunkFormat::kIdSize] = '\0';
}

ChunkData::ChunkData(const char* id, int length, long long offset, bool sent)
    : mLength(length), mOffset(offset), mSent(sent) {
    memcpy(mId, id, sizeof(mId));
}

bool cmp_str::operator()(const ChunkData& a, const ChunkData& b) const {
    return memcmp(a.getChunkId(), b.getChunkId(), ChunkFormat::kIdSize) < 0;
}

ChunkList::Key ChunkList::keyOf(const char* id) {
    Key key;
    memcpy(key.data(), id, key.size());
    return key;
}

void ChunkList::addChunk(const ChunkData& chunk) {
    // For ids A, B, A this leaves two entries and three positions, the first and third pointing to
    // the same entry.
    auto it = mEntries.emplace(keyOf(chunk.getChunkId()), chunk).first;
    mSequence.push_back(&it->second);
}

ChunkData* ChunkList::findChunkByKey(const char* id) {
    auto it = mEntries.find(keyOf(id));
    return it == mEntries.end() ? nullptr : &it->second;
}

ChunkData* ChunkList::findChunkByIndex(int index) {
    if (index < 0 || index >= getChunkSize()) return nullptr;
    return mSequence[index];
}

void ChunkList::clearChunkList() {
    // The positions point into the entries, so both go together; pointers got from the find
    // methods or getChunkList are dead afterwards.
    mSequence.clear();
    mEntries.clear();
}
