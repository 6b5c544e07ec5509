#pragma once

// Folders below a share's root reached without following a symbolic link in
// any component below the root: whatever a user planted in the share (a
// folder swapped for a link to /etc, say) is never written through. The root
// itself is trusted and may be reached through links. Every operation works
// on descriptors, so a component swapped between two steps is caught by the
// kernel, not by an earlier check. One thread at a time.

#include <sys/stat.h>

#include <string>

#include "common/FSUtils.h"
#include "common/UniqueFd.h"

class ShareDir {
public:
    // The folder root/rel ("" is the root itself). With create, missing
    // folders are made with mode exactly 0700 (a set-group-id bit inherited
    // from the parent stays). An invalid result leaves errno: ELOOP for a
    // link in the way, ENOTDIR for something else that is no folder, EINVAL
    // for an empty, "." or ".." component, ENODEV for a root pinned by a
    // run (ShareRootPin) that leads elsewhere now.
    static UniqueFd open(const std::string& root, const std::string& rel, bool create);

    // The folder part of rel (up to its last "/", "" when none) and its last
    // component.
    static std::string parentOf(const std::string& rel);
    static std::string leafOf(const std::string& rel);
    // Where leafOf(rel) starts in rel.
    static size_t leafAt(const std::string& rel);
    // Whether parentOf(rel) is parent, without making it.
    static bool parentIs(const std::string& rel, const std::string& parent);

    // Owner and group, then the mode, of the entry name in the folder dirFd;
    // a link is left alone. Failures are ignored: restoring attributes is
    // best effort.
    static void setAttributes(int dirFd, const std::string& name, const tFileAttributes& attributes);
    // Modification time writeTime, access time now (the clock seam); a link
    // gets its own time. Returns 0, or -1 with errno.
    static int setTime(int dirFd, const std::string& name, long writeTime);
    // The same for an open folder.
    static void setAttributes(int fd, const tFileAttributes& attributes);
    static int setTime(int fd, long writeTime);
    // The same for an open file, changing only what differs: a file this
    // process made has its owner and often its mode already.
    static void setChangedAttributes(int fd, const tFileAttributes& attributes);
    // Owner and group of the link name in dirFd, the link itself and never
    // what it points at (a link has no mode of its own). Best effort.
    static void setLinkOwner(int dirFd, const std::string& name, const tFileAttributes& attributes);

private:
    // Whether the open entry fd (described by st) has the mode recorded,
    // as a backup records it: with an ACL, the owning group's own rights.
    static bool modeStands(int fd, const struct stat64& st, const tFileAttributes& attributes);
};
