#pragma once

// The entries a restore placed in the folder it works in, so that a name
// the volume takes for one of them (a case-folding or normalising volume:
// "Readme" reaching "README") is never taken for the user's copy of that
// name and replaced or skipped. What stands at a name is one of them when
// it is the same file (device and inode) or, on a volume whose inode
// numbers follow the name asked for (a FUSE one), looks the same to the
// last nanosecond; and when the folder lists no entry of that exact name.
// The files of a folder come together: only the last folder's are kept.
// One thread at a time (the restore's).

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <tuple>

#include "common/UniqueFd.h"

class RestoreTwins {
public:
    // The name of rel's folder this run placed that the entry standing at
    // rel (below root) is; "" when nothing stands there, or something the
    // run did not place.
    std::string twinOf(const std::string& root, const std::string& rel);
    // What stands at rel now was placed there by this run.
    void placed(const std::string& root, const std::string& rel);

private:
    // The folder of rel open, the entries kept forgotten when it is
    // another; false when it can't be reached.
    bool reach(const std::string& root, const std::string& rel);
    // Whether the open folder lists an entry named exactly leaf.
    bool lists(const std::string& leaf) const;

    using Id = std::pair<dev_t, ino_t>;
    // Type, size, modification and change times.
    using Look = std::tuple<dev_t, mode_t, off_t, time_t, long, time_t, long>;
    static Look lookOf(const struct stat64& st);

    std::string mRoot;
    std::string mParent;
    bool mOpened = false;
    UniqueFd mDir;
    std::map<Id, std::string> mById;
    std::map<Look, std::string> mByLook;
};
