#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class StoreAccess;

// The shares whose folder was found to be the mount point of a volume of
// their own (a disk, a bind or FUSE mount), kept in a small file of the
// daemon's state folder: after a start where such a disk did not mount, its
// share's folder is an empty folder of the volume below it, which a backup
// must not take as the share emptied nor a restore fill. The file is text:
//
//     zylord shares on volumes of their own
//     <name>          one line each
//     end <count>     the count of <name> lines
//
// replaced whole (AtomicFile) when the list changes. Safe for concurrent use
// by multiple threads.
class ShareMounts {
public:
    // The name of the file in the daemon's state folder.
    static const char kFileName[];

    // file: "" keeps the list for this process only. access opens the
    // store's folder around the file's writes; not owned, may be null.
    ShareMounts(std::string file, StoreAccess* access);
    ShareMounts(const ShareMounts&) = delete;
    ShareMounts& operator=(const ShareMounts&) = delete;

    // Looks at the share's folder as it stands now. The mount point of a
    // volume is remembered; a share remembered so and found as an empty
    // folder of the volume below gives why, naming the way out; found there
    // holding files, it lives there now and is forgotten. "" when the folder
    // is the share's own (or not there at all: the share is away).
    std::string notMounted(const std::string& share, const std::string& folder);

    // The file's form, for tests and the fuzz target: a name fits on a line
    // of its own; parse refuses, with names empty, text of another form.
    static bool fits(const std::string& name);
    static std::string form(const std::vector<std::string>& names);
    static bool parse(const std::string& text, std::vector<std::string>& names);

private:
    bool remembered(const std::string& share) const;
    void store();

    const std::string mFile;
    StoreAccess* mAccess;  // not owned
    std::mutex mLock;
    std::vector<std::string> mNames;  // under mLock
};
