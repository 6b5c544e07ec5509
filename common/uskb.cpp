/*
 * Keeps a data window from start to end inside one malloc'd block. The moving methods compute new
 * bounds and pass them to move, which stores both or frees the block. Bad arguments become a bound
 * of -1, so they fail that same check.
 */
#include "common/uskb.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <new>

#include "common/Dlog.h"

uskb::uskb(int size, int headroom) {
    // Summed in 64 bits, as 0x7FFFFFFF + 1 would overflow an int.
    long long total = static_cast<long long>(size) + headroom;
    if (size < 0 || headroom < 0 || total > INT_MAX) return;
    // At least one byte, so an empty block is still a live buffer.
    buffer = static_cast<unsigned char*>(malloc(total > 0 ? static_cast<size_t>(total) : 1));
    if (!buffer) return;
    start = end = headroom;
    capacity = static_cast<int>(total);
}

uskb::~uskb() { reset(); }

bool uskb::isLegal(int newStart, int newEnd) const {
    return buffer && 0 <= newStart && newStart <= newEnd && newEnd <= capacity;
}

bool uskb::move(long long newStart, long long newEnd) {
    // Tested before the casts: with end at 26, put(0x7FFFFFFF) gives 2147483673, which no int
    // holds.
    bool legal = newStart >= INT_MIN && newEnd <= INT_MAX &&
                 isLegal(static_cast<int>(newStart), static_cast<int>(newEnd));
    if (!RS_ASSERT_TEXT(legal, "is_legal")) {
        reset();
        return false;
    }
    start = static_cast<int>(newStart);
    end = static_cast<int>(newEnd);
    return true;
}

unsigned char* uskb::push(int n) {
    if (!move(n < 0 ? -1 : static_cast<long long>(start) - n, end)) return nullptr;
    return data();
}

unsigned char* uskb::pull(int n) {
    if (!move(n < 0 ? -1 : static_cast<long long>(start) + n, end)) return nullptr;
    return data();
}

void uskb::put(int n) { move(n < 0 ? -1 : start, static_cast<long long>(end) + n); }

void uskb::trim(int n) {
    // Compared with len(), since capacity alone would let trim(11) grow 10 bytes of data.
    move(start, n < 0 || n > len() ? -1 : static_cast<long long>(start) + n);
}

void uskb::reset() {
    free(buffer);
    buffer = nullptr;
    start = end = capacity = 0;
}

uskb* alloc_uskb(int size, int headroom) {
    std::unique_ptr<uskb> skb(new (std::nothrow) uskb(size, headroom));
    if (!skb || !*skb) return nullptr;
    return skb.release();
}
