#include "nas/backup/HeldListing.h"

#include "cloud/CloudFS.h"
#include "common/Exception.h"

HeldListing::HeldListing(CloudFilesIterator* listing, const std::string& path,
                         const std::string& snapshot, const EntryLookup& lookup)
    : mListing(listing) {
    if (CloudFile* first = mListing->next()) {
        mCurrent = *first;
        mHeld = true;
        return;
    }
    std::string where = path;
    CloudFS::removeDirSeperator(where);
    // The top of a snapshot is always there, empty or not.
    if (where.empty()) return;
    CloudFile entry;
    if (!lookup(where, entry)) throw Exception(path + " is not in snapshot " + snapshot);
    mListing.reset();
    // An empty folder lists nothing; a file lists itself.
    if (entry.info.type == FSUtils::FT_DIR) return;
    mCurrent = entry;
    mHeld = true;
}

HeldListing::~HeldListing() = default;

bool HeldListing::nextImpl() {
    if (mHeld) {
        mHeld = false;
        return true;
    }
    if (!mListing) return false;
    CloudFile* file = mListing->next();
    if (file == nullptr) return false;
    mCurrent = *file;
    return true;
}
