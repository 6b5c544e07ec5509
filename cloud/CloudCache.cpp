// The cache's database file: opened without following a link, closed while
// unused, replaced by an empty one when damaged; the connection's lock.

#include "cloud/CloudCache.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "cloud/CloudCacheSql.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "common/StringUtils.h"
#include "common/SystemError.h"

using cloudcache::OpenFailed;
using cloudcache::monotonicMs;
using cloudcache::systemErrno;

namespace {

// The folder's path with the links above it resolved; the folder's own
// name stays as given, so a link there is refused, not followed.
std::string resolvedAbove(const std::string& folder) {
    size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return folder;
    char real[PATH_MAX];
    if (::realpath(folder.substr(0, slash).c_str(), real) == nullptr) return folder;
    return std::string(real) + folder.substr(slash);
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

CloudCache::CloudCache(const std::string& directory, const std::string& fileName, bool temporary,
                       const std::string& volumeName, bool debugMode)
    : mCachePath(directory),
      mDBPath(directory + "/" + fileName),
      mTemporary(temporary),
      mDebugMode(debugMode),
      mVolumeName(volumeName),
      mAlive(std::make_shared<bool>(true)) {
    // A restore starts from nothing, whatever a crashed run left behind.
    if (mTemporary) removeFiles();
    // SQLite may drop a journal it can't use while failing, so it is looked
    // for before the first attempt as well.
    FSUtils::FileInfo info;
    bool journal = FSUtils::getFileInfo((mDBPath + "-journal").c_str(), info);
    try {
        openDatabase();
    } catch (const Exception& e) {
        closeDatabase();
        // A sound cache on a volume that takes no write stays as it is.
        const OpenFailed* failed = dynamic_cast<const OpenFailed*>(&e);
        if (failed != nullptr && failed->refusal() != nullptr) refuseVolume(failed->refusal(), e.what());
        if (journal || FSUtils::getFileInfo((mDBPath + "-journal").c_str(), info)) {
            DlogFunc(1, "Founding a journal file - clear the cache file");
            removeFiles();
        }
        openOrEnd();
    }
}

CloudCache::~CloudCache() {
    Use use(*mAccess);
    *mLifetime = false;
    *mAlive = false;
    closeDatabase();
    if (mTemporary) removeFiles();
}

CloudCache::Use::Use(Access& access) : mAccess(access) {
    mAccess.mutex.lock();
    std::thread::id self = std::this_thread::get_id();
    std::thread::id none;
    if (mAccess.user.compare_exchange_strong(none, self)) {
        mOwner = true;
    } else if (none != self) {
        ++mAccess.clashes;
        DlogFunc(1, "The cloud cache connection is in use by another thread");
        return;
    }
    ++mAccess.depth;
}

CloudCache::Use::~Use() {
    if ((mOwner || mAccess.user.load() == std::this_thread::get_id()) && --mAccess.depth == 0)
        mAccess.user.store(std::thread::id());
    mAccess.mutex.unlock();
}

void CloudCache::setDebugMode(bool on) {
    Use use(*mAccess);
    mDebugMode = on;
}

UniqueFd CloudCache::openFolder() const {
    UniqueFd folder(::open(mCachePath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        int err = errno;
        throw OpenFailed("The cache folder " + mCachePath + " can't be opened: " + errnoText(err),
                         SQLITE_CANTOPEN, err);
    }
    return folder;
}

bool CloudCache::removeFiles() {
    UniqueFd folder;
    try {
        folder = openFolder();
    } catch (const Exception& e) {
        DlogFunc(1, "%s", e.what());
        return false;
    }
    const std::string name = mDBPath.substr(mCachePath.size() + 1);
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        // Without its journal a half-written database could not be rolled back.
        DlogFunc(1, "Can't remove %s - errno %d: its journal stays", mDBPath.c_str(), errno);
        return false;
    }
    if (::unlinkat(folder.get(), (name + "-journal").c_str(), 0) != 0 && errno != ENOENT)
        DlogFunc(1, "Can't remove %s-journal - errno %d", mDBPath.c_str(), errno);
    return true;
}

void CloudCache::openDatabase() {
    // Users of the volume write beside the cache folder: the folder is
    // opened without following a link, SQLite refuses a link anywhere on
    // the way, and the file opened must be the one in that folder.
    UniqueFd folder = openFolder();
    const std::string name = mDBPath.substr(mCachePath.size() + 1);
    const std::string path = resolvedAbove(mCachePath) + "/" + name;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                 SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    mDB = db;
    if (rc != SQLITE_OK) {
        int err = systemErrno(db);
        rc = db != nullptr ? sqlite3_extended_errcode(db) : rc;
        closeDatabase();
        // A file a read-only volume can't make: SQLite's read-only try after
        // it leaves ENOENT behind, which says nothing of the volume.
        struct statvfs volume;
        if (rc != SQLITE_CANTOPEN_SYMLINK && cloudcache::volumeRefusal(rc, err) == nullptr &&
            ::fstatvfs(folder.get(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0)
            err = EROFS;
        if (rc == SQLITE_CANTOPEN_SYMLINK)
            throw OpenFailed("The cloud cache " + mDBPath + " is a symbolic link: refused", rc, err);
        throw OpenFailed(StringUtils::formatString(4096, "Error opening cloud cache db in path %s",
                                                   mDBPath.c_str()),
                         rc, err);
    }
    struct stat inFolder, folderNow, checked, opened;
    if (::fstat(folder.get(), &checked) != 0 || ::stat(resolvedAbove(mCachePath).c_str(), &folderNow) != 0 ||
        !sameFile(checked, folderNow) || ::fstatat(folder.get(), name.c_str(), &inFolder, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(inFolder.st_mode) || ::stat(path.c_str(), &opened) != 0 || !sameFile(inFolder, opened)) {
        closeDatabase();
        throw OpenFailed("The cloud cache " + mDBPath + " was replaced while it was opened: refused", SQLITE_CANTOPEN);
    }
    CreateTables();
    InitStatements();
    mFileDevice = static_cast<unsigned long long>(inFolder.st_dev);
    mFileInode = static_cast<unsigned long long>(inFolder.st_ino);
    checkMadeFor(folder.get());
}

void CloudCache::reopen() {
    Use use(*mAccess);
    *mAlive = false;
    mAlive = std::make_shared<bool>(true);
    ++mGeneration;
    mRemovedInUse = false;
    // An open batch goes with the old file: its files are sent again.
    mBatchMaxRows = 0;
    closeDatabase();
    openOrEnd();
}

void CloudCache::close() {
    Use use(*mAccess);
    if (mDB == nullptr) return;
    try {
        endBatch();
        commit();
    } catch (const Exception& e) {
        DlogFunc(1, "The cloud cache %s: %s", mDBPath.c_str(), e.details().c_str());
    }
    *mAlive = false;
    mAlive = std::make_shared<bool>(true);
    closeDatabase();
}

void CloudCache::openAgain() {
    Use use(*mAccess);
    if (mDB != nullptr) return;
    const unsigned long long device = mFileDevice, inode = mFileInode;
    const bool mayHoldUnchecked = mMayHoldUnchecked;
    mRemovedInUse = false;
    openOrEnd();
    if (mFileDevice == device && mFileInode == inode) {
        // The file it had: what was known of its rows holds.
        mMayHoldUnchecked = mayHoldUnchecked;
        return;
    }
    ++mGeneration;
}

bool CloudCache::isOpen() const {
    Use use(*mAccess);
    return mDB != nullptr;
}

void CloudCache::openOrStartAnew() {
    try {
        openDatabase();
    } catch (const OpenFailed& e) {
        closeDatabase();
        if (e.refusal() != nullptr) refuseVolume(e.refusal(), e.what());
        if (e.foreign()) {
            // Copied or moved here with a folder: whatever it says is of
            // another folder. The next backup rebuilds it from the cloud.
            DlogFunc(2, "%s: starting it anew for share %s", e.what(), mVolumeName.c_str());
            if (!removeFiles()) throw;
            openDatabase();
            return;
        }
        // In debug mode a damaged file stays for a look.
        if (mDebugMode || !e.damaged()) throw;
        DlogFunc(2, "The cloud cache %s is damaged: starting it anew", mDBPath.c_str());
        removeFiles();
        openDatabase();
    }
}

void CloudCache::openOrEnd() {
    try {
        openOrStartAnew();
    } catch (const Exception&) {
        closeDatabase();
        *mAlive = false;
        throw;
    }
}

void CloudCache::closeDatabase() {
    TermStatements();
    if (mDB != nullptr) {
        sqlite3_close(mDB);
        mDB = nullptr;
    }
}

void CloudCache::replaceDatabase() {
    // Iterators of the old connection must not step its statements.
    *mAlive = false;
    mAlive = std::make_shared<bool>(true);
    ++mGeneration;
    mRemovedInUse = false;
    closeDatabase();
    removeFiles();
    try {
        openDatabase();
    } catch (const Exception&) {
        closeDatabase();
        mBatchMaxRows = 0;
        // Whatever stands at the path now is not ours: the next backup
        // opens it again.
        mFileDevice = 0;
        mFileInode = 0;
        throw;
    }
    // A batch open on the old file goes on in the new one: the marks
    // after this one find a transaction to join.
    if (mBatchMaxRows > 0) {
        if (sqlite3_exec(mDB, "begin transaction;", nullptr, nullptr, nullptr) == SQLITE_OK) {
            mBatchRows = 0;
            mBatchStartMs = monotonicMs();
        } else {
            mBatchMaxRows = 0;
        }
    }
}
