#pragma once

#include <string>

#include "common/FSUtils.h"

// The metadata text of a backed-up entry: six lines "Uid=", "Gid=",
// "StMode=", "Size=", "WriteTime=" and "Type=", each ended by a line feed.
// It travels at the start of every file transaction, comes back in listings
// and is kept in the cloud cache. Plain functions, any thread.
class CloudUtils {
public:
    CloudUtils() = delete;

    static std::string toString(const FSUtils::FileInfo& info);
    // Reads the keys it knows into info; a field whose key is missing or
    // whose value does not parse keeps its value. Always true.
    static bool toStruct(const std::string& text, FSUtils::FileInfo& info);
};
