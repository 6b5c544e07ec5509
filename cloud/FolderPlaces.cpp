#include "cloud/FolderPlaces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cloud/LocalFS.h"
#include "cloud/RestorePlace.h"
#include "cloud/ShareDir.h"
#include "common/Dlog.h"
#include "common/UniqueFd.h"

namespace {

const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool under(const std::string& rel, const std::string& folder) {
    return rel.compare(0, folder.size(), folder) == 0 &&
           (rel.size() == folder.size() || rel[folder.size()] == '/');
}

// Each clearing takes one component of the way; one more finds it clear.
size_t rounds(const std::string& rel) {
    return 2 + static_cast<size_t>(std::count(rel.begin(), rel.end(), '/'));
}

}  // namespace

std::string FolderPlaces::placed(const std::string& share, const std::string& rel) const {
    std::string out = rel;
    // A folder made beside may hold another made beside: one step each.
    for (size_t step = 0; step < mBeside.size(); ++step) {
        bool moved = false;
        for (const auto& beside : mBeside) {
            if (beside.first.first != share || !under(out, beside.first.second)) continue;
            out = beside.second + out.substr(beside.first.second.size());
            moved = true;
            break;
        }
        if (!moved) break;
    }
    return out;
}

bool FolderPlaces::make(LocalFS* fs, const std::string& share, std::string& rel) {
    for (size_t round = rounds(rel); round > 0; --round) {
        if (fs->createDir(rel)) return true;
        if (errno != ENOTDIR || !clearFirst(fs->getLocalFSPath(), share, rel)) return false;
    }
    errno = ENOTDIR;
    return false;
}

void FolderPlaces::clearWayTo(LocalFS* fs, const std::string& share, std::string& rel) {
    std::string parent = ShareDir::parentOf(rel);
    const std::string root = fs->getLocalFSPath();
    // The files of a folder come together: it is looked at once for them.
    if (parent.empty() || mMode == SKIP || (root == mReachedRoot && parent == mReachedParent))
        return;
    for (size_t round = rounds(parent); round > 0; --round) {
        if (ShareDir::open(root, parent, false).valid() || errno != ENOTDIR) break;
        if (!clearFirst(root, share, parent)) break;
        rel = parent + "/" + ShareDir::leafOf(rel);
    }
    mReachedRoot = root;
    mReachedParent = parent;
}

bool FolderPlaces::clearFirst(const std::string& root, const std::string& share, std::string& rel) {
    UniqueFd dir(::open64(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return false;
    std::string done;
    size_t start = 0;
    while (start < rel.size()) {
        size_t slash = std::min(rel.find('/', start), rel.size());
        const std::string part = rel.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == "." || part == "..") {
            errno = EINVAL;
            return false;
        }
        const std::string here = done.empty() ? part : done + "/" + part;
        struct stat64 st;
        if (::fstatat64(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISDIR(st.st_mode)) {
            dir = UniqueFd(::openat(dir.get(), part.c_str(), kDirFlags));
            if (!dir.valid()) return false;
            done = here;
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            return false;
        }
        if (mMode == OVERWRITE) {
            if (::unlinkat(dir.get(), part.c_str(), 0) != 0) return false;
            DlogFunc(4, "Restore: %s/%s replaced by the snapshot's folder", share.c_str(), here.c_str());
            return true;
        }
        if (mMode != KEEP_BOTH) {
            errno = ENOTDIR;
            return false;
        }
        for (int n = 0; n < RestorePlace::kMaxBeside; ++n) {
            const std::string beside = RestorePlace::besideName(here, mStampMs, n);
            if (::mkdirat(dir.get(), ShareDir::leafOf(beside).c_str(), 0777) == 0) {
                DlogFunc(4, "Restore: the snapshot's folder %s/%s goes beside what stands there, as %s",
                         share.c_str(), here.c_str(), beside.c_str());
                mBeside[{share, here}] = beside;
                rel = beside + rel.substr(here.size());
                return true;
            }
            if (errno != EEXIST) return false;
        }
        return false;
    }
    errno = ENOTDIR;
    return false;
}
