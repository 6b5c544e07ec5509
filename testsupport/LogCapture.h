#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Collects the debug log's lines, with their logger codes, while it lives,
// at the given debug level (put back afterwards). The log's sink is process
// wide, so one capture at a time. Lines may come from any thread.
class LogCapture {
public:
    explicit LogCapture(uint32_t level = 4);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // True when some line contains text.
    bool contains(const std::string& text) const { return count(text) > 0; }
    // The number of lines that contain text.
    int count(const std::string& text) const;
    // The number of lines that are text.
    int countExact(const std::string& text) const;
    std::vector<std::string> all() const;
    // Each line with the code the logger got for it.
    std::vector<std::pair<int, std::string>> entries() const;
    void clear();

private:
    static void sink(int code, const char* text);

    uint32_t mSavedLevel;
};
