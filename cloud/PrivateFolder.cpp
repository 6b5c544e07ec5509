#include "cloud/PrivateFolder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cloud/ShareDir.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "common/UniqueFd.h"

namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    throw Exception("The folder " + path + " " + why);
}

}  // namespace

void PrivateFolder::make(const std::string& path, unsigned mode) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
        refuse(path, "can't be made - errno " + std::to_string(errno));
    // Opened without following a link, then checked and set through the
    // descriptor: a link swapped in meanwhile is never used.
    UniqueFd fd(::open64(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        int err = errno;
        struct stat64 st;
        if (::lstat64(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            refuse(path, "is a symbolic link: refused");
        if (err == ENOTDIR) refuse(path, "is no folder: refused");
        refuse(path, "can't be opened - errno " + std::to_string(err));
    }
    struct stat64 st;
    if (::fstat64(fd.get(), &st) != 0) refuse(path, "can't be read - errno " + std::to_string(errno));
    if (st.st_uid != ::geteuid())
        refuse(path, "is owned by another user (uid " + std::to_string(st.st_uid) +
                         "): refused");
    // A set-group-id bit inherited from the parent stays, as for any folder.
    mode_t wanted = (static_cast<mode_t>(mode) & 01777) | (st.st_mode & S_ISGID);
    if ((st.st_mode & 07777) != wanted && ::fchmod(fd.get(), wanted) != 0)
        refuse(path, "can't be given its mode - errno " + std::to_string(errno));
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
