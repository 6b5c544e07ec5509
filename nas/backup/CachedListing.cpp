#include "nas/backup/CachedListing.h"

CachedListing::CachedListing(SyncHandle* module, const std::atomic<unsigned long long>* takes)
    : mGuard(module, takes) {}

CachedListing::~CachedListing() = default;

bool CachedListing::nextImpl() {
    CloudFile* file = mListing ? mListing->next() : nullptr;
    if (file == nullptr) return false;
    mCurrent = *file;
    return true;
}
