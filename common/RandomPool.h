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

// A seed from the kernel: one that differs between devices and between
// starts. The clock and the process id when the kernel gives no random bytes.
unsigned randomSeed();

// A fraction in [0, 1) from a generator of the process, seeded once per start
// by randomSeed(): the first point of an interval backup, the portal server
// among equal ones. Not the C library's rand(), which nothing seeds on some
// platforms (every device would draw alike) and which libraries seed anew
// from the clock and process id (libuuid). Any thread.
double randomFraction();
