#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

// Keeps a folder to one holder: an exclusive lock on a lock file in it,
// held from construction until destruction or the end of the process, with
// the holder's process id written into the file for people to read. The
// lock belongs to the process (a record lock, which can name its holder), so
// it is neither inherited across fork nor left behind by a process that was
// killed; a second lock on the folder in the same process is refused too.
// Nothing else in the process may open the lock file: closing any
// descriptor of it would let the lock go. Main thread only.
class FolderLock {
public:
    // Throws an Exception naming the folder: with the holder's process id
    // when another process holds it, with the system's reason when the lock
    // file cannot be made.
    FolderLock(const std::string& dir, const std::string& fileName);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    const std::string& path() const { return mPath; }

private:
    std::string mPath;
    int mFd = -1;
    std::pair<dev_t, ino_t> mFile;  // the lock file's identity
};
