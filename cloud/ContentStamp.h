#pragma once

#include <sys/stat.h>

#include <charconv>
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

// Where a file stands on its disk and when its status last changed: its
// inode number and change time, which no tool that puts a file's size and
// modification time back can put back. A scan that finds it moved since the
// last backup reads the file again. Kept in the share's cache alone, never
// sent. Folders have none: their changes are their entries'. Without
// withInode (a volume that numbers its inodes anew at each mount), the
// change time alone.
inline std::string changeStamp(const struct stat64& st, bool withInode = true) {
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return std::string();
    // "inode:seconds.nanoseconds", nanoseconds in nine digits. Made for
    // every entry of every scan: no printf.
    std::string text;
    text.reserve(48);
    char digits[24];
    auto put = [&](auto value, size_t width) {
        const char* end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
        const size_t n = static_cast<size_t>(end - digits);
        if (n < width) text.append(width - n, '0');
        text.append(digits, n);
    };
    put(withInode ? static_cast<unsigned long long>(st.st_ino) : 0ULL, 0);
    text += ':';
    put(static_cast<long long>(st.st_ctim.tv_sec), 0);
    text += '.';
    put(static_cast<long>(st.st_ctim.tv_nsec), 9);
    return text;
}
