#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cloud/CloudFile.h"

// The listing of one path of a snapshot as the snapshot holds it: a
// folder's entries (none for an empty folder), a file's own entry, or an
// Exception "<path> is not in snapshot <id>" when the snapshot holds
// nothing there. A folder's listing says nothing of a path it comes back
// empty for, so only then is the path's own entry looked up: one more
// question, asked only of an empty listing. Used by the thread that asked.
class HeldListing : public CloudFilesIterator {
public:
    // The entry at a path (normalised: no leading or trailing "/") as its
    // parent folder's listing holds it; false when it holds none.
    using EntryLookup = std::function<bool(const std::string& path, CloudFile& entry)>;

    // Takes listing, the folder listing of path in snapshot, and reads its
    // first entry; lookup may rely on listing while this is made. Throws
    // (deleting listing) when the snapshot does not hold path.
    HeldListing(CloudFilesIterator* listing, const std::string& path, const std::string& snapshot,
                const EntryLookup& lookup);
    ~HeldListing() override;
    HeldListing(const HeldListing&) = delete;
    HeldListing& operator=(const HeldListing&) = delete;

protected:
    bool nextImpl() override;

private:
    std::unique_ptr<CloudFilesIterator> mListing;  // null once it has nothing more
    bool mHeld = false;                            // mCurrent is the next entry
};
