#pragma once

#include "common/Streams.h"

// The first length bytes of another stream (not owned), whatever it holds
// past them: a file appended to while it is read is stored at the size it
// had when opened. Offsets are the other stream's. One thread at a time.
class PrefixInputStream : public InputStream {
public:
    PrefixInputStream(InputStream* in, long long length) : mIn(in), mLength(length) {}

    int read(char* buf, int len) override {
        long long left = mLength - mPosition;
        if (left <= 0) return 0;
        if (len > left) len = static_cast<int>(left);
        int got = mIn->read(buf, len);
        if (got > 0) mPosition += got;
        return got;
    }
    void close() override { mIn->close(); }
    bool eof() override { return mPosition >= mLength || mIn->eof(); }
    int seekg(long long position) override {
        int rc = mIn->seekg(position);
        if (rc == 0) mPosition = position;
        return rc;
    }

private:
    InputStream* mIn;
    long long mLength;
    long long mPosition = 0;
};
