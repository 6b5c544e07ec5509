/*
 * Rebuilds a chunk's plain bytes from its payload and proves them by recomputing the id. decode
 * takes the flag byte off the stream, readAll collects the rest in mPayload, and decodeBody
 * decrypts it there, then inflates or copies it into the caller's buffer. mPayload is not shrunk
 * between calls, so its contents count only up to the size readAll returned.
 */
#include "cloud/ChunkPayloadReader.h"

#include <cstring>

#include "cloud/ChunkFormat.h"
#include "cloud/CloudFolder.h"
#include "common/AesStream.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Streams.h"

namespace {

const int kIvSize = 16;
const size_t kReadPiece = 65536;

}  // namespace

ChunkPayloadReader::ChunkPayloadReader(GzipMemberDecoder::Backend backend)
    : mInflater(backend) {}

size_t ChunkPayloadReader::readAll(InputStream* payload) {
    size_t size = 0;
    for (;;) {
        if (mPayload.size() < size + kReadPiece) mPayload.resize(size + kReadPiece);
        int n = payload->read(mPayload.data() + size, static_cast<int>(kReadPiece));
        if (n <= 0) break;
        size += static_cast<size_t>(n);
        // Checked after each piece, so mPayload never grows past 1048576 + 65536 bytes however
        // long the stream runs.
        if (size > static_cast<size_t>(kMaxPayloadSize))
            throw Exception("Chunk payload is longer than any chunk's");
    }
    return size;
}

size_t ChunkPayloadReader::decodeBody(CloudFolder& folder, size_t size, char* buffer) {
    char* body = mPayload.data();
    aes_key_st* key = folder.getAesDecryptKey();
    if (key != nullptr) {
        if (size < static_cast<size_t>(kIvSize)) throw Exception("Failed to read iv ");
        unsigned char* cipher = reinterpret_cast<unsigned char*>(body + kIvSize);
        size = static_cast<size_t>(mDecrypter.decrypt(key, reinterpret_cast<unsigned char*>(body),
                                                      cipher, static_cast<int>(size - kIvSize),
                                                      cipher));
        body += kIvSize;
    }
    const size_t room = ChunkFormat::kMaxChunkSize;
    if (folder.shouldCompress()) return mInflater.decode(body, size, buffer, room);
    // Stored data is as long as the chunk itself, so this check is what keeps the copy inside the
    // caller's buffer.
    if (size > room) throw Exception("Received an invalid chunk");
    if (size != 0) memcpy(buffer, body, size);
    return size;
}

int ChunkPayloadReader::decode(CloudFolder& folder, const char* id, InputStream* payload,
                               char* buffer, int expected) {
    char flag;
    // The flag must be present, but its value is not looked at.
    if (payload->read(&flag, 1) != 1) throw Exception("Received an invalid chunk");
    size_t total = 0;
    try {
        total = decodeBody(folder, readAll(payload), buffer);
    } catch (const Exception& e) {
        // The size refusal in decodeBody is wrapped here too; the checks outside the try keep
        // their own text.
        throw Exception("Failed to get chunk from peer", e);
    }
    int length = static_cast<int>(total);
    mCheck.setChunk(buffer, length, folder.getShareKey(), ChunkFormat::kFolderKeySize);
    if (memcmp(mCheck.getChunkId(), id, ChunkFormat::kIdSize) != 0 ||
        (expected >= 0 && expected != length)) {
        DlogFunc(1, "Compare received chunk ID with the requested failed");
        throw Exception("Received an invalid chunk");
    }
    return length;
}
