#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string>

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

// Room for the longest changeStamp text.
constexpr size_t kChangeStampMax = 72;

// changeStamp's text written into text; its length. Made for every entry
// of every scan: no string of its own.
inline size_t changeStampText(const struct stat64& st, bool withInode, char (&text)[kChangeStampMax]) {
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 0;
    // "inode:seconds.nanoseconds", nanoseconds in nine digits.
    // The longest text is 51 characters: the room is never short, but each
    // write is checked against it all the same.
    char* const end = text + kChangeStampMax;
    std::to_chars_result r =
        std::to_chars(text, end, withInode ? static_cast<unsigned long long>(st.st_ino) : 0ULL);
    if (r.ec != std::errc() || r.ptr == end) return 0;
    char* at = r.ptr;
    *at++ = ':';
    r = std::to_chars(at, end, static_cast<long long>(st.st_ctim.tv_sec));
    if (r.ec != std::errc() || r.ptr == end) return 0;
    at = r.ptr;
    *at++ = '.';
    char nanos[24];
    char* nanosEnd = std::to_chars(nanos, nanos + sizeof(nanos), static_cast<long>(st.st_ctim.tv_nsec)).ptr;
    const size_t digits = static_cast<size_t>(nanosEnd - nanos);
    if (static_cast<size_t>(end - at) < std::max<size_t>(digits, 9)) return 0;
    if (digits < 9) at = std::fill_n(at, 9 - digits, '0');
    at = std::copy(nanos, nanosEnd, at);
    return static_cast<size_t>(at - text);
}

// Where a file stands on its disk and when its status last changed: its
// inode number and change time, which no tool that puts a file's size and
// modification time back can put back. A scan that finds it moved since the
// last backup reads the file again. Kept in the share's cache alone, never
// sent. Folders have none: their changes are their entries'. Without
// withInode (a volume that numbers its inodes anew at each mount), the
// change time alone.
inline std::string changeStamp(const struct stat64& st, bool withInode = true) {
    char text[kChangeStampMax];
    return std::string(text, changeStampText(st, withInode, text));
}
