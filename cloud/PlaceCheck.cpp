/*
 * Looks the leaf up in a parent folder kept open between calls and reopened when root or parent
 * changes; only ENOENT means free, so any other error counts as taken.
 */
#include "cloud/PlaceCheck.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "cloud/LocalFS.h"
#include "cloud/ShareDir.h"

bool PlaceCheck::isFree(LocalFS* share, const std::string& rel) {
    std::string root = share->getLocalFSPath();
    std::string parent = ShareDir::parentOf(rel);
    if (!mOpened || root != mRoot || parent != mParent) {
        mRoot = root;
        mParent = parent;
        mDir = ShareDir::open(root, parent, false);
        mMissing = !mDir.valid() && errno == ENOENT;
        mOpened = true;
    }
    if (mMissing) return true;
    if (!mDir.valid()) return false;
    struct stat64 st;
    // A dangling link is found as an entry itself, so its place is taken.
    return ::fstatat64(mDir.get(), ShareDir::leafOf(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
           errno == ENOENT;
}
