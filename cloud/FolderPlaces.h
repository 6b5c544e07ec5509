#pragma once

// Where a restore's folders go when something that is no folder (a file, a
// FIFO) stands at the place of one of them or of a folder above it:
// overwrite removes it, as a restored file replaces a file; keep both
// leaves it, makes the folder beside it under the time-stamped name it
// gives files and sends everything of the snapshot below that folder
// there; skip leaves it, and the folder can't be made. A link in the way is
// never removed nor followed.
//
// On a volume that takes two names for one (a case-folding or normalising
// one: "Dir" reaching "dir"), overwrite and skip never merge a folder into
// what this run made or used under another name, nor clear the entry that
// stands at another name for it: that folder is made beside, as keep both
// makes it, its subtree sent there, and kept as a twin to be told. So is a
// file whose name the volume takes for such a folder (see folderTwinOf).
// Keep both merges such folders as ever: nothing of either is lost there.
// Only plain ASCII names that differ in letters' case, and names of other
// scripts or with marks in one parent, are looked at on the disk
// (twinnames::bucket). One thread at a time (the restore's).

#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cloud/OverwriteMode.h"

class LocalFS;

class FolderPlaces {
public:
    // An entry put beside one this run made or placed under a name the
    // volume takes for its own.
    struct Twin {
        std::string share;
        std::string rel;     // its path, as it would have been placed
        std::string twin;    // the other name, in the same folder
        std::string beside;  // where it went
    };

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
    // Before the entry rel (as placed; folder: whether it is one) is made
    // or restored: each folder on its way met for the first time that the
    // volume takes for one this run already used under another name is
    // made beside; rel then names its place.
    void settle(LocalFS* fs, const std::string& share, std::string& rel, bool folder);
    // The snapshot holds rel (as placed) of share as a file too: its folder
    // goes beside that name, with all below it, whatever stands there now,
    // so the file is never replaced by it. The folder's path, or "" (errno
    // set) when it can't be made.
    std::string putApart(LocalFS* fs, const std::string& share, const std::string& rel);
    // The name of a folder this run used in rel's folder that stands at
    // rel itself (a file's place) under another name; "" when none.
    std::string folderTwinOf(LocalFS* fs, const std::string& share, const std::string& rel) const;
    // The entries put beside a twin since last asked.
    std::vector<Twin> takeTwins();

private:
    // Clears the first thing that is no folder on the way to rel below
    // root; false, errno set, when there is none or it can't be cleared.
    bool clearFirst(const std::string& root, const std::string& share, std::string& rel);
    // Makes the folder here (of the open folder dir) beside, under keep
    // both's name, and sends its subtree there; that name, or "" (errno
    // set) when none is free.
    std::string makeBeside(int dir, const std::string& share, const std::string& here);
    // Of the folders used in parent (below root), the one that stands at
    // name under another name; "" when none.
    std::string twinAmong(const std::string& root, const std::string& parent, const std::string& name,
                          const std::vector<std::string>& used) const;
    // Keeps the folder rel of share as used by this run.
    void use(const std::string& share, const std::string& rel);
    // Names of the folders used in a folder, by the bucket that twins share.
    using Buckets = std::map<std::string, std::vector<std::string>>;
    // Those of rel's folder in share; null when it has none.
    const Buckets* bucketsOf(const std::string& share, const std::string& rel) const;

    eOverwriteMode mMode;
    long long mStampMs;
    // (share, a folder's path as it would have been placed) -> its path beside.
    std::map<std::pair<std::string, std::string>, std::string> mBeside;
    // The last folder found reachable (or missing, to be made).
    std::string mReachedRoot;
    std::string mReachedParent;
    // The folders this run used, by share and path as placed; and their
    // names by share and parent.
    std::set<std::pair<std::string, std::string>> mUsed;
    std::map<std::pair<std::string, std::string>, Buckets> mByParent;
    // The folder last looked up there: the files of a folder come together.
    struct Looked {
        bool valid = false;
        std::string share;
        std::string parent;
        const Buckets* buckets = nullptr;
    };
    mutable Looked mLooked;
    // The last folder settled.
    std::string mSettledRoot;
    std::string mSettledPath;
    std::vector<Twin> mTwins;
};
