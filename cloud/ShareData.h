#pragma once

#include <map>
#include <string>

#include "common/case_insensitive_less.h"

// One folder offered for backup: its directory and its name (the entry's
// name in the storage directory).
struct ShareData {
    ShareData() = default;
    ShareData(const std::string& sharePath, const std::string& shareName)
        : path(sharePath), name(shareName) {}

    std::string path;
    std::string name;
};

// Folder names compare without regard to case: "Data" and "data" are one.
typedef std::map<std::string, ShareData, case_insensitive_less> ShareDataMap;
typedef std::map<std::string, std::string, case_insensitive_less> SharePathMap;
