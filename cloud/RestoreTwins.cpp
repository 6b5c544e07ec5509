#include "cloud/RestoreTwins.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cloud/ShareDir.h"

RestoreTwins::Look RestoreTwins::lookOf(const struct stat64& st) {
    return Look(st.st_dev, st.st_mode & S_IFMT, st.st_size, st.st_mtim.tv_sec,
                st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

bool RestoreTwins::reach(const std::string& root, const std::string& rel) {
    std::string parent = ShareDir::parentOf(rel);
    if (!mOpened || root != mRoot || parent != mParent) {
        mById.clear();
        mByLook.clear();
        mRoot = root;
        mParent = parent;
        mOpened = true;
        mDir.reset();
    }
    // A folder missing at its first file is made when that file is placed.
    if (!mDir.valid()) mDir = ShareDir::open(root, parent, false);
    return mDir.valid();
}

bool RestoreTwins::lists(const std::string& leaf) const {
    // A description of its own: the held one's offset stays untouched.
    int fd = ::openat(mDir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return true;
    }
    bool found = false;
    while (struct dirent* e = ::readdir(dir)) {
        if (leaf == e->d_name) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

std::string RestoreTwins::twinOf(const std::string& root, const std::string& rel) {
    if (!reach(root, rel) || (mById.empty() && mByLook.empty())) return "";
    const std::string leaf = ShareDir::leafOf(rel);
    struct stat64 st;
    if (::fstatat64(mDir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "";
    auto id = mById.find(Id(st.st_dev, st.st_ino));
    const std::string* name = id != mById.end() ? &id->second : nullptr;
    if (name == nullptr) {
        auto look = mByLook.find(lookOf(st));
        if (look != mByLook.end()) name = &look->second;
    }
    // An entry of that very name is not one this run placed: the run
    // places each name once.
    if (name == nullptr || *name == leaf || lists(leaf)) return "";
    return *name;
}

void RestoreTwins::placed(const std::string& root, const std::string& rel) {
    if (!reach(root, rel)) return;
    const std::string leaf = ShareDir::leafOf(rel);
    struct stat64 st;
    if (::fstatat64(mDir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    mById[Id(st.st_dev, st.st_ino)] = leaf;
    mByLook[lookOf(st)] = leaf;
}
