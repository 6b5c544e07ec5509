#pragma once

#include "common/Dlog.h"

#include <mutex>
#include <string>
#include <vector>

// Collects the debug log's lines while it lives (the log's sink is process
// wide, so one capture at a time). Lines may come from any thread.
class LogCapture {
public:
    explicit LogCapture(uint32_t level = 4) : mSavedLevel(gDLevel) {
        gDLevel = level;
        lines().clear();
        registerLoggerFunc(&LogCapture::sink);
    }
    ~LogCapture() {
        registerLoggerFunc(nullptr);
        gDLevel = mSavedLevel;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // True when some line contains text.
    bool contains(const std::string& text) const { return count(text) > 0; }
    int count(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex());
        int n = 0;
        for (const std::string& l : lines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> lock(mutex());
        return lines();
    }

private:
    static void sink(int, const char* text) {
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back(text);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    uint32_t mSavedLevel;
};
