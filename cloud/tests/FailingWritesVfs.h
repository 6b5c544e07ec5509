/*
 * Puts a thin layer between SQLite and its default VFS. The constructor copies the real VFS,
 * replaces its open and registers the copy. Open then pairs each real file with a record and hands
 * SQLite a method table that forwards calls to the real file. Write alone can refuse, when the
 * record was marked at open and the armed flag is set at that moment. SQLite calls back through
 * plain function pointers, so the settings and the counter are static and shared by all
 * connections. Close the connections opened meanwhile before the object is destroyed, as they keep
 * a pointer to its VFS.
 */
#pragma once

// An SQLite VFS over the default one under which writes to the main
// database files below a folder fail with SQLITE_FULL while it is armed:
// a disk that fills at the moment a test picks, journals left alone. It is
// the default VFS while it lives, so connections opened meanwhile use it.
// One at a time.

#include <sqlite3.h>

#include <atomic>
#include <string>

namespace cloudtest {

class FailingWritesVfs {
public:
    explicit FailingWritesVfs(const std::string& below) {
        sBelow = below;
        sArmed = false;
        sFailures = 0;
        sReal = sqlite3_vfs_find(nullptr);
        // The copy keeps the real VFS's other functions and its private data, so deleting, access
        // checks and path handling work as before.
        mVfs = *sReal;
        mVfs.pNext = nullptr;
        mVfs.zName = "failing-writes";
        // SQLite allocates szOsFile bytes per open file, so this asks for the record plus whatever
        // the real VFS needs behind it.
        mVfs.szOsFile = static_cast<int>(sizeof(File)) + sReal->szOsFile;
        mVfs.xOpen = &open;
        // Comes last, because from here on SQLite may call open, which reads the static fields set
        // above.
        sqlite3_vfs_register(&mVfs, 1);
    }
    ~FailingWritesVfs() {
        sqlite3_vfs_unregister(&mVfs);
        sqlite3_vfs_register(sReal, 1);
    }
    // SQLite's list of VFSs holds the address of mVfs while it is registered, so the object must
    // stay where it is.
    FailingWritesVfs(const FailingWritesVfs&) = delete;
    FailingWritesVfs& operator=(const FailingWritesVfs&) = delete;

    // Takes effect at the next write, also on files already open. Truncate and sync still go
    // through while armed.
    void arm(bool on) { sArmed = on; }
    // Writes refused so far.
    int failures() const { return sFailures; }

private:
    // The real file follows this record in the space SQLite gives.
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        bool watched;
    };
    static File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
    static sqlite3_file* real(sqlite3_file* f) { return self(f)->real; }
    static const sqlite3_io_methods* io(sqlite3_file* f) { return real(f)->pMethods; }

    static int open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
        File* file = self(f);
        file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(File));
        // SQLite calls xClose after a failed open if pMethods is set, so it stays null until the
        // real file is open.
        file->base.pMethods = nullptr;
        int rc = sReal->xOpen(sReal, name, file->real, flags, outFlags);
        if (rc != SQLITE_OK || file->real->pMethods == nullptr) return rc;
        // The match compares text from the start of the name, so the folder must be spelled as in
        // the path SQLite passes. Journals and WAL files come with other open flags and are not
        // marked.
        file->watched = name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0 &&
                        std::string(name).compare(0, sBelow.size(), sBelow) == 0;
        file->base.pMethods = &kMethods;
        return rc;
    }
    static int write(sqlite3_file* f, const void* data, int n, sqlite3_int64 at) {
        if (self(f)->watched && sArmed) {
            ++sFailures;
            return SQLITE_FULL;
        }
        return io(f)->xWrite(real(f), data, n, at);
    }
    static int close(sqlite3_file* f) { return io(f)->xClose(real(f)); }
    static int read(sqlite3_file* f, void* data, int n, sqlite3_int64 at) {
        return io(f)->xRead(real(f), data, n, at);
    }
    static int truncate(sqlite3_file* f, sqlite3_int64 size) { return io(f)->xTruncate(real(f), size); }
    static int sync(sqlite3_file* f, int flags) { return io(f)->xSync(real(f), flags); }
    static int fileSize(sqlite3_file* f, sqlite3_int64* size) { return io(f)->xFileSize(real(f), size); }
    static int lock(sqlite3_file* f, int level) { return io(f)->xLock(real(f), level); }
    static int unlock(sqlite3_file* f, int level) { return io(f)->xUnlock(real(f), level); }
    static int reserved(sqlite3_file* f, int* out) { return io(f)->xCheckReservedLock(real(f), out); }
    static int control(sqlite3_file* f, int op, void* arg) { return io(f)->xFileControl(real(f), op, arg); }
    static int sectorSize(sqlite3_file* f) { return io(f)->xSectorSize(real(f)); }
    static int characteristics(sqlite3_file* f) { return io(f)->xDeviceCharacteristics(real(f)); }
    static int shmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return io(f)->xShmMap(real(f), page, size, extend, out);
    }
    static int shmLock(sqlite3_file* f, int offset, int n, int flags) {
        return io(f)->xShmLock(real(f), offset, n, flags);
    }
    static void shmBarrier(sqlite3_file* f) { io(f)->xShmBarrier(real(f)); }
    static int shmUnmap(sqlite3_file* f, int remove) { return io(f)->xShmUnmap(real(f), remove); }
    static int fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
        return io(f)->xFetch(real(f), at, n, out);
    }
    static int unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return io(f)->xUnfetch(real(f), at, p); }

    // Version 3 announces the shared-memory and fetch entries. They forward without looking at the
    // real table's version, so the real VFS must provide them too.
    static constexpr sqlite3_io_methods kMethods = {
        3,         &close,    &read,      &write,           &truncate, &sync,
        &fileSize, &lock,     &unlock,    &reserved,        &control,  &sectorSize,
        &characteristics,     &shmMap,    &shmLock,         &shmBarrier, &shmUnmap,
        &fetch,    &unfetch,
    };
    static inline sqlite3_vfs* sReal = nullptr;
    static inline std::string sBelow;
    // Atomic, as a test may arm it while a connection writes on another thread.
    static inline std::atomic<bool> sArmed{false};
    static inline std::atomic<int> sFailures{0};

    sqlite3_vfs mVfs;
};

}  // namespace cloudtest
