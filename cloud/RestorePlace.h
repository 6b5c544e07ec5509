#pragma once

// Where a restored entry goes on its share, by the overwrite mode, and
// putting it there. Overwrite replaces what stands at the entry's place,
// but a folder only when it is empty: one that holds anything stays where
// the user sees it, and the entry fails. Keep both puts the entry beside
// what is there under the snapshot's time stamp, or the stamp and a
// counter when that name is taken too. Skip leaves whatever is there.
// Nothing but an overwritten entry or an empty folder is ever removed, and
// every step goes through the open folder of the place. One thread at a time.

#include <string>

#include "cloud/OverwriteMode.h"

class RestoreWork;

class RestorePlace {
public:
    enum Outcome {
        PLACED,   // the entry took the place, or a name beside it
        SKIPPED,  // something stands there and the mode keeps it
    };
    // Why an overwrite fails where a folder that holds anything stands.
    static const char* const kFolderInPlace;
    // Names tried beside one entry before the restore gives up on it.
    static const int kMaxBeside = 1000;

    // rel: the entry's path below the share at root; wasThere: something
    // stood at its place when the download began; stampMs: the snapshot's
    // time, in milliseconds, for the name beside.
    RestorePlace(eOverwriteMode mode, std::string root, std::string rel, bool wasThere,
                 long long stampMs);

    // Puts work in dir, the open folder of rel's place. Exception when it
    // can't be placed (kFolderInPlace for a folder that holds anything).
    Outcome put(RestoreWork& work, int dir);
    // Where it went, below the share.
    const std::string& placedAs() const { return mPlacedAs; }

    // Keep both's name for rel: the stamp, and from the second on a counter
    // after it.
    static std::string besideName(const std::string& rel, long long stampMs, int n);

private:
    Outcome replace(RestoreWork& work, int dir);
    // The exception of a place that could not be taken for errno err.
    [[noreturn]] void fail(const RestoreWork& work, const std::string& rel, int err) const;

    eOverwriteMode mMode;
    std::string mRoot;
    std::string mRel;
    bool mWasThere;
    long long mStampMs;
    std::string mPlacedAs;
};
