#pragma once

#include <string>
#include <vector>

#include "common/FSUtils.h"

class LocalFS;

// Folders restored so far. Their times and modes are set last, deepest
// first: set before, writing into them would change the time again, and a
// read-only mode would stand in the way.
class RestoredDirs {
public:
    RestoredDirs() = default;
    ~RestoredDirs() { apply(); }
    RestoredDirs(const RestoredDirs&) = delete;
    RestoredDirs& operator=(const RestoredDirs&) = delete;

    void add(LocalFS* share, const std::string& rel, const FSUtils::FileInfo& info) {
        mDirs.push_back({share, rel, info});
    }

    void apply();
    // Takes the folders of share out, unset: their paths.
    std::vector<std::string> takeOf(const LocalFS* share);

private:
    struct Dir {
        LocalFS* share;
        std::string rel;
        FSUtils::FileInfo info;
    };
    static size_t depth(const std::string& rel);
    std::vector<Dir> mDirs;
};
