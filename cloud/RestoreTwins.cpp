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
    mByKey.clear();
    mById.clear();
    mByLook.clear();
    mRoot = root;
    mParent = ShareDir::parentOf(rel);
    mReached = true;
}

const std::string& RestoreTwins::keyOf(const std::string& leaf) {
    if (leaf != mKeyedLeaf) {
        mKeyedLeaf = leaf;
        mKey = twinnames::key(leaf);
    }
    return mKey;
}

std::string RestoreTwins::twinOf(const std::string& root, const std::string& rel) {
    reach(root, rel);
    const std::string leaf = ShareDir::leafOf(rel);
    if (plainAscii(leaf)) {
        if (mByKey.empty()) return "";
        auto same = mByKey.equal_range(keyOf(leaf));
        if (same.first == same.second) return "";
        std::vector<std::string> names;
        for (auto it = same.first; it != same.second; ++it) names.push_back(it->second);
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
        mByKey.emplace(keyOf(leaf), leaf);
        return;
    }
    UniqueFd dir = ShareDir::open(root, mParent, false);
    struct stat64 st;
    if (!dir.valid() || ::fstatat64(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    mById[Id(st.st_dev, st.st_ino)] = leaf;
    mByLook[lookOf(st)] = leaf;
}
