// Rows of a volume's cache as any program may have left them (texts, blobs,
// NULLs, numbers in every column) read back through the cache's iterators
// and totals, within their bounds and without a crash.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cloud/CloudCache.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

// Turns the fuzz input into rows of the cache's `files` table through a separate SQLite
// connection, then drives the cache object over them. The input is a stream of small records, one
// per column, consumed left to right by a moving pointer. The direct connection is closed before
// the cache's listings, totals and deletion walk run. One cache object serves all inputs in the
// process, so each run clears it first.
const int kColumns = 12;
const int kMaxRows = 64;
const int kMaxValue = 48;

CloudCache& cache() {
    static CloudCache* c = new CloudCache(fuzz::scratchDir(), "cloudCache.db", false);
    return *c;
}

// Binds column i from the input: NULL, an integer, a blob or a text.
void bindValue(sqlite3_stmt* stmt, int i, const uint8_t*& p, const uint8_t* end) {
    if (p >= end) {
        sqlite3_bind_null(stmt, i);
        return;
    }
    // The low two bits pick the kind, the upper six the length modulo 48. Byte 0xFD gives kind 1
    // and length 63 % 48 = 15, so the integer bound is 15 - 20 = -5.
    int kind = *p & 3, length = (*p >> 2) % kMaxValue;
    ++p;
    if (length > end - p) length = static_cast<int>(end - p);
    switch (kind) {
        case 0: sqlite3_bind_null(stmt, i); break;
        case 1: sqlite3_bind_int64(stmt, i, static_cast<long long>(length) - 20); break;
        case 2: sqlite3_bind_blob(stmt, i, p, length, SQLITE_TRANSIENT); break;
        default:
            sqlite3_bind_text(stmt, i, reinterpret_cast<const char*>(p), length, SQLITE_TRANSIENT);
    }
    // Integers and NULLs skip their length in bytes too, though they read none of them.
    p += length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gDLevel = 0;
    CloudCache& c = cache();
    c.clear();
    sqlite3* db = nullptr;
    if (sqlite3_open(c.getDBPath().c_str(), &db) != SQLITE_OK) abort();
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO files VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12);", -1,
                       &insert, nullptr);
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    for (int row = 0; row < kMaxRows && p < end; ++row) {
        // Bindings survive a reset, so each column is bound again; when input ends mid-row, the
        // remaining columns become NULL.
        for (int i = 1; i <= kColumns; ++i) bindValue(insert, i, p, end);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    // SQLite refuses to close a connection that still has an unfinalized statement.
    sqlite3_finalize(insert);
    sqlite3_close(db);

    try {
        const char* folders[] = {"", "/", "share", "share/dir", "sh%", "a_b"};
        for (const char* folder : folders) {
            for (bool recursive : {false, true}) {
                std::unique_ptr<CloudFilesIterator> it(c.list(folder, recursive));
                // Allows 65 calls, one beyond the 64-row maximum, so a full listing can still
                // reach its null end.
                for (int i = 0; i <= kMaxRows && it->next() != nullptr; ++i) {
                }
            }
        }
        // Both owned before either is stepped: a listing may throw.
        std::unique_ptr<CloudFilesIterator> changed(c.listUpdatedFile("1"));
        std::unique_ptr<CloudFilesIterator> restore(c.listRestoreFiles((size & 1) != 0));
        for (CloudFilesIterator* it : {changed.get(), restore.get()}) {
            for (int i = 0; i <= kMaxRows && it->next() != nullptr; ++i) {
            }
        }
        long long bytes = 0;
        int count = 0;
        c.getChangedFilesDetails("1", bytes, count);
        c.getRestoredFilesDetails(bytes, count, (size & 1) != 0);
        c.getLastStartedSnapshot();
        std::string path, name;
        c.deleteFileBySnapshotID("1");
        for (int i = 0; i <= kMaxRows && c.getNextDeletedFile(path, name); ++i) {
        }
        c.resetDeleteFileBySnapshotID();
    } catch (const Exception&) {
    }
    return 0;
}
