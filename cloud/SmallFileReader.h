#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "common/UniqueFd.h"

// Reads small files of a share whole, each with one open, one description
// and (as a rule) one read: the folder of the last file stays open, so the
// files of one folder, which come one after the other, cost no walk from
// the share's root. No link below the root is followed, in the folders (as
// ShareDir) or at the file, and nothing but a regular file is read. The
// folder is let go by forget() (a share held open could not be unmounted).
// One thread at a time.
class SmallFileReader {
public:
    SmallFileReader() = default;
    SmallFileReader(const SmallFileReader&) = delete;
    SmallFileReader& operator=(const SmallFileReader&) = delete;

    // Reads root/rel into buffer, whose room is one byte more than size,
    // the size the file is expected to have. Returns size when the whole
    // file was read and is still that size; -1 when it can't be read here
    // (errno says why: ELOOP for a link in the way, EINVAL for no regular
    // file, ERANGE for another size than expected, EAGAIN for a file
    // written to while it was read). A file whose times can't tell a write
    // within the read (ReadWindow) is read twice and taken only when both
    // reads are alike; settled is false then, and true otherwise.
    ssize_t read(const std::string& root, const std::string& rel, size_t size, char* buffer,
                 bool& settled);
    void forget();

    // Opens name in the folder dirFd (AT_FDCWD: a path) to read what a
    // backup stores: never through a link at the name, without waiting
    // for a FIFO's writer, and without touching its access time where the
    // daemon may (the owner or the privileged). A descriptor, or -1 with errno.
    static int openContent(int dirFd, const char* name);

private:
    // The folder root/parent, opened now when it is not the one held.
    int folder(const std::string& root, const std::string& parent);

    std::string mRoot;
    std::string mParent;
    UniqueFd mFolder;
    std::unique_ptr<char[]> mSecond;  // the second read of a file, when one is needed
    size_t mSecondRoom = 0;
};
