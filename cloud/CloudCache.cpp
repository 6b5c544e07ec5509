#include "cloud/CloudCache.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "cloud/CloudUtils.h"
#include "cloud/FileSystemType.h"
#include "cloud/SyncProgCallback.h"
#include "common/Clock.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "common/StringUtils.h"
#include "common/SystemError.h"

namespace {

const char* const kFilesTable =
    "TABLE IF NOT EXISTS files (path TEXT, filename TEXT , snapshotid TEXT, localfiletype TEXT, "
    "localfileattr TEXT, localmd5 TEXT, localfilesize INTEGER, cloudfiletype TEXT, "
    "cloudfileattr TEXT, cloudmd5 TEXT, cloudfilesize INTEGER, istouched BOOLEAN default 0, "
    "localstamp TEXT default '', cloudstamp TEXT default '', "
    "UNIQUE (path, filename) ON CONFLICT REPLACE);";
// The change stamps (changeStamp) of an entry as the scan saw it and as it
// was when the cloud took it. A cache made before them gains them empty, so
// its files are read once at the next backup: a change the older scan
// missed is caught. A file's row rebuilt from the cloud has no cloud stamp
// (NULL) until the backup after its rebuild has compared the file's content
// with the stored version: nothing tells that the disk holds what the cloud
// does (a disk swapped, a cache lost).
const char* const kStampColumns[] = {"localstamp", "cloudstamp"};
const char* const kLastSnapshotTable =
    "TABLE IF NOT EXISTS lastsnapshotid (id INTEGER PRIMARY KEY ON CONFLICT REPLACE, "
    "snapshotid TEXT);";
// The share and the folder the cache was made for: a cache copied or moved
// with its folder into another folder is no cache of that one.
const char* const kMadeForTable =
    "TABLE IF NOT EXISTS madefor (id INTEGER PRIMARY KEY ON CONFLICT REPLACE, share TEXT, "
    "folder TEXT);";
// A row while the share's backups keep what it lacks (see keepsLacking):
// kept apart from the rows, so a rebuild or a clear leaves it.
const char* const kKeepsLackingTable = "TABLE IF NOT EXISTS keepslacking (id INTEGER PRIMARY KEY ON CONFLICT REPLACE);";

#define ROW_COLUMNS                                                                          \
    "SELECT path,filename,snapshotid,localfiletype,localfileattr,localmd5,localfilesize," \
    "cloudfiletype,cloudfileattr,cloudmd5,cloudfilesize FROM files "

// Statements made at their first use: a restore's cache or a backup into
// a new one never runs some of them.
// The cloud took the local side. Unsettled (?3 = 0): the cloud's md5 can
// equal no local one, so the next scan lists the entry as changed.
const char* const kUpdateCloudSql =
    "Update files set cloudmd5=CASE WHEN ?3 THEN localmd5 ELSE '~'||localmd5 END,"
    "cloudfilesize=localfilesize,cloudstamp=localstamp,"
    "cloudfileattr=localfileattr,cloudfiletype=localfiletype where path=?1 AND "
    "filename=?2;";
const char* const kKeepUnseenSql =
    "Update files set snapshotid=?1,localfiletype=cloudfiletype,localfileattr=cloudfileattr,"
    "localmd5=cloudmd5,localfilesize=cloudfilesize,localstamp=cloudstamp,istouched=1 WHERE snapshotid != ?1 AND "
    "cloudmd5 != '' AND ((path=?2 AND filename=?3) OR path=?4 OR "
    "substr(path,1,length(?4)+1)=?4||'/');";
// What the share ?2 lacks of its backup, kept as keepUnseen keeps it. Its
// stamps are the cloud's, made empty where the cloud listed the row: no
// content check reads a file that is not there.
#define LACKING_ROWS                                                                          \
    "WHERE snapshotid != ?1 AND cloudmd5 != '' AND ((path='' AND filename=?2) OR path=?2 OR " \
    "substr(path,1,length(?2)+1)=?2||'/')"
const char* const kKeepLackingSql =
    "Update files set snapshotid=?1,localfiletype=cloudfiletype,localfileattr=cloudfileattr,"
    "localmd5=cloudmd5,localfilesize=cloudfilesize,localstamp=ifnull(cloudstamp,''),cloudstamp=ifnull(cloudstamp,''),"
    "istouched=1 " LACKING_ROWS ";";
const char* const kCountLackingSql = "SELECT 0, count(*) FROM files " LACKING_ROWS ";";
// The scan's row of an entry where the cloud took it as it stands, as an
// unchanged tree has it: one look at the row.
const char* const kTouchAsCloudSql =
    "UPDATE files SET snapshotid=?3,localfiletype=?4,localfileattr=?5,localmd5=?6,"
    "localfilesize=?7,istouched=1,localstamp=?8,cloudstamp=?8 "
    "WHERE path=?1 AND filename=?2 AND cloudmd5=?6 AND (cloudstamp=?8 OR (?8='' AND cloudstamp IS NULL));";
// Files and links described as the cloud took them whose content was not
// compared with the stored version since a rebuild.
const char* const kQueryUncheckedSql =
    ROW_COLUMNS "WHERE snapshotid=?1 AND cloudstamp IS NULL AND localfiletype='file' AND "
    "cloudmd5!='' AND localmd5=cloudmd5 LIMIT ?2;";
// Compared: the same content takes the scan's stamp; other content (or none
// to compare) lists the file as changed.
const char* const kSettleCheckedSql =
    "UPDATE files SET cloudstamp=CASE WHEN ?3 THEN localstamp ELSE '' END WHERE path=?1 AND "
    "filename=?2 AND cloudstamp IS NULL;";

const int kColPath = 0;
const int kColName = 1;
const int kColLocalAttr = 4;
const int kColLocalMd5 = 5;
const int kColCloudAttr = 8;
const int kColCloudMd5 = 9;
// Of the restore's rows alone.
const int kColLocalAlike = 11;

const char* const kTypeDirectory = "Directory";
const char* const kTypeFile = "file";

std::string typeText(int type) {
    return type == FSUtils::FT_DIR ? kTypeDirectory : kTypeFile;
}

// A NULL column reads as "".
std::string columnText(sqlite3_stmt* stmt, int col) {
    const unsigned char* text = sqlite3_column_text(stmt, col);
    if (text == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
}

long long monotonicMs() {
    timespec t = Clock::get().monotonic();
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool isCorruption(int rc) {
    int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_FORMAT || primary == SQLITE_NOTADB;
}

// "full" or "read-only" when SQLite's code, or the system's errno behind
// it, says the volume takes no write; null for any other failure.
const char* volumeRefusal(int rc, int sysErrno) {
    int primary = rc & 0xff;
    if (primary == SQLITE_FULL) return "full";
    if (primary == SQLITE_READONLY) return "read-only";
    if (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) {
        if (sysErrno == ENOSPC || sysErrno == EDQUOT) return "full";
        if (sysErrno == EROFS) return "read-only";
    }
    return nullptr;
}

int systemErrno(sqlite3* db) { return db != nullptr ? sqlite3_system_errno(db) : 0; }

// A failure to open, with SQLite's code and the errno behind it: damage and
// a volume that takes no write are told from the rest, and so is a cache
// made for another folder.
class OpenFailed : public Exception {
public:
    OpenFailed(const std::string& message, int rc, int sysErrno = 0, bool foreign = false)
        : Exception(message), mRc(rc), mErrno(sysErrno), mForeign(foreign) {}
    bool damaged() const { return isCorruption(mRc); }
    const char* refusal() const { return volumeRefusal(mRc, mErrno); }
    bool foreign() const { return mForeign; }

private:
    int mRc;
    int mErrno;
    bool mForeign;
};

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

std::string CloudCache::volumeProblem() const {
    Use use(*mAccess);
    return mVolumeProblem;
}

void CloudCache::checkWritable() {
    Use use(*mAccess);
    // Closed: opening it again says why. A transaction open is a caller's,
    // never rolled back by a probe.
    if (mDB == nullptr || !sqlite3_get_autocommit(mDB)) return;
    if (sqlite3_db_readonly(mDB, "main") == 1)
        refuseVolume("read-only", "The cloud cache " + mDBPath + " was opened read-only");
    // A page changed and rolled back: its journal must fit on the volume.
    for (const char* sql : {"begin immediate transaction;",
                            "INSERT INTO files (path,filename) VALUES ('/','/');",
                            "rollback transaction;"}) {
        int rc = sqlite3_exec(mDB, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            if (!sqlite3_get_autocommit(mDB)) sqlite3_exec(mDB, "rollback transaction;", nullptr, nullptr, nullptr);
            handleError(nullptr, "The cloud cache " + mDBPath + " can't be written", rc);
        }
    }
    if (mMarksLost) {
        // Rebuilt from the cloud at the next check.
        setLastStartedSnapshot("0");
    }
    mVolumeProblem.clear();
}

void CloudCache::refuseVolume(const char* state, const std::string& message) {
    // The database stands as its last commit left it: nothing is removed,
    // and what a transaction half did is rolled back.
    if (mDB != nullptr && !sqlite3_get_autocommit(mDB))
        sqlite3_exec(mDB, "rollback transaction;", nullptr, nullptr, nullptr);
    if (mBatchMaxRows > 0) {
        mBatchMaxRows = 0;
        mMarksLost = true;
    }
    // A database moved or removed under us refuses writes as read-only,
    // which says nothing of the volume.
    const std::string before = mVolumeProblem;
    if (strcmp(state, "read-only") == 0 && mDB != nullptr && fileReplaced())
        mVolumeProblem = "The cloud cache of " + whose() + " was moved or removed during the run";
    else
        mVolumeProblem = "The volume of " + whose() + " is " + state;
    // Said once: every write after it, one for each file sent, meets it too.
    if (mVolumeProblem != before) DlogFunc(1, "%s: %s", mVolumeProblem.c_str(), message.c_str());
    throw VolumeUnusable(mVolumeProblem, Exception(message));
}

std::string CloudCache::whose() const { return mVolumeName.empty() ? mCachePath : "share " + mVolumeName; }

void CloudCache::refuseRemoved(const std::string& message) {
    // The file went from under the open connection: nothing more can be
    // written to it, and the volume is not at fault. The next backup finds
    // it gone, starts it anew and rebuilds it from the cloud.
    if (mDB != nullptr && !sqlite3_get_autocommit(mDB))
        sqlite3_exec(mDB, "rollback transaction;", nullptr, nullptr, nullptr);
    mBatchMaxRows = 0;
    mRemovedInUse = true;
    DlogFunc(1, "%s: %s", removedWhy().c_str(), message.c_str());
    throw Removed(removedWhy(), Exception(message));
}

std::string CloudCache::removedWhy() const {
    return "The cloud cache of " + whose() + " was removed while in use: the next backup rebuilds it";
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

void CloudCache::exec(const char* sql, const char* failure) {
    char* err = nullptr;
    int rc = sqlite3_exec(mDB, sql, nullptr, nullptr, &err);
    sqlite3_free(err);
    if (rc != SQLITE_OK) throw OpenFailed(failure, sqlite3_extended_errcode(mDB), systemErrno(mDB));
}

void CloudCache::CreateTables() {
    // The restore cache keeps its tables in its own file, which goes with it.
    std::string create = "CREATE ";
    create += " ";
    exec((create + kFilesTable).c_str(), "Failed to create 'files' table in cloud db");
    exec((create + kLastSnapshotTable).c_str(),
         "Failed to create 'lastsnapshotid' table in cloud db");
    // A restore's own cache is made for no share's folder, and is always a
    // new file: of the present shape.
    if (mTemporary) return;
    exec((create + kMadeForTable).c_str(), "Failed to create 'madefor' table in cloud db");
    exec((create + kKeepsLackingTable).c_str(), "Failed to create 'keepslacking' table in cloud db");
    auto readable = [this](const std::string& columns) {
        sqlite3_stmt* probe = nullptr;
        const std::string select = "SELECT " + columns + " FROM files LIMIT 0;";
        int rc = sqlite3_prepare_v2(mDB, select.c_str(), -1, &probe, nullptr);
        sqlite3_finalize(probe);
        return rc == SQLITE_OK;
    };
    const std::string older =
        "path,filename,snapshotid,localfiletype,localfileattr,localmd5,localfilesize,cloudfiletype,cloudfileattr,"
        "cloudmd5,cloudfilesize,istouched";
    // The shape of now, as most caches opened are: one look.
    if (readable(older + ",localstamp,cloudstamp")) return;
    // Only a table of the cache's own older shape gains them; another
    // shape is left as found, and fails below.
    if (!readable(older)) return;
    for (const char* column : kStampColumns) {
        if (readable(column)) continue;
        const std::string alter = std::string("ALTER TABLE files ADD COLUMN ") + column + " TEXT default '';";
        exec(alter.c_str(), "Failed to add the change stamps to 'files' in cloud db");
    }
}

void CloudCache::InitStatements() {
    struct Def {
        sqlite3_stmt** stmt;
        const char* name;
        const char* sql;
    };
    const Def defs[] = {
        // A row as the cloud holds it has no stamp of its own (NULL): the
        // next scan's is taken for it.
        {&mInsertCacheDB, "mInsertCacheDB",
         "INSERT INTO files (path,filename,snapshotid,localfiletype,localfileattr,localmd5,"
         "localfilesize,cloudfiletype,cloudfileattr,cloudmd5,cloudfilesize,istouched,localstamp,"
         "cloudstamp) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,'',NULL);"},
        // The scan's row of an entry in one step: a new one with an empty
        // cloud side, or the local side of the one there.
        {&mUpsertLocalCacheDB, "mUpsertLocalCacheDB",
         "INSERT INTO files (path,filename,snapshotid,localfiletype,localfileattr,localmd5,"
         "localfilesize,cloudfiletype,cloudfileattr,cloudmd5,cloudfilesize,istouched,localstamp) "
         "VALUES (?1,?2,?3,?4,?5,?6,?7,'','','',0,1,?8) ON CONFLICT(path,filename) DO UPDATE SET "
         "snapshotid=excluded.snapshotid,localfiletype=excluded.localfiletype,"
         "localfileattr=excluded.localfileattr,localmd5=excluded.localmd5,"
         "localfilesize=excluded.localfilesize,istouched=1,localstamp=excluded.localstamp,"
         "cloudstamp=CASE WHEN excluded.localstamp='' THEN ifnull(cloudstamp,'') ELSE cloudstamp END;"},
        {&mUpdateLocalCacheDB, "mUpdateLocalCacheDB",
         "Update files set snapshotid=?1,localfiletype=?2,localfileattr=?3,localmd5=?4,"
         "localfilesize=?5,istouched=1 where path=?6 AND filename=?7;"},
        {&mInsertLastSnapshotID, "mInsertLastSnapshotID",
         "INSERT INTO lastsnapshotid (id, snapshotid) VALUES (0,?1);"},
        {&mQueryFileBySnapshotID, "mQueryFileBySnapshotID",
         "SELECT path,filename,snapshotid,cloudmd5 FROM files WHERE snapshotid != ?1 LIMIT  "
         "1000;"},
        {&mQueryLocalDeletedFiles, "mQueryLocalDeletedFiles",
         "DELETE FROM files WHERE snapshotid != ?1 and cloudmd5='';"},
        {&mQueryLastSnapshotID, "mQueryLastSnapshotID", "SELECT snapshotid FROM lastsnapshotid;"},
        {&mDeleteFile, "mDeleteFile", "DELETE FROM files;"},
        {&mDeleteFileByFullPath, "mDeleteFileByFullPath",
         "DELETE FROM files WHERE path = ?1 AND filename = ?2;"},
        {&mDeleteLastSnapshotID, "mDeleteLastSnapshotID", "DELETE FROM lastsnapshotid;"},
        {&mCommit, "mCommit", "COMMIT;"},
        // The folder itself and what lies below it; LIKE would also take
        // siblings sharing its prefix and read "%", "_" and case loosely.
        {&mQueryAllFilesInFolderRecursive, "mQueryAllFilesInFolderRecursive",
         ROW_COLUMNS "WHERE (path=?1 OR substr(path,1,length(?1)+1)=?1||'/') and cloudmd5!='';"},
        {&mQueryAllFilesInFolder, "mQueryAllFilesInFolder",
         ROW_COLUMNS "WHERE path=?1 and cloudmd5!='';"},
        {&mQueryAllShares, "mQueryAllShares", ROW_COLUMNS "WHERE path='' and cloudmd5!='';"},
        {&mQueryAllFiles, "mQueryAllFiles", ROW_COLUMNS " WHERE cloudmd5!='';"},
        // Changed: described otherwise, or moved on its disk (a stamp of
        // its own) since the cloud took it.
        {&mQueryUpdatedFiles, "mQueryUpdatedFiles",
         ROW_COLUMNS "WHERE (localmd5 != cloudmd5 OR localstamp != cloudstamp) AND snapshotid = ?1;"},
        // With ?1, also the files and links the scan found described as
        // the cloud's: their content may still differ. The last column
        // tells those. Every folder, alike or not: a file restored into one
        // changes its time, which the restore then sets back.
        {&mQueryRestoreFiles, "mQueryRestoreFiles",
         "SELECT path,filename,snapshotid,localfiletype,localfileattr,localmd5,localfilesize,"
         "cloudfiletype,cloudfileattr,cloudmd5,cloudfilesize,(istouched=1 and localmd5=cloudmd5) "
         "FROM files WHERE cloudmd5!='' and (localmd5 != cloudmd5 or istouched=0 or "
         "substr(cloudfiletype,1,9)='Directory' or (?1 and cloudfiletype='file' and "
         "localfiletype='file'));"},
        {&mQuerySumUpdatedFiles, "mQuerySumUpdatedFiles",
         "SELECT sum(localfilesize), count(*) FROM files WHERE (localmd5 != cloudmd5 OR "
         "localstamp != cloudstamp) AND snapshotid = ?1 AND localfiletype='file';"},
        {&mQueryTotalFiles, "mQueryTotalFiles",
         "SELECT sum(localfilesize), count(*) FROM files WHERE snapshotid = ?1 AND "
         "localfiletype='file';"},
        {&mUpdateIsTouched, "mUpdateIsTouched", "Update files set istouched=0;"},
        {&mQuerySumRestoredFiles, "mQuerySumRestoredFiles",
         "SELECT sum(cloudfilesize), count(*) FROM files WHERE cloudmd5!='' and (localmd5 != "
         "cloudmd5 or istouched=0 or (?1 and localfiletype='file')) and cloudfiletype='file';"},
    };
    for (const Def& def : defs) {
        int rc = sqlite3_prepare_v2(mDB, def.sql, -1, def.stmt, nullptr);
        if (rc != SQLITE_OK) throw OpenFailed(std::string("Failed to create ") + def.name + " command", rc);
    }
}

sqlite3_stmt* CloudCache::prepared(sqlite3_stmt** stmt, const char* name, const char* sql) {
    if (*stmt != nullptr) return *stmt;
    int rc = sqlite3_prepare_v2(mDB, sql, -1, stmt, nullptr);
    if (rc != SQLITE_OK) handleError(nullptr, std::string("Failed to create ") + name + " command", rc);
    return *stmt;
}

void CloudCache::TermStatements() {
    sqlite3_stmt** all[] = {
        &mInsertCacheDB,         &mUpsertLocalCacheDB,   &mUpdateLocalCacheDB,
        &mUpdateCloudCacheDB,    &mTouchAsCloudDB,
        &mInsertLastSnapshotID,  &mQueryFileBySnapshotID, &mQueryLocalDeletedFiles,
        &mQueryLastSnapshotID,   &mDeleteFile,           &mDeleteFileByFullPath,
        &mDeleteLastSnapshotID,  &mCommit,               &mQueryAllFilesInFolderRecursive,
        &mQueryAllFilesInFolder, &mQueryAllShares,       &mQueryAllFiles,
        &mQueryUpdatedFiles,     &mQuerySumUpdatedFiles, &mQueryTotalFiles,
        &mUpdateIsTouched,       &mQueryRestoreFiles,    &mQuerySumRestoredFiles,
        &mKeepUnseen,            &mQueryUnchecked,       &mSettleChecked,        &mQueryToldByDisk,
        &mKeepLacking,           &mCountLacking,
    };
    for (sqlite3_stmt** stmt : all) {
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
    }
}

void CloudCache::resetStatement(sqlite3_stmt* stmt) {
    if (stmt == nullptr) return;
    sqlite3_clear_bindings(stmt);
    sqlite3_reset(stmt);
}

void CloudCache::handleError(sqlite3_stmt* stmt, const std::string& message, int rc) {
    resetStatement(stmt);
    if (mDB != nullptr && sqlite3_extended_errcode(mDB) == SQLITE_READONLY_DBMOVED) refuseRemoved(message);
    // No "damaged, start anew" for a volume that takes no write.
    const char* refusal = volumeRefusal(rc, systemErrno(mDB));
    if (refusal != nullptr) refuseVolume(refusal, message);
    DlogFunc(1, "handleError: failed with rc %d", rc);
    if (!mDebugMode && isCorruption(rc)) {
        DlogFunc(4, "Remove corrupted cache file");
        replaceDatabase();
    }
    throw Exception(message);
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

void CloudCache::bindText(sqlite3_stmt* stmt, int index, const std::string& value,
                          const char* failure, bool withValue) {
    int rc = sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()),
                               SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) handleError(stmt, withValue ? failure + value : std::string(failure), rc);
}

void CloudCache::bindInt64(sqlite3_stmt* stmt, int index, long long value,
                           const char* failure) {
    int rc = sqlite3_bind_int64(stmt, index, value);
    if (rc != SQLITE_OK) handleError(stmt, failure, rc);
}

void CloudCache::runChange(sqlite3_stmt* stmt, const std::string& failure) {
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) handleError(stmt, failure, rc);
    resetStatement(stmt);
}

void CloudCache::runSum(sqlite3_stmt* stmt, const std::string& failure, long long& size,
                        int& count) {
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) handleError(stmt, failure, rc);
    size = sqlite3_column_int64(stmt, 0);
    count = sqlite3_column_int(stmt, 1);
    resetStatement(stmt);
}

void CloudCache::beginTransaction() {
    Use use(*mAccess);
    int rc = sqlite3_exec(mDB, "begin transaction;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        DlogFunc(1, "Failed to begin transaction");
        handleError(nullptr, "Failed to begin transaction", rc);
    }
}

void CloudCache::commitTransaction() {
    Use use(*mAccess);
    int rc = sqlite3_exec(mDB, "commit transaction;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        DlogFunc(1, "Failed to commit transaction. rc=%d", rc);
        handleError(nullptr, "Failed to commit transaction", rc);
    }
}

void CloudCache::rollbackTransaction() {
    Use use(*mAccess);
    int rc = sqlite3_exec(mDB, "rollback transaction;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        DlogFunc(1, "Failed to rollback transaction. rc=%d", rc);
        handleError(nullptr, "Failed to rollback transaction", rc);
    }
}

void CloudCache::commit() {
    Use use(*mAccess);
    if (mBatchMaxRows > 0) {
        ++mBatchRows;
        if (mBatchRows < mBatchMaxRows && monotonicMs() - mBatchStartMs < mBatchMaxMs) return;
        commitTransaction();
        beginTransaction();
        mBatchRows = 0;
        mBatchStartMs = monotonicMs();
        return;
    }
    // A caller's transaction, when one is open; a failure to end it is one.
    if (mDB == nullptr || sqlite3_get_autocommit(mDB)) return;
    int rc = sqlite3_step(mCommit);
    sqlite3_reset(mCommit);
    if (rc != SQLITE_DONE) {
        DlogFunc(1, "Failed to commit transaction. rc=%d", rc);
        handleError(nullptr, "Failed to commit transaction", rc);
    }
}

void CloudCache::beginBatch(int maxRows, unsigned maxMs) {
    Use use(*mAccess);
    endBatch();
    // A transaction a caller left open ends here, as commit() would end it.
    commit();
    beginTransaction();
    mBatchMaxRows = maxRows > 0 ? maxRows : 1;
    mBatchMaxMs = maxMs;
    mBatchRows = 0;
    mBatchStartMs = monotonicMs();
}

void CloudCache::endBatch() {
    Use use(*mAccess);
    if (mBatchMaxRows == 0) return;
    mBatchMaxRows = 0;
    try {
        commitTransaction();
    } catch (const Exception& e) {
        // What the batch held may be lost in part; none of it is kept.
        forgetMarks(e);
    }
}

void CloudCache::setLastStartedSnapshot(const std::string& id) {
    Use use(*mAccess);
    // A new cache names its folder with its first stamp, in one write.
    const bool naming = mUnnamed && sqlite3_exec(mDB, "SAVEPOINT naming;", nullptr, nullptr, nullptr) == SQLITE_OK;
    try {
        if (naming) nameFolder();
        bindText(mInsertLastSnapshotID, 1, id,
                 "mInsertLastSnapshotID error: bind snapshot failed - cloudSnapshotID = ");
        runChange(mInsertLastSnapshotID, "mInsertLastSnapshotID error: execute failed");
    } catch (const Exception&) {
        if (naming && mDB != nullptr)
            sqlite3_exec(mDB, "ROLLBACK TO naming; RELEASE naming;", nullptr, nullptr, nullptr);
        if (naming) mUnnamed = true;
        throw;
    }
    if (naming && sqlite3_exec(mDB, "RELEASE naming;", nullptr, nullptr, nullptr) != SQLITE_OK)
        handleError(nullptr, "mInsertLastSnapshotID error: execute failed", sqlite3_extended_errcode(mDB));
    // Stamped after a rebuild (a stale cache is never stamped otherwise):
    // whole again.
    mMarksLost = false;
}

std::string CloudCache::getLastStartedSnapshot() {
    Use use(*mAccess);
    // Marks lost: stale whatever the stamp says, until checkWritable
    // writes so.
    if (mMarksLost) return "0";
    std::string id;
    int rc = sqlite3_step(mQueryLastSnapshotID);
    if (rc == SQLITE_ROW) {
        id = columnText(mQueryLastSnapshotID, 0);
    } else if (rc != SQLITE_DONE) {
        handleError(mQueryLastSnapshotID, "mQueryLastSnapshotID error: execute failed", rc);
    }
    resetStatement(mQueryLastSnapshotID);
    return id;
}

void CloudCache::clear() {
    Use use(*mAccess);
    // The rows and the stamp go in one transaction (nested in a caller's
    // when one is open): a cache never claims a snapshot whose rows it
    // lacks, so a rebuild that ends early leaves one the next check
    // rebuilds.
    int rc = sqlite3_exec(mDB, "SAVEPOINT clearing;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) handleError(nullptr, "Failed to begin transaction", rc);
    try {
        runChange(mDeleteFile, "mDeleteFile error: execute failed");
        runChange(mDeleteLastSnapshotID, "mDeleteLastSnapshotID error: execute failed");
        rc = sqlite3_exec(mDB, "RELEASE clearing;", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) handleError(nullptr, "Failed to commit transaction", rc);
    } catch (const Exception&) {
        // Nothing of it stays; a database started anew has no such savepoint.
        if (mDB != nullptr)
            sqlite3_exec(mDB, "ROLLBACK TO clearing; RELEASE clearing;", nullptr, nullptr, nullptr);
        throw;
    }
}

void CloudCache::insertFileCloudData(const std::string& path, const std::string& fileName,
                                     const std::string& snapshotId, int type,
                                     const std::string& attr, const std::string& md5,
                                     long long size) {
    Use use(*mAccess);
    insertFile(path, fileName, snapshotId, "", "", "", 0, typeText(type), attr, md5, size, 0);
}

void CloudCache::bindLocalSide(sqlite3_stmt* s, const std::string& fullPath,
                               const std::string& snapshotId, int type, const std::string& attr,
                               const std::string& md5, long long size, const std::string& stamp) {
    std::string path, fileName;
    splitFileFullPath(fullPath, path, fileName);
    bindText(s, 1, path, "local side error: bind path failed. path = ");
    bindText(s, 2, fileName, "local side error: bind fileName failed. fileName = ");
    bindText(s, 3, snapshotId, "local side error: bind snapshotId failed. snapshotId = ");
    bindText(s, 4, typeText(type), "local side error: bind localfiletype failed. localfiletype = ");
    bindText(s, 5, attr, "local side error: bind localfileattr failed. localfileattr = ");
    bindText(s, 6, md5, "local side error: bind localmd5 failed. localmd5 = ");
    bindInt64(s, 7, size, "local side error: bind localfilesize failed");
    bindText(s, 8, stamp, "local side error: bind localstamp failed. localstamp = ");
}

void CloudCache::insertFileLocalData(const std::string& fullPath, const std::string& snapshotId,
                                     int type, const std::string& attr, const std::string& md5,
                                     long long size, const std::string& stamp) {
    Use use(*mAccess);
    bindLocalSide(mUpsertLocalCacheDB, fullPath, snapshotId, type, attr, md5, size, stamp);
    runChange(mUpsertLocalCacheDB, "mUpsertLocalCacheDB error: execute failed");
}

bool CloudCache::touchAsCloud(const std::string& fullPath, const std::string& snapshotId, int type,
                              const std::string& attr, const std::string& md5, long long size,
                              const std::string& stamp) {
    Use use(*mAccess);
    sqlite3_stmt* s = prepared(&mTouchAsCloudDB, "mTouchAsCloudDB", kTouchAsCloudSql);
    bindLocalSide(s, fullPath, snapshotId, type, attr, md5, size, stamp);
    runChange(s, "mTouchAsCloudDB error: execute failed");
    return sqlite3_changes(mDB) == 1;
}

void CloudCache::insertFile(const std::string& path, const std::string& fileName,
                            const std::string& snapshotId, const std::string& localfiletype,
                            const std::string& localfileattr, const std::string& localmd5,
                            long long localfilesize, const std::string& cloudfiletype,
                            const std::string& cloudfileattr, const std::string& cloudmd5,
                            long long cloudfilesize, int isTouched) {
    Use use(*mAccess);
    mMayHoldUnchecked = true;
    sqlite3_stmt* s = mInsertCacheDB;
    bindText(s, 1, path, "mInsertCacheDB error: bind path failed. path = ");
    bindText(s, 2, fileName, "mInsertCacheDB error: bind fileName failed. fileName = ");
    bindText(s, 3, snapshotId,
             "mInsertCacheDB error: bind cloudSnapshotID failed. cloudSnapshotID = ");
    bindText(s, 4, localfiletype,
             "mInsertCacheDB error: bind localfiletype failed. localfiletype = ");
    bindText(s, 5, localfileattr,
             "mInsertCacheDB error: bind localfileattr failed. localfileattr = ");
    bindText(s, 6, localmd5, "mInsertCacheDB error: bind localmd5 failed. localmd5 = ");
    bindInt64(s, 7, localfilesize, "mInsertCacheDB error: bind localfilesize failed");
    bindText(s, 8, cloudfiletype,
             "mInsertCacheDB error: bind cloudfiletype failed. cloudfiletype = ");
    bindText(s, 9, cloudfileattr,
             "mInsertCacheDB error: bind cloudfileattr failed. cloudfileattr = ");
    bindText(s, 10, cloudmd5, "mInsertCacheDB error: bind cloudmd5 failed. cloudmd5 = ");
    bindInt64(s, 11, cloudfilesize, "mInsertCacheDB error: bind cloudfilesize failed");
    int rc = sqlite3_bind_int(s, 12, isTouched);
    if (rc != SQLITE_OK) handleError(s, "mInsertCacheDB error: bind isTouched failed", rc);
    runChange(s, "mInsertCacheDB error: execute failed");
}

int CloudCache::updateFileLocalData(const std::string& path, const std::string& fileName,
                                    const std::string& snapshotId,
                                    const std::string& localfiletype,
                                    const std::string& localfileattr,
                                    const std::string& localmd5, long long localfilesize) {
    Use use(*mAccess);
    sqlite3_stmt* s = mUpdateLocalCacheDB;
    bindText(s, 1, snapshotId, "mUpdateLocalCacheDB error: bind snapshotID failed. snapshotID = ");
    bindText(s, 2, localfiletype,
             "mUpdateLocalCacheDB error: bind localfiletype failed. localfiletype = ");
    bindText(s, 3, localfileattr,
             "mUpdateLocalCacheDB error: bind localfileattr failed. localfileattr = ");
    bindText(s, 4, localmd5, "mUpdateLocalCacheDB error: bind localmd5 failed. localmd5 = ");
    bindInt64(s, 5, localfilesize, "mUpdateLocalCacheDB error: bind localfilesize failed");
    bindText(s, 6, path, "mUpdateLocalCacheDB error: bind path failed. path = ");
    bindText(s, 7, fileName, "mUpdateLocalCacheDB error: bind fileName failed. fileName = ");
    int rc = sqlite3_step(s);
    resetStatement(s);
    return rc;
}

int CloudCache::updateFileCloudData(const std::string& path, const std::string& fileName, bool settled) {
    Use use(*mAccess);
    sqlite3_stmt* s = prepared(&mUpdateCloudCacheDB, "mUpdateCloudCacheDB", kUpdateCloudSql);
    bindText(s, 1, path, "mUpdateCloudCacheDB error: bind path failed. path = ");
    bindText(s, 2, fileName, "mUpdateCloudCacheDB error: bind fileName failed. fileName = ");
    bindInt64(s, 3, settled ? 1 : 0, "mUpdateCloudCacheDB error: bind settled failed. ");
    runChange(s, "mUpdateCloudCacheDB error: execute failed");
    return 0;
}

void CloudCache::markSent(const std::string& path, const std::string& fileName, bool settled) {
    Use use(*mAccess);
    try {
        updateFileCloudData(path, fileName, settled);
        commit();
    } catch (const Exception& e) {
        forgetMarks(e);
    }
}

void CloudCache::forgetMarks(const Exception& cause) {
    if (dynamic_cast<const VolumeUnusable*>(&cause) != nullptr) {
        // The cache is sound, only behind the cloud: it stays, stale, and
        // is rebuilt once its volume takes writes again.
        mMarksLost = true;
        throw MarkFailed(cause.what(), cause);
    }
    DlogFunc(1, "The cloud cache lost marks of sent files, it is emptied: %s", cause.details().c_str());
    // A full disk or an I/O error may roll the batch back, marks made before
    // this one with it; an empty cache is rebuilt from the cloud, so no file
    // the cloud holds goes unaccounted for.
    try {
        replaceDatabase();
    } catch (const Exception& e) {
        DlogFunc(1, "The cloud cache stays closed: %s", e.details().c_str());
    }
    throw MarkFailed("The cloud cache could not record the files sent: " + std::string(cause.what()));
}

int CloudCache::deleteFile(const std::string& path, const std::string& fileName) {
    Use use(*mAccess);
    sqlite3_stmt* s = mDeleteFileByFullPath;
    bindText(s, 1, path, "mDeleteFileByFullPath error: bind path failed. path = ");
    bindText(s, 2, fileName, "mDeleteFileByFullPath error: bind fileName failed. fileName = ");
    runChange(s, "mDeleteFileByFullPath error: execute failed.");
    return 0;
}

void CloudCache::keepUnseen(const std::string& fullPath, const std::string& snapshotId) {
    Use use(*mAccess);
    std::string path, fileName;
    splitFileFullPath(fullPath, path, fileName);
    sqlite3_stmt* s = prepared(&mKeepUnseen, "mKeepUnseen", kKeepUnseenSql);
    bindText(s, 1, snapshotId, "mKeepUnseen error: bind snapshotID failed. snapshotID = ");
    bindText(s, 2, path, "mKeepUnseen error: bind path failed. path = ");
    bindText(s, 3, fileName, "mKeepUnseen error: bind fileName failed. fileName = ");
    bindText(s, 4, fullPath, "mKeepUnseen error: bind fullPath failed. fullPath = ");
    runChange(s, "mKeepUnseen error: execute failed.");
}

int CloudCache::keepLacking(const std::string& share, const std::string& snapshotId) {
    Use use(*mAccess);
    const int lacking = countLacking(share, snapshotId);
    if (lacking == 0) return 0;
    sqlite3_stmt* s = prepared(&mKeepLacking, "mKeepLacking", kKeepLackingSql);
    bindText(s, 1, snapshotId, "mKeepLacking error: bind snapshotID failed. snapshotID = ");
    bindText(s, 2, share, "mKeepLacking error: bind share failed. share = ");
    runChange(s, "mKeepLacking error: execute failed.");
    return lacking;
}

int CloudCache::countLacking(const std::string& share, const std::string& snapshotId) {
    Use use(*mAccess);
    sqlite3_stmt* s = prepared(&mCountLacking, "mCountLacking", kCountLackingSql);
    bindText(s, 1, snapshotId, "mCountLacking error: bind snapshotID failed. snapshotID = ");
    bindText(s, 2, share, "mCountLacking error: bind share failed. share = ");
    long long unused = 0;
    int count = 0;
    runSum(s, "mCountLacking error: execute failed", unused, count);
    return count;
}

void CloudCache::setKeepsLacking(bool keeps) {
    Use use(*mAccess);
    int rc = sqlite3_exec(mDB, keeps ? "INSERT INTO keepslacking (id) VALUES (0);" : "DELETE FROM keepslacking;",
                          nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) handleError(nullptr, "Failed to write 'keepslacking' in cloud db", rc);
}

bool CloudCache::keepsLacking() {
    Use use(*mAccess);
    sqlite3_stmt* read = nullptr;
    int rc = sqlite3_prepare_v2(mDB, "SELECT 1 FROM keepslacking LIMIT 1;", -1, &read, nullptr);
    if (rc != SQLITE_OK) handleError(nullptr, "Failed to read 'keepslacking' in cloud db", rc);
    rc = sqlite3_step(read);
    sqlite3_finalize(read);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) handleError(nullptr, "Failed to read 'keepslacking' in cloud db", rc);
    return rc == SQLITE_ROW;
}

int CloudCache::deleteLocalFilesBySnapshotID(const std::string& snapshotId) {
    Use use(*mAccess);
    sqlite3_stmt* s = mQueryLocalDeletedFiles;
    bindText(s, 1, snapshotId,
             "mQueryLocalDeletedFiles error: bind snapshotid failed. snapshotid = ");
    runChange(s, "mQueryLocalDeletedFiles error: execute failed.");
    return 0;
}

void CloudCache::deleteFileBySnapshotID(const std::string& snapshotId) {
    Use use(*mAccess);
    resetStatement(mQueryFileBySnapshotID);
    bindText(mQueryFileBySnapshotID, 1, snapshotId,
             "mQueryFileBySnapshotID error: bind currentSnapshotID failed. currentSnapshotID = ");
}

bool CloudCache::getNextDeletedFile(std::string& path, std::string& fileName) {
    Use use(*mAccess);
    // Bounded by the 1000 rows of a batch.
    for (;;) {
        int rc = sqlite3_step(mQueryFileBySnapshotID);
        // A step that fails is no end of the rows: their deletions would
        // not go, and the run would end well.
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            handleError(mQueryFileBySnapshotID, "mQueryFileBySnapshotID error: execute failed.", rc);
        if (rc != SQLITE_ROW) {
            resetStatement(mQueryFileBySnapshotID);
            return false;
        }
        path = columnText(mQueryFileBySnapshotID, 0);
        fileName = columnText(mQueryFileBySnapshotID, 1);
        if (syncTrace()) {
            DlogFunc(4, "%s: Delete file %s/%s from snapshot id %s", "getNextDeletedFile",
                     path.c_str(), fileName.c_str(),
                     columnText(mQueryFileBySnapshotID, 2).c_str());
        }
        if (!columnText(mQueryFileBySnapshotID, 3).empty()) return true;
        if (syncTrace()) {
            DlogFunc(4, "File %s/%s doesn't exists in cloud", path.c_str(), fileName.c_str());
        }
        deleteFile(path, fileName);
    }
}

void CloudCache::resetDeleteFileBySnapshotID() {
    Use use(*mAccess);
    resetStatement(mQueryFileBySnapshotID);
}

void CloudCache::resetIsTouched() {
    Use use(*mAccess);
    sqlite3_step(mUpdateIsTouched);
    resetStatement(mUpdateIsTouched);
}

void CloudCache::getChangedFilesDetails(const std::string& snapshotId, long long& size,
                                        int& count) {
    Use use(*mAccess);
    bindText(mQuerySumUpdatedFiles, 1, snapshotId,
             "mQuerySumUpdatedFiles error: bind snapshotid failed. snapshotid = ");
    runSum(mQuerySumUpdatedFiles, "mQuerySumUpdatedFiles error: execute failed", size, count);
}

void CloudCache::getTotalFilesDetails(const std::string& snapshotId, long long& size,
                                      int& count) {
    Use use(*mAccess);
    bindText(mQueryTotalFiles, 1, snapshotId,
             "mQueryTotalFiles error: bind snapshotid failed. snapshotid = ");
    runSum(mQueryTotalFiles, "mQueryTotalFiles error: execute failed", size, count);
}

void CloudCache::getRestoredFilesDetails(long long& size, int& count, bool alikeToo) {
    Use use(*mAccess);
    bindInt64(mQuerySumRestoredFiles, 1, alikeToo ? 1 : 0,
              "mQuerySumRestoredFiles error: bind alike failed");
    runSum(mQuerySumRestoredFiles, "mQuerySumRestoredFiles error: execute failed", size, count);
}

CloudFilesIterator* CloudCache::list(std::string path, bool recursive) {
    Use use(*mAccess);
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
    sqlite3_stmt* stmt;
    if (path.empty()) {
        stmt = recursive ? mQueryAllFiles : mQueryAllShares;
        resetStatement(stmt);
    } else {
        stmt = recursive ? mQueryAllFilesInFolderRecursive : mQueryAllFilesInFolder;
        resetStatement(stmt);
        bindText(stmt, 1, path, "list stmt error: bind path failed. path = ");
    }
    return new FilesIterator(path, stmt, false, mAlive, mAccess);
}

CloudFilesIterator* CloudCache::listUpdatedFile(const std::string& snapshotId) {
    Use use(*mAccess);
    resetStatement(mQueryUpdatedFiles);
    bindText(mQueryUpdatedFiles, 1, snapshotId,
             "listUpdatedFile stmt error: bind snapshotID failed. snapshotID = ");
    return new FilesIterator("", mQueryUpdatedFiles, true, mAlive, mAccess);
}

CloudFilesIterator* CloudCache::listRestoreFiles(bool alikeToo) {
    Use use(*mAccess);
    resetStatement(mQueryRestoreFiles);
    bindInt64(mQueryRestoreFiles, 1, alikeToo ? 1 : 0, "mQueryRestoreFiles error: bind alike failed");
    return new FilesIterator("", mQueryRestoreFiles, false, mAlive, mAccess);
}

void CloudCache::takeUnchecked(const std::string& snapshotId, int most, std::vector<CloudFile>& out) {
    Use use(*mAccess);
    if (!mMayHoldUnchecked) return;
    sqlite3_stmt* s = prepared(&mQueryUnchecked, "mQueryUnchecked", kQueryUncheckedSql);
    bindText(s, 1, snapshotId, "mQueryUnchecked error: bind snapshotID failed. snapshotID = ");
    bindInt64(s, 2, most, "mQueryUnchecked error: bind limit failed");
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        CloudFile entry;
        entry.path = columnText(s, kColPath);
        entry.name = columnText(s, kColName);
        entry.metadata = columnText(s, kColLocalAttr);
        entry.md5 = columnText(s, kColLocalMd5);
        CloudUtils::toStruct(entry.metadata, entry.info);
        out.push_back(std::move(entry));
    }
    if (rc != SQLITE_DONE) handleError(s, "mQueryUnchecked error: execute failed", rc);
    resetStatement(s);
}

