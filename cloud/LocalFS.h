#pragma once

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/FSUtils.h"
#include "common/UniqueFd.h"

class FileInputStream;
class FileOutputStream;
class LocalFS;

// One entry below a LocalFS root, described (without following a link) when
// it is set; all zero, type 0, when nothing is there. One thread at a time.
class File {
public:
    File();
    File(const std::string& relativeName, LocalFS* fs);

    void setFile(const std::string& relativeName, const std::string& fileName, LocalFS* fs);
    // The same for an entry just listed from the folder dirFd, described
    // through that folder rather than by its whole path.
    void setListed(const std::string& relativeName, const std::string& fileName, LocalFS* fs,
                   int dirFd);

    std::string getRelFileName() const { return mRelativeName; }
    std::string getFileName() const { return mFileName; }
    LocalFS* getLocalFS() const { return mFS; }
    // As a backup records it: for an entry with an ACL, the group bits are
    // the owning group's own rights (the ACL is read when first asked).
    FSUtils::FileInfo getFileInfo() const;
    // As described, the ACL not read: the group bits may be an ACL's mask.
    const FSUtils::FileInfo& getDescribedInfo() const { return mInfo; }
    // Why the info could not be read though something may be there (errno,
    // say ENAMETOOLONG or EACCES); 0 when it was, or when nothing is there.
    int getInfoError() const { return mInfoError; }
    // Its changeStamp as described; "" for a folder or nothing there. Made
    // when first asked: a restore describes files it never stamps.
    const std::string& getChangeStamp() const;
    // root + "/" + relative name.
    std::string getFullPath() const;

    // Null when the file can't be opened (errno tells why), and with errno
    // EINVAL when what is there now is no regular file: no link below the
    // root is followed (ELOOP) and a FIFO is never waited on. Caller owns it.
    FileInputStream* getInputFile() const;
    // A new file, created exclusively and never through a link: whatever a
    // regular file was there is replaced, and a link or any other entry
    // there is refused with Exception "Failed to open output file " and the
    // path. Caller owns the stream.
    FileOutputStream* getOutputFile() const;
    // The same for the entry name of the folder dirFd (AT_FDCWD: a path);
    // shown: the path its failure names.
    static FileOutputStream* createFresh(int dirFd, const std::string& name,
                                         const std::string& shown);
    // The same, null with errno set when it can't be made.
    static FileOutputStream* tryCreateFresh(int dirFd, const std::string& name);
    // A new file without a name in the folder dirFd, or null (errno set)
    // where the file system makes none. Caller owns the stream.
    static FileOutputStream* createUnnamed(int dirFd);
    // Gives the unnamed file fd the entry name of the folder dirFd, which
    // is never replaced (false, errno EEXIST) unless it is a regular file
    // left there and replaceLeft is set.
    static bool nameUnnamed(int fd, int dirFd, const std::string& name, bool replaceLeft);
    // Modification time; access time now. A link gets its own time.
    void setFileTime(int writeTime, FSUtils::fileType type) const;
    // Owner and group first, then the mode, so set-id bits survive; a link
    // is left alone. Failures are ignored.
    void setFilePermissions(const tFileAttributes& attributes) const;

private:
    // Describes the entry, through dirFd (the folder that holds it) when
    // it is valid.
    void describe(int dirFd);

    std::string mRelativeName;
    std::string mFileName;
    LocalFS* mFS = nullptr;  // not owned
    FSUtils::FileInfo mInfo;
    // Whether getFileInfo has its group rights to read from an ACL.
    bool mAclUnread = false;
    struct stat64 mDescribed;
    mutable bool mStampDue = false;
    mutable std::string mStamp;
    int mInfoError = 0;
};

// Base of directory iterators: next() gives the held File, or null at the
// end. One thread at a time.
class LocalFilesIterator {
public:
    virtual ~LocalFilesIterator();

    File* next() { return nextImpl() ? &mCurrent : nullptr; }

protected:
    virtual bool nextImpl() = 0;

    File mCurrent;
};

// A tree rooted at a directory; every path it touches is the root, "/" and a
// relative name. One thread at a time.
class LocalFS {
public:
    explicit LocalFS(const std::string& rootPath) : mRoot(rootPath) {}
    LocalFS(const LocalFS&) = delete;
    LocalFS& operator=(const LocalFS&) = delete;

    const std::string& getLocalFSPath() const { return mRoot; }
    // For a root in a folder of the daemon's own: instead of making the
    // root as any other folder when it is missing, createDir first has
    // makeRoot make and check the way to it, each time, and fails with it.
    void setRootMaker(std::function<bool()> makeRoot) { mMakeRoot = std::move(makeRoot); }
    // False where the root's volume numbers its inodes anew at each mount
    // (FAT, exFAT, FUSE drivers, CIFS/SMB): an inode number there tells no
    // file from another. Asked once.
    bool keepsInodes();

    class FilesIterator;

    // Caller owns the results.
    File* getFile(const std::string& relativeName);
    FilesIterator* list();
    FilesIterator* list(const std::string& relativeDir);

    // True when root/relativeDir is a folder afterwards; missing components
    // are made with mode exactly 0700 (the process umask is never touched).
    // Below the root no link is followed: a link, a file or a "." or ".."
    // component in the way gives false (errno tells which).
    bool createDir(const std::string& relativeDir);
    // The same, keeping the folder open: its descriptor, invalid on failure.
    UniqueFd openDir(const std::string& relativeDir);

    // The entries of one directory, in the order the directory gives them.
    class FilesIterator : public LocalFilesIterator {
    public:
        FilesIterator(const std::string& directoryPath, const std::string& prefix, LocalFS* fs);
        ~FilesIterator() override;
        // Opens the folder now rather than at the first next(): false, with
        // errno, when it can't be listed.
        bool open();
        // The folder that next() gave last, opened now from this listing's
        // folder and never through a link: one swapped for a link (or for
        // anything else) since it was described is not listed: its open()
        // fails, errno ELOOP for a link, ENOTDIR for anything else. Caller
        // owns it.
        FilesIterator* listCurrent();

    protected:
        // Exception "Failed to open dir: <why> (errno N)" or "Failed to read
        // next file in dir: <why> (errno N)" on failure.
        bool nextImpl() override;

    private:
        std::string mDirectoryPath;
        std::string mPrefix;
        // Opened by the listing above (listCurrent), or why it was not.
        bool mFromAbove = false;
        UniqueFd mOpened;
        int mOpenError = 0;
        void* mCursor = nullptr;
        bool mStarted = false;
        LocalFS* mFS;  // not owned
    };

private:
    std::string mRoot;
    std::function<bool()> mMakeRoot;
    std::atomic<int> mKeepsInodes{-1};  // not asked yet
};
