#pragma once

// An open SQLite database and the statements kept prepared on it: each
// statement finalized and the database closed when it goes, also when the
// constructor of its owner throws after it opened.
//
// Not thread-safe: its owner serializes the use.

#include <sqlite3.h>

#include <functional>
#include <map>
#include <string>

namespace testportal {

class SqliteConnection {
public:
    // Throws when path can't be opened with flags (through the layer vfs,
    // the default one when null).
    SqliteConnection(const std::string& path, int flags, const char* vfs = nullptr);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    sqlite3* handle() const { return mDB; }

    // Statements kept prepared between uses, by their text; one in use is
    // lent.
    struct PreparedSlot {
        sqlite3_stmt* stmt = nullptr;
        bool lent = false;
    };
    using PreparedStatements = std::map<std::string, PreparedSlot, std::less<>>;
    PreparedStatements& prepared() { return mPrepared; }

private:
    sqlite3* mDB = nullptr;
    PreparedStatements mPrepared;
};

}  // namespace testportal
