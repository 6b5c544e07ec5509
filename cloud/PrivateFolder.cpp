#include "cloud/PrivateFolder.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

#include "cloud/FileSystemType.h"
#include "cloud/ShareDir.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "common/SystemError.h"
#include "common/UniqueFd.h"

namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    throw Exception("The folder " + path + " " + why);
}

bool realKeepsOwners(int fd) {
    unsigned long type = 0;
    return !fstype::of(fd, type) || PrivateFolder::typeKeepsOwners(type);
}

std::atomic<bool (*)(int)> sOwnersProbe{nullptr};

bool keepsOwners(int fd) {
    bool (*probe)(int) = sOwnersProbe.load();
    return probe != nullptr ? probe(fd) : realKeepsOwners(fd);
}

}  // namespace

void PrivateFolder::setOwnersProbe(bool (*probe)(int fd)) { sOwnersProbe = probe; }

bool PrivateFolder::typeKeepsOwners(unsigned long type) {
    // File systems whose entries all show the mount's owner and modes. FUSE
    // and CIFS/SMB (whose mount gives every entry its uid= unless the server
    // keeps Unix owners) may keep owners: there another user's folder is
    // still refused unless the folder above is that user's too.
    for (unsigned long without : {fstype::kMsdos, fstype::kExfat, fstype::kNtfs, fstype::kNtfs3,
                                  fstype::kFuse, fstype::kCifs, fstype::kSmb2}) {
        if (type == without) return false;
    }
    return true;
}

void PrivateFolder::make(const std::string& path, unsigned mode) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
        refuse(path, "can't be made: " + errnoText(errno));
    // Opened without following a link, then checked and set through the
    // descriptor: a link swapped in meanwhile is never used.
    UniqueFd fd(::open64(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        int err = errno;
        struct stat64 st;
        if (::lstat64(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            refuse(path, "is a symbolic link: refused");
        if (err == ENOTDIR) refuse(path, "is no folder: refused");
        refuse(path, "can't be opened: " + errnoText(err));
    }
    struct stat64 st;
    if (::fstat64(fd.get(), &st) != 0) refuse(path, "can't be read: " + errnoText(errno));
    const bool owners = keepsOwners(fd.get());
    if (st.st_uid != ::geteuid()) {
        // Without owners of its own every entry shows the mount's owner, the
        // folder above as well.
        struct stat64 above;
        bool mountsOwner = !owners && ::fstatat64(fd.get(), "..", &above, 0) == 0 &&
                           above.st_uid == st.st_uid;
        if (!mountsOwner)
            refuse(path, "is owned by another user (uid " + std::to_string(st.st_uid) +
                             "): refused");
    }
    // A set-group-id bit inherited from the parent stays, as for any folder.
    mode_t wanted = (static_cast<mode_t>(mode) & 01777) | (st.st_mode & S_ISGID);
    if ((st.st_mode & 07777) != wanted && ::fchmod(fd.get(), wanted) != 0) {
        int err = errno;
        if (owners) refuse(path, "can't be given its mode: " + errnoText(err));
        // Modes are the mount's there: the volume's cache and restores go on.
        DlogFunc(2, "The folder %s keeps the mode of its volume (errno %d)", path.c_str(), err);
    }
}

bool PrivateFolder::makeWorkTree(const std::string& cacheFolder, const std::string& workName,
                                 const std::string& rel) {
    std::string work = cacheFolder + "/" + workName;
    try {
        make(cacheFolder, kCacheFolderMode);
        make(work, kWorkFolderMode);
    } catch (const Exception& e) {
        DlogFunc(1, "%s", e.what());
        errno = EPERM;
        return false;
    }
    std::vector<std::string> parts;
    StringUtils::tokenize(rel, parts, "/");
    std::string below = StringUtils::untokenize(parts.begin(), parts.end(), "/");
    if (ShareDir::open(work, below, true).valid()) return true;
    int err = errno;
    DlogFunc(1, "Can't make the work folder \"%s/%s\" - errno %d", work.c_str(), below.c_str(), err);
    errno = err;
    return false;
}

void PrivateFolder::removeWorkFolder(const std::string& cacheFolder) {
    const std::string work = cacheFolder + "/" + kWorkFolderName;
    struct stat st;
    if (::lstat(work.c_str(), &st) != 0) return;
    // Deepest first; a link is removed itself, a mount is not entered.
    auto remove = [](const char* path, const struct stat*, int, struct FTW*) {
        if (::remove(path) != 0 && errno != ENOENT)
            DlogFunc(1, "Can't remove \"%s\" from the restore's work folder - errno %d", path, errno);
        return 0;
    };
    if (::nftw(work.c_str(), remove, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0)
        DlogFunc(1, "Can't clear the restore's work folder \"%s\" - errno %d", work.c_str(), errno);
}
