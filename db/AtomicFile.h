#pragma once

#include <string>

// Replaces a file as a whole: the bytes go to a new file beside it, which is
// synced and renamed over the old one, so that a crash or a power loss at
// any moment leaves either the old or the new content. Any thread.
namespace AtomicFile {

// False on any failure (the old file, if any, is then untouched).
bool write(const std::string& path, const std::string& data);
// The whole content of path; false when it cannot be read.
bool read(const std::string& path, std::string& data);

}  // namespace AtomicFile
