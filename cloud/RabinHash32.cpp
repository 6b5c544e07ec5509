#include "cloud/RabinHash32.h"

#include <array>
#include <cstring>

namespace {

// Polynomials over GF(2) as bit strings, bit i the coefficient of x^i.

// value mod P for a value of degree up to 63.
constexpr uint32_t reduce(uint64_t value) {
    for (int bit = 63; bit >= 31; --bit)
        if (value & (uint64_t(1) << bit)) value ^= uint64_t(RabinHash32::kPolynomial) << (bit - 31);
    return static_cast<uint32_t>(value);
}

// Carry-less product of a 32-bit and an 8-bit polynomial.
constexpr uint64_t clmul(uint32_t a, uint32_t b8) {
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b8 & (1u << i)) r ^= uint64_t(a) << i;
    return r;
}

constexpr uint32_t xPowMod(int n) {
    uint32_t r = 1;
    for (int i = 0; i < n; ++i) r = reduce(uint64_t(r) << 1);
    return r;
}

// T[j] = (j * x^31 mod P) | (j << 31), kept to 32 bits: it removes the bits
// that a shift by 8 pushes past bit 30, bit 31 included.
constexpr std::array<uint32_t, 256> makeT() {
    std::array<uint32_t, 256> t{};
    for (uint32_t j = 0; j < 256; ++j)
        t[j] = reduce(uint64_t(j) << 31) | static_cast<uint32_t>(uint64_t(j) << 31);
    return t;
}

// U[i] = i * x^(8*47) mod P: the share of the window's oldest byte.
constexpr std::array<uint32_t, 256> makeU() {
    std::array<uint32_t, 256> u{};
    const uint32_t shift = xPowMod(8 * (RabinHash32::kWindowSize - 1));
    for (uint32_t i = 0; i < 256; ++i) u[i] = reduce(clmul(shift, i));
    return u;
}

constexpr std::array<uint32_t, 256> kTableT = makeT();
constexpr std::array<uint32_t, 256> kTableU = makeU();

static_assert(kTableT[1] == 0x800C8805u && kTableT[2] == 0x0019100Au && kTableT[3] == 0x8015980Fu,
              "reduction table");
static_assert(kTableU[1] == 0x75A29922u && kTableU[2] == 0x6B49BA41u && kTableU[3] == 0x1EEB2363u,
              "outgoing-byte table");

}  // namespace

// Constant-initialised from the compile-time tables above.
const std::array<uint32_t, 256> RabinHash32::kT = kTableT;
const std::array<uint32_t, 256> RabinHash32::kU = kTableU;

void RabinHash32::reset() {
    mFingerprint = 0;
    mPosition = 0;
    memset(mWindow, 0, sizeof(mWindow));
}

size_t RabinHash32::scan(const uint8_t* data, size_t n, size_t testFrom, uint32_t mask,
                         uint32_t pattern, bool& matched) {
    // The state lives in locals for the loop; the table look-ups are the
    // only memory traffic besides the window.
    const uint32_t* t = kT.data();
    const uint32_t* u = kU.data();
    uint32_t fp = mFingerprint;
    int32_t pos = mPosition;
    uint8_t* window = mWindow;
    matched = false;
    size_t i = 0;
    size_t quiet = testFrom < n ? testFrom : n;
    for (; i < quiet; ++i) {
        uint8_t b = data[i];
        if (++pos >= kWindowSize) pos = 0;
        uint32_t x = fp ^ u[window[pos]];
        window[pos] = b;
        fp = ((x << 8) | b) ^ t[x >> 23];
    }
    for (; i < n; ++i) {
        uint8_t b = data[i];
        if (++pos >= kWindowSize) pos = 0;
        uint32_t x = fp ^ u[window[pos]];
        window[pos] = b;
        fp = ((x << 8) | b) ^ t[x >> 23];
        if ((fp & mask) == pattern) {
            matched = true;
            ++i;
            break;
        }
    }
    mFingerprint = fp;
    mPosition = pos;
    return i;
}
