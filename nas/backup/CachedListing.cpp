/*
 * Passes on the entries of the listing it was given, copying each into mCurrent; without a listing
 * it is at its end at once.
 */
#include "nas/backup/CachedListing.h"

#include <utility>

CachedListing::CachedListing(SyncHandle* module, const std::atomic<unsigned long long>* takes,
                             CloudCacheHold caches)
    : mCaches(std::move(caches)), mGuard(module, takes) {}

CachedListing::~CachedListing() = default;

bool CachedListing::nextImpl() {
    CloudFile* file = mListing ? mListing->next() : nullptr;
    if (file == nullptr) return false;
    mCurrent = *file;
    return true;
}
