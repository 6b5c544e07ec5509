#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "common/Streams.h"

// Input from a stdio FILE it owns: close() closes it once, and the destructor
// closes it if still open. Offsets are 64-bit on every target. One thread at
// a time.
class FileInputStream : public InputStream {
public:
    // With bufferSize, the FILE (on which nothing has been read yet) reads
    // through a buffer of that size, so small reads cost no system calls.
    explicit FileInputStream(FILE* file, size_t bufferSize = 0);
    ~FileInputStream() override;
    FileInputStream(const FileInputStream&) = delete;
    FileInputStream& operator=(const FileInputStream&) = delete;

    // The bytes read, 0 at the end; Exception "Failed to read input file"
    // on an error.
    int read(char* buffer, int n) override;
    bool eof() override;
    // 0 on success (beyond the end too), non-zero on failure.
    int seekg(long long offset) override;
    void close() override;
    // True when the file's stamp (sameContentStamp) is no longer what it
    // was when the stream was made, or can't be read: it was written to
    // meanwhile, in place perhaps, and what was read may mix two versions.
    // Before close.
    bool changedSinceOpened() const;
    // The description taken when the stream was made, and the descriptor.
    const struct stat64& opened() const { return mOpened; }
    int descriptor() const { return fileno(mFile); }

private:
    FILE* mFile;
    std::unique_ptr<char[]> mBuffer;  // outlives the FILE's use of it
    bool mClosed = false;
    bool mStamped = false;
    struct stat64 mOpened {};
};

// Output to a file descriptor it owns, opened at the file's start: close()
// closes it once, and the destructor closes it if still open. Small writes
// gather in a buffer; each write goes to its offset (no seek of its own).
// One thread at a time.
class FileOutputStream : public OutputStream {
public:
    explicit FileOutputStream(int fd);
    ~FileOutputStream() override;
    FileOutputStream(const FileOutputStream&) = delete;
    FileOutputStream& operator=(const FileOutputStream&) = delete;

    // Exception "Write failure: not all data written" on a short write.
    void write(char* data, int n) override;
    // 0, or -1 for a negative offset.
    int seekp(long long offset) override;
    // Writes what is buffered and closes once; a failure throws as a short
    // write does, so a full disk is never taken for a complete file.
    void close() override;
    // Every byte written so far handed to the file (throws as close does);
    // the file's descriptor, for its owner, mode and times. Before close.
    int flushedFd();
    // For a new, empty file whose every byte is written once: whole blocks
    // of zeros are passed over and left as holes where the file system
    // keeps them, and the file gets its full size when it is flushed, so
    // it reads the same as if every zero had been written.
    void leaveHoles() { mHoles = true; }

private:
    static const size_t kBufferSize = 16384;
    // Writes the buffer at its offset.
    void drain();
    // n bytes at offset at, whole or Exception; with holes, whole blocks
    // of zeros are passed over.
    void put(const char* data, size_t n, long long at);
    void writeAt(const char* data, size_t n, long long at);
    // Sets the size to the end of what was written, when holes may have
    // left it short.
    void extend();

    int mFd;
    bool mClosed = false;
    long long mPosition = 0;
    std::unique_ptr<char[]> mBuffer;  // made at the first small write
    size_t mFill = 0;
    long long mBufferAt = 0;  // the file offset of mBuffer[0]
    bool mHoles = false;
    long long mEnd = 0;  // the end of what was written
};

