#pragma once

// Where a restore's folders go when something that is no folder (a file, a
// FIFO) stands at the place of one of them or of a folder above it:
// overwrite removes it, as a restored file replaces a file; keep both
// leaves it, makes the folder beside it under the time-stamped name it
// gives files and sends everything of the snapshot below that folder
// there; skip leaves it, and the folder can't be made. A link in the way is
// never removed nor followed. One thread at a time (the restore's).

#include <map>
#include <string>
#include <utility>

#include "cloud/OverwriteMode.h"

class LocalFS;

class FolderPlaces {
public:
    // stampMs: the snapshot's time, in milliseconds, for the names beside.
    FolderPlaces(eOverwriteMode mode, long long stampMs) : mMode(mode), mStampMs(stampMs) {}

    // rel of share as it is placed: below a folder that keep both made
    // beside what stood in its way, its path there.
    std::string placed(const std::string& share, const std::string& rel) const;
    // Makes the folder rel (as placed) of share in fs, with the folders
    // above it, clearing the way where the mode lets it; rel then names
    // where it was made. False, errno set, when it can't be made.
    bool make(LocalFS* fs, const std::string& share, std::string& rel);
    // Before the entry rel (as placed) is restored: the way to its folder
    // cleared as make clears it, when something that is no folder blocks
    // it; rel then names its place. The folder itself is not made.
    void clearWayTo(LocalFS* fs, const std::string& share, std::string& rel);

private:
    // Clears the first thing that is no folder on the way to rel below
    // root; false, errno set, when there is none or it can't be cleared.
    bool clearFirst(const std::string& root, const std::string& share, std::string& rel);

    eOverwriteMode mMode;
    long long mStampMs;
    // (share, a folder's path as it would have been placed) -> its path beside.
    std::map<std::pair<std::string, std::string>, std::string> mBeside;
    // The last folder found reachable (or missing, to be made).
    std::string mReachedRoot;
    std::string mReachedParent;
};
