#pragma once

#include <atomic>
#include <cstddef>
#include <string>

// A short status text ("get /config/x") that a signal handler may read at
// any moment, also while it interrupted the thread that was changing it.
// The text lives in two fixed buffers: a change fills the one not in use and
// then publishes it with one atomic store, so a reader sees the old text or
// the new one, never half of either, and never touches a std::string.
//
// One writer thread; readers anywhere, signal handlers included.
class SignalSafeText {
public:
    SignalSafeText() = default;
    SignalSafeText(const SignalSafeText&) = delete;
    SignalSafeText& operator=(const SignalSafeText&) = delete;

    // Writer: the text becomes prefix followed by detail, cut to fit.
    void set(const char* prefix, const std::string& detail);
    void clear() { mText.store(nullptr, std::memory_order_release); }

    // Readers. Async-signal-safe.
    bool empty() const { return mText.load(std::memory_order_acquire) == nullptr; }
    const char* c_str() const {
        const char* t = mText.load(std::memory_order_acquire);
        return t ? t : "";
    }

    static const size_t kCapacity = 1000;  // with the terminating zero

private:
    char mBuf[2][kCapacity] = {};
    std::atomic<const char*> mText{nullptr};
};
