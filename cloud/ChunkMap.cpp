/*
 * Turns chunk lists into map bytes and back, and checks a received map against its name. Reading
 * goes through parse, which checks the records and feeds their ids in order to a MapName; read
 * then compares the finished name before the caller's list gets anything.
 */
#include "cloud/ChunkMap.h"

#include <vector>

#include "cloud/Chunk.h"
#include "common/ByteReader.h"
#include "common/ByteWriter.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringUtils.h"

namespace {

const char kIncorrect[] = "Map file data is incorrect";

}  // namespace

MapName::MapName(const char* key, int keyLength)
    : mHmac(key, keyLength > 0 ? static_cast<size_t>(keyLength) : 0) {}

std::string MapName::finish() {
    unsigned char digest[HmacSha1::kDigestSize];
    mHmac.final(digest);
    // Starts the hash afresh, so the ids of a finished map don't count in the next name.
    mHmac.reset();
    return StringUtils::hexEncode(reinterpret_cast<const char*>(digest), sizeof(digest));
}

// The buffer must hold kMapNameLength + 1 bytes: 40 hex digits and the closing zero.
void MapName::finish(char* out) {
    std::string hex = finish();
    hex.copy(out, ChunkFormat::kMapNameLength);
    out[ChunkFormat::kMapNameLength] = '\0';
}

namespace ChunkMap {

namespace {

void writeRecord(ByteWriter& out, const ChunkData& chunk) {
    out.bytes(chunk.getChunkId(), ChunkFormat::kIdSize);
    // A full chunk of 0x40000 bytes is written as 04 00 00.
    out.u24be(static_cast<uint32_t>(chunk.getLength()));
}

}  // namespace

std::string encodeRecord(const ChunkData& chunk) {
    ByteWriter out;
    writeRecord(out, chunk);
    return out.take();
}

std::string encode(ChunkList& list) {
    ByteWriter out;
    out.reserve(static_cast<size_t>(list.getChunkSize()) * ChunkFormat::kRecordSize);
    for (const ChunkData* chunk : list.getChunkList()) writeRecord(out, *chunk);
    return out.take();
}

void parse(const std::string& bytes, ChunkList& list, MapName* name) {
    // 46 bytes are two records, while 50 are refused; empty input passes as a map without chunks.
    if (bytes.size() % ChunkFormat::kRecordSize != 0) throw Exception(kIncorrect);
    // Checked whole before anything is added, so a bad map leaves no trace.
    std::vector<ChunkData> records;
    records.reserve(bytes.size() / ChunkFormat::kRecordSize);
    ByteReader in(bytes);
    while (!in.atEnd()) {
        const char* id = reinterpret_cast<const char*>(in.take(ChunkFormat::kIdSize));
        uint32_t length = in.u24be();
        if (length == 0 || length > static_cast<uint32_t>(ChunkFormat::kMaxChunkSize))
            throw Exception(kIncorrect);
        records.emplace_back(id, static_cast<int>(length), 0, false);
    }
    // One id is one content: the same id with two lengths would rebuild a
    // file from the wrong number of bytes.
    ChunkList parsed;
    for (const ChunkData& chunk : records) {
        const ChunkData* seen = parsed.findChunkByKey(chunk.getChunkId());
        if (seen && seen->getLength() != chunk.getLength()) throw Exception(kIncorrect);
        parsed.addChunk(chunk);
    }
    // No record can be refused from here on. The ids reach the name in file order, repeats
    // included, since the name covers each position.
    for (const ChunkData& chunk : records) {
        list.addChunk(chunk);
        if (name) name->addId(chunk.getChunkId());
    }
}

void read(const std::string& bytes, const char* key, int keyLength,
          const std::string& expectedName, ChunkList& list) {
    MapName name(key, keyLength);
    // Parsed into a list of its own, because the name is known only after the last record; on a
    // mismatch the caller's list stays as it was.
    ChunkList received;
    parse(bytes, received, &name);
    // Just the first 40 characters count: a longer expected name matches by its start, a shorter
    // one never does. Case matters too, as the computed hex is lower-case.
    if (name.finish().compare(0, ChunkFormat::kMapNameLength, expectedName, 0,
                              ChunkFormat::kMapNameLength) != 0) {
        DlogFunc(1, "Compare received map name with the requested failed");
        throw Exception(kIncorrect);
    }
    // Appends behind whatever the list already holds, so several maps can be read into one list in
    // turn.
    for (const ChunkData* chunk : received.getChunkList()) list.addChunk(*chunk);
}

}  // namespace ChunkMap