bool CloudCache::knowsNothingOfTheDisk() {
    if (isEmpty()) return true;
    Use use(*mAccess);
    // A row the cloud alone described has no cloud stamp; one a scan sent
    // or compared has one.
    sqlite3_stmt* s = prepared(&mQueryToldByDisk, "mQueryToldByDisk",
                               "SELECT 1 FROM files WHERE cloudstamp IS NOT NULL LIMIT 1;");
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) handleError(s, "mQueryToldByDisk error: execute failed", rc);
    resetStatement(s);
    return rc == SQLITE_DONE;
}

void CloudCache::settleChecked(const std::string& path, const std::string& fileName, bool same) {
    Use use(*mAccess);
    sqlite3_stmt* s = prepared(&mSettleChecked, "mSettleChecked", kSettleCheckedSql);
    bindText(s, 1, path, "mSettleChecked error: bind path failed. path = ");
    bindText(s, 2, fileName, "mSettleChecked error: bind fileName failed. fileName = ");
    bindInt64(s, 3, same ? 1 : 0, "mSettleChecked error: bind same failed");
    runChange(s, "mSettleChecked error: execute failed");
}

void CloudCache::splitFileFullPath(const std::string& fullPath, std::string& path,
                                   std::string& fileName) {
    std::vector<std::string> parts;
    StringUtils::tokenize(fullPath, parts, "/");
    if (parts.empty()) {
        DlogFunc(1, "splitFileFullPath: Failed to parse %s", fullPath.c_str());
        path.clear();
        fileName.clear();
        return;
    }
    fileName = parts.back();
    parts.pop_back();
    path = StringUtils::untokenize(parts.begin(), parts.end(), "/");
}

