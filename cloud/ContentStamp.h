#pragma once

#include <sys/stat.h>

// What every write to a file moves: its size, its modification time and its
// change time. Two descriptions of one open file with the same stamp, taken
// around a read, say that nothing wrote to it meanwhile. The change time
// moves with the link count as well: a file unlinked, or replaced by a
// rename, while it was read still holds what was read, whole.
inline bool sameContentStamp(const struct stat64& a, const struct stat64& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           (a.st_nlink != b.st_nlink ||
            (a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec));
}
