/*
 * Opens an SQLite database or throws with the library's reason, and on destruction finalizes the
 * kept statements before closing, since sqlite3_close refuses a handle that still has statements.
 */
#include "testportal/SqliteConnection.h"

#include <stdexcept>

namespace testportal {

SqliteConnection::SqliteConnection(const std::string& path, int flags, const char* vfs) {
    if (sqlite3_open_v2(path.c_str(), &mDB, flags, vfs) != SQLITE_OK) {
        // A handle is made even when the open fails.
        std::string why = mDB ? sqlite3_errmsg(mDB) : "out of memory";
        sqlite3_close(mDB);
        throw std::runtime_error("can't open " + path + ": " + why);
    }
}

SqliteConnection::~SqliteConnection() {
    for (auto& entry : mPrepared) sqlite3_finalize(entry.second.stmt);
    sqlite3_close(mDB);
}

}  // namespace testportal
