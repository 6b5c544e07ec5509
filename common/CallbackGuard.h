#pragma once

#include <exception>
#include <utility>

// Runs a callback at a boundary where control returns to the event loop or
// to a peer (a handler's handleEvents, an idle handler, a deferred command, a
// name answer, a request handler). Whatever the callback throws is caught
// and logged at level 1 as "<cls> - <op> exception <text>", so one bad
// request or one broken module never ends the daemon. Any thread.
//
// Returns true when the callback returned normally.
template <class F>
bool guardCallback(const char* cls, const char* op, F&& callback) noexcept;

namespace callback_guard_detail {
// Logs the exception in flight; called from inside a catch block only.
void logCurrent(const char* cls, const char* op) noexcept;
}  // namespace callback_guard_detail

template <class F>
bool guardCallback(const char* cls, const char* op, F&& callback) noexcept {
    try {
        std::forward<F>(callback)();
        return true;
    } catch (...) {
        callback_guard_detail::logCurrent(cls, op);
        return false;
    }
}
