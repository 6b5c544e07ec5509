#pragma once

#include "cloud/CloudCache.h"
#include "common/Dlog.h"
#include "common/Exception.h"

// A batch of cache writes (CloudCache::beginBatch) for the life of a scope:
// whatever way the scope is left, what the batch holds is committed.
class CloudCacheBatch {
public:
    CloudCacheBatch(CloudCache* cache, int maxRows, unsigned maxMs) : mCache(cache) {
        mCache->beginBatch(maxRows, maxMs);
    }
    ~CloudCacheBatch() {
        try {
            mCache->endBatch();
        } catch (const Exception& e) {
            // The cache dropped what it held: the next run rebuilds it.
            DlogFunc(1, "Failed to commit the cache batch: %s", e.details().c_str());
        }
    }
    // Ends the batch where a failure to keep its rows is the caller's to
    // know (CloudCache::MarkFailed).
    void end() { mCache->endBatch(); }
    CloudCacheBatch(const CloudCacheBatch&) = delete;
    CloudCacheBatch& operator=(const CloudCacheBatch&) = delete;

private:
    CloudCache* mCache;
};
