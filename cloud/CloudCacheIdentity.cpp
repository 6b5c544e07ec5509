// Which share and folder a cache was made for, and whether its file or its
// folder is still the one it opened.

#include "cloud/CloudCache.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "cloud/CloudCacheSql.h"
#include "cloud/FileSystemType.h"
#include "common/Dlog.h"

using cloudcache::OpenFailed;
using cloudcache::columnText;

namespace {

// The folder that holds the cache folder: its inode number, "" on a volume
// that numbers its inodes anew at each mount.
std::string holderIdentity(int cacheFolder) {
    unsigned long type = 0;
    struct stat st;
    if (!fstype::of(cacheFolder, type) || !fstype::keepsInodes(type) ||
        ::fstatat(cacheFolder, "..", &st, 0) != 0)
        return std::string();
    return std::to_string(static_cast<unsigned long long>(st.st_ino));
}

}  // namespace

void CloudCache::checkMadeFor(int folder) {
    mUnnamed = false;
    mMayHoldUnchecked = true;
    if (mTemporary || mVolumeName.empty()) return;
    const std::string here = holderIdentity(folder);
    mHolder = here;
    std::string share, made;
    bool recorded = false;
    sqlite3_stmt* read = nullptr;
    if (sqlite3_prepare_v2(mDB, "SELECT share, folder FROM madefor WHERE id=0;", -1, &read, nullptr) == SQLITE_OK &&
        sqlite3_step(read) == SQLITE_ROW) {
        recorded = true;
        share = columnText(read, 0);
        made = columnText(read, 1);
    }
    sqlite3_finalize(read);
    if (recorded) {
        // Compared with case: the cloud's paths are.
        if (share == mVolumeName && (made.empty() || here.empty() || made == here)) return;
        closeDatabase();
        throw OpenFailed("The cloud cache " + mDBPath + " was made for " +
                             (share == mVolumeName ? "another folder of share " : "share ") + share,
                         SQLITE_OK, 0, true);
    }
    // None named: a new cache, or one made before caches named their
    // folder, which is taken when it holds nothing of another share.
    sqlite3_stmt* other = nullptr;
    bool foreign = false;
    if (sqlite3_prepare_v2(mDB,
                           "SELECT path, filename FROM files WHERE NOT ((path='' AND filename=?1) OR "
                           "path=?1 OR substr(path,1,length(?1)+1)=?1||'/') LIMIT 1;",
                           -1, &other, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(other, 1, mVolumeName.data(), static_cast<int>(mVolumeName.size()), SQLITE_TRANSIENT) ==
            SQLITE_OK &&
        sqlite3_step(other) == SQLITE_ROW) {
        foreign = true;
        share = columnText(other, 0).empty() ? columnText(other, 1) : columnText(other, 0);
        share = share.substr(0, share.find('/'));
    }
    sqlite3_finalize(other);
    if (foreign) {
        closeDatabase();
        throw OpenFailed("The cloud cache " + mDBPath + " holds entries of share " + share, SQLITE_OK, 0, true);
    }
    mUnnamed = true;
    // A new one is named with its first stamp: nothing is written at
    // opening.
    sqlite3_stmt* any = nullptr;
    bool empty = sqlite3_prepare_v2(mDB, "SELECT 1 FROM files UNION ALL SELECT 1 FROM lastsnapshotid LIMIT 1;", -1,
                                    &any, nullptr) == SQLITE_OK &&
                 sqlite3_step(any) == SQLITE_DONE;
    sqlite3_finalize(any);
    mMayHoldUnchecked = !empty;
    if (!empty) nameFolder();
}

void CloudCache::nameFolder() {
    sqlite3_stmt* record = nullptr;
    int rc = sqlite3_prepare_v2(mDB, "INSERT INTO madefor (id, share, folder) VALUES (0, ?1, ?2);", -1, &record,
                                nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(record, 1, mVolumeName.data(), static_cast<int>(mVolumeName.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(record, 2, mHolder.data(), static_cast<int>(mHolder.size()), SQLITE_TRANSIENT);
        rc = sqlite3_step(record);
    }
    sqlite3_finalize(record);
    if (rc == SQLITE_DONE) mUnnamed = false;
    // Else named at a later stamp or opening, when the volume takes the write.
    else DlogFunc(2, "The cloud cache %s can't name its folder: rc %d", mDBPath.c_str(), rc);
}

bool CloudCache::fileReplaced() const {
    Use use(*mAccess);
    struct stat st;
    try {
        UniqueFd folder = openFolder();
        if (::fstatat(folder.get(), mDBPath.substr(mCachePath.size() + 1).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return true;
    } catch (const Exception&) {
        return true;
    }
    return static_cast<unsigned long long>(st.st_dev) != mFileDevice ||
           static_cast<unsigned long long>(st.st_ino) != mFileInode;
}

bool CloudCache::folderMoved() const {
    Use use(*mAccess);
    if (mHolder.empty()) return false;
    try {
        return holderIdentity(openFolder().get()) != mHolder;
    } catch (const Exception&) {
        return false;  // fileReplaced tells a folder gone
    }
}
