/*
 * Wraps the system calls for file details, attributes, links, directories and mounts. The
 * stat-based queries share describe(), which turns a stat record into a FileInfo, and the flag
 * functions share openForFlags(). A directory walk keeps its open stream in an opaque cursor:
 * getFirstFileInDir opens it, getNextFileInDir moves it on, and the walk closes it at the end or
 * on a read error. Only a walk left early has to be ended with deleteDirCursor. Clean-up after a
 * failed call keeps errno, so that the caller sees the first error.
 */
#include "common/FSUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/Clock.h"
#include "common/Dlog.h"

namespace {

// Keeps errno across clean-up calls that may change it.
class ErrnoKeeper {
public:
    ErrnoKeeper() : mSaved(errno) {}
    ~ErrnoKeeper() { errno = mSaved; }

private:
    int mSaved;
};

void closeKeepingErrno(int fd) {
    ErrnoKeeper keep;
    ::close(fd);
}

FSUtils::fileType typeOf(mode_t mode) {
    if (S_ISREG(mode)) return FSUtils::FT_FILE;
    if (S_ISDIR(mode)) return FSUtils::FT_DIR;
    if (S_ISLNK(mode)) return FSUtils::FT_SYMLINK;
    return FSUtils::FT_OTHER;
}

// Opens a regular file or directory for the flag ioctls; -1 with errno
// EOPNOTSUPP for any other kind of entry.
int openForFlags(const char* path) {
    // Follows links, so the flags read or set through a link are those of its target.
    struct stat64 st;
    if (!path || ::stat64(path, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    // O_NONBLOCK keeps the open from hanging if the entry was replaced by a named pipe since the
    // check above.
    return ::open64(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// Returns 1 with the next name, 0 at the end and -1 on failure. End and failure both close the
// stream and null the cursor, so a further call gives -1 instead of touching a closed stream.
int readNextEntry(void** cursor, std::string& name) {
    if (!cursor || !*cursor) return -1;
    DIR* dir = static_cast<DIR*>(*cursor);
    for (;;) {
        // readdir returns null at the end as well as on an error, and only errno tells them apart.
        // It must be zero before each call, also after a skipped entry.
        errno = 0;
        // readdir on a stream of our own is re-entrant; readdir_r is deprecated.
        struct dirent64* entry = ::readdir64(dir);
        if (entry) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            name = entry->d_name;
            return 1;
        }
        int err = errno;
        closedir(dir);
        if (err) errno = err;
        *cursor = nullptr;
        if (err == 0) return 0;
        DlogFunc(1, "internalGetNextFileInDir failed with errno %d", err);
        return -1;
    }
}

}  // namespace

namespace {

// The 32-bit field holds a time beyond its range as the nearest it can
// hold, never wrapped round to another century.
int32_t clampedTime(time_t t) {
    // A time of 2147483648, one past the range, is stored as 2147483647.
    if (t > static_cast<time_t>(INT32_MAX)) return INT32_MAX;
    if (t < static_cast<time_t>(INT32_MIN)) return INT32_MIN;
    return static_cast<int32_t>(t);
}

}  // namespace

void FSUtils::describe(const struct stat64& st, FileInfo& info) {
    info.type = typeOf(st.st_mode);
    // The size stat gives for a directory is that of its own table, not of the files in it, so it
    // is reported as 0.
    info.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    info.blocks = static_cast<uint64_t>(st.st_blocks);
    info.modifiedTime = clampedTime(st.st_mtime);
    info.mode = static_cast<uint32_t>(st.st_mode);
    info.uid = static_cast<uint32_t>(st.st_uid);
    info.gid = static_cast<uint32_t>(st.st_gid);
    // On traditional file systems a directory has one link for its name, one for its "." and one
    // for the ".." of each subdirectory: 5 links mean 3 subdirectories. For other entries the
    // number has no such meaning; a file with one link gives -1.
    info.subdirs = static_cast<int32_t>(st.st_nlink) - 2;
}

// A relative name is looked up from dirFd, so the directory's own path is not walked again. As in
// getFileInfo, a link is described itself, not its target.
bool FSUtils::getFileInfoAt(int dirFd, const char* name, FileInfo& info) {
    struct stat64 st;
    if (!name || ::fstatat64(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    describe(st, info);
    return true;
}

bool FSUtils::getFileInfo(const char* path, FileInfo& info) {
    struct stat64 st;
    if (!path || ::lstat64(path, &st) != 0) return false;
    describe(st, info);
    return true;
}

FSUtils::fileType FSUtils::getFileType(const char* path) {
    FileInfo info;
    // FT_NONE stands for a failed query of any kind, such as a directory that may not be searched,
    // not just for a missing entry.
    if (!getFileInfo(path, info)) return FT_NONE;
    return info.type;
}

int FSUtils::setFileModifiedTime(const char* path, long mtime, fileType type) {
    utimbuf times;
    times.actime = Clock::get().now();
    times.modtime = static_cast<time_t>(mtime);
    // A restored link gets its own time; its target is never touched.
    if (type == FT_SYMLINK) return setSymLinkModifiedTime(path, &times);
    // utime follows links, which is why links take the other path above.
    return ::utime(path, &times);
}

int FSUtils::setSymLinkModifiedTime(const char* path, const utimbuf* times) {
    if (!path || !times) {
        errno = EINVAL;
        return -1;
    }
    timespec ts[2];
    // utimensat expects the access time first and the modification time second.
    ts[0].tv_sec = times->actime;
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = times->modtime;
    ts[1].tv_nsec = 0;
    return ::utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW);
}

int FSUtils::SetFileAttributes(const char* path, tFileAttributes& attrs) {
    ::chmod(path, attrs.mode);
    return ::chown(path, attrs.uid, attrs.gid);
}

int FSUtils::SetFileMode(const char* path, unsigned short mode) { return ::chmod(path, mode); }

int FSUtils::lsattr(const char* path, unsigned long& flags) {
    int fd = openForFlags(path);
    if (fd < 0) return -1;
    // The kernel reads and writes an int, whatever the ioctl's declared type.
    int value = 0;
    int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &value);
    // The step through unsigned keeps a set top bit from spreading into the upper half of a 64-bit
    // long. If the open fails, flags is not written; if the ioctl fails, it becomes 0.
    flags = rc == 0 ? static_cast<unsigned long>(static_cast<unsigned>(value)) : 0;
    closeKeepingErrno(fd);
    return rc;
}

int FSUtils::chattr(const char* path, unsigned long set, unsigned long clear) {
    unsigned long flags = 0;
    int rc = lsattr(path, flags);
    if (rc != 0) return rc;
    int fd = openForFlags(path);
    if (fd < 0) return -1;
    // Bits in neither mask keep their value, and clear wins over set. With flags 0x30, set 0x40
    // and clear 0x10 the result is 0x60.
    int value = static_cast<int>((flags | set) & ~clear);
    rc = ::ioctl(fd, FS_IOC_SETFLAGS, &value);
    closeKeepingErrno(fd);
    return rc;
}

bool FSUtils::deleteFile(const char* path) {
    if (!path) return false;
    // An entry that is already gone counts as deleted. remove also takes an empty directory, but
    // fails on one with entries.
    return ::remove(path) == 0 || errno == ENOENT;
}

bool FSUtils::mkDir(const char* path, unsigned mode) {
    if (!path || ::mkdir(path, static_cast<mode_t>(mode)) != 0) return false;
    // Undo what the umask took away without touching the process-wide umask,
    // which other threads rely on. A set-group-id bit inherited from the
    // parent stays, as it would under a zero umask. The mode is set through
    // the directory itself, so a link swapped in meanwhile is never followed.
    int fd = ::open64(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat64 st;
    bool ok = ::fstat64(fd, &st) == 0;
    // Mode 0775 under umask 022 first gives 0755, or 02755 below a set-group-id parent; wanted is
    // then 0775 or 02775, and fchmod sets it.
    mode_t wanted = (static_cast<mode_t>(mode) & 01777) | (st.st_mode & S_ISGID);
    if (ok && (st.st_mode & 07777) != wanted) ok = ::fchmod(fd, wanted) == 0;
    closeKeepingErrno(fd);
    return ok;
}

int FSUtils::touch(const char* path) {
    if (!path) return 1;
    // Without O_TRUNC an existing file keeps its content, unlike in createEmptyFile.
    int fd = ::open64(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return 1;
    return ::close(fd) == 0 ? 0 : 1;
}

int FSUtils::createEmptyFile(const char* path) {
    if (!path) return -1;
    // Mode "w" cuts an existing file to zero length; "e" closes the descriptor on exec.
    FILE* file = ::fopen64(path, "wbe");
    if (!file) return -1;
    return ::fclose(file);
}

int FSUtils::rename(const char* from, const char* to) { return ::rename(from, to); }

// The arguments change places: the link comes first here, the target first in the system call.
int FSUtils::symlink(const char* linkPath, const char* target) { return ::symlink(target, linkPath); }

void FSUtils::sync() { ::sync(); }

bool FSUtils::readlink(const std::string& path, std::string& target) {
    // Grow until the target fits: readlink gives no hint that it cut one.
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return false;
        // A result that fills the buffer may have been cut, so only a shorter one is taken: a
        // target of exactly 256 bytes is read again with 512. The length is passed on because
        // readlink adds no terminating zero.
        if (static_cast<size_t>(n) < buf.size()) {
            target.assign(buf.data(), static_cast<size_t>(n));
            return true;
        }
        // Doubling from 256 ends here at 1 MiB, so the loop can't grow without bound.
        if (buf.size() >= (1u << 20)) {
            errno = ENAMETOOLONG;
            return false;
        }
        buf.resize(buf.size() * 2);
    }
}

bool FSUtils::getRealPath(const char* path, std::string& out) {
    if (!path) return false;
    // Given no buffer, realpath allocates the result with malloc, so it has to go back through
    // free.
    std::unique_ptr<char, decltype(&free)> resolved(::realpath(path, nullptr), &free);
    if (!resolved) return false;
    out = resolved.get();
    return true;
}

int FSUtils::fsync(const char* path) {
    if (!path) return -1;
    int fd = ::open64(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fsync(fd) != 0) {
        closeKeepingErrno(fd);
        return -1;
    }
    // Some file systems report a write error only at close, so its result counts too.
    return ::close(fd);
}

int FSUtils::umount(const char* path) {
    if (!path) return -1;
    DlogFunc(4, "unmounting %s", path);
    if (::umount2(path, 0) == 0) return 0;
    DlogFunc(4, "Unmounting \"%s\" failed (%s) do lazy unmount", path, strerror(errno));
    // The lazy unmount takes the mount out of the tree at once but lets go of the file system only
    // when its last user is done, so 0 here does not mean that the device is free.
    int rc = ::umount2(path, MNT_DETACH);
    RS_ASSERT_TEXT(rc == 0, "unmount == 0");
    return rc;
}

int FSUtils::getFirstFileInDir(const char* path, void** cursor, std::string& name) {
    // The old value of *cursor is overwritten unread. It needs no initialising, but a walk still
    // open in it must be ended first.
    if (!cursor) return -1;
    *cursor = path ? ::opendir(path) : nullptr;
    if (!*cursor) return -1;
    // An empty directory gives 0 here, with the stream already closed.
    return readNextEntry(cursor, name);
}

int FSUtils::getNextFileInDir(void** cursor, std::string& name) { return readNextEntry(cursor, name); }

// A finished walk leaves a null cursor, which is ignored here. The pointer comes by value, so the
// caller's copy is not reset and must not be used again.
void FSUtils::deleteDirCursor(void* cursor) {
    if (cursor) closedir(static_cast<DIR*>(cursor));
}
