#pragma once

// A share's root held to the folder it was when a run began: its device and
// inode. A share that is a volume of its own (a USB disk, say) may be
// unmounted under the run, lazily even; its path then leads to the empty
// mount point on the volume below, and whatever were written there by path
// would land on the system's disk. While a root is pinned, ShareDir::open
// refuses it when it leads elsewhere, so every folder a run opens or makes
// is checked: one fstat of a descriptor it opens anyway. Writes through a
// folder held open go on to the volume it opened. Safe for concurrent use
// by multiple threads.

#include <string>

class ShareRootPin {
public:
    // Pins root as it stands now; a root that can't be reached now pins
    // nothing (the run finds it missing on its own).
    explicit ShareRootPin(std::string root);
    ~ShareRootPin();
    ShareRootPin(const ShareRootPin&) = delete;
    ShareRootPin& operator=(const ShareRootPin&) = delete;

    // Whether the folder fd, opened as root, is the one root was pinned to;
    // true when root is not pinned.
    static bool stands(const std::string& root, int fd);
    // Whether root, pinned, leads elsewhere now (or nowhere).
    static bool left(const std::string& root);

private:
    std::string mRoot;
    bool mPinned = false;
    // What root was when pinned.
    unsigned long long mDevice = 0;
    unsigned long long mInode = 0;
};
