/*
 * Cuts the input in place inside one buffer laid out as window, chunk, unread rest. nextChunk
 * reads behind the chunk, feeds the new bytes to the rolling hash and hands out a pointer when a
 * boundary or the size limit is reached. The handed-out bytes stay put until the next call, where
 * dropEmitted moves the window and the pending bytes to the front.
 */
#include "cloud/ChunkStream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cloud/Chunk.h"
#include "cloud/RabinHash32.h"
#include "common/Exception.h"
#include "common/Streams.h"

std::atomic<int32_t> gChunkStreamBoundaryMask{0xFFFF};
std::atomic<int32_t> gChunkStreamMinSize{1024};

ChunkStream::ChunkStream(InputStream* in, char* buffer) : mIn(in), mBuffer(buffer) {
    mHash.reset(new (std::nothrow) RabinHash32());
    if (!mHash) throw Exception("Failed to create a rabin hash function class");
    if (mBuffer == nullptr) {
        mOwnBuffer.reset(new (std::nothrow) char[kBufferSize]);
        if (!mOwnBuffer) throw Exception("Failed to allocate chunk buffer in ChunkStream class");
        mBuffer = mOwnBuffer.get();
    }
    const int window = RabinHash32::kWindowSize;
    // A lent buffer still holds the previous stream's bytes, which would otherwise leave the
    // window as if this stream had fed them.
    memset(mBuffer, 0, window);  // the window of a fresh fingerprint
    mChunk = mBuffer + window;

    int32_t mask = gChunkStreamBoundaryMask.load();
    int32_t minSize = gChunkStreamMinSize.load();
    mMask = static_cast<uint32_t>(mask);
    // Masking the pattern keeps a match possible under small masks: 0x1F gives 0x1D, and 0 gives
    // 0, which matches everywhere.
    mPattern = mMask & kBoundaryPattern;
    // Every chunk holds at least one byte, and at the largest size every
    // position cuts, whatever the minimum.
    mTestFrom = std::max(1, std::min(minSize, static_cast<int32_t>(ChunkFormat::kMaxChunkSize)));
}

ChunkStream::~ChunkStream() = default;

int ChunkStream::emit(int length, const char*& data, int& out) {
    mEmitted = length;
    data = mChunk;
    out = length;
    return 1;
}

void ChunkStream::dropEmitted() {
    if (mEmitted < 0) return;
    const int window = RabinHash32::kWindowSize;
    // The window moves first, because the second move overwrites the chunk's start. It ends at
    // mFedEnd, not mEmitted, since bytes sent out unfed at a pause never entered the fingerprint.
    memmove(mBuffer, mChunk + mFedEnd - window, window);
    memmove(mChunk, mChunk + mEmitted, mPending);
    mChunkLength = 0;
    mEmitted = -1;
}

int ChunkStream::getNextChunk(const char* key, int keyLength, Chunk& chunk) {
    const char* data = nullptr;
    int length = 0;
    if (!nextChunk(data, length)) return 0;
    chunk.setChunk(data, length, key, keyLength);
    return 1;
}

int ChunkStream::nextChunk(const char*& data, int& outLength) {
    dropEmitted();
    const int max = ChunkFormat::kMaxChunkSize;
    for (;;) {
        // Here either mChunkLength or mPending is 0, and a cut feeds at least one byte, so
        // mPending is at most 1023 and the requested size is never 0.
        int got = mIn->read(mChunk + mChunkLength + mPending, kReadSize - mPending);
        if (got <= 0) {
            // The end: what is pending was never fingerprinted and goes out
            // whole, without a boundary test.
            if (mPending == 0 && mChunkLength == 0) return 0;
            int take = std::min(max - mChunkLength, mPending);
            mFedEnd = mChunkLength;
            mPending -= take;
            return emit(mChunkLength + take, data, outLength);
        }
        mPending += got;
        while (mPending > 0) {
            // Feed no further than the largest chunk; test from mTestFrom on.
            int span = std::min(mPending, max - mChunkLength);
            // With a minimum of 1024 and an empty chunk, 1023 bytes go untested and the 1024th is
            // the first that can cut.
            int quiet = std::max(0, mTestFrom - mChunkLength - 1);
            bool matched = false;
            int fed = static_cast<int>(
                mHash->scanAfterWindow(reinterpret_cast<const uint8_t*>(mChunk + mChunkLength),
                                       span, quiet, mMask, mPattern, matched));
            mChunkLength += fed;
            mPending -= fed;
            if (matched || mChunkLength == max) {
                mFedEnd = mChunkLength;
                return emit(mChunkLength, data, outLength);
            }
        }
    }
}
