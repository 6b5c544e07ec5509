#include "cloud/FileStreams.h"

#include <cerrno>
#include <cstring>

#include <sys/types.h>

#include "common/Exception.h"

FileInputStream::FileInputStream(FILE* file, size_t bufferSize) : mFile(file) {
    if (mFile && bufferSize > 0) {
        mBuffer.reset(new char[bufferSize]);
        setvbuf(mFile, mBuffer.get(), _IOFBF, bufferSize);
    }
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

FileOutputStream::FileOutputStream(FILE* file) : mFile(file) {}

FileOutputStream::~FileOutputStream() {
    if (!mClosed && mFile) fclose(mFile);
}

void FileOutputStream::write(char* data, int n) {
    if (n <= 0) return;
    if (fwrite(data, 1, static_cast<size_t>(n), mFile) != static_cast<size_t>(n))
        throw Exception("Write failure: not all data written", Exception(strerror(errno)));
}

int FileOutputStream::seekp(long long offset) {
    return fseeko64(mFile, static_cast<off64_t>(offset), SEEK_SET);
}

int FileOutputStream::flushedFd() {
    if (mClosed) throw Exception("Write failure: file closed");
    if (fflush(mFile) != 0)
        throw Exception("Write failure: not all data written", Exception(strerror(errno)));
    return fileno(mFile);
}

void FileOutputStream::close() {
    if (mClosed) return;
    mClosed = true;
    // The last buffered bytes go now: a full disk may only show here.
    if (fclose(mFile) != 0)
        throw Exception("Write failure: not all data written", Exception(strerror(errno)));
}
