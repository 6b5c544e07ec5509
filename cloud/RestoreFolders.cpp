/*
 * Opens the share and work folders on demand and keeps one of each, handing out the same
 * descriptor while root and parent stay the same. The descriptors remain owned here.
 */
#include "cloud/RestoreFolders.h"

#include "cloud/LocalFS.h"
#include "cloud/ShareDir.h"

int RestoreFolders::share(const std::string& root, const std::string& parent, bool create) {
    if (mShare.holds(root, parent)) return mShare.fd.get();
    // A folder missing now is not remembered: the next file may make it.
    UniqueFd fd = ShareDir::open(root, parent, create);
    if (!fd.valid()) return -1;
    mShare.root = root;
    mShare.rel = parent;
    mShare.fd = std::move(fd);
    return mShare.fd.get();
}

int RestoreFolders::work(LocalFS* work, const std::string& parent) {
    std::string root = work->getLocalFSPath();
    if (mWork.holds(root, parent)) return mWork.fd.get();
    UniqueFd fd = work->openDir(parent);
    if (!fd.valid()) return -1;
    mWork.root = root;
    mWork.rel = parent;
    mWork.fd = std::move(fd);
    return mWork.fd.get();
}

// The names may stay: holds() also asks for a valid descriptor, so the next call opens afresh.
void RestoreFolders::forget() {
    mShare.fd.reset();
    mWork.fd.reset();
}
