#pragma once

// Which files of a folder whose names start with a prefix are there, known
// from the kernel's notices (inotify) instead of a look at the folder for
// every request: the test portal asks at each cloud request whether a test
// left a fault file, and mostly none is there. Where notices can't be had
// (or were lost), every name counts as there, and the caller looks.
//
// Thread safety: every public operation may be called from any thread.

#include <mutex>
#include <set>
#include <string>

namespace testportal {

class FolderWatch {
public:
    FolderWatch(const std::string& dir, std::string prefix);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Takes the notices that came: a file made before this call is known
    // to mayExist after it. One system call; a caller asking for several
    // names at once calls it once.
    void catchUp();
    // Whether the file name (below the folder, with the prefix) may be
    // there, as of the last catchUp.
    bool mayExist(const std::string& name);

private:
    void listLocked();

    std::string mDir;
    std::string mPrefix;
    std::mutex mLock;
    int mFd = -1;  // -1: no notices, every name may exist
    std::set<std::string> mThere;
};

}  // namespace testportal
