#include "cloud/SmallFileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cloud/ContentStamp.h"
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

ssize_t SmallFileReader::read(const std::string& root, const std::string& rel, size_t size,
                              char* buffer) {
    size_t slash = rel.rfind('/');
    int dir = folder(root, slash == std::string::npos ? std::string() : rel.substr(0, slash));
    if (dir < 0) return -1;
    const char* leaf = slash == std::string::npos ? rel.c_str() : rel.c_str() + slash + 1;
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
    // One byte more than expected is asked for, so a file grown since its
    // description shows; a read that gives less than asked ends the file,
    // unless it stops short of the size described.
    const size_t room = size + 1;
    size_t got = 0;
    while (got < room) {
        const size_t want = room - got;
        ssize_t n = ::read(fd.get(), buffer + got, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
        if (got == size && static_cast<size_t>(n) < want) break;
    }
    if (got != size) {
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
    return static_cast<ssize_t>(got);
}
