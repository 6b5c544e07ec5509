#pragma once

#include <string>

// Replaces a file as a whole: the bytes go to a new file beside it, which is
// synced and renamed over the old one, so that a crash or a power loss at
// any moment leaves either the old or the new content. Each write has a
// temporary file of its own, so writers never take each other's. Any thread.
namespace AtomicFile {

// The error of a read of something that is no regular file.
const int kNotRegular = -1;

// False on any failure, with the old file, if any, untouched and no
// temporary file left; *error then holds the errno of the failing call.
bool write(const std::string& path, const std::string& data, int* error = nullptr);
// Writes a scratch file that is deleted right after use: in place, without
// a sync. A crash may leave it partial; its reader must not count on it.
bool writeScratch(const std::string& path, const std::string& data, int* error = nullptr);
// The whole content of path, which must be a regular file (a device may
// give bytes without end, a pipe block the reader); no more is read than
// the size the file had when opened. False when it cannot be read; *error
// then holds the errno of the failing call (ENOENT: no such file), EFBIG for
// a file larger than limit bytes, or kNotRegular.
bool read(const std::string& path, std::string& data, int* error = nullptr,
          size_t limit = std::string::npos);
// The system's text for an error of write or read.
std::string errorText(int error);
// Removes the temporary files that writers of path killed half-way left
// behind. Only for a caller that knows no one else is writing path.
void removeStaleTemps(const std::string& path);

}  // namespace AtomicFile
