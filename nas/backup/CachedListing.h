#pragma once

#include <atomic>
#include <memory>

#include "cloud/CloudCacheHold.h"
#include "cloud/CloudFile.h"
#include "cloud/SyncProgCallback.h"

// A listing served from the backup module's caches. It ends with an error
// once the module closes or a backup takes the caches (their count of takes
// moved on since the listing began), so it never reads a cache that a run
// writes. Made first, then the listing transaction with handle() as its
// SyncHandle, then given the transaction's listing, which it owns.
class CachedListing : public CloudFilesIterator {
public:
    // module and takes outlive the listing while the module is not closed;
    // caches keeps the caches listed open until the listing goes.
    CachedListing(SyncHandle* module, const std::atomic<unsigned long long>* takes, CloudCacheHold caches);
    ~CachedListing() override;
    CachedListing(const CachedListing&) = delete;
    CachedListing& operator=(const CachedListing&) = delete;

    SyncHandle* handle() { return &mGuard; }
    void setListing(CloudFilesIterator* listing) { mListing.reset(listing); }

protected:
    bool nextImpl() override;

private:
    class Guard : public SyncHandle {
    public:
        Guard(SyncHandle* module, const std::atomic<unsigned long long>* takes)
            : mModule(module), mTakes(takes), mAtStart(takes->load()) {}
        // The module first: once closed, nothing of it is read.
        bool isClosed() override { return mModule->isClosed() || mTakes->load() != mAtStart; }
        void lockClosed() override { mModule->lockClosed(); }
        void unLockClosed() override { mModule->unLockClosed(); }

    private:
        SyncHandle* mModule;
        const std::atomic<unsigned long long>* mTakes;
        unsigned long long mAtStart;
    };

    // First: the caches close once the listing and its transaction are gone.
    CloudCacheHold mCaches;
    Guard mGuard;
    // Declared after mGuard: its transaction goes before the guard it uses.
    std::unique_ptr<CloudFilesIterator> mListing;
};
