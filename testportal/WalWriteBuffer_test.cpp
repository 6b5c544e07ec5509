#include "testportal/WalWriteBuffer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>

#include "testsupport/TempDir.h"

namespace {

using testportal::walWriteBufferVfs;

double single(sqlite3* db, const char* sql) {
    sqlite3_stmt* q = nullptr;
    double v = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
        v = sqlite3_column_double(q, 0);
    sqlite3_finalize(q);
    return v;
}

std::string text(sqlite3* db, const char* sql) {
    sqlite3_stmt* q = nullptr;
    std::string v;
    if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
        v = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    sqlite3_finalize(q);
    return v;
}

const char kTotal[] = "SELECT total(length(v)) + count(*) FROM e";

// The writer's work, in a child: small commits of rows at random keys, each
// seen at once by a connection of the default layer; and copies larger than
// the page cache (pages written before the commit and rewritten in place,
// checksums rewritten), the last one just before the program is killed.
// Returns an exit status (0 when all was seen) and sends the total.
int writeThenDie(const std::string& path, int out, int cachePages) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, walWriteBufferVfs()) !=
        SQLITE_OK)
        return 2;
    const std::string setup = "PRAGMA synchronous = OFF; PRAGMA journal_mode = WAL; PRAGMA cache_size = " +
                              std::to_string(cachePages) +
                              "; CREATE TABLE e (s INTEGER, k BLOB, v BLOB, PRIMARY KEY (s, k)) WITHOUT ROWID;";
    if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return 3;
    sqlite3* reader = nullptr;
    if (sqlite3_open(path.c_str(), &reader) != SQLITE_OK)
        return 4;
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO e VALUES (?1, ?2, ?3);", -1, &insert, nullptr);
    std::mt19937_64 random(42);
    double rows = 0, last = 0;  // all, and the snapshot's
    for (int snapshot = 0; snapshot < 4; ++snapshot) {
        if (snapshot > 0) {
            const std::string copy = "INSERT INTO e SELECT " + std::to_string(snapshot) +
                                     ", k, v FROM e WHERE s = " + std::to_string(snapshot - 1) + ";";
            if (sqlite3_exec(db, copy.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
                return 5;
            rows += last;
            if (single(reader, "SELECT count(*) FROM e") != rows)
                return 6;
        }
        for (int commit = 0; snapshot < 3 && commit < 100; ++commit) {
            sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
            for (int i = 0; i < 3; ++i) {
                const uint64_t key[3] = {random(), random(), random()};
                const std::string value(100 + random() % 300, static_cast<char>('a' + i));
                sqlite3_bind_int(insert, 1, snapshot);
                sqlite3_bind_blob(insert, 2, key, 20, SQLITE_TRANSIENT);
                sqlite3_bind_blob(insert, 3, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
                if (sqlite3_step(insert) != SQLITE_DONE)
                    return 7;
                sqlite3_reset(insert);
            }
            if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK)
                return 8;
            rows += 3;
            last += 3;
            if (single(reader, "SELECT count(*) FROM e") != rows)
                return 9;
        }
    }
    const double total = single(db, kTotal);
    if (write(out, &total, sizeof total) != static_cast<ssize_t>(sizeof total))
        return 10;
    // Killed, not closed: nothing of the connections' ends runs.
    kill(getpid(), SIGKILL);
    return 11;
}

// Each commit through the layer is seen at once by another connection, and
// a program killed after its commits leaves them all, the database whole;
// with a page cache of a few pages (pages rewritten in place) and of more
// (commits and early writes longer than one write of the default layer).
TEST(WalWriteBufferTest, CommitsSeenAtOnceAndKeptByAKilledProgram) {
    for (int cachePages : {8, 64}) {
        SCOPED_TRACE("cache of " + std::to_string(cachePages) + " pages");
        TempDir dir("walbuffer");
        const std::string path = dir.file("db");
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipeFds[0]);
            _exit(writeThenDie(path, pipeFds[1], cachePages));
        }
        close(pipeFds[1]);
        double total = 0;
        const ssize_t got = read(pipeFds[0], &total, sizeof total);
        close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the writer failed at step " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        ASSERT_EQ(got, static_cast<ssize_t>(sizeof total));

        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(single(db, kTotal), total);
        EXPECT_EQ(single(db, "SELECT count(*) FROM e WHERE s = 3"), 900);
        EXPECT_EQ(text(db, "PRAGMA integrity_check;"), "ok");
        sqlite3_close(db);
    }
}

}  // namespace
