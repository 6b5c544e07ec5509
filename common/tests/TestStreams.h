#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/Exception.h"
#include "common/StringUtils.h"
#include "common/Streams.h"
#include "testsupport/TempDir.h"

// Stream peers shared by the stream tests.
namespace teststreams {

// Collects everything written, counting the writes.
class StringOutputStream : public OutputStream {
public:
    void write(char* data, int len) override {
        if (mClosed)
            throw IOException("write after close");
        mData.append(data, len);
        ++mWrites;
    }
    void close() override { ++mCloses; mClosed = true; }
    void flush() override { ++mFlushes; }

    std::string mData;
    int mWrites = 0;
    int mFlushes = 0;
    int mCloses = 0;
    bool mClosed = false;
};

// Serves a string in reads of at most `chunk` bytes. Its eof() turns true
// only after a read has returned 0, so filters cannot lean on it.
class ChunkedInputStream : public InputStream {
public:
    explicit ChunkedInputStream(std::string data, int chunk = 1 << 30)
        : mData(std::move(data)), mChunk(chunk) {}
    int read(char* buf, int len) override {
        ++mReads;
        int n = std::min<int>({len, mChunk, static_cast<int>(mData.size() - mPos)});
        if (n <= 0) {
            mEnded = true;
            return 0;
        }
        memcpy(buf, mData.data() + mPos, n);
        mPos += n;
        return n;
    }
    void close() override { ++mCloses; }
    bool eof() override { return mEnded; }

    std::string mData;
    int mChunk;
    size_t mPos = 0;
    bool mEnded = false;
    int mReads = 0;
    int mCloses = 0;
};

inline std::string toHex(const std::string& s) {
    return StringUtils::hexEncode(s.data(), static_cast<unsigned>(s.size()));
}

inline std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Reads a stream to its end with reads of `len` bytes.
inline std::string readAll(InputStream& in, int len, int maxReads = 10000000) {
    std::string out;
    std::vector<char> buf(len);
    for (int i = 0; i < maxReads; ++i) {
        int n = in.read(buf.data(), len);
        if (n == 0)
            return out;
        out.append(buf.data(), n);
    }
    throw Exception("stream did not end");
}

// Compressible and incompressible stretches, reproducible.
inline std::string mixedData(size_t size, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(size);
    const std::string words[] = {"backup ", "chunk ", "portal ", "folder ", "snapshot\n"};
    while (out.size() < size) {
        if (rng() % 2) {
            for (int i = 0; i < 500; ++i)
                out += words[rng() % 5];
        } else {
            for (int i = 0; i < 2000; ++i)
                out += static_cast<char>(rng() & 0xff);
        }
    }
    out.resize(size);
    return out;
}

// Runs a shell command; true when it exited with 0.
inline bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

}  // namespace teststreams
