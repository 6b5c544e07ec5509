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

ChunkStream::ChunkStream(InputStream* in) : mIn(in) {
    mHash.reset(new (std::nothrow) RabinHash32());
    if (!mHash) throw Exception("Failed to create a rabin hash function class");
    mChunk.reset(new (std::nothrow) char[ChunkFormat::kMaxChunkSize]);
    if (!mChunk) throw Exception("Failed to allocate chunk buffer in ChunkStream class");
    memset(mInput, 0, sizeof(mInput));

    int32_t mask = gChunkStreamBoundaryMask.load();
    int32_t minSize = gChunkStreamMinSize.load();
    mMask = static_cast<uint32_t>(mask);
    mPattern = mMask & kBoundaryPattern;
    // Every chunk holds at least one byte, and at the largest size every
    // position cuts, whatever the minimum.
    mTestFrom = std::max(1, std::min(minSize, static_cast<int32_t>(ChunkFormat::kMaxChunkSize)));
}

ChunkStream::~ChunkStream() = default;

int ChunkStream::emit(int length, const char*& data, int& out) {
    mChunkLength = 0;
    data = mChunk.get();
    out = length;
    return 1;
}

int ChunkStream::getNextChunk(const char* key, int keyLength, Chunk& chunk) {
    const char* data = nullptr;
    int length = 0;
    if (!nextChunk(data, length)) return 0;
    chunk.setChunk(data, length, key, keyLength);
    return 1;
}

int ChunkStream::nextChunk(const char*& data, int& outLength) {
    for (;;) {
        int got = mIn->read(mInput + mPending, kReadSize - mPending);
        if (got <= 0) {
            // The end: what is pending was never fingerprinted and goes out
            // whole, without a boundary test.
            if (mPending == 0 && mChunkLength == 0) return 0;
            int take = std::min(ChunkFormat::kMaxChunkSize - mChunkLength, mPending);
            memcpy(mChunk.get() + mChunkLength, mInput, take);
            int length = mChunkLength + take;
            mPending -= take;
            memmove(mInput, mInput + take, mPending);
            return emit(length, data, outLength);
        }
        int n = mPending + got;
        int i = 0;
        while (i < n) {
            // Feed no further than the largest chunk; test from mTestFrom on.
            int span = std::min(n - i, ChunkFormat::kMaxChunkSize - mChunkLength);
            int quiet = std::max(0, mTestFrom - mChunkLength - 1);
            bool matched = false;
            int fed = static_cast<int>(mHash->scan(reinterpret_cast<const uint8_t*>(mInput + i),
                                                   span, quiet, mMask, mPattern, matched));
            memcpy(mChunk.get() + mChunkLength, mInput + i, fed);
            mChunkLength += fed;
            i += fed;
            if (matched || mChunkLength == ChunkFormat::kMaxChunkSize) {
                mPending = n - i;
                memmove(mInput, mInput + i, mPending);
                return emit(mChunkLength, data, outLength);
            }
        }
        mPending = 0;
    }
}
