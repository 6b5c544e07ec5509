#pragma once

#include <functional>
#include <memory>

#include "common/Streams.h"

// Reads the stream below in large reads and serves small reads from memory:
// the link's reader takes a message header of 6 bytes and its payload, and
// one TLS read then yields a whole record instead of a few bytes. Failures
// and time-outs of the stream below pass through unchanged; bytes already
// taken are kept, so a read interrupted by a time-out resumes in step. One
// thread at a time; the stream below is not owned.
class ReadAheadInputStream : public InputStream {
public:
    static const int kBufferSize = 16384;  // one TLS record

    explicit ReadAheadInputStream(InputStream* in);
    ReadAheadInputStream(const ReadAheadInputStream&) = delete;
    ReadAheadInputStream& operator=(const ReadAheadInputStream&) = delete;

    // Buffered bytes first; with none, one read below (straight into buf
    // when it is at least as large as the buffer). 0 at the end, and a
    // negative result below passes on.
    int read(char* buf, int len) override;
    void close() override {}
    bool eof() override { return false; }

    // Up to len buffered bytes in place, reading below when none are; the
    // view lasts until the next call. *got is 0 at the end, negative on a
    // negative result below.
    const char* take(int len, int* got);

    // Called before each read of the stream below, which may wait.
    void beforeReadingBelow(std::function<void()> f) { mBeforeRead = std::move(f); }

private:
    // One read below into the emptied buffer; its result.
    int refill();

    InputStream* mIn;  // not owned
    std::unique_ptr<char[]> mBuffer;
    int mPos = 0;
    int mEnd = 0;
    std::function<void()> mBeforeRead;
};
