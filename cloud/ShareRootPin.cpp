/*
 * Keeps one process-wide table of pinned roots with the device and inode each had. The constructor
 * adds an entry and the destructor takes one out, while stands() and left() compare what a
 * descriptor or the path leads to now with the entries. A mutex guards the table; the atomic count
 * lets both checks return early when nothing is pinned.
 */
#include "cloud/ShareRootPin.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace {

using Identity = std::pair<dev_t, ino_t>;

struct Pins {
    std::mutex lock;
    // root -> what it was, once per pin: a root pinned twice must be both.
    std::multimap<std::string, Identity> byRoot;
    // Asked for without the lock: nothing pinned, nothing to look up.
    std::atomic<size_t> count{0};
};

Pins& pins() {
    static Pins p;
    return p;
}

// Whether st is every identity root was pinned to; true when none.
bool matches(const std::string& root, const struct stat64& st) {
    Pins& p = pins();
    std::lock_guard<std::mutex> hold(p.lock);
    auto range = p.byRoot.equal_range(root);
    for (auto it = range.first; it != range.second; ++it) {
        // One mismatch decides: pins of inodes 10 and 20, taken before and after a swap, let no
        // folder pass while both last.
        if (it->second.first != st.st_dev || it->second.second != st.st_ino) return false;
    }
    return true;
}

bool pinned(const std::string& root) {
    Pins& p = pins();
    std::lock_guard<std::mutex> hold(p.lock);
    return p.byRoot.count(root) != 0;
}

}  // namespace

ShareRootPin::ShareRootPin(std::string root) : mRoot(std::move(root)) {
    struct stat64 st;
    if (::stat64(mRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    Pins& p = pins();
    std::lock_guard<std::mutex> hold(p.lock);
    p.byRoot.emplace(mRoot, Identity(st.st_dev, st.st_ino));
    ++p.count;
    mPinned = true;
    mDevice = static_cast<unsigned long long>(st.st_dev);
    mInode = static_cast<unsigned long long>(st.st_ino);
}

ShareRootPin::~ShareRootPin() {
    if (!mPinned) return;
    Pins& p = pins();
    std::lock_guard<std::mutex> hold(p.lock);
    auto range = p.byRoot.equal_range(mRoot);
    for (auto it = range.first; it != range.second; ++it) {
        // Equal pins are interchangeable, so the first entry alike goes and the rest keep holding
        // the root.
        if (static_cast<unsigned long long>(it->second.first) != mDevice ||
            static_cast<unsigned long long>(it->second.second) != mInode)
            continue;
        p.byRoot.erase(it);
        --p.count;
        return;
    }
}

bool ShareRootPin::stands(const std::string& root, int fd) {
    if (pins().count.load() == 0) return true;
    struct stat64 st;
    // With no identity to compare, a pinned root is refused and an unpinned one passes.
    if (::fstat64(fd, &st) != 0) return !pinned(root);
    return matches(root, st);
}

bool ShareRootPin::left(const std::string& root) {
    // The lock is let go between pinned() and matches(); if the last pin goes meanwhile, matches()
    // finds nothing to refuse and the answer is false.
    if (pins().count.load() == 0 || !pinned(root)) return false;
    struct stat64 st;
    if (::stat64(root.c_str(), &st) != 0) return true;
    return !matches(root, st);
}
