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

// v * x^n mod P for every byte v.
constexpr std::array<uint32_t, 256> makeShifted(int n) {
    std::array<uint32_t, 256> r{};
    const uint32_t shift = xPowMod(n);
    for (uint32_t v = 0; v < 256; ++v) r[v] = reduce(clmul(shift, v));
    return r;
}

constexpr std::array<uint32_t, 256> kTableT = makeT();
constexpr std::array<uint32_t, 256> kTableU = makeU();

// Four bytes at a time: fp' = (fp + U[o1]) * x^32 + U[o2] * x^24 + U[o3] * x^16
// + U[o4] * x^8 + b1 b2 b3 b4, mod P. The product with x^32 is reduced a byte
// of the multiplicand at a time (kC0..kC3); the outgoing bytes after the
// first enter through kV8..kV24. Only the first sum feeds the next step, so
// four bytes cost one chain of dependent look-ups instead of four.
const int kOut = 8 * (RabinHash32::kWindowSize - 1);
constexpr std::array<uint32_t, 256> kC0 = makeShifted(32);
constexpr std::array<uint32_t, 256> kC1 = makeShifted(40);
constexpr std::array<uint32_t, 256> kC2 = makeShifted(48);
constexpr std::array<uint32_t, 256> kC3 = makeShifted(56);
constexpr std::array<uint32_t, 256> kV8 = makeShifted(kOut + 8);
constexpr std::array<uint32_t, 256> kV16 = makeShifted(kOut + 16);
constexpr std::array<uint32_t, 256> kV24 = makeShifted(kOut + 24);

// All step tables in one object: the scan loop reaches every table from one
// base register instead of keeping (or reloading) an address per table.
struct StepTables {
    std::array<uint32_t, 256> t, u, c0, c1, c2, c3, v8, v16, v24;
};
constexpr StepTables kSteps = {kTableT, kTableU, kC0, kC1, kC2, kC3, kV8, kV16, kV24};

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

namespace {

const int kBlock = 1024;

inline uint32_t step1(uint32_t fp, uint8_t old, uint8_t b) {
    uint32_t x = fp ^ kSteps.u[old];
    return ((x << 8) | b) ^ kSteps.t[x >> 23];
}

// old points at the four outgoing bytes; the incoming ones lie a window
// further on.
inline uint32_t step4(uint32_t fp, const uint8_t* old) {
    const uint8_t* in = old + RabinHash32::kWindowSize;
    uint32_t y = fp ^ kSteps.u[old[0]];
    uint32_t word = (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) |
                    in[3];
    if (word & 0x80000000u) word ^= RabinHash32::kPolynomial;
    uint32_t side = word ^ kSteps.v24[old[1]] ^ kSteps.v16[old[2]] ^ kSteps.v8[old[3]];
    return kSteps.c0[y & 0xFF] ^ kSteps.c1[(y >> 8) & 0xFF] ^ kSteps.c2[(y >> 16) & 0xFF] ^
           kSteps.c3[y >> 24] ^ side;
}

// Feeds in[0, n) with the window at in[-48, 0); stops after the first byte
// at testFrom or later whose fingerprint matches. Returns the bytes fed.
size_t scanWindowed(uint32_t& fingerprint, const uint8_t* in, size_t n, size_t testFrom,
                    uint32_t mask, uint32_t pattern, bool& matched) {
    const uint8_t* ext = in - RabinHash32::kWindowSize;  // ext[k] leaves as in[k] comes in
    uint32_t fp = fingerprint;
    matched = false;
    size_t quiet = testFrom < n ? testFrom : n;
    size_t k = 0;
    for (; k + 4 <= quiet; k += 4) fp = step4(fp, ext + k);
    for (; k < quiet; ++k) fp = step1(fp, ext[k], in[k]);
    for (; k + 4 <= n; k += 4) {
        uint32_t f1 = step1(fp, ext[k], in[k]);
        uint32_t f2 = step1(f1, ext[k + 1], in[k + 1]);
        uint32_t f3 = step1(f2, ext[k + 2], in[k + 2]);
        uint32_t f4 = step4(fp, ext + k);
        bool any = ((f1 & mask) == pattern) | ((f2 & mask) == pattern) |
                   ((f3 & mask) == pattern) | ((f4 & mask) == pattern);
        if (any) {
            const uint32_t f[4] = {f1, f2, f3, f4};
            int j = 0;
            while ((f[j] & mask) != pattern) ++j;
            fingerprint = f[j];
            matched = true;
            return k + j + 1;
        }
        fp = f4;
    }
    for (; k < n; ++k) {
        fp = step1(fp, ext[k], in[k]);
        if ((fp & mask) == pattern) {
            fingerprint = fp;
            matched = true;
            return k + 1;
        }
    }
    fingerprint = fp;
    return n;
}

}  // namespace

void RabinHash32::orderWindow() {
    if (mPosition == kWindowSize - 1) return;
    uint8_t ordered[kWindowSize];
    for (int i = 0; i < kWindowSize; ++i) ordered[i] = mWindow[(mPosition + 1 + i) % kWindowSize];
    memcpy(mWindow, ordered, sizeof(ordered));
    mPosition = kWindowSize - 1;
}

size_t RabinHash32::scan(const uint8_t* data, size_t n, size_t testFrom, uint32_t mask,
                         uint32_t pattern, bool& matched) {
    matched = false;
    // The window in age order, followed by the new bytes.
    orderWindow();
    uint8_t ext[kWindowSize + kBlock];
    size_t done = 0;
    while (done < n && !matched) {
        size_t len = n - done < size_t(kBlock) ? n - done : size_t(kBlock);
        memcpy(ext, mWindow, kWindowSize);
        memcpy(ext + kWindowSize, data + done, len);
        size_t quiet = testFrom > done ? testFrom - done : 0;
        size_t k = scanWindowed(mFingerprint, ext + kWindowSize, len, quiet, mask, pattern,
                                matched);
        // The window is now the last 48 bytes fed.
        memcpy(mWindow, ext + k, kWindowSize);
        done += k;
    }
    return done;
}

size_t RabinHash32::scanAfterWindow(const uint8_t* data, size_t n, size_t testFrom,
                                    uint32_t mask, uint32_t pattern, bool& matched) {
    size_t k = scanWindowed(mFingerprint, data, n, testFrom, mask, pattern, matched);
    // Kept in step, so feed and scan go on from here.
    memcpy(mWindow, data + k - kWindowSize, kWindowSize);
    mPosition = kWindowSize - 1;
    return k;
}
