#include "cloud/FileStreams.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "cloud/ContentStamp.h"
#include "common/Exception.h"

FileInputStream::FileInputStream(FILE* file, size_t bufferSize) : mFile(file) {
    if (mFile && bufferSize > 0) {
        mBuffer.reset(new char[bufferSize]);
        setvbuf(mFile, mBuffer.get(), _IOFBF, bufferSize);
    }
    mStamped = mFile && ::fstat64(fileno(mFile), &mOpened) == 0;
}

bool FileInputStream::changedSinceOpened() const {
    struct stat64 now;
    return !mStamped || mClosed || ::fstat64(fileno(mFile), &now) != 0 ||
           !sameContentStamp(mOpened, now);
}

FileInputStream::~FileInputStream() {
    if (!mClosed && mFile) fclose(mFile);
}

int FileInputStream::read(char* buffer, int n) {
    if (n <= 0) return 0;
    size_t got = fread(buffer, 1, static_cast<size_t>(n), mFile);
    if (got < static_cast<size_t>(n) && ferror(mFile) && !feof(mFile))
        throw Exception("Failed to read input file");
    return static_cast<int>(got);
}

bool FileInputStream::eof() { return feof(mFile) != 0; }

int FileInputStream::seekg(long long offset) {
    return fseeko64(mFile, static_cast<off64_t>(offset), SEEK_SET);
}

void FileInputStream::close() {
    if (mClosed) return;
    mClosed = true;
    fclose(mFile);
}

FileOutputStream::FileOutputStream(int fd) : mFd(fd) {}

FileOutputStream::~FileOutputStream() {
    if (mClosed || mFd < 0) return;
    try {
        drain();
    } catch (const Exception&) {
    }
    ::close(mFd);
}

namespace {

// The block a hole is made of on the usual file systems.
const size_t kHoleBlock = 4096;

bool allZero(const char* data, size_t n) {
    static const char zeros[kHoleBlock] = {0};
    return n <= kHoleBlock && memcmp(data, zeros, n) == 0;
}

}  // namespace

void FileOutputStream::put(const char* data, size_t n, long long at) {
    if (n == 0) return;
    if (at + static_cast<long long>(n) > mEnd) mEnd = at + static_cast<long long>(n);
    if (!mHoles) {
        writeAt(data, n, at);
        return;
    }
    // Cut at the aligned blocks. Zeros of a block's part are passed over
    // too: each byte is written once and unwritten ones read as zeros, so a
    // block of zeros that two writes share (a chunk boundary in it) stays a
    // hole; one written in part by data is the file system's to allocate.
    while (n > 0) {
        size_t head = kHoleBlock - static_cast<size_t>(at % static_cast<long long>(kHoleBlock));
        size_t take = head < n ? head : n;
        size_t run = 0;  // bytes to write from data, ending before a zero block
        size_t block = take;
        while (run < n) {
            block = run == 0 ? take : (n - run < kHoleBlock ? n - run : kHoleBlock);
            if (allZero(data + run, block)) break;
            run += block;
        }
        if (run > 0) {
            writeAt(data, run, at);
        } else {
            run = block;  // one zero block, or its part, passed over
        }
        data += run;
        n -= run;
        at += static_cast<long long>(run);
    }
}

void FileOutputStream::extend() {
    if (!mHoles || mEnd == 0) return;
    struct stat64 st;
    if (::fstat64(mFd, &st) == 0 && st.st_size >= mEnd) return;
    if (::ftruncate64(mFd, static_cast<off64_t>(mEnd)) == 0) return;
    // A file system that can't set a size this way still writes a last zero.
    const char zero = 0;
    writeAt(&zero, 1, mEnd - 1);
}

void FileOutputStream::writeAt(const char* data, size_t n, long long at) {
    while (n > 0) {
        ssize_t done = ::pwrite64(mFd, data, n, static_cast<off64_t>(at));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            if (done == 0) errno = ENOSPC;
            throw Exception("Write failure: not all data written", Exception(strerror(errno)));
        }
        data += done;
        n -= static_cast<size_t>(done);
        at += done;
    }
}

void FileOutputStream::drain() {
    if (mFill == 0) return;
    size_t fill = mFill;
    mFill = 0;
    put(mBuffer.get(), fill, mBufferAt);
}

void FileOutputStream::write(char* data, int n) {
    if (n <= 0) return;
    if (mClosed) throw Exception("Write failure: file closed");
    size_t left = static_cast<size_t>(n);
    if (mFill == 0 && left >= kBufferSize) {
        // A chunk's worth goes out from where it lies.
        put(data, left, mPosition);
        mPosition += n;
        return;
    }
    if (!mBuffer) mBuffer.reset(new char[kBufferSize]);
    while (left > 0) {
        if (mFill == 0) mBufferAt = mPosition;
        size_t room = kBufferSize - mFill;
        size_t take = left < room ? left : room;
        memcpy(mBuffer.get() + mFill, data, take);
        mFill += take;
        data += take;
        left -= take;
        mPosition += static_cast<long long>(take);
        if (mFill == kBufferSize) drain();
    }
}

int FileOutputStream::seekp(long long offset) {
    if (offset < 0) return -1;
    if (offset == mPosition) return 0;
    drain();
    mPosition = offset;
    return 0;
}

int FileOutputStream::flushedFd() {
    if (mClosed) throw Exception("Write failure: file closed");
    drain();
    extend();
    return mFd;
}

void FileOutputStream::close() {
    if (mClosed) return;
    mClosed = true;
    // The last buffered bytes go now: a full disk may only show here.
    try {
        drain();
        extend();
    } catch (...) {
        ::close(mFd);
        throw;
    }
    if (::close(mFd) != 0)
        throw Exception("Write failure: not all data written", Exception(strerror(errno)));
}
