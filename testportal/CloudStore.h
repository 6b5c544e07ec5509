#pragma once

// The test portal's cloud file system: folders, snapshots, file
// transactions, chunks and maps, with its state on disk (chunk payloads
// appended to pack files, the rest in SQLite), so backups survive a restart. It checks
// what the device sends: MD5 trailers, payload shape, map records, Block
// Puts only of chunks it reported missing, commits only with every chunk
// stored; given a folder's key it decrypts, inflates and re-hashes each
// chunk. A FaultScript in front of it answers chosen messages otherwise.
//
// Thread safety: every public operation may be called from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testportal/FolderWatch.h"
#include "testportal/PackFiles.h"
#include "testportal/SqliteConnection.h"
#include "testportal/TestPortal.h"

namespace testportal {

// Per-file errors are 1000 and above; below is permanent.
namespace clouderr {
const int16_t kUnknownFolder = 3;
const int16_t kBadRequest = 1000;
const int16_t kUnknownTransaction = 1001;
const int16_t kBadDigest = 1002;
const int16_t kBadPayload = 1003;
const int16_t kNotAskedFor = 1004;
const int16_t kChunksMissing = 1005;
const int16_t kNotFound = 1006;

}  // namespace clouderr

// The length of an "oversized" reply: past the 128 MiB a device keeps.
const size_t kOversizedReply = (size_t(128) << 20) + 65536;

struct CloudFolderKey {
    std::string key;  // 32 bytes
    bool compress = false;
    bool encrypt = false;
};

// One entry of a snapshot.
struct CloudEntry {
    std::string path;  // directory
    std::string name;
    std::string metadata;
    std::vector<std::string> maps;
    bool isDirectory() const;
    std::string fullName() const { return path.empty() ? name : path + "/" + name; }
};

class CloudStore {
public:
    // dir holds the database and the pack files; made when missing. A store
    // of a file per payload is moved into packs here.
    explicit CloudStore(const std::string& dir);
    ~CloudStore();
    CloudStore(const CloudStore&) = delete;
    CloudStore& operator=(const CloudStore&) = delete;

    // The answer to one request of types 30 to 190; others: an error.
    SyncAnswer handle(const SyncRequest& request);
    // Batched, the requests handled between two settle() calls share one
    // transaction; whoever answers them calls settle() first. Any thread.
    // false: the transaction that took the calling thread's requests since
    // its last settle() did not commit; it was rolled back, the file
    // transactions it touched are gone, and nothing it answered may go out.
    void setBatched(bool on);
    bool settle();
    // Tests: the next commit of the store's transaction fails.
    void failNextCommit();

    // Listings give children before their folders (the reverse of the
    // usual order), as a portal may.
    void setChildrenFirst(bool on);
    // Get Missing Chunks answers its runs last first, as a portal may.
    void setRunsLastFirst(bool on);
    // A listing whose reply grows past bytes (1 MiB by default) is kept in
    // an unnamed file of the store's folder, not in memory, until sent.
    void setListingsSpooledFrom(size_t bytes);

    // With a folder's key every chunk is decoded and checked.
    void setFolderKey(const std::string& folderName, const CloudFolderKey& key);
    int folderId(const std::string& folderName);
    // A folder the portal's accounts made, under their id; chunks are
    // checked with key when it is set. Nothing changes for a known id.
    void adoptFolder(int id, const std::string& folderName, const CloudFolderKey* key);

    // What the checks refused, as text.
    std::vector<std::string> problems();

    std::string currentSnapshot(int folder);
    // The folder's latest snapshot: its id, the files and bytes it holds,
    // and its end as End Snapshot gave it (none yet: endedMs 0); with the
    // end of the latest snapshot that completed. False when the folder has
    // none.
    struct SnapshotSummary {
        std::string id;
        long long files = 0;
        long long bytes = 0;
        long long endedMs = 0;
        std::string result;  // GenericRC value name
        std::string message;
        long long completedEndedMs = 0;  // 0: none completed
    };
    bool latestSnapshot(int folder, SnapshotSummary& out);
    std::vector<CloudEntry> entries(int folder, const std::string& snapshot);
    // Puts e into a snapshot as given, unchecked (any path and name), as a
    // hostile or broken portal would list it.
    void plantEntry(int folder, const std::string& snapshot, const CloudEntry& e);
    // The stored payload of a chunk, or of a map when map is set.
    bool block(int folder, const std::string& name, bool map, std::string& out);
    // The chunk payloads a store folder holds (of every cloud folder): how
    // many and their bytes, read while a program may be using the store.
    struct PayloadTotals {
        long long chunks = 0;
        long long bytes = 0;
        bool operator==(const PayloadTotals& o) const { return chunks == o.chunks && bytes == o.bytes; }
    };
    static PayloadTotals storedPayloads(const std::string& dir);
    // Writes a snapshot's tree below outDir by decoding its chunks with the
    // folder's key (set before); false with why on the first failure.
    bool writeSnapshot(int folder, const std::string& snapshot, const std::string& outDir,
                       std::string& why);

    // The metadata MD5 the listings give: MD5 of the values, keys left out.
    static std::string metadataMd5(const std::string& metadata);

private:
    struct Transaction {
        int folder = 0;
        std::string path, name, metadata;
        std::vector<std::string> maps;     // names in map order
        std::vector<std::string> records;  // each map's records
        std::set<std::string> missing;     // reported missing, not yet put
        uint64_t batch = 0;                // the store transaction that last changed it
    };

