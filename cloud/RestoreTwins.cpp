#include "cloud/RestoreTwins.h"

#include <fcntl.h>

#include <algorithm>

#include "cloud/ShareDir.h"
#include "cloud/TwinNames.h"
#include "common/UniqueFd.h"

namespace {

bool plainAscii(const std::string& leaf) {
    return std::all_of(leaf.begin(), leaf.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

RestoreTwins::Look RestoreTwins::lookOf(const struct stat64& st) {
    return Look(st.st_dev, st.st_mode & S_IFMT, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

void RestoreTwins::reach(const std::string& root, const std::string& rel) {
    if (mReached && ShareDir::parentIs(rel, mParent) && root == mRoot) return;
    mAscii.clear();
    mAsciiByKey.clear();
    mById.clear();
    mByLook.clear();
    mRoot = root;
    mParent = ShareDir::parentOf(rel);
    mReached = true;
}

uint64_t RestoreTwins::keyHash(const std::string& leaf) {
    // FNV-1a of the key's bytes: a plain ASCII name's key is the name in
    // lower case.
    uint64_t hash = 14695981039346656037ULL;
    for (char c : leaf) {
        hash ^= static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

std::string RestoreTwins::twinOf(const std::string& root, const std::string& rel) {
    reach(root, rel);
    const std::string leaf = ShareDir::leafOf(rel);
    if (plainAscii(leaf)) {
        if (mAsciiByKey.empty()) return "";
        auto same = mAsciiByKey.equal_range(keyHash(leaf));
        if (same.first == same.second) return "";
        // Placed in that order; a hash shared by another key is no twin.
        std::vector<size_t> at;
        for (auto it = same.first; it != same.second; ++it) at.push_back(it->second);
        std::sort(at.begin(), at.end());
        const std::string key = twinnames::key(leaf);
        std::vector<std::string> names;
        for (size_t i : at)
            if (twinnames::key(mAscii[i]) == key) names.push_back(mAscii[i]);
        if (names.empty()) return "";
        UniqueFd dir = ShareDir::open(root, mParent, false);
        return dir.valid() ? twinnames::twinAmong(dir.get(), leaf, names, false) : "";
    }
    // Any script a volume folds (Armenian, say): what stands there, once.
    if (mById.empty()) return "";
    UniqueFd dir = ShareDir::open(root, mParent, false);
    struct stat64 st;
    if (!dir.valid() || ::fstatat64(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "";
    auto id = mById.find(Id(st.st_dev, st.st_ino));
    const std::string* name = id != mById.end() ? &id->second : nullptr;
    if (name == nullptr) {
        auto look = mByLook.find(lookOf(st));
        if (look != mByLook.end()) name = &look->second;
    }
    // An entry listed under its own name is itself, however alike.
    if (name == nullptr || *name == leaf || twinnames::lists(dir.get(), leaf, nullptr, nullptr)) return "";
    return *name;
}

void RestoreTwins::placed(const std::string& root, const std::string& rel) {
    reach(root, rel);
    const std::string leaf = ShareDir::leafOf(rel);
    if (plainAscii(leaf)) {
        mAsciiByKey.emplace(keyHash(leaf), mAscii.size());
        mAscii.push_back(leaf);
        return;
    }
    UniqueFd dir = ShareDir::open(root, mParent, false);
    struct stat64 st;
    if (!dir.valid() || ::fstatat64(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    mById[Id(st.st_dev, st.st_ino)] = leaf;
    mByLook[lookOf(st)] = leaf;
}
