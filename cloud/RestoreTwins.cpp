#include "cloud/RestoreTwins.h"

#include "cloud/ShareDir.h"
#include "cloud/TwinNames.h"
#include "common/UniqueFd.h"

void RestoreTwins::reach(const std::string& root, const std::string& rel) {
    std::string parent = ShareDir::parentOf(rel);
    if (mReached && root == mRoot && parent == mParent) return;
    mByKey.clear();
    mRoot = root;
    mParent = std::move(parent);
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
    if (mByKey.empty()) return "";
    const std::string leaf = ShareDir::leafOf(rel);
    auto same = mByKey.find(keyOf(leaf));
    if (same == mByKey.end()) return "";
    UniqueFd dir = ShareDir::open(root, mParent, false);
    return dir.valid() ? twinnames::twinAmong(dir.get(), leaf, same->second, false) : "";
}

void RestoreTwins::placed(const std::string& root, const std::string& rel) {
    reach(root, rel);
    const std::string leaf = ShareDir::leafOf(rel);
    mByKey[keyOf(leaf)].push_back(leaf);
}
