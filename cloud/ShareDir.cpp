#include "cloud/ShareDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cloud/ShareRootPin.h"
#include "common/Clock.h"
#include "common/PosixAcl.h"

namespace {

// rel.rfind('/'): a restore asks it several times for each file, and the
// C library's search is the quicker.
size_t lastSlash(const std::string& rel) {
    const void* at = ::memrchr(rel.data(), '/', rel.size());
    return at == nullptr ? std::string::npos : static_cast<size_t>(static_cast<const char*>(at) - rel.data());
}

const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Restoring attributes is best effort: a failure leaves the entry as it is.
void bestEffort(int) {}

// The folder name in dirFd, made when missing; never a link.
int openChild(int dirFd, const std::string& name, bool create) {
    int fd = ::openat(dirFd, name.c_str(), kDirFlags);
    if (fd >= 0 || errno != ENOENT || !create) return fd;
    // Private: what a restore writes below is the snapshot's to open up,
    // once the folder's own mode is set (last), or nobody's.
    if (::mkdirat(dirFd, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    fd = ::openat(dirFd, name.c_str(), kDirFlags);
    if (fd < 0) return -1;
    // Undo what the umask took away without touching the process-wide umask.
    struct stat64 st;
    if (::fstat64(fd, &st) == 0) {
        mode_t wanted = 0700 | (st.st_mode & S_ISGID);
        if ((st.st_mode & 07777) != wanted) bestEffort(::fchmod(fd, wanted));
    }
    return fd;
}

timespec nowSpec() {
    timespec t;
    t.tv_sec = static_cast<time_t>(Clock::get().now());
    t.tv_nsec = 0;
    return t;
}

}  // namespace

UniqueFd ShareDir::open(const std::string& root, const std::string& rel, bool create) {
    UniqueFd dir(::open64(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A root pinned by a run that now leads to another volume, or to none:
    // nothing is made or opened below the mount point left behind.
    if (dir.valid() ? !ShareRootPin::stands(root, dir.get()) : ShareRootPin::left(root)) {
        errno = ENODEV;
        return UniqueFd();
    }
    if (!dir.valid()) return dir;
    size_t start = 0;
    while (start < rel.size()) {
        size_t slash = rel.find('/', start);
        if (slash == std::string::npos) slash = rel.size();
        std::string part = rel.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == "." || part == "..") {
            errno = EINVAL;
            return UniqueFd();
        }
        int next = openChild(dir.get(), part, create);
        if (next < 0) {
            int err = errno;
            // A link, whatever it points at, is reported as one.
            struct stat64 st;
            if (::fstatat64(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                err = ELOOP;
            errno = err;
            return UniqueFd();
        }
        dir = UniqueFd(next);
    }
    return dir;
}

std::string ShareDir::parentOf(const std::string& rel) {
    size_t slash = lastSlash(rel);
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

bool ShareDir::parentIs(const std::string& rel, const std::string& parent) {
    size_t slash = lastSlash(rel);
    size_t size = slash == std::string::npos ? 0 : slash;
    return size == parent.size() && ::memcmp(rel.data(), parent.data(), size) == 0;
}

std::string ShareDir::leafOf(const std::string& rel) {
    size_t slash = lastSlash(rel);
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

size_t ShareDir::leafAt(const std::string& rel) {
    size_t slash = lastSlash(rel);
    return slash == std::string::npos ? 0 : slash + 1;
}

void ShareDir::setAttributes(int dirFd, const std::string& name,
                             const tFileAttributes& attributes) {
    // Through a descriptor opened without following a link, so a link
    // planted meanwhile never hands someone else's file over; O_NONBLOCK
    // keeps a FIFO from waiting for a writer.
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.valid()) {
        setAttributes(fd.get(), attributes);
        return;
    }
    if (errno == ELOOP) return;
    // Not readable by this process: by name, still never through a link.
    struct stat64 st;
    if (::fstatat64(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
        return;
    bestEffort(::fchownat(dirFd, name.c_str(), attributes.uid, attributes.gid,
                          AT_SYMLINK_NOFOLLOW));
    bestEffort(::fchmodat(dirFd, name.c_str(), attributes.mode, 0));
}

int ShareDir::setTime(int dirFd, const std::string& name, long writeTime) {
    timespec times[2] = {nowSpec(), {static_cast<time_t>(writeTime), 0}};
    return ::utimensat(dirFd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool ShareDir::modeStands(int fd, const struct stat64& st, const tFileAttributes& attributes) {
    const uint32_t wanted = attributes.mode & 07777u;
    // The same bits need no chmod, ACL or not (on one, it would set the
    // mask it has): the ACL is read only where they differ.
    return (st.st_mode & 07777u) == wanted ||
           (posixacl::modeOwnGroupRights(fd, st.st_mode) & 07777u) == wanted;
}

void ShareDir::setAttributes(int fd, const tFileAttributes& attributes) {
    // The owner change clears set-id bits, so it goes first.
    bestEffort(::fchown(fd, attributes.uid, attributes.gid));
    // A folder that kept its ACL, whose owning group has the rights
    // recorded, keeps its mask: a chmod would narrow every named entry.
    struct stat64 st;
    if (::fstat64(fd, &st) == 0 && modeStands(fd, st, attributes)) return;
    bestEffort(::fchmod(fd, attributes.mode));
}

void ShareDir::setChangedAttributes(int fd, const tFileAttributes& attributes) {
    struct stat64 st;
    if (::fstat64(fd, &st) != 0) {
        setAttributes(fd, attributes);
        return;
    }
    // An owner change clears set-id bits: the mode goes on after it.
    bool owner = st.st_uid != attributes.uid || st.st_gid != attributes.gid;
    if (owner) bestEffort(::fchown(fd, attributes.uid, attributes.gid));
    // Compared as a backup records it: a file with an ACL that stands as
    // it was keeps its mask.
    if (owner || !modeStands(fd, st, attributes)) bestEffort(::fchmod(fd, attributes.mode));
}

void ShareDir::setLinkOwner(int dirFd, const std::string& name,
                            const tFileAttributes& attributes) {
    bestEffort(::fchownat(dirFd, name.c_str(), attributes.uid, attributes.gid,
                          AT_SYMLINK_NOFOLLOW));
}

int ShareDir::setTime(int fd, long writeTime) {
    timespec times[2] = {nowSpec(), {static_cast<time_t>(writeTime), 0}};
    return ::futimens(fd, times);
}
