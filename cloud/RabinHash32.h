#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Rolling Rabin fingerprint over the last 48 bytes fed, modulo the degree-31
// polynomial 0x800C8805 over GF(2). The fingerprint depends only on those 48
// bytes, so equal content yields equal chunk boundaries wherever it sits in a
// file. Its exact values decide chunk boundaries and so chunk identities:
// they must never change.
//
// One thread at a time.
class RabinHash32 {
public:
    static const uint32_t kPolynomial = 0x800C8805u;
    static const int kWindowSize = 48;

    RabinHash32() { reset(); }

    // Fingerprint 0, position 0, window all zero.
    void reset();

    // Feeds one byte; returns the new fingerprint.
    uint32_t feed(uint8_t b) {
        if (++mPosition >= kWindowSize) mPosition = 0;
        uint8_t old = mWindow[mPosition];
        mWindow[mPosition] = b;
        uint32_t x = mFingerprint ^ kU[old];
        mFingerprint = ((x << 8) | b) ^ kT[x >> 23];
        return mFingerprint;
    }

    // Feeds up to n bytes and stops after the first one, at index testFrom or
    // later, whose fingerprint ANDed with mask equals pattern. Returns the
    // number of bytes fed; matched tells whether it stopped on a match.
    size_t scan(const uint8_t* data, size_t n, size_t testFrom, uint32_t mask,
                uint32_t pattern, bool& matched);

    // The same over bytes whose window lies just before them: data[-48] to
    // data[-1] must be the last 48 bytes fed, oldest first (all zero after
    // reset). Nothing is copied, so a caller that keeps the window in front
    // of its buffer fingerprints the bytes where they were read.
    size_t scanAfterWindow(const uint8_t* data, size_t n, size_t testFrom, uint32_t mask,
                           uint32_t pattern, bool& matched);

    uint32_t getFingerprint() const { return mFingerprint; }

    // The reduction table (T) and the table of the outgoing byte (U).
    static const uint32_t* tableT() { return kT.data(); }
    static const uint32_t* tableU() { return kU.data(); }

private:
    // Puts the ring in age order, the newest byte last.
    void orderWindow();

    static const std::array<uint32_t, 256> kT;
    static const std::array<uint32_t, 256> kU;

    uint32_t mFingerprint;
    int32_t mPosition;
    uint8_t mWindow[kWindowSize];
};
