#include "testportal/FaultFile.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

namespace testportal {

namespace {
const char* const kWaiting = "faults.next";
}

int takeFaultFile(const std::string& dir, FaultScript& faults, FolderWatch* watch) {
    if (watch != nullptr && !watch->mayExist(kWaiting)) return 0;
    const std::string waiting = dir + "/" + kWaiting;
    if (access(waiting.c_str(), F_OK) != 0) return 0;
    static std::atomic<unsigned> claims{0};
    const std::string taken = dir + "/faults.taken." + std::to_string(getpid()) + "." + std::to_string(++claims);
    if (rename(waiting.c_str(), taken.c_str()) != 0) return 0;
    std::ifstream in(taken);
    int added = 0;
    bool bad = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line == "clear") faults.clear();
        else if (faults.addFromNow(line)) ++added;
        else bad = true;
    }
    in.close();
    unlink(taken.c_str());
    return bad ? -1 : added;
}

}  // namespace testportal
