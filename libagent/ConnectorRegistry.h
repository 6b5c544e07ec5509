#pragma once

#include <map>
#include <memory>

// Owns the live one-shot connectors of one kind from their creation to
// their report or cancellation, keyed by the handle their callers hold, so
// that a stale or repeated cancellation finds nothing. Main thread only.
template <class T>
class ConnectorRegistry {
public:
    static void* adopt(std::unique_ptr<T> connector) {
        void* handle = static_cast<void*>(connector.get());
        live()[handle] = std::move(connector);
        return handle;
    }

    // The connector behind handle, no longer registered; null when none.
    static std::unique_ptr<T> takeOut(void* handle) {
        auto it = live().find(handle);
        if (it == live().end()) return nullptr;
        std::unique_ptr<T> c = std::move(it->second);
        live().erase(it);
        return c;
    }

private:
    static std::map<void*, std::unique_ptr<T>>& live() {
        static std::map<void*, std::unique_ptr<T>> sLive;
        return sLive;
    }
};
