#include "cloud/RestoreTwins.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>

#include "cloud/ShareDir.h"
#include "cloud/TwinNames.h"
#include "common/UniqueFd.h"

namespace {

const uint64_t kFnvBasis = 14695981039346656037ULL;
const uint64_t kFnvPrime = 1099511628211ULL;

bool plainAscii(const char* leaf) {
    for (; *leaf != '\0'; ++leaf)
        if (static_cast<unsigned char>(*leaf) >= 0x80) return false;
    return true;
}

// FNV-1a from hash on, over text and a closing zero byte.
uint64_t fnv(uint64_t hash, const std::string& text, bool fold) {
    for (char c : text) {
        hash ^= static_cast<unsigned char>(fold && c >= 'A' && c <= 'Z' ? c + 0x20 : c);
        hash *= kFnvPrime;
    }
    return hash * kFnvPrime;
}

}  // namespace

RestoreTwins::Look RestoreTwins::lookOf(const struct stat64& st) {
    return Look(st.st_dev, st.st_mode & S_IFMT, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

void RestoreTwins::reach(const std::string& root, const std::string& rel) {
    // The files of a folder mostly come together: hashed once for them.
    if (mReached && ShareDir::parentIs(rel, mParent) && root == mRoot) return;
    mRoot = root;
    mParent = ShareDir::parentOf(rel);
    mFolder = fnv(fnv(kFnvBasis, root, false), mParent, false);
    mReached = true;
}

uint64_t RestoreTwins::keyHash(const std::string& leaf) const {
    // A plain ASCII name's twin key is the name in lower case.
    return fnv(mFolder, leaf, true);
}

std::string RestoreTwins::placedAlike(int dir, const std::string& leaf, const struct stat64& st) const {
    // A description of its own: a held one's offset stays untouched.
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return "";
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return "";
    }
    std::string twin;
    while (struct dirent* e = ::readdir(d)) {
        // An entry listed under its own name is itself, however alike.
        if (leaf == e->d_name) {
            twin.clear();
            break;
        }
        // A name of leaf's key was placed here: on a volume that takes the
        // two for one, it is the entry listed under another name of it.
        // Its look is not compared: the volume may still show leaf's as it
        // was before this run replaced the entry.
        if (!twin.empty() || std::strlen(e->d_name) != leaf.size() ||
            ::strcasecmp(e->d_name, leaf.c_str()) != 0 || !plainAscii(e->d_name)) {
            continue;
        }
        struct stat64 es;
        if (::fstatat64(dir, e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(es.st_mode) &&
            es.st_dev == st.st_dev && (es.st_mode & S_IFMT) == (st.st_mode & S_IFMT)) {
            twin = e->d_name;
        }
    }
    ::closedir(d);
    return twin;
}

std::string RestoreTwins::twinOf(const std::string& root, const std::string& rel) {
    reach(root, rel);
    const std::string leaf = ShareDir::leafOf(rel);
    struct stat64 st;
    if (plainAscii(leaf.c_str())) {
        if (mAsciiKeys.count(keyHash(leaf)) == 0) return "";
        UniqueFd dir = ShareDir::open(root, mParent, false);
        // Nothing there yet is no twin: the common case, one look.
        if (!dir.valid() || ::fstatat64(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "";
        return placedAlike(dir.get(), leaf, st);
    }
    // Any script a volume folds (Armenian, say): what stands there, once.
    if (mById.empty()) return "";
    UniqueFd dir = ShareDir::open(root, mParent, false);
    if (!dir.valid() || !twinnames::lookNow(dir.get(), leaf.c_str(), &st)) return "";
    auto id = mById.find(Id(st.st_dev, st.st_ino));
    const Placed* name = id != mById.end() ? &id->second : nullptr;
    if (name == nullptr || name->first != mFolder) {
        auto look = mByLook.find(lookOf(st));
        name = look != mByLook.end() ? &look->second : nullptr;
    }
    if (name == nullptr || name->first != mFolder || name->second == leaf ||
        twinnames::lists(dir.get(), leaf, nullptr, nullptr)) {
        return "";
    }
    return name->second;
}

void RestoreTwins::placed(const std::string& root, const std::string& rel) {
    reach(root, rel);
    const std::string leaf = ShareDir::leafOf(rel);
    if (plainAscii(leaf.c_str())) {
        mAsciiKeys.insert(keyHash(leaf));
        return;
    }
    UniqueFd dir = ShareDir::open(root, mParent, false);
    struct stat64 st;
    if (!dir.valid() || !twinnames::lookNow(dir.get(), leaf.c_str(), &st)) return;
    mById[Id(st.st_dev, st.st_ino)] = Placed(mFolder, leaf);
    mByLook[lookOf(st)] = Placed(mFolder, leaf);
}
