/*
 * Keeps a list of restored folders and, when applied, sorts it by depth, reopens each folder
 * without following links and sets its recorded attributes and time. Folders taken out by share
 * beforehand are left untouched.
 */
#include "cloud/RestoredDirs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cloud/LocalFS.h"
#include "cloud/ShareDir.h"
#include "common/Dlog.h"

void RestoredDirs::apply() {
    // Stable, so a folder added twice ends with the values added last.
    std::stable_sort(mDirs.begin(), mDirs.end(), [](const Dir& a, const Dir& b) {
        return depth(a.rel) > depth(b.rel);
    });
    for (const Dir& d : mDirs) {
        // Reached as the restore made it: a link swapped in since is
        // never followed.
        UniqueFd dir = ShareDir::open(d.share->getLocalFSPath(), d.rel, false);
        if (!dir.valid()) {
            DlogFunc(1, "Failed to set the attributes of folder %s - errno %d",
                     d.rel.c_str(), errno);
            continue;
        }
        tFileAttributes attributes;
        memset(&attributes, 0, sizeof(attributes));
        attributes.mode = d.info.mode;
        attributes.uid = d.info.uid;
        attributes.gid = d.info.gid;
        ShareDir::setAttributes(dir.get(), attributes);
        ShareDir::setTime(dir.get(), static_cast<long>(d.info.modifiedTime));
    }
    // Emptied so that the destructor's call finds nothing left to do after an explicit one.
    mDirs.clear();
}

std::vector<std::string> RestoredDirs::takeOf(const LocalFS* share) {
    std::vector<std::string> taken;
    // The predicate runs exactly once per entry, so each path is collected once.
    auto kept = std::remove_if(mDirs.begin(), mDirs.end(), [&](const Dir& d) {
        if (d.share != share) return false;
        taken.push_back(d.rel);
        return true;
    });
    mDirs.erase(kept, mDirs.end());
    return taken;
}

size_t RestoredDirs::depth(const std::string& rel) {
    // The root "" gives 0, "a" 1 and "a/b" 2, so the root comes last.
    return rel.empty() ? 0 : 1 + static_cast<size_t>(std::count(rel.begin(), rel.end(), '/'));
}
