#pragma once

#include <string>

#include "common/UniqueFd.h"

class LocalFS;

// The two folders the files of one share folder pass through while they are
// restored: the folder on the share, reached without following a link, and
// its folder in the work tree. The files of a folder come together, so each
// is opened once for them rather than walked again for every file. A held
// descriptor keeps naming the folder it opened: a link put in its place
// meanwhile is never followed, and a file placed through it lands in that
// folder or fails. One thread at a time.
class RestoreFolders {
public:
    // The folder parent below root; with create, missing folders are made.
    // -1 with errno (as ShareDir::open leaves it) when it can't be reached.
    int share(const std::string& root, const std::string& parent, bool create);
    // The folder parent of the work tree work, the way to it made and
    // checked when it is opened; -1 with errno when that fails.
    int work(LocalFS* work, const std::string& parent);
    // Closes both.
    void forget();

private:
    struct Held {
        std::string root;
        std::string rel;
        UniqueFd fd;
        bool holds(const std::string& r, const std::string& p) const {
            return fd.valid() && root == r && rel == p;
        }
    };
    Held mShare;
    Held mWork;
};
