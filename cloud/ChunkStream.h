#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "cloud/ChunkFormat.h"
#include "cloud/RabinHash32.h"

class Chunk;
class InputStream;

// Tuning of the chunk boundaries, set by the backup configuration on the main
// thread while a backup thread may be chunking. Each ChunkStream takes one
// snapshot of both when it is made, so one map is cut under one setting.
extern std::atomic<int32_t> gChunkStreamBoundaryMask;  // default 0xFFFF
extern std::atomic<int32_t> gChunkStreamMinSize;       // default 1024

// Cuts an input stream into content-defined chunks: a chunk ends where the
// rolling fingerprint ANDed with the mask equals the mask ANDed with 0x3D,
// once the chunk holds at least the minimum size, or at 256 KiB. The
// fingerprint runs on across chunks for the stream's life.
//
// Reads are of at most 1024 bytes; a stream over a file should buffer below
// it (FileInputStream does). They land in the chunk buffer itself, behind
// the chunk being cut, and are fingerprinted there: the 48 bytes before a
// chunk's first byte hold the fingerprint's window. The input is not owned
// and is never closed. One thread at a time.
class ChunkStream {
public:
    static const int kReadSize = 1024;
    static const uint32_t kBoundaryPattern = 0x3D;
    // The bytes a stream works in: the window, a chunk, one read.
    static const int kBufferSize = RabinHash32::kWindowSize + ChunkFormat::kMaxChunkSize + kReadSize;

    // buffer: kBufferSize bytes to work in, kept by the caller for many
    // streams one after another (null: the stream allocates its own).
    explicit ChunkStream(InputStream* in, char* buffer = nullptr);
    ~ChunkStream();
    ChunkStream(const ChunkStream&) = delete;
    ChunkStream& operator=(const ChunkStream&) = delete;

    // 1 with the next chunk in chunk (its id keyed with key), 0 when the
    // input is exhausted. The chunk's bytes stay valid until the next call
    // or the stream's end. Exceptions of the input pass through.
    int getNextChunk(const char* key, int keyLength, Chunk& chunk);
    // The same cut without naming the chunk: 1 with its bytes and length
    // (valid as above), 0 at the end.
    int nextChunk(const char*& data, int& length);

private:
    int emit(int length, const char*& data, int& out);
    // Moves the window and the bytes read behind the last chunk to the front.
    void dropEmitted();

    InputStream* mIn;  // not owned
    std::unique_ptr<RabinHash32> mHash;
    // The window, then the chunk, then room for one read past its end.
    std::unique_ptr<char[]> mOwnBuffer;
    char* mBuffer;
    char* mChunk;        // mBuffer + the window
    int mChunkLength = 0;
    int mPending = 0;    // bytes behind the chunk not yet fingerprinted
    int mEmitted = -1;   // length of the chunk handed out, dropped at the next call
    int mFedEnd = 0;     // end of the fingerprinted bytes of that chunk
    uint32_t mMask;
    uint32_t mPattern;
    // The chunk length from which the boundary test applies, 1 to 256 KiB.
    int mTestFrom;
};
