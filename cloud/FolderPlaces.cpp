/*
 * Decides where restored folders and files go when something that is no folder blocks their way,
 * or when the volume takes a folder's name for that of one already used. Moves are recorded by
 * makeBeside in mBeside and replayed by placed for later entries, so the other methods expect
 * paths that went through placed first. The folders used are remembered by share and path, and
 * settle checks each newly met folder against them from the top down. A move rewrites the caller's
 * rel in place, so the caller must go on with the changed path.
 */
#include "cloud/FolderPlaces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cloud/LocalFS.h"
#include "cloud/RestorePlace.h"
#include "cloud/ShareDir.h"
#include "cloud/TwinNames.h"
#include "common/Dlog.h"
#include "common/UniqueFd.h"

namespace {

const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The '/' test keeps the match on whole components: "a/b" is under "a", "ab" is not.
// rel[folder.size()] is in range because the compare has already shown rel to be at least that
// long.
bool under(const std::string& rel, const std::string& folder) {
    return rel.compare(0, folder.size(), folder) == 0 &&
           (rel.size() == folder.size() || rel[folder.size()] == '/');
}

// Each clearing takes one component of the way; one more finds it clear.
size_t rounds(const std::string& rel) {
    // "a/b/c" has two slashes, so 4 rounds: three components and the final try.
    return 2 + static_cast<size_t>(std::count(rel.begin(), rel.end(), '/'));
}

}  // namespace

