#include "testportal/WalWriteBuffer.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

namespace testportal {

namespace {

// From the log's file format: a header of 32 bytes at its start (written
// again when the log starts over), then frames, each a header of 24 bytes
// and a page. Bytes 4 to 7 of a frame header are the database's size after
// the commit in the commit's last frame, zero in the others.
const int kLogHeader = 32;
const int kFrameHeader = 24;
// A transaction larger than the page cache writes frames before its
// commit: they go out once this much gathered.
const size_t kMostPending = size_t(1) << 20;
// The default layer takes at most 128 KiB per write.
const size_t kPiece = 65536;

sqlite3_vfs* gDefault = nullptr;
sqlite3_vfs gVfs;

struct Pending {
    std::string bytes;
    sqlite3_int64 at = 0;     // the log offset of bytes[0]
    sqlite3_int64 end = 0;    // the end of what was appended to the log
    bool commitNext = false;  // the next write ends a commit
};

// Our methods in front of the default layer's file, which lies right
// behind this struct.
struct LogFile {
    sqlite3_file base;
    Pending* pending;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

LogFile* logOf(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }

int writeThrough(LogFile* f, const char* bytes, size_t size, sqlite3_int64 offset) {
    int rc = SQLITE_OK;
    for (size_t at = 0; rc == SQLITE_OK && at < size; at += kPiece) {
        const size_t n = size - at < kPiece ? size - at : kPiece;
        rc = f->real()->pMethods->xWrite(f->real(), bytes + at, static_cast<int>(n),
                                          offset + static_cast<sqlite3_int64>(at));
    }
    return rc;
}

int flush(LogFile* f) {
    Pending& p = *f->pending;
    if (p.bytes.empty()) return SQLITE_OK;
    int rc = writeThrough(f, p.bytes.data(), p.bytes.size(), p.at);
    // Failed, SQLite writes those frames again or drops the transaction.
    p.bytes.clear();
    p.commitNext = false;
    return rc;
}

int logClose(sqlite3_file* file) {
    LogFile* f = logOf(file);
    int rc = flush(f);
    int closed = f->real()->pMethods->xClose(f->real());
    delete f->pending;
    f->pending = nullptr;
    return rc != SQLITE_OK ? rc : closed;
}

int logRead(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
    LogFile* f = logOf(file);
    int rc = flush(f);
    return rc != SQLITE_OK ? rc : f->real()->pMethods->xRead(f->real(), buf, amount, offset);
}

int logWrite(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) {
    LogFile* f = logOf(file);
    Pending& p = *f->pending;
    const char* bytes = static_cast<const char*>(buf);
    const sqlite3_int64 pendingEnd = p.at + static_cast<sqlite3_int64>(p.bytes.size());
    const bool appends = p.bytes.empty() ? offset >= p.end : offset == pendingEnd;
    if (!appends || (offset == 0 && amount == kLogHeader)) {
        // A page or checksum rewritten in place, or the log started over:
        // in order, at once.
        int rc = flush(f);
        if (rc == SQLITE_OK) rc = writeThrough(f, bytes, static_cast<size_t>(amount), offset);
        if (offset == 0) p.end = amount;
        return rc;
    }
    if (p.bytes.empty()) p.at = offset;
    p.bytes.append(bytes, static_cast<size_t>(amount));
    p.end = offset + amount;
    if (p.commitNext || p.bytes.size() >= kMostPending) return flush(f);
    if (amount == kFrameHeader) {
        static const char kZero[4] = {0, 0, 0, 0};
        p.commitNext = memcmp(bytes + 4, kZero, 4) != 0;
    }
    return SQLITE_OK;
}

int logTruncate(sqlite3_file* file, sqlite3_int64 size) {
    LogFile* f = logOf(file);
    int rc = flush(f);
    if (size < f->pending->end) f->pending->end = size;
    return rc != SQLITE_OK ? rc : f->real()->pMethods->xTruncate(f->real(), size);
}

int logSync(sqlite3_file* file, int flags) {
    LogFile* f = logOf(file);
    int rc = flush(f);
    return rc != SQLITE_OK ? rc : f->real()->pMethods->xSync(f->real(), flags);
}

int logFileSize(sqlite3_file* file, sqlite3_int64* size) {
    LogFile* f = logOf(file);
    int rc = flush(f);
    return rc != SQLITE_OK ? rc : f->real()->pMethods->xFileSize(f->real(), size);
}

int logLock(sqlite3_file* file, int level) {
    return logOf(file)->real()->pMethods->xLock(logOf(file)->real(), level);
}

int logUnlock(sqlite3_file* file, int level) {
    return logOf(file)->real()->pMethods->xUnlock(logOf(file)->real(), level);
}

int logCheckReservedLock(sqlite3_file* file, int* out) {
    return logOf(file)->real()->pMethods->xCheckReservedLock(logOf(file)->real(), out);
}

int logFileControl(sqlite3_file* file, int op, void* arg) {
    LogFile* f = logOf(file);
    int rc = flush(f);
    return rc != SQLITE_OK ? rc : f->real()->pMethods->xFileControl(f->real(), op, arg);
}

int logSectorSize(sqlite3_file* file) { return logOf(file)->real()->pMethods->xSectorSize(logOf(file)->real()); }

int logDeviceCharacteristics(sqlite3_file* file) {
    return logOf(file)->real()->pMethods->xDeviceCharacteristics(logOf(file)->real());
}

const sqlite3_io_methods kLogMethods = {
    1,  // a log has no shared memory and is not mapped
    logClose, logRead, logWrite, logTruncate, logSync, logFileSize, logLock, logUnlock, logCheckReservedLock,
    logFileControl, logSectorSize, logDeviceCharacteristics,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

int openFile(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    // Every file but a log is the default layer's own, in place.
    if ((flags & SQLITE_OPEN_WAL) == 0) return gDefault->xOpen(gDefault, name, file, flags, outFlags);
    LogFile* f = logOf(file);
    f->base.pMethods = nullptr;
    int rc = gDefault->xOpen(gDefault, name, f->real(), flags, outFlags);
    if (rc != SQLITE_OK) return rc;
    f->pending = new (std::nothrow) Pending();
    if (f->pending == nullptr) {
        f->real()->pMethods->xClose(f->real());
        return SQLITE_NOMEM;
    }
    f->base.pMethods = &kLogMethods;
    return SQLITE_OK;
}

}  // namespace

const char* walWriteBufferVfs() {
    static std::once_flag once;
    std::call_once(once, [] {
        gDefault = sqlite3_vfs_find(nullptr);
        if (gDefault == nullptr) throw std::runtime_error("no SQLite file layer");
        gVfs = *gDefault;
        gVfs.pNext = nullptr;
        gVfs.zName = "testportal-wal-buffer";
        gVfs.szOsFile = static_cast<int>(sizeof(LogFile)) + gDefault->szOsFile;
        gVfs.xOpen = openFile;
        if (sqlite3_vfs_register(&gVfs, 0) != SQLITE_OK)
            throw std::runtime_error("can't register the SQLite log buffer");
    });
    return gVfs.zName;
}

}  // namespace testportal
