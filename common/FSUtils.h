#pragma once

#include <sys/stat.h>
#include <utime.h>

#include <cstdint>
#include <string>

// Owner and permissions handed over when a file is restored.
struct tFileAttributes {
    uint16_t mode;
    uint32_t uid;
    uint32_t gid;
};

// File-system helpers over NUL-terminated paths, with 64-bit sizes. They
// report failures by their result and never throw. Every function is safe
// from any thread; a directory cursor belongs to the caller that opened it.
class FSUtils {
public:
    FSUtils() = delete;

    enum fileType {
        FT_NONE = 0,  // missing (getFileType only)
        FT_FILE = 1,
        FT_DIR = 2,
        FT_SYMLINK = 3,
        FT_OTHER = 4,
    };

    struct FileInfo {
        fileType type;
        uint64_t size;    // 0 for a directory
        uint64_t blocks;  // 512-byte blocks allocated
        int32_t modifiedTime;  // a time past its range: the nearest it holds
        uint32_t mode;  // type and permission bits
        uint32_t uid;
        uint32_t gid;
        int32_t subdirs;  // link count less 2
    };

    // Describes the entry itself, never a link's target; info untouched on
    // failure.
    static bool getFileInfo(const char* path, FileInfo& info);
    // The same for the entry name of the folder dirFd.
    static bool getFileInfoAt(int dirFd, const char* name, FileInfo& info);
    // The same from a description already taken.
    static void describe(const struct stat64& st, FileInfo& info);
    static fileType getFileType(const char* path);
    // Modification time to mtime and access time to now. For a link (type
    // FT_SYMLINK) the link's own times change and its target is untouched.
    static int setFileModifiedTime(const char* path, long mtime, fileType type);
    // Sets the times of the entry itself, never following a link.
    static int setSymLinkModifiedTime(const char* path, const utimbuf* times);
    // Mode (result ignored), then owner; returns the owner change's result.
    static int SetFileAttributes(const char* path, tFileAttributes& attrs);
    static int SetFileMode(const char* path, unsigned short mode);

    // ext2 attribute flags of a regular file or directory; -1 with errno
    // EOPNOTSUPP for other entries.
    static int lsattr(const char* path, unsigned long& flags);
    // Writes (flags | set) & ~clear.
    static int chattr(const char* path, unsigned long set, unsigned long clear);

    // True when removed or already absent (files and empty directories).
    static bool deleteFile(const char* path);
    // Creates one directory with exactly mode; false when it exists. Leaves
    // the process umask alone.
    static bool mkDir(const char* path, unsigned mode);
    // Creates the file if missing; 0 on success, 1 on failure.
    static int touch(const char* path);
    // Creates or truncates; 0 on success, -1 on failure.
    static int createEmptyFile(const char* path);
    static int rename(const char* from, const char* to);
    // Creates linkPath pointing at target.
    static int symlink(const char* linkPath, const char* target);
    static void sync();
    // The whole target, however long.
    static bool readlink(const std::string& path, std::string& target);
    static bool getRealPath(const char* path, std::string& out);
    // Flushes the file to the disk; 0 on success, -1 on failure.
    static int fsync(const char* path);
    // Unmounts, falling back to a lazy unmount.
    static int umount(const char* path);

    // Directory cursors; "." and ".." are never returned. Both give 1 with a
    // name, 0 at the end and -1 on failure; at 0 and -1 the cursor has been
    // closed and set to null.
    static int getFirstFileInDir(const char* path, void** cursor, std::string& name);
    static int getNextFileInDir(void** cursor, std::string& name);
    // Closes a cursor abandoned before its end (null is fine).
    static void deleteDirCursor(void* cursor);
};