    // Makes dir when missing: the path of its database.
    static std::string databasePath(const std::string& dir);
    SyncAnswer dispatch(const SyncRequest& r);
    int folderIdLocked(const std::string& folderName);
    std::string currentSnapshotLocked(int folder);
    SyncAnswer fail(int16_t code, const std::string& why);
    void exec(const std::string& sql);
    // Commits the batch's transaction; when that fails, rolls it back and
    // forgets what was known from it.
    bool commitBatch();
    Transaction& touch(Transaction& t);
    bool chunkStored(int folder, const std::string& id);
    bool readChunk(int folder, const std::string& id, std::string& out);
    void storeChunk(int folder, const std::string& id, const std::string& payload);
    // Payloads of a store written before the packs go into them.
    void moveOldPayloads(const std::string& dir);
    bool readMap(int folder, const std::string& name, std::string& out);
    // Checks a payload; with the folder's key it is decoded into plain, and
    // without it too when wanted.
    bool decodeChunk(int folder, const std::string& payload, std::string& plain, std::string& why,
                     bool wanted = true);
    void insertEntry(int folder, const std::string& snapshot, const CloudEntry& e);
    void deleteEntry(int folder, const std::string& snapshot, const std::string& path,
                     const std::string& name);
    // Each entry of a snapshot, one at a time; order 1: parents first,
    // siblings in byte order, -1: the reverse, 0: as stored.
    void forEachEntry(int folder, const std::string& snapshot, int order,
                      const std::function<void(const CloudEntry&)>& each);
    std::vector<CloudEntry> select(int folder, const std::string& snapshot);

    SyncAnswer blockPut(TlvCursor& c, int folder);
    SyncAnswer blockGet(TlvCursor& c, int folder);
    SyncAnswer startFile(TlvCursor& c, int folder);
    SyncAnswer missingChunks(TlvCursor& c, int folder);
    SyncAnswer commit(TlvCursor& c, int folder);
    SyncAnswer startSnapshot(int folder);
    SyncAnswer getMetadata(TlvCursor& c, int folder);
    SyncAnswer list(TlvCursor& c, int folder, bool full);
    SyncAnswer deleteList(TlvCursor& c, int folder);

    std::mutex mLock;
    std::string mDir;
    PackFiles mPacks;
    SqliteConnection mDb;
    std::set<int> mFolders;                         // known to exist
    std::map<int, std::string> mCurrentSnapshots;  // by folder, once asked
    std::map<uint16_t, Transaction> mTransactions;
    uint16_t mNextTransaction = 1;
    std::map<int, CloudFolderKey> mKeys;
    std::vector<std::string> mProblems;
    bool mChildrenFirst = false;
    bool mRunsLastFirst = false;
    bool mBatched = false;
    bool mInTransaction = false;
    uint64_t mBatch = 0;              // the store transaction open, or last open
    std::set<uint64_t> mFailedBatches;  // rolled back
    bool mFailNextCommit = false;
    size_t mSpoolFrom = size_t(1) << 20;
};

// Answers chosen messages otherwise: the nth request (from 1) of a type
// gets an error code, a delay before its answer, no answer (held), its
// answer with the middle byte of the content changed (corrupt), the link
// is dropped, or dropped in the middle of the reply (cut), or it is handled
// and the store's transaction that holds it fails to commit (failcommit), or
// its answer waits until the test opens a gate (gate=NAME: the file NAME
// made in the fault folder, removed as the answer goes). A test that
// drives a running program sets the next fault of a type by a file
// "fault.<TYPE>" in the folder given to takeFaultFilesFrom, holding the
// action, or "NTH:ACTION" for the nth request of the type since the start;
// the file is used once: it is removed when the fault is taken.
class FaultScript {
public:
    struct Rule {
        enum Action { ERROR, DELAY, HOLD, DROP, CORRUPT, CUT, OVERSIZED, FAIL_COMMIT, GATE, TRICKLE };
        int type = 0;
        int nth = 1;
        Action action = ERROR;
        int value = 0;     // the error code, or the delay or pause in milliseconds
        std::string gate;  // GATE: the file that opens it
    };
    void add(const Rule& rule);
    // "TYPE:NTH:error=CODE", ":delay=MS", ":hold", ":drop", ":corrupt", ":cut",
    // ":oversized" (a reply longer than a device keeps, kOversizedReply bytes),
    // ":failcommit", ":gate=NAME" or ":trickle=MS" (the answer goes in pieces
    // MS apart: slow, but never still).
    bool add(const std::string& text);
    // What failcommit does after the request was handled.
    void onFailCommit(std::function<void()> f);
    // As add, NTH counted from the requests of that type seen so far: a
    // rule for a running portal.
    bool addFromNow(const std::string& text);
    // Drops every rule not yet used.
    void clear();
    // watch: of dir, for names from "fault.", caught up by the caller
    // before the requests of each read; without one, the folder is looked
    // at every time.
    void takeFaultFilesFrom(const std::string& dir, FolderWatch* watch = nullptr);
    SyncHandler wrap(SyncHandler inner);
    // Opens every gate, those waiting and those to come: the program stops.
    void openGates();

private:
    // Returns once the file name is in dir, or the gates are opened.
    void awaitGate(const std::string& dir, const std::string& name);

    static bool parse(const std::string& text, Rule& rule);
    static bool parseAction(const std::string& text, Rule& rule);
    bool takeFaultFile(int type, int nth, Rule& rule);

    std::mutex mLock;
    std::string mFaultDir;
    FolderWatch* mFaultFiles = nullptr;  // the caller's
    std::function<void()> mFailCommit;
    std::vector<Rule> mRules;
    std::map<int, int> mSeen;  // type -> requests so far
    std::atomic<bool> mGatesOpen{false};
};

}  // namespace testportal