std::string FolderPlaces::placed(const std::string& share, const std::string& rel) const {
    // With "a" sent to "a2" and "a2/b" sent to "a2/b2", "a/b/c" becomes "a2/b/c" and then
    // "a2/b2/c". The bound on steps ends the loop whatever the map holds.
    std::string out = rel;
    // A folder made beside may hold another made beside: one step each.
    for (size_t step = 0; step < mBeside.size(); ++step) {
        bool moved = false;
        for (const auto& beside : mBeside) {
            // The map is sorted, so of several matching folders the shortest path comes first and
            // moves are replayed from the top down.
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
        // Only ENOTDIR means something to clear; other errors go back to the caller with errno as
        // createDir left it. A successful clearing removes or bypasses one obstacle, and the next
        // round tries again with the new rel.
        if (errno != ENOTDIR || !clearFirst(fs->getLocalFSPath(), share, rel)) return false;
    }
    errno = ENOTDIR;
    return false;
}

void FolderPlaces::clearWayTo(LocalFS* fs, const std::string& share, std::string& rel) {
    std::string parent = ShareDir::parentOf(rel);
    const std::string root = fs->getLocalFSPath();
    // The files of a folder come together: it is looked at once for them.
    if (parent.empty() || (root == mReachedRoot && parent == mReachedParent)) return;
    for (size_t round = rounds(parent); round > 0; --round) {
        // A missing folder ends the loop too, as its error is not ENOTDIR: nothing blocks the way
        // then.
        if (ShareDir::open(root, parent, false).valid() || errno != ENOTDIR) break;
        if (!clearFirst(root, share, parent)) break;
        rel = parent + "/" + ShareDir::leafOf(rel);
    }
    // Stored even when the clearing failed, so the siblings don't repeat it. The parent kept is
    // the moved one, which siblings match only after placed has moved them as well.
    mReachedRoot = root;
    mReachedParent = parent;
}

bool FolderPlaces::clearFirst(const std::string& root, const std::string& share, std::string& rel) {
    // The root itself may be reached through links, so O_NOFOLLOW is left out here; kDirFlags has
    // it for the components below.
    UniqueFd dir(::open64(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return false;
    std::string done;
    size_t start = 0;
    while (start < rel.size()) {
        size_t slash = std::min(rel.find('/', start), rel.size());
        const std::string part = rel.substr(start, slash - start);
        start = slash + 1;
        // A ".." could lead out of the root, and an empty part or "." would give one folder two
        // spellings as a key in mBeside.
        if (part.empty() || part == "." || part == "..") {
            errno = EINVAL;
            return false;
        }
        const std::string here = done.empty() ? part : done + "/" + part;
        struct stat64 st;
        if (::fstatat64(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISDIR(st.st_mode)) {
            // The entry may have changed since the stat; O_NOFOLLOW and O_DIRECTORY then make the
            // open fail instead of leaving the tree.
            dir = UniqueFd(::openat(dir.get(), part.c_str(), kDirFlags));
            if (!dir.valid()) return false;
            done = here;
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            return false;
        }
        // What stands there under another name (a file this run placed,
        // or one of the user's) is no entry of this name to replace or
        // keep: the folder goes beside it.
        std::string other;
        if (mMode != KEEP_BOTH && !twinnames::lists(dir.get(), part, &st, &other)) {
            const std::string beside = makeBeside(dir.get(), share, here);
            if (beside.empty()) return false;
            mTwins.push_back({share, here, other.empty() ? part : other, beside});
            // With here "a/b" and beside "a/b2", a rel of "a/b/c" becomes "a/b2/c".
            rel = beside + rel.substr(here.size());
            return true;
        }
        if (mMode == OVERWRITE) {
            // Without AT_REMOVEDIR this can't remove a folder that took the entry's place
            // meanwhile. rel stays as it was, and the caller's next round makes the folder.
            if (::unlinkat(dir.get(), part.c_str(), 0) != 0) return false;
            DlogFunc(4, "Restore: %s/%s replaced by the snapshot's folder", share.c_str(), here.c_str());
            return true;
        }
        if (mMode != KEEP_BOTH) {
            errno = ENOTDIR;
            return false;
        }
        const std::string beside = makeBeside(dir.get(), share, here);
        if (beside.empty()) return false;
        rel = beside + rel.substr(here.size());
        return true;
    }
    // Each component was a folder, so nothing was cleared; false keeps the callers from looping
    // on.
    errno = ENOTDIR;
    return false;
}

std::string FolderPlaces::putApart(LocalFS* fs, const std::string& share, const std::string& rel) {
    // The mode is not consulted here: the folder goes beside in each of them.
    UniqueFd dir = ShareDir::open(fs->getLocalFSPath(), ShareDir::parentOf(rel), true);
    return dir.valid() ? makeBeside(dir.get(), share, rel) : "";
}

std::string FolderPlaces::makeBeside(int dir, const std::string& share, const std::string& here) {
    for (int n = 0; n < RestorePlace::kMaxBeside; ++n) {
        // mkdirat itself tests whether the name is free, so no other process can slip in between a
        // check and the making. A name already taken, even by a link, gives EEXIST and the next n
        // is tried; another error ends the search.
        const std::string beside = RestorePlace::besideName(here, mStampMs, n);
        // Private until the snapshot's mode, if it has one, is set last.
        if (::mkdirat(dir, ShareDir::leafOf(beside).c_str(), 0700) == 0) {
            DlogFunc(4, "Restore: the snapshot's folder %s/%s goes beside what stands there, as %s",
                     share.c_str(), here.c_str(), beside.c_str());
            // Keyed by the path before the move, which is what placed will be asked about.
            mBeside[{share, here}] = beside;
            use(share, beside);
            return beside;
        }
        if (errno != EEXIST) return "";
    }
    return "";
}

void FolderPlaces::use(const std::string& share, const std::string& rel) {
    // The set keeps a name from entering its bucket twice.
    if (mUsed.insert({share, rel}).second) {
        const std::string leaf = ShareDir::leafOf(rel);
        mByParent[{share, ShareDir::parentOf(rel)}][twinnames::bucket(leaf)].push_back(leaf);
        // A lookup cached as null would go on hiding a parent that has just got its first folder.
        mLooked.valid = false;
    }
}

const FolderPlaces::Buckets* FolderPlaces::bucketsOf(const std::string& share, const std::string& rel) const {
    if (!mLooked.valid || share != mLooked.share || !ShareDir::parentIs(rel, mLooked.parent)) {
        mLooked.share = share;
        mLooked.parent = ShareDir::parentOf(rel);
        auto folder = mByParent.find({share, mLooked.parent});
        // The pointer stays good as folders are added, since std::map doesn't move its elements.
        mLooked.buckets = folder == mByParent.end() ? nullptr : &folder->second;
        mLooked.valid = true;
    }
    return mLooked.buckets;
}

std::string FolderPlaces::twinAmong(const std::string& root, const std::string& parent,
                                    const std::string& name, const std::vector<std::string>& used) const {
    UniqueFd dir = ShareDir::open(root, parent, false);
    return dir.valid() ? twinnames::twinAmong(dir.get(), name, used, true) : "";
}

void FolderPlaces::settle(LocalFS* fs, const std::string& share, std::string& rel, bool folder) {
    if (mMode == KEEP_BOTH) return;
    const std::string& root = fs->getLocalFSPath();
    // The files of a folder come together: its way is walked once for them.
    if (root == mSettledRoot && (folder ? rel == mSettledPath : ShareDir::parentIs(rel, mSettledPath)) &&
        !mSettledPath.empty())
        return;
    // A file settles only its parent. A folder settles itself too, so after "a/b" the file "a/b/f"
    // takes the shortcut above.
    std::string path = folder ? rel : ShareDir::parentOf(rel);
    if (path.empty()) return;
    // One component of the way a round.
    for (size_t at = 0; at < path.size();) {
        // For "a/b/c", at goes 0, 2, 4 and here is "a", "a/b", "a/b/c"; at 6 the loop ends.
        std::string here = path.substr(0, path.find('/', at));
        if (mUsed.count({share, here}) == 0) {
            const std::string parent = ShareDir::parentOf(here);
            const std::string leaf = ShareDir::leafOf(here);
            const Buckets* buckets = bucketsOf(share, here);
            // The default iterator only fills the type; buckets is tested for null before it is
            // compared.
            auto same = buckets ? buckets->find(twinnames::bucket(leaf)) : Buckets::const_iterator();
            const std::string twin =
                buckets == nullptr || same == buckets->end() ? "" : twinAmong(root, parent, leaf, same->second);
            UniqueFd dir;
            if (!twin.empty()) dir = ShareDir::open(root, parent, false);
            const std::string beside = dir.valid() ? makeBeside(dir.get(), share, here) : "";
            if (!beside.empty()) {
                mTwins.push_back({share, here, twin, beside});
                // Both paths are cut by the old length of here, so here must change last.
                rel = beside + rel.substr(here.size());
                path = beside + path.substr(here.size());
                here = beside;
            } else {
                use(share, here);
            }
        }
        at = here.size() + 1;
    }
    mSettledRoot = root;
    mSettledPath = path;
}

std::string FolderPlaces::folderTwinOf(LocalFS* fs, const std::string& share,
                                       const std::string& rel) const {
    if (mMode == KEEP_BOTH || rel.empty()) return "";
    // Most folders hold no folder this run used: nothing to make per file.
    const Buckets* buckets = bucketsOf(share, rel);
    if (buckets == nullptr) return "";
    const std::string leaf = ShareDir::leafOf(rel);
    auto same = buckets->find(twinnames::bucket(leaf));
    // bucketsOf has just set mLooked.parent to rel's folder, so it must run before this line.
    return same == buckets->end() ? "" : twinAmong(fs->getLocalFSPath(), mLooked.parent, leaf, same->second);
}

std::vector<FolderPlaces::Twin> FolderPlaces::takeTwins() {
    std::vector<Twin> twins;
    // The swap empties mTwins, so a twin is handed out once.
    twins.swap(mTwins);
    return twins;
}