CloudCache::FilesIterator::FilesIterator(const std::string& basePath, sqlite3_stmt* stmt,
                                         bool useLocal, std::shared_ptr<bool> cacheAlive,
                                         std::shared_ptr<Access> access)
    : mBasePath(basePath),
      mStmt(stmt),
      mUseLocal(useLocal),
      mCacheAlive(std::move(cacheAlive)),
      mAccess(std::move(access)) {}

CloudCache::FilesIterator::~FilesIterator() {
    Use use(*mAccess);
    if (*mCacheAlive) resetStatement(mStmt);
}

bool CloudCache::FilesIterator::nextImpl() {
    Use use(*mAccess);
    if (!*mCacheAlive) throw Exception("The cloud cache was closed or rebuilt while it was listed");
    int rc = sqlite3_step(mStmt);
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) {
        DlogFunc(1, "Listing the cloud cache failed with rc %d", rc);
        throw Exception("Failed to list the cloud cache: " +
                        std::string(sqlite3_errstr(rc)));
    }
    std::string path = columnText(mStmt, kColPath);
    if (!mBasePath.empty()) {
        size_t cut = std::min(mBasePath.size() + 1, path.size());
        path.erase(0, cut);
    }
    mCurrent.path = path;
    mCurrent.name = columnText(mStmt, kColName);
    mCurrent.metadata = columnText(mStmt, mUseLocal ? kColLocalAttr : kColCloudAttr);
    mCurrent.md5 = columnText(mStmt, mUseLocal ? kColLocalMd5 : kColCloudMd5);
    mCurrent.stored = !mUseLocal || sqlite3_column_bytes(mStmt, kColCloudMd5) > 0;
    CloudUtils::toStruct(mCurrent.metadata, mCurrent.info);
    mCurrent.localAlike = sqlite3_column_count(mStmt) > kColLocalAlike &&
                          sqlite3_column_int(mStmt, kColLocalAlike) != 0;
    return true;
}
