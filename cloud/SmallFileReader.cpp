#include "cloud/SmallFileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cloud/ContentStamp.h"
#include "cloud/ReadWindow.h"
#include "cloud/ShareDir.h"

int SmallFileReader::folder(const std::string& root, const std::string& parent) {
    if (mFolder.valid() && parent == mParent && root == mRoot) return mFolder.get();
    forget();
    mFolder = ShareDir::open(root, parent, false);
    if (!mFolder.valid()) return -1;
    mRoot = root;
    mParent = parent;
    return mFolder.get();
}

int SmallFileReader::openContent(int dirFd, const char* name) {
    // Reads of a regular file ignore O_NONBLOCK.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::openat64(dirFd, name, flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = ::openat64(dirFd, name, flags);
    return fd;
}

void SmallFileReader::forget() {
    mFolder.reset();
    mRoot.clear();
    mParent.clear();
}

namespace {

// Reads fd from its start into buffer, size + 1 bytes of room: the count
// read, or -1 (errno set).
ssize_t readWhole(int fd, size_t size, char* buffer) {
    // One byte more than expected is asked for, so a file grown since its
    // description shows; a read that gives less than asked ends the file,
    // unless it stops short of the size described.
    const size_t room = size + 1;
    size_t got = 0;
    while (got < room) {
        const size_t want = room - got;
        ssize_t n = ::pread64(fd, buffer + got, want, static_cast<off64_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
        if (got == size && static_cast<size_t>(n) < want) break;
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

ssize_t SmallFileReader::read(const std::string& root, const std::string& rel, size_t size,
                              char* buffer, bool& settled) {
    settled = true;
    size_t slash = rel.rfind('/');
    int dir = folder(root, slash == std::string::npos ? std::string() : rel.substr(0, slash));
    if (dir < 0) return -1;
    const char* leaf = slash == std::string::npos ? rel.c_str() : rel.c_str() + slash + 1;
    // Begins before the file is opened, so a write after its first
    // description is within it.
    ReadWindow window;
    UniqueFd fd(openContent(dir, leaf));
    if (!fd.valid()) return -1;
    struct stat64 st;
    if (::fstat64(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) != size) {
        errno = ERANGE;
        return -1;
    }
    ssize_t got = readWhole(fd.get(), size, buffer);
    if (got < 0) return -1;
    if (static_cast<size_t>(got) != size) {
        errno = ERANGE;
        return -1;
    }
    // Written to while read, in place perhaps: what was read may mix two
    // versions.
    struct stat64 after;
    if (::fstat64(fd.get(), &after) != 0) return -1;
    if (!sameContentStamp(st, after)) {
        errno = EAGAIN;
        return -1;
    }
    if (!window.tells(fd.get(), after)) {
        // Times too near the read to show a write within it: a second read
        // alike shows a version the file held between the two.
        settled = false;
        if (mSecondRoom < size + 1) {
            mSecond.reset(new char[size + 1]);
            mSecondRoom = size + 1;
        }
        ssize_t again = readWhole(fd.get(), size, mSecond.get());
        if (again < 0) return -1;
        if (again != got || memcmp(buffer, mSecond.get(), size) != 0) {
            errno = EAGAIN;
            return -1;
        }
    }
    return got;
}
