#include "cloud/LocalFS.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cloud/ContentStamp.h"
#include "cloud/FileStreams.h"
#include "cloud/FileSystemType.h"
#include "cloud/ShareDir.h"
#include "cloud/ShareRootPin.h"
#include "cloud/SmallFileReader.h"
#include "cloud/SyncProgCallback.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/PosixAcl.h"
#include "common/StringUtils.h"
#include "common/SystemError.h"

namespace {

// Large enough that a chunker's 1 KiB reads cost no system calls.
const size_t kInputBuffer = 256 * 1024;
const size_t kSmallInputBuffer = 4096;

int openFresh(int dirFd, const char* name) {
    return ::openat64(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// A regular file left at name (an earlier run's work file) is removed; a
// link planted there is never followed and never removed.
bool removeLeftFile(int dirFd, const char* name) {
    struct stat64 st;
    return ::fstatat64(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           ::unlinkat(dirFd, name, 0) == 0;
}

// Whether the file system makes unnamed files, and whether a descriptor
// links by itself (a capability the daemon may lack) or through /proc.
std::atomic<bool> sUnnamedFiles{true};
std::atomic<bool> sLinkByDescriptor{true};

int linkUnnamed(int fd, int dirFd, const char* name) {
    if (sLinkByDescriptor && ::linkat(fd, "", dirFd, name, AT_EMPTY_PATH) == 0) return 0;
    if (sLinkByDescriptor && errno != ENOENT && errno != EPERM) return -1;
    sLinkByDescriptor = false;
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), dirFd, name, AT_SYMLINK_FOLLOW);
}

}  // namespace

File::File() { memset(&mInfo, 0, sizeof(mInfo)); }

File::File(const std::string& relativeName, LocalFS* fs) : File() {
    setFile(relativeName, relativeName, fs);
}

void File::setFile(const std::string& relativeName, const std::string& fileName, LocalFS* fs) {
    mRelativeName = relativeName;
    mFileName = fileName;
    mFS = fs;
    describe(-1);
}

void File::setListed(const std::string& relativeName, const std::string& fileName, LocalFS* fs,
                     int dirFd) {
    mRelativeName = relativeName;
    mFileName = fileName;
    mFS = fs;
    describe(dirFd);
}

void File::describe(int dirFd) {
    memset(&mInfo, 0, sizeof(mInfo));
    mAclUnread = false;
    mStampDue = false;
    mStamp.clear();
    mInfoError = 0;
    if (!mFS) return;
    // One description gives both the info and the stamp.
    struct stat64 st;
    bool described;
    if (dirFd < 0) {
        described = ::lstat64(getFullPath().c_str(), &st) == 0;
    } else if (mFS->getLocalFSPath().size() + 1 + mRelativeName.size() >= PATH_MAX) {
        // Past the longest path: as described by it, nothing else of the
        // system could reach the entry.
        errno = ENAMETOOLONG;
        described = false;
    } else {
        described = ::fstatat64(dirFd, mFileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (!described) {
        if (errno != ENOENT && errno != ENOTDIR) mInfoError = errno;
        return;
    }
    FSUtils::describe(st, mInfo);
    mDescribed = st;
    mStampDue = true;
    mAclUnread = mInfo.type == FSUtils::FT_FILE || mInfo.type == FSUtils::FT_DIR;
}

const std::string& File::getChangeStamp() const {
    if (mStampDue) {
        // Into the room the last entry's left.
        char text[kChangeStampMax];
        mStamp.assign(text, changeStampText(mDescribed, mFS->keepsInodes(), text));
        mStampDue = false;
    }
    return mStamp;
}

FSUtils::FileInfo File::getFileInfo() const {
    FSUtils::FileInfo info = mInfo;
    // The mode recorded carries the owning group's own rights, never an
    // ACL's mask, which a restore would hand to the group.
    if (mAclUnread) info.mode = posixacl::modeOwnGroupRights(getFullPath().c_str(), info.mode);
    return info;
}

std::string File::getFullPath() const {
    return (mFS ? mFS->getLocalFSPath() : std::string()) + "/" + mRelativeName;
}

FileInputStream* File::getInputFile() const {
    // What the scan saw may have been swapped since: a link (here or in
    // place of a folder above) would hand over a file outside the tree, a
    // FIFO would wait for a writer for ever.
    int fd;
    if (mFS) {
        UniqueFd dir = ShareDir::open(mFS->getLocalFSPath(), ShareDir::parentOf(mRelativeName),
                                      false);
        if (!dir.valid()) return nullptr;
        fd = SmallFileReader::openContent(dir.get(), ShareDir::leafOf(mRelativeName).c_str());
    } else {
        fd = SmallFileReader::openContent(AT_FDCWD, getFullPath().c_str());
    }
    if (fd < 0) return nullptr;
    struct stat64 st;
    int err = 0;
    if (::fstat64(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
    } else {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
    }
    if (err != 0) {
        ::close(fd);
        errno = err;
        return nullptr;
    }
    FILE* file = fdopen(fd, "rb");
    if (!file) {
        int err = errno;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    // A small file gets a buffer of its size: a large one per file would be
    // mapped and unmapped each time.
    size_t buffer = kInputBuffer;
    if (st.st_size >= 0 && static_cast<unsigned long long>(st.st_size) < kInputBuffer)
        buffer = std::max<size_t>(static_cast<size_t>(st.st_size) + 1, kSmallInputBuffer);
    return new FileInputStream(file, buffer);
}

FileOutputStream* File::getOutputFile() const {
    std::string path = getFullPath();
    return createFresh(AT_FDCWD, path, path);
}

FileOutputStream* File::createFresh(int dirFd, const std::string& name, const std::string& shown) {
    FileOutputStream* file = tryCreateFresh(dirFd, name);
    if (file == nullptr) throw Exception("Failed to open output file " + shown);
    return file;
}

FileOutputStream* File::tryCreateFresh(int dirFd, const std::string& name) {
    int fd = openFresh(dirFd, name.c_str());
    if (fd < 0 && errno == EEXIST && removeLeftFile(dirFd, name.c_str()))
        fd = openFresh(dirFd, name.c_str());
    if (fd < 0) return nullptr;
    return new FileOutputStream(fd);
}

FileOutputStream* File::createUnnamed(int dirFd) {
    if (!sUnnamedFiles) {
        errno = EOPNOTSUPP;
        return nullptr;
    }
    int fd = ::openat64(dirFd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) sUnnamedFiles = false;
        return nullptr;
    }
    return new FileOutputStream(fd);
}

bool File::nameUnnamed(int fd, int dirFd, const std::string& name, bool replaceLeft) {
    if (linkUnnamed(fd, dirFd, name.c_str()) == 0) return true;
    if (errno != EEXIST || !replaceLeft || !removeLeftFile(dirFd, name.c_str())) return false;
    return linkUnnamed(fd, dirFd, name.c_str()) == 0;
}

void File::setFileTime(int writeTime, FSUtils::fileType type) const {
    FSUtils::setFileModifiedTime(getFullPath().c_str(), writeTime, type);
}

void File::setFilePermissions(const tFileAttributes& attributes) const {
    std::string path = getFullPath();
    if (syncTrace())
        DlogFunc(4, "setFilePermissions: file %s stMode %d uid %d gid %d", path.c_str(),
                 attributes.mode, static_cast<int>(attributes.uid),
                 static_cast<int>(attributes.gid));
    ShareDir::setAttributes(AT_FDCWD, path, attributes);
}

LocalFilesIterator::~LocalFilesIterator() = default;

bool LocalFS::keepsInodes() {
    int keeps = mKeepsInodes.load();
    if (keeps < 0) {
        UniqueFd root(::open(mRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        unsigned long type = 0;
        if (!root.valid() || !fstype::of(root.get(), type)) return true;  // asked again next time
        keeps = fstype::keepsInodes(type);
        mKeepsInodes.store(keeps);
    }
    return keeps != 0;
}

File* LocalFS::getFile(const std::string& relativeName) { return new File(relativeName, this); }

LocalFS::FilesIterator* LocalFS::list() { return new FilesIterator(mRoot, "", this); }

LocalFS::FilesIterator* LocalFS::list(const std::string& relativeDir) {
    return new FilesIterator(mRoot + "/" + relativeDir, relativeDir, this);
}

bool LocalFS::createDir(const std::string& relativeDir) { return openDir(relativeDir).valid(); }

UniqueFd LocalFS::openDir(const std::string& relativeDir) {
    // The root is ours and may be reached through links; below it, nothing
    // planted in the tree is followed.
    if (mMakeRoot) {
        if (!mMakeRoot()) return UniqueFd();
    } else if (FSUtils::getFileType(mRoot.c_str()) == FSUtils::FT_NONE) {
        // A share's root a run holds that went with its volume is not made
        // again on the volume below.
        if (ShareRootPin::left(mRoot)) {
            errno = ENODEV;
            return UniqueFd();
        }
        std::string built = !mRoot.empty() && mRoot[0] == '/' ? "/" : "";
        std::vector<std::string> parts;
        StringUtils::tokenize(mRoot, parts, "/");
        for (const std::string& part : parts) {
            built += part;
            if (FSUtils::getFileType(built.c_str()) == FSUtils::FT_NONE &&
                !FSUtils::mkDir(built.c_str(), 0777) &&
                (errno != EEXIST || FSUtils::getFileType(built.c_str()) != FSUtils::FT_DIR)) {
                // Another thread or process may have made it meanwhile.
                DlogFunc(1, "Can't create directory \"%s\"", built.c_str());
                return UniqueFd();
            }
            built += "/";
        }
    }
    std::vector<std::string> parts;
    StringUtils::tokenize(relativeDir, parts, "/");
    std::string rel;
    for (const std::string& part : parts) rel += (rel.empty() ? "" : "/") + part;
    UniqueFd dir = ShareDir::open(mRoot, rel, true);
    if (!dir.valid()) {
        int err = errno;
        DlogFunc(1, "Can't create directory \"%s\" - errno %d", (mRoot + "/" + rel).c_str(), err);
        errno = err;
    }
    return dir;
}

LocalFS::FilesIterator::FilesIterator(const std::string& directoryPath,
                                      const std::string& prefix, LocalFS* fs)
    : mDirectoryPath(directoryPath), mPrefix(prefix), mFS(fs) {}

LocalFS::FilesIterator::~FilesIterator() { FSUtils::deleteDirCursor(mCursor); }

bool LocalFS::FilesIterator::open() {
    if (mStarted) return mCursor != nullptr;
    mStarted = true;
    if (!mFromAbove) {
        mCursor = ::opendir(mDirectoryPath.c_str());
        return mCursor != nullptr;
    }
    if (!mOpened.valid()) {
        errno = mOpenError;
        return false;
    }
    mCursor = ::fdopendir(mOpened.get());
    if (mCursor == nullptr) return false;
    mOpened.release();  // the cursor closes it
    return true;
}

LocalFS::FilesIterator* LocalFS::FilesIterator::listCurrent() {
    const std::string name = mCurrent.getFileName();
    std::unique_ptr<FilesIterator> sub(
        new FilesIterator(mDirectoryPath + "/" + name, mCurrent.getRelFileName(), mFS));
    sub->mFromAbove = true;
    if (mCursor == nullptr) {
        sub->mOpenError = EBADF;
        return sub.release();
    }
    int parent = ::dirfd(static_cast<DIR*>(mCursor));
    sub->mOpened = UniqueFd(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub->mOpened.valid()) {
        sub->mOpenError = errno;
        // A link, whatever it points at, is reported as one.
        struct stat64 st;
        if (::fstatat64(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            sub->mOpenError = ELOOP;
    }
    return sub.release();
}

bool LocalFS::FilesIterator::nextImpl() {
    std::string name;
    int rc;
    if (!mStarted) {
        if (!open()) throw Exception("Failed to open dir: " + errnoText(errno));
        rc = FSUtils::getNextFileInDir(&mCursor, name);
    } else {
        if (!mCursor) return false;
        rc = FSUtils::getNextFileInDir(&mCursor, name);
    }
    if (rc < 0) throw Exception("Failed to read next file in dir: " + errnoText(errno));
    if (rc == 0) return false;
    std::string relative = mPrefix.empty() ? name : mPrefix + "/" + name;
    if (syncTrace()) DlogFunc(4, "next in iterator: file %s ", relative.c_str());
    mCurrent.setListed(relative, name, mFS, ::dirfd(static_cast<DIR*>(mCursor)));
    return true;
}
