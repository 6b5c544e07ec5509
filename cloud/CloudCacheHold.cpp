/*
 * Pairs one hold() on the wrapper with one letGo() on it, the latter under the owner's lock. A
 * move carries that duty over and leaves the source empty, so its destructor does nothing.
 */
#include "cloud/CloudCacheHold.h"

#include <utility>

#include "cloud/CloudCacheWrapper.h"

CloudCacheHold::CloudCacheHold(std::shared_ptr<CloudCacheWrapper> caches, std::recursive_mutex& lock)
    : mCaches(std::move(caches)), mLock(&lock) {
    if (mCaches) mCaches->hold();
}

CloudCacheHold::~CloudCacheHold() { letGo(); }

CloudCacheHold::CloudCacheHold(CloudCacheHold&& other) noexcept
    : mCaches(std::move(other.mCaches)), mLock(other.mLock) {
    other.mLock = nullptr;
}

CloudCacheHold& CloudCacheHold::operator=(CloudCacheHold&& other) noexcept {
    if (this == &other) return *this;
    // Without this, overwriting mCaches would drop the old wrapper pointer with its hold() never
    // answered.
    letGo();
    mCaches = std::move(other.mCaches);
    mLock = other.mLock;
    other.mLock = nullptr;
    return *this;
}

void CloudCacheHold::letGo() {
    if (!mCaches) return;
    {
        std::lock_guard<std::recursive_mutex> lock(*mLock);
        mCaches->letGo();
    }
    // The last one of a wrapper its owner dropped deletes it, outside the lock.
    mCaches.reset();
}
