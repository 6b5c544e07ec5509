#include "common/FolderLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "common/Exception.h"
#include "common/StringUtils.h"
#include "common/SystemError.h"

namespace {

struct flock wholeFile(short type) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// The lock files this process holds. A record lock can't refuse its own
// process, and closing any descriptor of the file would let it go: a second
// lock in the process is refused here, before the file is opened again.
std::set<std::pair<dev_t, ino_t>>& heldFiles() {
    static std::set<std::pair<dev_t, ino_t>> held;
    return held;
}

}  // namespace

FolderLock::FolderLock(const std::string& dir, const std::string& fileName)
    : mPath(StringUtils::concatPath(dir.c_str(), fileName.c_str())) {
    struct stat status;
    if (::lstat(mPath.c_str(), &status) == 0 && heldFiles().count(std::make_pair(status.st_dev, status.st_ino)))
        throw Exception("The folder " + dir + " is in use by process " +
                        StringUtils::i2s(static_cast<int>(getpid())));
    // Not following a link: the lock file is ours to write.
    mFd = ::open(mPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (mFd < 0) throw Exception("Cannot lock the folder " + dir + ": " + systemErrorText(errno));
    if (::fstat(mFd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(mFd);
        throw Exception("Cannot lock the folder " + dir + ": " + mPath + " is not a regular file");
    }

    // A holder that lets go between the two calls is retried.
    for (int attempt = 0; attempt < 10; ++attempt) {
        struct flock lock = wholeFile(F_WRLCK);
        if (::fcntl(mFd, F_SETLK, &lock) == 0) {
            mFile = std::make_pair(status.st_dev, status.st_ino);
            heldFiles().insert(mFile);
            std::string pid = StringUtils::i2s(static_cast<int>(getpid())) + "\n";
            if (::ftruncate(mFd, 0) != 0 || ::pwrite(mFd, pid.data(), pid.size(), 0) < 0) {
                // The lock holds all the same; only the note for people is missing.
            }
            return;
        }
        int err = errno;
        if (err != EACCES && err != EAGAIN) {
            ::close(mFd);
            throw Exception("Cannot lock the folder " + dir + ": " + systemErrorText(err));
        }
        struct flock holder = wholeFile(F_WRLCK);
        if (::fcntl(mFd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK) {
            ::close(mFd);
            throw Exception("The folder " + dir + " is in use by process " +
                            StringUtils::i2s(static_cast<int>(holder.l_pid)));
        }
    }
    ::close(mFd);
    throw Exception("The folder " + dir + " is in use by another process");
}

FolderLock::~FolderLock() {
    heldFiles().erase(mFile);
    // Closing the descriptor lets the lock go.
    ::close(mFd);
}
