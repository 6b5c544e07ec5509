#pragma once

#include <vector>

#include "cloud/Chunk.h"
#include "common/AesStream.h"
#include "common/GzipMemberDecoder.h"

class CloudFolder;
class InputStream;

// Turns a chunk payload as the portal hands it back (flag byte, then the
// data through the folder's encryption and compression) into the chunk's
// plain bytes. The payload is bounded, so it is read whole and then
// decrypted in place and inflated in one pass each, instead of trickling
// through stream filters. The folder's settings decide, not the payload.
// One object serves many chunks. One thread at a time.
class ChunkPayloadReader {
public:
    // More than any payload of a 256 KiB chunk can take.
    static const int kMaxPayloadSize = 1 << 20;

    explicit ChunkPayloadReader(GzipMemberDecoder::Backend backend =
                                    GzipMemberDecoder::Backend::Fast);
    ChunkPayloadReader(const ChunkPayloadReader&) = delete;
    ChunkPayloadReader& operator=(const ChunkPayloadReader&) = delete;

    // Reads payload to its end and decodes it into buffer (room for the
    // largest chunk); checks the chunk against id and, when expected is not
    // negative, its length. Returns the length. A payload that can't be
    // decoded throws "Failed to get chunk from peer" with the cause; a wrong
    // chunk throws "Received an invalid chunk".
    int decode(CloudFolder& folder, const char* id, InputStream* payload, char* buffer,
               int expected);

private:
    // The payload after its flag byte, into mPayload; its size.
    size_t readAll(InputStream* payload);
    size_t decodeBody(CloudFolder& folder, size_t size, char* buffer);

    std::vector<char> mPayload;
    GzipMemberDecoder mInflater;
    AesCbcDecrypter mDecrypter;  // keeps the folder key's cipher between chunks
    Chunk mCheck;  // keeps the folder key's HMAC state between chunks
};
