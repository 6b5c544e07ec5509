/*
 * Hands out random bytes from a buffer that is refilled from the kernel whenever it runs dry.
 * fill() copies from the buffer and calls refill(), which asks getrandom() and turns to
 * /dev/urandom when that can't answer. randomSeed() draws on a pool of its own, and
 * randomFraction() uses that seed once to start a generator shared by the process.
 */
#include "common/RandomPool.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <random>

#include "common/Clock.h"
#include "common/Exception.h"

namespace {

// Older kernels lack getrandom(), and early in a boot it would block until
// the kernel's generator is seeded: /dev/urandom answers at once.
bool readUrandom(unsigned char* out, size_t n) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    while (got < n) {
        // A read may return fewer bytes than asked for or be interrupted by a signal, so the loop
        // goes on until n bytes are in; end of file or another error stops it.
        ssize_t r = read(fd, out + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    return got == n;
}

}  // namespace

void RandomPool::refill() {
    size_t got = 0;
    while (got < kSize) {
        ssize_t r = getrandom(mBytes + got, kSize - got, GRND_NONBLOCK);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == ENOSYS || errno == EAGAIN)) {
            if (!readUrandom(mBytes + got, kSize - got)) break;
            got = kSize;
            continue;
        }
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    // mAt is reset only after a complete refill. On a throw it still equals kSize, so the next
    // fill() tries again instead of handing out old bytes.
    if (got < kSize) throw Exception("Failed to read random bytes");
    mAt = 0;
}

void RandomPool::fill(unsigned char* out, size_t n) {
    while (n > 0) {
        if (mAt == kSize) refill();
        // On a new pool, 5000 bytes take 4096, then a refill and 904 more, leaving mAt at 904.
        size_t take = n < kSize - mAt ? n : kSize - mAt;
        memcpy(out, mBytes + mAt, take);
        mAt += take;
        out += take;
        n -= take;
    }
}

unsigned randomSeed() {
    unsigned seed = 0;
    try {
        RandomPool pool;
        pool.fill(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
        return seed;
    } catch (const Exception&) {
        // The multiplier is odd, so different seconds stay different modulo 2^32. The shift binds
        // tighter than ^, so only the process id moves up 16 bits.
        const timespec now = Clock::get().realtime();
        return static_cast<unsigned>(now.tv_sec) * 2654435761u ^ static_cast<unsigned>(now.tv_nsec) ^
               static_cast<unsigned>(getpid()) << 16;
    }
}

double randomFraction() {
    static std::mutex lock;
    static std::mt19937 generator(randomSeed());
    // Drawing changes the generator's state, so callers take turns. The largest draw, 4294967295,
    // divided by 2^32 stays just below 1.
    std::lock_guard<std::mutex> hold(lock);
    return static_cast<double>(generator()) / 4294967296.0;
}
