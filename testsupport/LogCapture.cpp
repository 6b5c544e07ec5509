/*
 * Gathers log lines in one process-wide list that the logger fills through sink while a capture is
 * registered. The mutex guards the list, since lines may arrive on other threads than the one that
 * asks; queries hold it while they count or copy, so a result is a snapshot.
 */
#include "testsupport/LogCapture.h"

#include "common/Dlog.h"

namespace {

std::mutex gMutex;
std::vector<std::pair<int, std::string>> gEntries;

}  // namespace

LogCapture::LogCapture(uint32_t level) : mSavedLevel(gDLevel) {
    gDLevel = level;
    // Entries outlive the capture that took them, so the list is emptied before the sink can add
    // to it.
    clear();
    registerLoggerFunc(&LogCapture::sink);
}

LogCapture::~LogCapture() {
    registerLoggerFunc(nullptr);
    gDLevel = mSavedLevel;
}

void LogCapture::sink(int code, const char* text) {
    std::lock_guard<std::mutex> lock(gMutex);
    gEntries.emplace_back(code, text);
}

int LogCapture::count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(gMutex);
    int n = 0;
    // A line counts once however often text occurs in it.
    for (const auto& e : gEntries) n += e.second.find(text) != std::string::npos;
    return n;
}

int LogCapture::countExact(const std::string& text) const {
    std::lock_guard<std::mutex> lock(gMutex);
    int n = 0;
    for (const auto& e : gEntries) n += e.second == text;
    return n;
}

std::vector<std::string> LogCapture::all() const {
    std::lock_guard<std::mutex> lock(gMutex);
    std::vector<std::string> lines;
    for (const auto& e : gEntries) lines.push_back(e.second);
    return lines;
}

std::vector<std::pair<int, std::string>> LogCapture::entries() const {
    std::lock_guard<std::mutex> lock(gMutex);
    return gEntries;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(gMutex);
    gEntries.clear();
}
