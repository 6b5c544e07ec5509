#pragma once

#include <memory>
#include <mutex>

class CloudCacheWrapper;

// Keeps the caches of a CloudCacheWrapper open while it lives: a run, a
// listing or a command that reads or writes them takes one before it
// borrows them, and lets it go once nothing of it uses them. The wrapper
// lives as long as a hold on it, even once its owner has dropped it. Taken
// and let go under the lock with which the owner serialises the wrapper's
// calls; that lock outlives every hold. Moves only; any thread.
class CloudCacheHold {
public:
    CloudCacheHold() = default;
    // The caller holds lock.
    CloudCacheHold(std::shared_ptr<CloudCacheWrapper> caches, std::recursive_mutex& lock);
    ~CloudCacheHold();
    CloudCacheHold(CloudCacheHold&& other) noexcept;
    CloudCacheHold& operator=(CloudCacheHold&& other) noexcept;
    CloudCacheHold(const CloudCacheHold&) = delete;
    CloudCacheHold& operator=(const CloudCacheHold&) = delete;

    // Takes the lock; nothing once let go.
    void letGo();

private:
    std::shared_ptr<CloudCacheWrapper> mCaches;
    std::recursive_mutex* mLock = nullptr;
};
