#include "cloud/RestoreWork.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cloud/FileStreams.h"
#include "cloud/LocalFS.h"
#include "cloud/ShareDir.h"
#include "cloud/SyncProgCallback.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/SystemError.h"

namespace {

const int kLinkBufferSize = 2048;

}  // namespace

// The text of a restored link, written by offset like a file; one byte is
// kept for the terminator, so a text of the whole buffer is refused.
class RestoreWork::LinkText : public OutputStream {
public:
    void write(char* data, int len) override {
        if (len < 0 || mPosition + len > kLinkBufferSize - 1) {
            throw Exception("Failed to write data - buffer is full");
        }
        if (mText.size() < static_cast<size_t>(mPosition + len)) mText.resize(mPosition + len);
        memcpy(&mText[mPosition], data, len);
        mPosition += len;
    }
    int seekp(long long position) override {
        if (position < 0 || position > kLinkBufferSize - 1) return -1;
        mPosition = static_cast<int>(position);
        return 0;
    }
    void close() override {}
    const std::string& text() const { return mText; }

private:
    std::string mText;
    int mPosition = 0;
};

RestoreWork::RestoreWork(bool link, int workDir, const std::string& workName,
                         const std::string& shown, int placeDir, bool unnamed)
    : mWorkDir(workDir), mWorkName(workName), mShown(shown) {
    if (link) {
        mLink = new LinkText;
        mOutput.reset(mLink);
        return;
    }
    if (unnamed && placeDir >= 0) mFile = File::createUnnamed(placeDir);
    mUnnamed = mFile != nullptr;
    if (mFile == nullptr) {
        mFile = File::tryCreateFresh(workDir, workName);
        // Named as the user knows the entry, with the system's reason: a
        // volume that can't name it (exFAT and "a:b.txt") says so here.
        if (mFile == nullptr)
            throw Exception("DownloadFile: Failed to create file " + shown + ": " + errnoText(errno));
        mMade = true;
    }
    mOutput.reset(mFile);
    // A new file whose every byte is written once: runs of zeros stay holes.
    mFile->leaveHoles();
}

RestoreWork::~RestoreWork() { discard(); }

void RestoreWork::finish(const tFileAttributes& attributes, long writeTime) {
    if (syncTrace()) {
        DlogFunc(4, "setFilePermissions: file %s stMode %d uid %d gid %d", mShown.c_str(),
                 attributes.mode, static_cast<int>(attributes.uid),
                 static_cast<int>(attributes.gid));
    }
    if (mLink != nullptr) {
        // The target is the link's data, made as it was, wherever it points.
        const std::string& text = mLink->text();
        if (text.find('\0') != std::string::npos) {
            throw Exception("DownloadFile: Invalid link target for " + mShown);
        }
        // Whatever an earlier run left at the work name (the work folder
        // is the daemon's own) gives way.
        if (::symlinkat(text.c_str(), mWorkDir, mWorkName.c_str()) != 0 &&
            (errno != EEXIST || ::unlinkat(mWorkDir, mWorkName.c_str(), 0) != 0 ||
             ::symlinkat(text.c_str(), mWorkDir, mWorkName.c_str()) != 0)) {
            throw Exception("DownloadFile: Failed to create link " + mShown);
        }
        mMade = true;
        ShareDir::setLinkOwner(mWorkDir, mWorkName, attributes);
        ShareDir::setTime(mWorkDir, mWorkName, writeTime);
        return;
    }
    int fd = mFile->flushedFd();
    ShareDir::setChangedAttributes(fd, attributes);
    ShareDir::setTime(fd, writeTime);
    if (!mUnnamed) mOutput->close();
}

bool RestoreWork::nameInWork() {
    if (!File::nameUnnamed(mFile->flushedFd(), mWorkDir, mWorkName, true)) return false;
    mUnnamed = false;
    mMade = true;
    mOutput->close();
    return true;
}

bool RestoreWork::renameNoReplace(int dir, const std::string& name) {
    if (::renameat2(mWorkDir, mWorkName.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without such renames: a second name never replaces
    // either, and then the work name goes.
    if (::linkat(mWorkDir, mWorkName.c_str(), dir, name.c_str(), 0) == 0) {
        ::unlinkat(mWorkDir, mWorkName.c_str(), 0);
        return true;
    }
    if (errno == EEXIST) return false;
    // Nor second names (FAT): looked at, then renamed.
    struct stat64 st;
    if (::fstatat64(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::renameat(mWorkDir, mWorkName.c_str(), dir, name.c_str()) == 0;
}

bool RestoreWork::placeAt(int dir, const std::string& name, bool replace) {
    if (mUnnamed) {
        if (File::nameUnnamed(mFile->flushedFd(), dir, name, false)) {
            mUnnamed = false;
            mOutput->close();
            return true;
        }
        if (errno != EEXIST || !replace) return false;
        // Something came meanwhile: replaced from the work folder.
        if (!nameInWork()) return false;
    }
    bool placed = replace ? ::renameat(mWorkDir, mWorkName.c_str(), dir, name.c_str()) == 0
                          : renameNoReplace(dir, name);
    if (placed) mMade = false;
    return placed;
}

void RestoreWork::discard() {
    if (mOutput) {
        try {
            mOutput->close();
        } catch (const Exception&) {
        }
    }
    if (mMade) ::unlinkat(mWorkDir, mWorkName.c_str(), 0);
    mMade = false;
}
