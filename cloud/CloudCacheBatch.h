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
            // The rows stay unmarked: the next run sends those files again.
            DlogFunc(1, "Failed to commit the cache batch: %s", e.details().c_str());
        }
    }
    CloudCacheBatch(const CloudCacheBatch&) = delete;
    CloudCacheBatch& operator=(const CloudCacheBatch&) = delete;

private:
    CloudCache* mCache;
};
