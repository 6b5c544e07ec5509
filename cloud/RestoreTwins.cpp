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

// FNV-1a from hash on, over size bytes of text and a closing zero byte.
uint64_t fnv(uint64_t hash, const char* text, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(text[i]);
        hash *= kFnvPrime;
    }
    return hash * kFnvPrime;
}

// A key's slot in a table of 2^bits: its high bits, mixed (FNV's low bits
// mix little).
size_t slotOf(uint64_t key, unsigned bits) {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
}

}  // namespace

RestoreTwins::Look RestoreTwins::lookOf(const struct stat64& st) {
    return Look(st.st_dev, st.st_mode & S_IFMT, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

size_t RestoreTwins::reach(const std::string& root, const std::string& rel) {
    const size_t leaf = ShareDir::leafAt(rel);
    const size_t parent = leaf == 0 ? 0 : leaf - 1;
    // The files of a folder mostly come together: hashed once for them.
    if (mReached && rel.compare(0, parent, mParent) == 0 && root == mRoot) return leaf;
    mRoot = root;
    mParent.assign(rel, 0, parent);
    mFolder = fnv(fnv(kFnvBasis, root.data(), root.size()), mParent.data(), mParent.size());
    mReached = true;
    return leaf;
}

uint64_t RestoreTwins::keyHash(const char* leaf) const {
    // A plain ASCII name's twin key is the name in lower case.
    uint64_t hash = mFolder;
    for (; *leaf != '\0'; ++leaf) {
        const char c = *leaf;
        hash ^= static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
        hash *= kFnvPrime;
    }
    hash *= kFnvPrime;
    return hash != 0 ? hash : 1;
}

bool RestoreTwins::hasKey(uint64_t key) const {
    if (mKeyCount == 0) return false;
    const size_t mask = mAsciiKeys.size() - 1;
    for (size_t i = slotOf(key, mKeyBits);; i = (i + 1) & mask) {
        if (mAsciiKeys[i] == key) return true;
        if (mAsciiKeys[i] == 0) return false;
    }
}

void RestoreTwins::addKey(uint64_t key) {
    if (hasKey(key)) return;
    if ((mKeyCount + 1) * 2 > mAsciiKeys.size()) {
        std::vector<uint64_t> keys(std::move(mAsciiKeys));
        mKeyBits = mKeyBits == 0 ? 4 : mKeyBits + 1;
        mAsciiKeys.assign(size_t(1) << mKeyBits, 0);
        mKeyCount = 0;
        for (uint64_t k : keys)
            if (k != 0) addKey(k);
    }
    const size_t mask = mAsciiKeys.size() - 1;
    size_t i = slotOf(key, mKeyBits);
    while (mAsciiKeys[i] != 0) i = (i + 1) & mask;
    mAsciiKeys[i] = key;
    ++mKeyCount;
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
    const char* leaf = rel.c_str() + reach(root, rel);
    struct stat64 st;
    if (plainAscii(leaf)) {
        if (!hasKey(keyHash(leaf))) return "";
        UniqueFd dir = ShareDir::open(root, mParent, false);
        // Nothing there yet is no twin: the common case, one look.
        if (!dir.valid() || ::fstatat64(dir.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return "";
        return placedAlike(dir.get(), leaf, st);
    }
    // Any script a volume folds (Armenian, say): what stands there, once.
    if (mById.empty()) return "";
    UniqueFd dir = ShareDir::open(root, mParent, false);
    if (!dir.valid() || !twinnames::lookNow(dir.get(), leaf, &st)) return "";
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
    const char* leaf = rel.c_str() + reach(root, rel);
    if (plainAscii(leaf)) {
        addKey(keyHash(leaf));
        return;
    }
    UniqueFd dir = ShareDir::open(root, mParent, false);
    struct stat64 st;
    if (!dir.valid() || !twinnames::lookNow(dir.get(), leaf, &st)) return;
    mById[Id(st.st_dev, st.st_ino)] = Placed(mFolder, leaf);
    mByLook[lookOf(st)] = Placed(mFolder, leaf);
}
