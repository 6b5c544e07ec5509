/*
 * Stores folders, snapshots, file entries, maps and the places of chunks in one SQLite database,
 * with chunk payloads in pack files, and answers a backup client's messages from them. A request
 * passes handle(), which takes mLock and joins the open batch, then dispatch(), which picks the
 * code for its type. An upload goes Start Snapshot, Start File, Get Missing Chunks for its maps,
 * Block Put for what lacks, Commit; until Commit the file exists in mTransactions alone. In
 * batched mode work is durable once settle() reports success. FaultScript wraps such a handler to
 * make chosen requests fail, wait or answer with damage.
 */
#include "testportal/CloudStore.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "testportal/HostileAnswers.h"
#include "testportal/OldPayloadFiles.h"
#include "testportal/SpooledElement.h"
#include "testportal/WalWriteBuffer.h"

namespace testportal {

namespace {

// Message types and tags, from the wire format.
enum {
    // dispatch() compares these with a request's tag, and FaultScript rules name the same numbers:
    // the rule "40:1:drop" drops the first Block Get.
    kBlockPut = 30, kBlockGet = 40, kStartFile = 50, kMissing = 60, kCommit = 70,
    kStartSnapshot = 90, kEndSnapshot = 100, kCurrentSnapshot = 110, kDeleteFile = 120,
    kGetMetadata = 130, kSetFolder = 140, kListSnapshots = 150, kFullList = 170, kList = 180,
    kDeleteList = 190,
};
enum {
    tName = 200, tPath = 201, tSnapshot = 202, tMd5 = 203, tData = 204, tKey = 205, tValue = 206,
    tFolderName = 207, tMetadata = 212, tRc = 213, tMessage = 214, tPathList = 215, tNameList = 216,
};
// Wall-clock milliseconds: a snapshot's id is when it began.
long long nowMs() {
    // The system clock may be set back, so these values need not grow from call to call;
    // startSnapshot() corrects for that before it uses one as an id.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A chunk id is a raw HMAC-SHA1, hence 20 bytes; blockPut() compares it with hmacSha1() of the
// plain chunk.
const size_t kIdSize = 20;
const size_t kDigest = 16;
// One map record is the 20-byte chunk id followed by the 3-byte plain length, 23 bytes in all.
// Changing either part means changing recordLength() and this constant together.
const size_t kRecord = 23;
// 262,144 bytes (256 KiB) of plain data, well within the 24 bits a record has for the length.
const size_t kMaxChunk = 0x40000;
// A full map therefore has 10,000 * 23 = 230,000 bytes of records.
const size_t kMaxRecords = 10000;
// The IV of AES-CBC is one cipher block; it stands in front of the ciphertext in an encrypted
// payload.
const size_t kIv = 16;

// The digest is fetched once: fetched anew for every request, as
// EVP_md5() is, it cost as much as hashing a small payload.
std::string md5Of(const std::string& data) {
    // A function's static is set up once even when several threads come here together, and it is
    // kept to the end of the process, so callers share it without counting references.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

// Gives 20 raw bytes, not hex. Chunk ids are compared with them as they are, map names only after
// toHex().
std::string hmacSha1(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}

// AES-256-CBC with the padding OpenSSL uses by default. EVP takes 32 bytes from key and 16 from iv
// without knowing the strings' sizes, so the caller has to pass at least that much. When it
// returns false, out holds nothing of use.
bool aesDecrypt(const std::string& key, const std::string& iv, const std::string& in,
                std::string& out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    // EVP may write up to a block more than it was given, so the buffer has room for one extra
    // block and is cut to the real length at the end.
    out.assign(in.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n1,
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[n1]), &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // DecryptUpdate holds the last block back and DecryptFinal strips its padding: 48 bytes of
    // ciphertext for 40 plain bytes give n1 = 32 and n2 = 8.
    if (ok) out.resize(static_cast<size_t>(n1 + n2));
    return ok;
}

// The plain length of the map record at at: 24 bits, big-endian.
size_t recordLength(const std::string& records, size_t at) {
    // Each byte passes through unsigned char first, or a byte from 0x80 up would be sign-extended
    // where char is signed. The bytes 04 00 00 give 4 << 16 = 262,144, exactly kMaxChunk.
    return (static_cast<size_t>(static_cast<unsigned char>(records[at + 20])) << 16) |
           (static_cast<size_t>(static_cast<unsigned char>(records[at + 21])) << 8) |
           static_cast<unsigned char>(records[at + 22]);
}

// The non-empty pieces of text between seps.
std::vector<std::string> split(const std::string& text, char sep) {
    // "/a//b/" split at '/' gives "a" and "b". Callers rely on empty pieces being dropped: blank
    // metadata lines vanish, and an empty maps column yields no maps instead of one with an empty
    // name.
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find(sep, at);
        if (end == std::string::npos) end = text.size();
        if (end > at) out.emplace_back(text, at, end - at);
        at = end + 1;
    }
    return out;
}

// Undoes split() as long as no part is empty or contains the separator; the maps column is written
// with this and read back with split().
std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

// The data goes to a neighbouring name first, and rename() within one folder replaces the target
// in a single step, so whoever opens path during the write still gets the old file.
void writeFileAtomic(const std::string& path, const std::string& data) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) throw std::runtime_error("can't write " + tmp);
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("can't rename " + tmp);
}

// Creates the path level by level: "/a/b" makes "/a", then "/a/b", and a relative "a/b" starts at
// "a". The result of mkdir is ignored because a level that exists already is the usual case; an
// empty path makes nothing.
void makeDirs(const std::string& path) {
    std::string built;
    for (const std::string& part : split(path, '/')) {
        built += (built.empty() && path[0] != '/' ? "" : "/") + part;
        mkdir(built.c_str(), 0700);
    }
}

// Takes the first line with the key and cuts at the first '=', so a value may itself contain '='.
// A missing key and an empty value both give "".
std::string metadataValue(const std::string& metadata, const std::string& key) {
    for (const std::string& line : split(metadata, '\n')) {
        size_t eq = line.find('=');
        if (eq != std::string::npos && line.substr(0, eq) == key) return line.substr(eq + 1);
    }
    return "";
}

// A statement taken from the store's prepared ones (or prepared now, when
// its text is in use already) and given back reset.
class Statement {
public:
    // Three outcomes: a kept statement is lent out, a new one is prepared and kept, or, when the
    // same text is still being stepped by a caller further up, a private one is prepared. Sharing
    // in that last case would reset the outer caller's rows.
    Statement(SqliteConnection& connection, std::string_view sql) {
        sqlite3* db = connection.handle();
        SqliteConnection::PreparedStatements& prepared = connection.prepared();
        // Taken in place, not out of the map and back: no copy of the text
        // nor a node made for every statement run.
        auto it = prepared.find(sql);
        if (it != prepared.end() && !it->second.lent) {
            mSlot = &it->second;
            mSlot->lent = true;
            mStmt = mSlot->stmt;
            return;
        }
        // The length is passed along, so the view need not end in a zero byte.
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &mStmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("sql: ") + sqlite3_errmsg(db));
        if (it != prepared.end()) return;  // in use further up: this one is ours alone
        // The slot starts out lent since this object uses it at once. Texts carry ?n parameters
        // instead of values, so that different values find the same kept statement and the map
        // stays small.
        mSlot = &prepared.emplace(std::string(sql), SqliteConnection::PreparedSlot{mStmt, true}).first->second;
    }
    ~Statement() {
        // Resetting ends the statement's read or write; one left in mid-step could keep a
        // transaction from finishing. Bindings survive a reset, so they are cleared too, or the
        // next user of the text would inherit them.
        sqlite3_reset(mStmt);
        sqlite3_clear_bindings(mStmt);
        if (mSlot != nullptr)
            mSlot->lent = false;
        else
            sqlite3_finalize(mStmt);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. Temporaries can thus be
        // bound, as insertEntry() does with the result of join().
        sqlite3_bind_text(mStmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bindBlob(int i, const std::string& v) {
        sqlite3_bind_blob(mStmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int i, long long v) {
        sqlite3_bind_int64(mStmt, i, v);
        return *this;
    }
    // True when a row can be read, false when the statement is done; any other result throws, and
    // within a request handle() turns that into an error answer. An INSERT or UPDATE does its work
    // in the first call.
    bool step() {
        int rc = sqlite3_step(mStmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error("sql step failed");
        return rc == SQLITE_ROW;
    }
    // The text is fetched before its byte count, since the fetch may convert the value and the
    // count must be that of the converted text. NULL becomes "", which is how a snapshot without a
    // result reads.
    std::string text(int col) {
        const unsigned char* t = sqlite3_column_text(mStmt, col);
        return t ? std::string(reinterpret_cast<const char*>(t),
                               static_cast<size_t>(sqlite3_column_bytes(mStmt, col)))
                 : std::string();
    }
    // NULL reads as 0; latestSnapshot() depends on this for snapshots without a recorded end.
    long long integer(int col) { return sqlite3_column_int64(mStmt, col); }
    // SQLite returns a null pointer for an empty blob as well as for NULL, and both make out
    // empty.
    void blob(int col, std::string& out) {
        const void* b = sqlite3_column_blob(mStmt, col);
        out.assign(b ? static_cast<const char*>(b) : "", static_cast<size_t>(sqlite3_column_bytes(mStmt, col)));
    }

private:
    // Null means that mStmt belongs to this object alone and the destructor finalizes it instead
    // of handing it back.
    SqliteConnection::PreparedSlot* mSlot = nullptr;  // the store's, when kept there
    sqlite3_stmt* mStmt = nullptr;
};

// Store transactions are numbered across every store of the process, so a
// number a thread kept from a store now gone means nothing to another.
std::atomic<uint64_t> gBatches{0};

// The store and its transaction that the calling thread's requests last
// went into, until its settle().
struct ThreadBatch {
    const CloudStore* store = nullptr;
    // 0 means no batch: handle() increments gBatches before taking the number, so the first real
    // one is 1.
    uint64_t batch = 0;
};
thread_local ThreadBatch tBatch;

}  // namespace

bool CloudEntry::isDirectory() const {
    // Compares the first nine characters only, so every type that begins with "Directory" counts.
    // A shorter one, such as "File", simply compares unequal.
    return metadataValue(metadata, "Type").compare(0, 9, "Directory") == 0;
}

// Hashes the values alone, in line order and with nothing between them: "Type=File" and "Size=5"
// hash as "File5". The key names do not enter, and a line without '=' is left out.
std::string CloudStore::metadataMd5(const std::string& metadata) {
    std::string values;
    for (const std::string& line : split(metadata, '\n')) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) values += line.substr(eq + 1);
    }
    return toHex(md5Of(values));
}

// Creates the folder as a side effect, because the constructor calls this while it initialises mDb
// and SQLite does not create missing folders itself.
std::string CloudStore::databasePath(const std::string& dir) {
    makeDirs(dir);
    return dir + "/cloud.db";
}

// Its log written once per commit, not twice per page; used only under
// mLock, so without a mutex of SQLite's own.
CloudStore::CloudStore(const std::string& dir)
    : mDir(dir),
      mPacks(dir), mDb(databasePath(dir), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
            walWriteBufferVfs()) {
    // A restart of the program must find the state, a power cut need not:
    // no waiting for the disk on every commit, and no journal file made and
    // removed for each (a tool may still read the store meanwhile).
    exec("PRAGMA synchronous = OFF;");
    exec("PRAGMA journal_mode = WAL;");
    // Each file's rows land on random pages of the chunk and map indexes:
    // with SQLite's defaults (2 MB of cache, a checkpoint every 1,000
    // pages) a store of 100,000 files read and wrote five pages per file.
    // A checkpoint writes each page once however often it changed.
    exec("PRAGMA cache_size = -32768;");
    // The negative cache size above is in KiB, so 32,768 means 32 MiB. The checkpoint now waits
    // for 10,000 pages in the log, ten times SQLite's default.
    exec("PRAGMA wal_autocheckpoint = 10000;");
    // AUTOINCREMENT keeps a folder's id from being given out again. Snapshots have no key of their
    // own and are ordered by rowid, the order they were started in. Each snapshot has its own row
    // for every entry in it, while maps and chunks are shared by all snapshots of a folder.
    exec("CREATE TABLE IF NOT EXISTS folders (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE);"
         "CREATE TABLE IF NOT EXISTS snapshots (folder INTEGER, id TEXT, result TEXT, message TEXT,"
         " ended INTEGER);"
         "CREATE TABLE IF NOT EXISTS entries (folder INTEGER, snapshot TEXT, path TEXT, name TEXT,"
         " metadata TEXT, maps TEXT, PRIMARY KEY (folder, snapshot, path, name));"
         // A map's records, by its name: a row in the store's transaction
         // costs far less than a file of its own.
         "CREATE TABLE IF NOT EXISTS maps (folder INTEGER, name TEXT, records BLOB, PRIMARY KEY (folder, name))"
         " WITHOUT ROWID;"
         // Where each chunk's payload lies in the folder's packs.
         "CREATE TABLE IF NOT EXISTS chunks (folder INTEGER, id BLOB, pack INTEGER, offset INTEGER,"
         " length INTEGER, PRIMARY KEY (folder, id)) WITHOUT ROWID;");
    // A store made before snapshots kept their end.
    sqlite3_stmt* probe = nullptr;
    // Preparing resolves column names, so it fails by itself when the column is missing; nothing
    // is run. Finalizing the null statement left by a failure does nothing.
    bool hasEnd = sqlite3_prepare_v2(mDb.handle(), "SELECT ended FROM snapshots;", -1, &probe, nullptr) == SQLITE_OK;
    sqlite3_finalize(probe);
    if (!hasEnd) exec("ALTER TABLE snapshots ADD COLUMN ended INTEGER;");
    moveOldPayloads(dir);
}

void CloudStore::moveOldPayloads(const std::string& dir) {
    OldPayloadFiles old(dir);
    if (!old.any()) return;
    // One transaction: a move cut short leaves the files, taken again at
    // the next start (a payload moved already is not appended twice).
    exec("BEGIN;");
    old.forEach([this](const OldPayloadFiles::File& f) {
        if (f.map) {
            Statement(mDb, "INSERT OR IGNORE INTO maps VALUES (?1, ?2, ?3);")
                .bind(1, f.folder).bind(2, f.name).bindBlob(3, f.data).step();
        } else if (!chunkStored(f.folder, f.name)) {
            storeChunk(f.folder, f.name, f.data);
        }
    });
    // Payload bytes are flushed before the rows that point at them are committed, and the old
    // files go only after the commit. Any other order could lose payloads when the move is
    // interrupted.
    mPacks.flush();
    exec("COMMIT;");
    old.remove();
}

// Appends the payload to the folder's pack and records where it went. Inside a transaction the
// flush is left to whoever commits, commitBatch() or moveOldPayloads(), which saves one per chunk.
void CloudStore::storeChunk(int folder, const std::string& id, const std::string& payload) {
    // The bytes first: a row never points at bytes that are not there.
    const PackFiles::Place place = mPacks.append(folder, payload);
    // Outside a transaction the row is visible as soon as it is in.
    if (sqlite3_get_autocommit(mDb.handle())) mPacks.flush();
    // Storing an id again moves its row to the newly appended bytes; the earlier ones stay in the
    // pack with no row pointing at them.
    Statement(mDb, "INSERT OR REPLACE INTO chunks VALUES (?1, ?2, ?3, ?4, ?5);")
        .bind(1, folder).bindBlob(2, id).bind(3, static_cast<long long>(place.pack))
        .bind(4, static_cast<long long>(place.offset)).bind(5, static_cast<long long>(place.length))
        .step();
}

// Finds the place by folder and id, then reads the payload as it was put, still encoded. False
// when there is no such row, and also when mPacks.read() returns false.
bool CloudStore::readChunk(int folder, const std::string& id, std::string& out) {
    Statement q(mDb, "SELECT pack, offset, length FROM chunks WHERE folder = ?1 AND id = ?2;");
    if (!q.bind(1, folder).bindBlob(2, id).step()) return false;
    PackFiles::Place place;
    place.pack = static_cast<uint32_t>(q.integer(0));
    place.offset = static_cast<uint64_t>(q.integer(1));
    place.length = static_cast<uint32_t>(q.integer(2));
    return mPacks.read(folder, place, out);
}

// Opens a read-only connection of its own and takes no lock, so it can count while a store writes
// the same folder. It sees committed rows only: chunks of an open batch are not in the totals. A
// busy database is waited for up to ten seconds.
CloudStore::PayloadTotals CloudStore::storedPayloads(const std::string& dir) {
    PayloadTotals totals;
    const std::string path = dir + "/cloud.db";
    SqliteConnection connection(path, SQLITE_OPEN_READONLY);
    sqlite3* db = connection.handle();
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* q = nullptr;
    bool ok = sqlite3_prepare_v2(db, "SELECT count(*), total(length) FROM chunks;", -1, &q, nullptr) == SQLITE_OK &&
              sqlite3_step(q) == SQLITE_ROW;
    if (ok) {
        totals.chunks = sqlite3_column_int64(q, 0);
        // total() yields a floating-point number, 0.0 for an empty table where sum() would give
        // NULL. A double is exact for whole numbers up to 2^53.
        totals.bytes = static_cast<long long>(sqlite3_column_double(q, 1));
    }
    sqlite3_finalize(q);
    if (!ok) throw std::runtime_error("can't count the chunks of " + path);
    return totals;
}

CloudStore::~CloudStore() {
    // Commits a batch that is still open; without this, closing the connection would roll its
    // requests back.
    settle();
}

void CloudStore::setBatched(bool on) {
    std::lock_guard<std::mutex> lock(mLock);
    // Switching off does not end an open batch: requests go on joining it until the next settle(),
    // and only then does each statement commit by itself.
    mBatched = on;
}

// Ends the open batch, whichever threads filled it, and tells the calling thread whether its own
// requests were kept. Say threads A and B both put requests into batch 7 and B settles first, but
// the commit fails: 7 goes into mFailedBatches, and A, who finds nothing open any more, still gets
// false. It must run on the thread that called handle().
bool CloudStore::settle() {
    std::lock_guard<std::mutex> lock(mLock);
    uint64_t mine = 0;
    if (tBatch.store == this) mine = tBatch.batch;
    tBatch = ThreadBatch();
    if (mInTransaction) {
        // Cleared before the commit is tried, so that the next request begins a new transaction
        // whatever the outcome.
        mInTransaction = false;
        if (!commitBatch()) mFailedBatches.insert(mBatch);
    }
    // Another thread's settle() may have ended the transaction these
    // requests went into.
    return mine == 0 || mFailedBatches.count(mine) == 0;
}

void CloudStore::failNextCommit() {
    std::lock_guard<std::mutex> lock(mLock);
    // Arms a single failure, used up by the next commitBatch(). Without batching that is not
    // called, and the flag stays set until it is.
    mFailNextCommit = true;
}

// Flushes the packs, then commits the rows; when either fails, it rolls back, notes the problem
// and forgets whatever memory holds of the lost rows. The caller holds mLock and has cleared
// mInTransaction already.
bool CloudStore::commitBatch() {
    // A commit hook that refuses turns COMMIT into a rollback, as a disk
    // that fails it would.
    if (mFailNextCommit) {
        mFailNextCommit = false;
        sqlite3_commit_hook(mDb.handle(), [](void*) { return 1; }, nullptr);
    }
    std::string why;
    try {
        // A failed flush skips the COMMIT altogether, since its rows could point at bytes that
        // were not written.
        mPacks.flush();
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (why.empty()) {
        try {
            Statement(mDb, "COMMIT;").step();
        } catch (const std::exception& e) {
            why = std::string(e.what()) + ": " + sqlite3_errmsg(mDb.handle());
        }
    }
    // Taken off after success and failure alike; a hook left in place would refuse every later
    // commit too.
    sqlite3_commit_hook(mDb.handle(), nullptr, nullptr);
    if (why.empty()) return true;
    mProblems.push_back("commit of the store: " + why);
    // Some failures leave the transaction open.
    if (!sqlite3_get_autocommit(mDb.handle())) sqlite3_exec(mDb.handle(), "ROLLBACK;", nullptr, nullptr, nullptr);
    // Payloads written stay in the packs, those held were dropped; no row
    // points at either. What was cached of the rows rolled back is looked
    // up again.
    mFolders.clear();
    // The cached id may name a snapshot whose row has just been rolled back; the next request for
    // it reads the table again.
    mCurrentSnapshots.clear();
    // Uploads touched in this batch may count chunks as stored whose rows are gone, so they are
    // dropped and the client gets "Invalid transaction ID" if it goes on with one. Uploads last
    // touched in an earlier batch stay.
    for (auto it = mTransactions.begin(); it != mTransactions.end();)
        it = it->second.batch == mBatch ? mTransactions.erase(it) : std::next(it);
    return false;
}

// Marks an upload as changed in the current batch, which is how commitBatch() knows what to drop.
// Every step that changes an upload and leaves it open has to call this.
CloudStore::Transaction& CloudStore::touch(Transaction& t) {
    t.batch = mBatch;
    return t;
}

// For fixed SQL without parameters; one string may hold several statements. The message is copied
// before it is freed, as the exception outlives it.
void CloudStore::exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(mDb.handle(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string why = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error("sql: " + why);
    }
}

// Creates the folder when the name is new. With a key, map names, chunk ids and plain lengths are
// checked on upload; without one, payloads are checked by their MD5 and flag byte only. Keys are
// held in memory, not in the database, so a new CloudStore needs them set again.
void CloudStore::setFolderKey(const std::string& folderName, const CloudFolderKey& key) {
    std::lock_guard<std::mutex> lock(mLock);
    mKeys[folderIdLocked(folderName)] = key;
}

void CloudStore::setChildrenFirst(bool on) {
    std::lock_guard<std::mutex> lock(mLock);
    mChildrenFirst = on;
}

void CloudStore::setListingsSpooledFrom(size_t bytes) {
    std::lock_guard<std::mutex> lock(mLock);
    mSpoolFrom = bytes;
}

// Changes just the order in which missingChunks() lists its runs, for clients that should not
// depend on it; the chunks named are the same.
void CloudStore::setRunsLastFirst(bool on) {
    std::lock_guard<std::mutex> lock(mLock);
    mRunsLastFirst = on;
}

// Enters a folder under an id the caller chooses. When the id is there already, it returns before
// touching anything, the key included.
void CloudStore::adoptFolder(int id, const std::string& folderName, const CloudFolderKey* key) {
    std::lock_guard<std::mutex> lock(mLock);
    Statement q(mDb, "SELECT id FROM folders WHERE id = ?1;");
    if (q.bind(1, id).step()) return;
    Statement(mDb, "INSERT OR IGNORE INTO folders (id, name) VALUES (?1, ?2);").bind(1, id).bind(2, folderName).step();
    if (key) mKeys[id] = *key;
}

int CloudStore::folderId(const std::string& folderName) {
    std::lock_guard<std::mutex> lock(mLock);
    return folderIdLocked(folderName);
}

// The name is unique, so the insert does nothing for a known folder and the query finds the row
// either way. The caller holds mLock, as for every method ending in Locked; a std::mutex can't be
// taken twice by one thread.
int CloudStore::folderIdLocked(const std::string& folderName) {
    Statement(mDb, "INSERT OR IGNORE INTO folders (name) VALUES (?1);").bind(1, folderName).step();
    Statement q(mDb, "SELECT id FROM folders WHERE name = ?1;");
    q.bind(1, folderName).step();
    return static_cast<int>(q.integer(0));
}

std::vector<std::string> CloudStore::problems() {
    std::lock_guard<std::mutex> lock(mLock);
    return mProblems;
}

// Every refusal made here is noted as well as answered, so problems() shows it even when the
// client hides it. That includes lookups that merely found nothing, such as Get Metadata for an
// unknown file.
SyncAnswer CloudStore::fail(int16_t code, const std::string& why) {
    mProblems.push_back(why);
    return SyncAnswer::error(code, why);
}

bool CloudStore::readMap(int folder, const std::string& name, std::string& out) {
    Statement q(mDb, "SELECT records FROM maps WHERE folder = ?1 AND name = ?2;");
    if (q.bind(1, folder).bind(2, name).step()) {
        q.blob(0, out);
        return true;
    }
    return false;
}

// The query runs on the connection that writes, so chunks put earlier in the open batch count as
// stored before they are committed.
bool CloudStore::chunkStored(int folder, const std::string& id) {
    Statement q(mDb, "SELECT 1 FROM chunks WHERE folder = ?1 AND id = ?2;");
    return q.bind(1, folder).bindBlob(2, id).step();
}

std::string CloudStore::currentSnapshot(int folder) {
    std::lock_guard<std::mutex> lock(mLock);
    return currentSnapshotLocked(folder);
}

std::string CloudStore::currentSnapshotLocked(int folder) {
    // Asked at every commit; only startSnapshot makes a new one.
    auto known = mCurrentSnapshots.find(folder);
    if (known != mCurrentSnapshots.end()) return known->second;
    Statement q(mDb, "SELECT id FROM snapshots WHERE folder = ?1 ORDER BY rowid DESC LIMIT 1;");
    std::string id = q.bind(1, folder).step() ? q.text(0) : "";
    // An empty id is cached too, for a folder without a snapshot; startSnapshot() overwrites it
    // when the first one begins.
    mCurrentSnapshots[folder] = id;
    return id;
}

// Two snapshots may be involved: the result, message and totals describe the newest, while
// completedEndedMs comes from the newest that completed. While a backup runs, the newest has an
// empty result and the completed one is an earlier one. False when the folder has none.
bool CloudStore::latestSnapshot(int folder, SnapshotSummary& out) {
    std::lock_guard<std::mutex> lock(mLock);
    out = SnapshotSummary();
    out.id = currentSnapshotLocked(folder);
    if (out.id.empty()) return false;
    Statement end(mDb, "SELECT result, message, ended FROM snapshots WHERE folder = ?1 AND id = ?2;");
    if (end.bind(1, folder).bind(2, out.id).step()) {
        out.result = end.text(0);
        out.message = end.text(1);
        out.endedMs = end.integer(2);
    }
    Statement completed(mDb, "SELECT ended, id FROM snapshots WHERE folder = ?1 AND result IN"
                             " ('OK', 'CompletedWithSkippedFiles') ORDER BY rowid DESC LIMIT 1;");
    if (completed.bind(1, folder).step()) {
        // Ended before its end was kept: its start stands for it.
        out.completedEndedMs = completed.integer(0);
        if (out.completedEndedMs == 0) out.completedEndedMs = std::atoll(completed.text(1).c_str());
    }
    // Order 0 spares the sort, which a sum does not need. Directories are not counted, and a file
    // without Size adds 0 bytes.
    forEachEntry(folder, out.id, 0, [&out](const CloudEntry& e) {
        if (e.isDirectory()) return;
        ++out.files;
        out.bytes += std::atoll(metadataValue(e.metadata, "Size").c_str());
    });
    return true;
}

// Calls each for every entry of a snapshot: order 0 takes them as they come, above 0 parents
// first, below 0 the exact reverse, so children first. The callback runs with mLock held and must
// not call a method that locks.
void CloudStore::forEachEntry(int folder, const std::string& snapshot, int order,
                              const std::function<void(const CloudEntry&)>& each) {
    // Parents first, siblings in byte order: the full names with '/' made
    // the lowest byte, compared as bytes.
    static const std::string kQuery =
        "SELECT path, name, metadata, maps FROM entries WHERE folder = ?1 AND snapshot = ?2";
    // '-' sorts below '/' as a byte, so plain order would give "a", "a-b", "a/b" and split folder
    // a from its content. With '/' replaced by byte 1 the order is "a", "a/b", "a-b".
    static const std::string kOrder =
        " ORDER BY replace(CASE WHEN path = '' THEN name ELSE path || '/' || name END, '/', char(1))";
    Statement q(mDb,
                kQuery + (order == 0 ? "" : kOrder + (order < 0 ? " DESC" : "")) + ";");
    q.bind(1, folder).bind(2, snapshot);
    // One object is refilled for every row, so a callback that wants to keep an entry has to copy
    // it, as select() does.
    CloudEntry e;
    while (q.step()) {
        e.path = q.text(0);
        e.name = q.text(1);
        e.metadata = q.text(2);
        e.maps = split(q.text(3), ',');
        each(e);
    }
}

std::vector<CloudEntry> CloudStore::select(int folder, const std::string& snapshot) {
    std::vector<CloudEntry> out;
    forEachEntry(folder, snapshot, 1, [&out](const CloudEntry& e) { out.push_back(e); });
    return out;
}

std::vector<CloudEntry> CloudStore::entries(int folder, const std::string& snapshot) {
    std::lock_guard<std::mutex> lock(mLock);
    return select(folder, snapshot);
}

// Returns the bytes as stored: a chunk still has its flag byte and any encryption and compression,
// while a map is its plain records.
bool CloudStore::block(int folder, const std::string& name, bool map, std::string& out) {
    std::lock_guard<std::mutex> lock(mLock);
    return map ? readMap(folder, name, out) : readChunk(folder, name, out);
}

void CloudStore::plantEntry(int folder, const std::string& snapshot, const CloudEntry& e) {
    std::lock_guard<std::mutex> lock(mLock);
    // Goes round the checks commit() makes: neither the snapshot nor the maps and chunks the entry
    // names have to exist.
    insertEntry(folder, snapshot, e);
}

// The key is folder, snapshot, path and name, so a changed file replaces the row that
// startSnapshot() copied from the snapshot before. Map names are joined with commas and must not
// contain one.
void CloudStore::insertEntry(int folder, const std::string& snapshot, const CloudEntry& e) {
    Statement(mDb, "INSERT OR REPLACE INTO entries VALUES (?1, ?2, ?3, ?4, ?5, ?6);")
        .bind(1, folder).bind(2, snapshot).bind(3, e.path).bind(4, e.name).bind(5, e.metadata)
        .bind(6, join(e.maps, ","))
        .step();
}

void CloudStore::deleteEntry(int folder, const std::string& snapshot, const std::string& path,
                             const std::string& name) {
    // Removes the entry and, if it is a folder, everything below it. For "docs" that is the entry
    // itself, entries whose path is "docs" and those whose path begins with "docs/", but not
    // "docs2". substr() is used rather than LIKE, so '%' and '_' in names have no special meaning.
    // Maps and chunks stay, as other snapshots may use them.
    std::string full = path.empty() ? name : path + "/" + name;
    Statement(mDb, "DELETE FROM entries WHERE folder = ?1 AND snapshot = ?2 AND ((path = ?3 AND name = ?4)"
                   " OR path = ?5 OR substr(path, 1, length(?5) + 1) = ?5 || '/');")
        .bind(1, folder).bind(2, snapshot).bind(3, path).bind(4, name).bind(5, full)
        .step();
}

SyncAnswer CloudStore::handle(const SyncRequest& request) {
    std::lock_guard<std::mutex> lock(mLock);
    try {
        // The requests of one read share a transaction, ended by settle()
        // before their answers go out.
        if (mBatched && !mInTransaction) {
            Statement(mDb, "BEGIN;").step();
            mInTransaction = true;
            // A fresh number for each transaction lets settle() and commitBatch() tell this batch
            // from earlier ones, and from those of other stores.
            mBatch = ++gBatches;
        }
        if (mInTransaction) tBatch = ThreadBatch{this, mBatch};
        return dispatch(request);
    } catch (const std::exception& e) {
        // An exception becomes an error answer, so one failed request does not end the server. The
        // batch stays open for the requests that follow.
        return fail(clouderr::kBadRequest, std::string("internal: ") + e.what());
    }
}

SyncAnswer CloudStore::dispatch(const SyncRequest& r) {
    TlvCursor c(r.content);
    // Set Folder is the one message that does not begin with a folder id, as it is how a client
    // learns the id; it is answered before the id is read.
    if (r.tag == kSetFolder) {
        std::string name = c.element(tFolderName);
        if (!c.ok() || !c.atEnd() || name.empty()) return fail(clouderr::kBadRequest, "Set Folder: " + c.error());
        int id = folderIdLocked(name);
        return SyncAnswer::reply(tlvElement(0, be32(static_cast<uint32_t>(id))));
    }
    int folder = static_cast<int>(c.u32());
    if (!c.ok()) return fail(clouderr::kBadRequest, "no folder id");
    if (!mFolders.count(folder)) {
        // Folders are never removed: each is looked up once.
        Statement q(mDb, "SELECT id FROM folders WHERE id = ?1;");
        if (!q.bind(1, folder).step()) return fail(clouderr::kUnknownFolder, "unknown folder");
        mFolders.insert(folder);
    }
    SyncAnswer answer;
    switch (r.tag) {
        case kBlockPut: answer = blockPut(c, folder); break;
        case kBlockGet: answer = blockGet(c, folder); break;
        case kStartFile: answer = startFile(c, folder); break;
        case kMissing: answer = missingChunks(c, folder); break;
        case kCommit: answer = commit(c, folder); break;
        case kStartSnapshot: answer = startSnapshot(folder); break;
        // The message names no snapshot: the folder's current one is marked as ended. It stays
        // current until the next Start Snapshot, and without one nothing is written.
        case kEndSnapshot: {
            std::string rc = c.element(tRc), msg = c.element(tMessage);
            std::string current = currentSnapshotLocked(folder);
            if (c.ok() && !current.empty()) {
                Statement(mDb, "UPDATE snapshots SET result = ?1, message = ?2, ended = ?5"
                               " WHERE folder = ?3 AND id = ?4;")
                    .bind(1, rc).bind(2, msg).bind(3, folder).bind(4, current).bind(5, nowMs()).step();
            }
            answer = SyncAnswer::reply(tlvElement(0, ""));
            break;
        }
        case kCurrentSnapshot:
            answer = SyncAnswer::reply(tlvElement(0, tlvElement(tSnapshot, currentSnapshotLocked(folder))));
            break;
        case kDeleteFile: {
            std::string path = c.element(tPath), name = c.element(tName);
            if (c.ok()) deleteEntry(folder, currentSnapshotLocked(folder), path, name);
            answer = SyncAnswer::reply(tlvElement(0, ""));
            break;
        }
        case kGetMetadata: answer = getMetadata(c, folder); break;
        case kListSnapshots: {
            std::string body;
            Statement q(mDb, "SELECT id FROM snapshots WHERE folder = ?1 ORDER BY rowid;");
            q.bind(1, folder);
            while (q.step()) body += tlvElement(tSnapshot, q.text(0));
            answer = SyncAnswer::reply(tlvElement(0, body));
            break;
        }
        case kFullList: answer = list(c, folder, true); break;
        case kList: answer = list(c, folder, false); break;
        case kDeleteList: answer = deleteList(c, folder); break;
        default:
            return fail(clouderr::kBadRequest, "message type " + std::to_string(r.tag) + " not served");
    }
    // Catches fields that were cut short in cases which just skip their work then, such as End
    // Snapshot, and bytes left over in any message. Answers that are errors already pass unchanged
    // and keep their more exact code.
    if (answer.kind == SyncAnswer::REPLY && (!c.ok() || !c.atEnd())) {
        return fail(clouderr::kBadRequest, "message " + std::to_string(r.tag) + ": " +
                                               (c.ok() ? std::string("bytes behind its fields") : c.error()));
    }
    return answer;
}

SyncAnswer CloudStore::startSnapshot(int folder) {
    long long id = nowMs();
    std::string current = currentSnapshotLocked(folder);
    Statement last(mDb, "SELECT max(CAST(id AS INTEGER)) FROM snapshots WHERE folder = ?1;");
    // Ids must grow even when the clock does not: with 1000 as the last id and a clock at 990, the
    // new one is 1001. They are stored as text, hence the CAST, since as text "999" is greater
    // than "1000". A folder without snapshots yields NULL, read as 0.
    if (last.bind(1, folder).step()) id = std::max(id, last.integer(0) + 1);
    std::string newId = std::to_string(id);
    Statement(mDb, "INSERT INTO snapshots (folder, id) VALUES (?1, ?2);").bind(1, folder).bind(2, newId).step();
    mCurrentSnapshots[folder] = newId;
    // The new snapshot starts as a full copy of the one before, so a client sends just what
    // changed or went away. current was read before the cache was updated; for a first snapshot it
    // is empty and no row matches.
    Statement(mDb, "INSERT INTO entries SELECT folder, ?1, path, name, metadata, maps FROM entries"
                   " WHERE folder = ?2 AND snapshot = ?3;")
        .bind(1, newId).bind(2, folder).bind(3, current)
        .step();
    return SyncAnswer::reply(tlvElement(0, tlvElement(tSnapshot, newId)));
}

SyncAnswer CloudStore::startFile(TlvCursor& c, int folder) {
    Transaction t;
    t.folder = folder;
    t.path = c.element(tPath);
    t.name = c.element(tName);
    // The metadata is whatever follows the two fields, so no length stands before it and no bytes
    // can be left over.
    t.metadata = c.rest();
    if (!c.ok()) return fail(clouderr::kBadRequest, "Start File Transaction: " + c.error());
    if (t.name.empty() || metadataValue(t.metadata, "Type").empty())
        return fail(clouderr::kBadRequest, "Start File Transaction without name or metadata");
    uint16_t id = mNextTransaction++;
    // The id has 16 bits and 0 is skipped on the wrap: 65535 is followed by 1.
    if (mNextTransaction == 0) mNextTransaction = 1;
    // The copy inside the map is marked, not the local t, which is gone after the return.
    touch(mTransactions[id] = t);
    return SyncAnswer::reply(tlvElement(0, be16(id)));
}

// Takes one map of an open upload and answers which of its chunks the client has to send. All
// checks come before the map is added, so a refused map leaves the upload as it was and can be
// sent again with the same index.
SyncAnswer CloudStore::missingChunks(TlvCursor& c, int folder) {
    uint16_t tx = c.u16();
    uint16_t index = c.u16();
    std::string mapName = c.element(tPath);
    std::string records = c.element(tData);
    std::string md5 = c.raw(kDigest);
    if (!c.ok()) return fail(clouderr::kBadRequest, "Get Missing Chunks: " + c.error());
    auto it = mTransactions.find(tx);
    if (it == mTransactions.end() || it->second.folder != folder)
        return fail(clouderr::kUnknownTransaction, "Invalid transaction ID");
    Transaction& t = touch(it->second);
    // Maps come strictly in file order: index 0 while none has been accepted, then 1. The order
    // matters because a restore joins the chunks in it.
    if (index != t.maps.size()) return fail(clouderr::kBadRequest, "map index out of order");
    if (md5 != md5Of(records)) return fail(clouderr::kBadDigest, "map records MD5 differs");
    if (records.size() % kRecord != 0 || records.size() / kRecord > kMaxRecords)
        return fail(clouderr::kBadRequest, "map records of a wrong size");
    std::string ids;
    for (size_t at = 0; at < records.size(); at += kRecord) {
        size_t length = recordLength(records, at);
        if (length == 0 || length > kMaxChunk) return fail(clouderr::kBadRequest, "chunk length out of range");
        // Only the ids are gathered for the name, not the lengths: a map's name is the hex HMAC of
        // its ids in a row.
        ids += records.substr(at, kIdSize);
    }
    auto key = mKeys.find(folder);
    if (key != mKeys.end() && mapName != toHex(hmacSha1(key->second.key, ids)))
        return fail(clouderr::kBadRequest, "map name is not the hash of its ids");
    t.maps.push_back(mapName);
    // Kept in memory because blockPut() looks up lengths in them and commit() writes them to the
    // maps table.
    t.records.push_back(records);
    std::vector<std::string> runs;
    size_t n = records.size() / kRecord;
    // Each record is looked up once; a run ends at a stored chunk or at its
    // largest length.
    size_t first = 0, length = 0;
    auto endRun = [&] {
        // A run is the index of its first record in four bytes and its length in two. Six records
        // of which only number 2 is stored give the runs (0, 2) and (3, 3), twelve bytes in all.
        if (length > 0) runs.push_back(be32(static_cast<uint32_t>(first)) + be16(static_cast<uint16_t>(length)));
        length = 0;
    };
    for (size_t i = 0; i < n; ++i) {
        std::string id = records.substr(i * kRecord, kIdSize);
        if (chunkStored(folder, id)) {
            endRun();
            continue;
        }
        // The length has two bytes in the answer, so a run may not pass 65,535; kMaxRecords keeps
        // a single map well below that.
        if (length == 0xFFFF) endRun();
        if (length == 0) first = i;
        ++length;
        // An id that occurs several times in a map is part of the runs each time, but a single put
        // clears it.
        t.missing.insert(std::move(id));
    }
    endRun();
    if (mRunsLastFirst) std::reverse(runs.begin(), runs.end());
    std::string answer;
    for (const std::string& run : runs) answer += run;
    return SyncAnswer::reply(tlvElement(0, answer));
}

// Undoes a payload's layers in the reverse order of packing: the flag byte 1, then IV and
// ciphertext if the folder encrypts, then one gzip member if it compresses. plain is set only on
// success, and why says what was wrong otherwise.
bool CloudStore::decodeChunk(int folder, const std::string& payload, std::string& plain, std::string& why,
                             bool wanted) {
    auto key = mKeys.find(folder);
    if (payload.empty() || payload[0] != 1) {
        why = "payload without its flag byte";
        return false;
    }
    if (key == mKeys.end()) {
        // Nothing to check without the key: only a caller that wants the
        // bytes gets them.
        if (wanted) plain.assign(payload, 1, std::string::npos);
        return true;
    }
    std::string body = payload.substr(1);
    if (key->second.encrypt) {
        // At least the 16-byte IV and one cipher block, then whole blocks: 40 bytes before
        // encryption are padded to 48 and make a body of 64.
        if (body.size() < kIv + 16 || (body.size() - kIv) % 16 != 0) {
            why = "ciphertext of a wrong size";
            return false;
        }
        std::string clear;
        if (!aesDecrypt(key->second.key, body.substr(0, kIv), body.substr(kIv), clear)) {
            why = "ciphertext does not decrypt";
            return false;
        }
        body = clear;
    }
    if (key->second.compress) {
        size_t used = 0;
        std::string inflated;
        if (!gzipUnpack(body, inflated, used, why)) return false;
        // The member must fill the body exactly, so that bytes appended to it do not go unnoticed.
        if (used != body.size()) {
            why = "bytes behind the gzip member";
            return false;
        }
        body = inflated;
    }
    plain = body;
    return true;
}

// Accepts a chunk in stages: a known upload, an intact transfer by MD5, an id that was asked for,
// a payload that decodes, then id and length. The cheap checks come first, and nothing is stored
// until all have passed.
SyncAnswer CloudStore::blockPut(TlvCursor& c, int folder) {
    uint16_t tx = c.u16();
    std::string id = c.raw(kIdSize);
    std::string payload = c.element(tData);
    std::string md5 = c.raw(kDigest);
    if (!c.ok()) return fail(clouderr::kBadRequest, "Block Put: " + c.error());
    auto it = mTransactions.find(tx);
    if (it == mTransactions.end() || it->second.folder != folder)
        return fail(clouderr::kUnknownTransaction, "Invalid transaction ID");
    if (md5 != md5Of(payload)) return fail(clouderr::kBadDigest, "payload MD5 differs");
    Transaction& t = touch(it->second);
    // A chunk is taken once: its id leaves missing when stored, so putting it again in the same
    // upload is refused unless a later map reported it again.
    if (!t.missing.count(id)) return fail(clouderr::kNotAskedFor, "chunk " + toHex(id) + " was not reported missing");
    std::string plain, why;
    if (!decodeChunk(folder, payload, plain, why, false)) return fail(clouderr::kBadPayload, why);
    if (mKeys.count(folder)) {
        if (hmacSha1(mKeys[folder].key, plain) != id) return fail(clouderr::kBadPayload, "chunk id is not its hash");
        bool lengthOk = false;
        // The record holds the plain length, so this comparison needs the decoded bytes and is
        // made only when the folder's key is known.
        for (const std::string& records : t.records) {
            for (size_t at = 0; at < records.size(); at += kRecord) {
                if (records.compare(at, kIdSize, id) != 0) continue;
                lengthOk = recordLength(records, at) == plain.size();
            }
        }
        if (!lengthOk) return fail(clouderr::kBadPayload, "chunk length differs from its record");
    }
    // Stored first, then struck off the list: when storing throws, the chunk still counts as
    // missing.
    storeChunk(folder, id, payload);
    t.missing.erase(id);
    return SyncAnswer::reply(tlvElement(0, ""));
}

// Turns an upload into an entry of the current snapshot. Any refusal leaves the upload open, so a
// client can put the missing chunk or start a snapshot and commit again.
SyncAnswer CloudStore::commit(TlvCursor& c, int folder) {
    uint16_t tx = c.u16();
    if (!c.ok()) return fail(clouderr::kBadRequest, "Commit: " + c.error());
    auto it = mTransactions.find(tx);
    if (it == mTransactions.end() || it->second.folder != folder)
        return fail(clouderr::kUnknownTransaction, "Invalid transaction ID");
    Transaction& t = it->second;
    // The others were stored when the maps were asked about, and payloads
    // are never removed: only those reported missing and not put here may
    // still lack (another transaction may have put them).
    for (const std::string& id : t.missing) {
        if (!chunkStored(folder, id)) return fail(clouderr::kChunksMissing, "commit with chunk " + toHex(id) + " missing");
    }
    std::string snapshot = currentSnapshotLocked(folder);
    if (snapshot.empty()) return fail(clouderr::kBadRequest, "commit without a snapshot");
    for (size_t i = 0; i < t.maps.size(); ++i) {
        // Map names derive from their content when the folder has a key, so files with equal
        // content share a row and replacing it changes nothing.
        Statement(mDb, "INSERT OR REPLACE INTO maps VALUES (?1, ?2, ?3);")
            .bind(1, folder).bind(2, t.maps[i]).bindBlob(3, t.records[i])
            .step();
    }
    CloudEntry e;
    e.path = t.path;
    e.name = t.name;
    e.metadata = t.metadata;
    e.maps = t.maps;
    insertEntry(folder, snapshot, e);
    // Comes last, since t refers into the element that is erased here.
    mTransactions.erase(it);
    return SyncAnswer::reply(tlvElement(0, ""));
}

SyncAnswer CloudStore::blockGet(TlvCursor& c, int folder) {
    uint16_t type = c.u16();
    std::string name = c.rest();
    if (!c.ok() || type > 1) return fail(clouderr::kBadRequest, "Block Get: bad type");
    std::string data;
    // Type 1 asks for a map by its name, type 0 for a chunk by its raw 20-byte id. The id is
    // binary, so the error shows the name in hex.
    if (type == 1 ? !readMap(folder, name, data) : !readChunk(folder, name, data))
        return fail(clouderr::kNotFound, "no block " + toHex(name));
    return SyncAnswer::reply(tlvElement(0, data));
}

SyncAnswer CloudStore::getMetadata(TlvCursor& c, int folder) {
    std::string path = c.element(tPath), name = c.element(tName), snapshot = c.element(tSnapshot);
    if (!c.ok()) return fail(clouderr::kBadRequest, "Get Metadata: " + c.error());
    // By its key: a restore asks for every file of a snapshot.
    Statement q(mDb, "SELECT metadata, maps FROM entries WHERE folder = ?1 AND snapshot = ?2 AND"
                     " path = ?3 AND name = ?4;");
    q.bind(1, folder).bind(2, snapshot).bind(3, path).bind(4, name);
    if (q.step()) {
        CloudEntry e;
        e.metadata = q.text(0);
        e.maps = split(q.text(1), ',');
        std::string body;
        for (const std::string& line : split(e.metadata, '\n')) {
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            body += tlvElement(tKey, line.substr(0, eq)) + tlvElement(tValue, line.substr(eq + 1));
        }
        // The names of the maps follow the stored metadata as one more pair, joined by commas in
        // file order; the value is empty for an entry without maps.
        body += tlvElement(tKey, "MapFileName") + tlvElement(tValue, join(e.maps, ","));
        return SyncAnswer::reply(tlvElement(0, body));
    }
    return fail(clouderr::kNotFound, "no entry " + path + "/" + name);
}

// Serves both listings: the full one takes several paths and also single names, the other just one
// path. Each entry is tested against all of them and listed at most once, even when several match.
SyncAnswer CloudStore::list(TlvCursor& c, int folder, bool full) {
    std::vector<std::string> paths, names;
    if (full) {
        TlvCursor p(c.element(tPathList));
        while (p.ok() && !p.atEnd()) paths.push_back(p.element(tPath));
        TlvCursor n(c.element(tNameList));
        while (n.ok() && !n.atEnd()) names.push_back(n.element(tName));
        if (!p.ok() || !n.ok()) return fail(clouderr::kBadRequest, "GZIP Full List: " + p.error() + n.error());
    } else {
        paths.push_back(c.element(tPath));
    }
    std::string snapshot = c.element(tSnapshot);
    uint16_t recursive = c.u16();
    if (!c.ok() || recursive > 1) return fail(clouderr::kBadRequest, "listing: " + c.error());
    std::vector<std::string> below;
    // The slash keeps a request for "a" from matching "ab/c". The empty path, meaning the whole
    // folder, is tested on its own below.
    for (const std::string& p : paths) below.push_back(p + "/");
    // Entry by entry into the compressor, and what it made so far into the
    // reply: a restore's listing of the whole snapshot is never held whole,
    // and one of many files not even compressed.
    GzipStream gz;
    TlvStream list(tNameList, gz);
    auto reply = std::make_unique<SpooledElement>(0, mDir, mSpoolFrom);
    forEachEntry(folder, snapshot, mChildrenFirst ? -1 : 1, [&](const CloudEntry& e) {
        std::string fullName = e.fullName();
        bool take = false;
        for (size_t i = 0; i < paths.size() && !take; ++i) {
            const std::string& p = paths[i];
            bool inside = p.empty() || fullName.compare(0, below[i].size(), below[i]) == 0;
            // For the path "a", the entry "a" itself is taken by the full listing only, "a/b" by
            // either, and "a/b/c" only when recursive is 1.
            if (full && fullName == p) take = true;
            if (recursive ? inside : e.path == p) take = true;
        }
        for (const std::string& n : names) take = take || fullName == n;
        if (!take) return;
        list.add(tlvElement(tData, tlvElement(tPath, e.path) + tlvElement(tName, e.name) +
                                       tlvElement(tMd5, metadataMd5(e.metadata)) +
                                       tlvElement(tMetadata, e.metadata)));
        if (gz.made() >= kMaxTlvSegment) reply->add(gz.take());
    });
    // The order is fixed: the list is closed into the compressor, the compressor hands out its
    // remaining bytes, and these end the reply.
    list.finish();
    reply->add(gz.finish());
    return SpooledElement::answer(std::move(reply));
}

SyncAnswer CloudStore::deleteList(TlvCursor& c, int folder) {
    uint16_t dirs = c.u16();
    std::string list = c.compressedElement(tNameList);
    if (!c.ok() || dirs > 1) return fail(clouderr::kBadRequest, "Delete files List: " + c.error());
    TlvCursor l(list);
    std::string snapshot = currentSnapshotLocked(folder);
    // Reads pairs of path and name to the end of the list. The check inside the loop keeps a pair
    // that was cut short from deleting anything.
    while (l.ok() && !l.atEnd()) {
        std::string path = l.element(tPath), name = l.element(tName);
        if (l.ok()) deleteEntry(folder, snapshot, path, name);
    }
    if (!l.ok()) return fail(clouderr::kBadRequest, "Delete files List: " + l.error());
    return SyncAnswer::reply(tlvElement(0, ""));
}

// Restores a snapshot to disk, entry by entry with parents first, by following its maps to chunks
// and decoding them. It stops at the first missing or unreadable part, and files written until
// then stay in outDir.
bool CloudStore::writeSnapshot(int folder, const std::string& snapshot, const std::string& outDir,
                               std::string& why) {
    std::lock_guard<std::mutex> lock(mLock);
    makeDirs(outDir);
    for (const CloudEntry& e : select(folder, snapshot)) {
        std::string target = outDir + "/" + e.fullName();
        // The mode is read as a decimal number: 33188 is octal 100644, and the mask leaves 0644.
        // The "0" in front makes a missing value 0, where stoul would throw on an empty string.
        unsigned mode = static_cast<unsigned>(std::stoul("0" + metadataValue(e.metadata, "StMode")) & 07777);
        if (e.isDirectory()) {
            makeDirs(target);
            // The owner's bits are added because entries below this folder are still to be written
            // into it.
            chmod(target.c_str(), mode | 0700);
            continue;
        }
        // The parent may have no entry of its own, so it is made here as well.
        makeDirs(outDir + "/" + e.path);
        std::string content;
        for (const std::string& map : e.maps) {
            std::string records;
            if (!readMap(folder, map, records)) {
                why = "map " + map + " missing";
                return false;
            }
            for (size_t at = 0; at + kRecord <= records.size(); at += kRecord) {
                std::string payload, plain;
                if (!readChunk(folder, records.substr(at, kIdSize), payload)) {
                    why = "chunk missing";
                    return false;
                }
                if (!decodeChunk(folder, payload, plain, why)) return false;
                content += plain;
            }
        }
        // A symbolic link is stored like a file whose content is the link's target. symlink() does
        // not replace anything, so an existing target makes the restore fail.
        if (metadataValue(e.metadata, "Type") == "symLink") {
            if (symlink(content.c_str(), target.c_str()) != 0) {
                why = "can't link " + target;
                return false;
            }
            continue;
        }
        writeFileAtomic(target, content);
        chmod(target.c_str(), mode);
    }
    return true;
}

void FaultScript::add(const Rule& rule) {
    std::lock_guard<std::mutex> lock(mLock);
    mRules.push_back(rule);
}

// Reads the part after the two numbers: "delay=250" gives DELAY with the value 250. std::stoi
// throws when no number follows, which the catch turns into false; r may have been changed by
// then, so callers use it only on true.
bool FaultScript::parseAction(const std::string& a, Rule& r) {
    try {
        if (a.compare(0, 6, "error=") == 0) {
            r.action = Rule::ERROR;
            r.value = std::stoi(a.substr(6));
        } else if (a.compare(0, 6, "delay=") == 0) {
            r.action = Rule::DELAY;
            r.value = std::stoi(a.substr(6));
        } else if (a.compare(0, 8, "trickle=") == 0) {
            r.action = Rule::TRICKLE;
            r.value = std::stoi(a.substr(8));
        } else if (a == "hold") {
            r.action = Rule::HOLD;
        } else if (a == "drop") {
            r.action = Rule::DROP;
        } else if (a == "corrupt") {
            r.action = Rule::CORRUPT;
        } else if (a == "cut") {
            r.action = Rule::CUT;
        } else if (a == "oversized") {
            r.action = Rule::OVERSIZED;
        } else if (a == "failcommit") {
            r.action = Rule::FAIL_COMMIT;
        } else if (a.compare(0, 5, "gate=") == 0 && a.size() > 5 &&
                   a.find('/') == std::string::npos) {
            // The name becomes a file in the fault folder; a '/' is refused above, which keeps it
            // directly in there.
            r.action = Rule::GATE;
            r.gate = a.substr(5);
        } else {
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// The form is TYPE:NTH:ACTION, so "30:2:drop" drops the second Block Put. NTH counts from the
// first request the script saw, not from this call.
bool FaultScript::add(const std::string& text) {
    std::vector<std::string> parts = split(text, ':');
    if (parts.size() != 3) return false;
    Rule r;
    try {
        r.type = std::stoi(parts[0]);
        r.nth = std::stoi(parts[1]);
    } catch (const std::exception&) {
        return false;
    }
    if (!parseAction(parts[2], r)) return false;
    add(r);
    return true;
}

bool FaultScript::parse(const std::string& text, Rule& r) {
    std::vector<std::string> parts = split(text, ':');
    if (parts.size() != 3) return false;
    try {
        r.type = std::stoi(parts[0]);
        r.nth = std::stoi(parts[1]);
    } catch (const std::exception&) {
        return false;
    }
    return parseAction(parts[2], r);
}

bool FaultScript::addFromNow(const std::string& text) {
    Rule r;
    if (!parse(text, r)) return false;
    std::lock_guard<std::mutex> lock(mLock);
    // Makes a relative count absolute: after five requests of type 40, "40:1:drop" is kept with
    // nth 6 and hits the next one. The lock is held across both steps, so no request slips in
    // between.
    r.nth += mSeen[r.type];
    mRules.push_back(r);
    return true;
}

void FaultScript::onFailCommit(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(mLock);
    mFailCommit = std::move(f);
}

void FaultScript::clear() {
    std::lock_guard<std::mutex> lock(mLock);
    // Only the rules go; the counts in mSeen run on, so the nth of a rule added later still
    // includes the requests before.
    mRules.clear();
}

// The watch may be null, and then the folder is looked at for every request no rule matched.
// Otherwise the pointer is kept and used later, so the watch has to live as long as requests come.
void FaultScript::takeFaultFilesFrom(const std::string& dir, FolderWatch* watch) {
    std::lock_guard<std::mutex> lock(mLock);
    mFaultDir = dir;
    mFaultFiles = watch;
}

// A file fault.TYPE in the folder acts as a rule that can be dropped in while the program runs.
// The caller holds mLock, so two requests can't take the same file.
bool FaultScript::takeFaultFile(int type, int nth, Rule& rule) {
    if (mFaultDir.empty()) return false;
    const std::string name = "fault." + std::to_string(type);
    // Asked at every request, and mostly there is none: no look at the
    // folder unless a notice said one came.
    if (mFaultFiles != nullptr && !mFaultFiles->mayExist(name)) return false;
    const std::string path = mFaultDir + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buf[256];
    for (ssize_t n; text.find('\n') == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    // An empty file is left where it is and looked at again with the next request of the type.
    if (text.empty()) return false;
    text = text.substr(0, text.find('\n'));
    // "NTH:ACTION" waits for the nth request of the type since the start.
    size_t colon = text.find(':');
    // "3:drop" stays in place until the third request of its type, while a plain "drop" hits the
    // next one. Only digits before the colon count as a number.
    if (colon != std::string::npos && colon > 0 &&
        text.find_first_not_of("0123456789") == colon) {
        if (std::stoi(text.substr(0, colon)) != nth) return false;
        text = text.substr(colon + 1);
    }
    // Removed before it acts: the fault is used once even when it holds.
    if (unlink(path.c_str()) != 0) return false;
    rule.type = type;
    return parseAction(text, rule);
}

// Returns a handler that counts each request, looks for a fault and passes the request to inner
// when there is none. It holds this, so the script must outlive the handler.
SyncHandler FaultScript::wrap(SyncHandler inner) {
    return [this, inner](const SyncRequest& request) {
        Rule rule;
        bool matched = false;
        std::function<void()> failCommit;
        std::string faultDir;
        {
            // Held for the decision alone, with copies taken of what is needed later: a delay or
            // gate below would otherwise stop all other requests too.
            std::lock_guard<std::mutex> lock(mLock);
            failCommit = mFailCommit;
            faultDir = mFaultDir;
            int n = ++mSeen[request.tag];
            for (const Rule& r : mRules) {
                if (r.type == request.tag && r.nth == n) {
                    rule = r;
                    matched = true;
                    // With several rules for the same request the one added first wins, and a
                    // fault file is looked at only when no rule matched.
                    break;
                }
            }
            if (!matched) matched = takeFaultFile(request.tag, n, rule);
        }
        if (!matched) return inner(request);
        switch (rule.action) {
            case Rule::ERROR:
                // For an error, a hold, a drop or an oversized answer inner is never called, so
                // the store does not see the request. With the other actions it does its work, and
                // the fault lies in the answer or its timing.
                return SyncAnswer::error(static_cast<int16_t>(rule.value), "Scripted failure");
            case Rule::HOLD:
                return SyncAnswer::hold();
            case Rule::DROP:
                return SyncAnswer::drop();
            case Rule::CORRUPT:
                return hostile::reply(hostile::flipMiddle(hostile::replyContent(inner(request))));
            case Rule::CUT: {
                SyncAnswer whole = inner(request);
                // An answer that is no reply has no body to cut, so 16 zero bytes take its place.
                return SyncAnswer::cut(whole.kind == SyncAnswer::REPLY ? whole.wholeBody() : std::string(16, '\0'));
            }
            case Rule::OVERSIZED:
                return SyncAnswer::oversized(kOversizedReply);
            case Rule::FAIL_COMMIT: {
                // The request does its work first and the callback runs after it, outside mLock,
                // before the answer is returned.
                SyncAnswer answer = inner(request);
                if (failCommit) failCommit();
                return answer;
            }
            case Rule::DELAY:
                // The portal is slow, not the test: real time on purpose.
                sendGathered();  // the answers before this one go now
                std::this_thread::sleep_for(std::chrono::milliseconds(rule.value));
                return inner(request);
            case Rule::GATE:
                sendGathered();
                awaitGate(faultDir, rule.gate);
                return inner(request);
            case Rule::TRICKLE: {
                SyncAnswer whole = inner(request);
                // Only a reply has a body to send slowly; errors and other answers go out as they
                // are.
                if (whole.kind != SyncAnswer::REPLY) return whole;
                return SyncAnswer::trickle(whole.wholeBody(), rule.value);
            }
        }
        return inner(request);
    };
}

// Opens every gate at once, those already waited at and those reached later.
void FaultScript::openGates() { mGatesOpen = true; }

// Waits, looking every 5 ms, until a file of the gate's name appears or openGates() is called.
// Without a fault folder the name is looked up in the working directory.
void FaultScript::awaitGate(const std::string& dir, const std::string& name) {
    const std::string path = (dir.empty() ? "." : dir) + "/" + name;
    // The test opens it when it has seen what the held answer keeps: no
    // bound of time, the program's stop opens it at the latest.
    while (!mGatesOpen && access(path.c_str(), F_OK) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Removing the file closes the gate again for the next request that names it. When openGates()
    // ended the wait there may be no file, so the result does not matter.
    unlink(path.c_str());
}

}  // namespace testportal
