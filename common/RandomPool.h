#pragma once

#include <cstddef>

// Random bytes from the kernel, drawn a few kilobytes at a time so that one
// system call serves hundreds of small values (a chunk's IV is wanted for
// every small file). Belongs to one thread. An object that may outlive a
// fork() must not be used in the child: it would repeat the parent's bytes.
class RandomPool {
public:
    RandomPool() = default;
    RandomPool(const RandomPool&) = delete;
    RandomPool& operator=(const RandomPool&) = delete;

    // Throws Exception when the kernel gives no random bytes.
    void fill(unsigned char* out, size_t n);

private:
    void refill();

    static const size_t kSize = 4096;
    unsigned char mBytes[kSize];
    size_t mAt = kSize;
};
