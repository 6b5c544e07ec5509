#pragma once

#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cloud/Chunk.h"
#include "cloud/ChunkFormat.h"
#include "cloud/CloudFolder.h"
#include "cloud/FileSyncStatistics.h"
#include "cloud/OverwriteMode.h"
#include "cloud/RestoreFolders.h"
#include "cloud/SentCommit.h"
#include "cloud/SmallFileReader.h"
#include "cloud/SyncProgCallback.h"
#include "common/FSUtils.h"
#include "common/RandomPool.h"

class Chunk;
class ChunkPayloadReader;
class ChunkList;
class CloudCache;
class CloudFS;
class CloudFile;
class InputStream;
class LocalFS;
class MapName;
class OutputStream;
class Reply;
class RestoreLookahead;
struct RestoreChunkData;

// Moves one file between a share and the cloud through a CloudFS: the
// upload sends only the chunks the portal lacks, map by map. One object per
// CloudFS, used by the run's thread only.
class FileSync {
public:
    explicit FileSync(CloudFS* fs);
    ~FileSync();
    FileSync(const FileSync&) = delete;
    FileSync& operator=(const FileSync&) = delete;

    // A backup run starts: the puts of earlier runs vouch for nothing, as
    // the portal may have lost them since (its store restored or emptied),
    // so only this run's answers tell what it holds.
    void beginRun();

    // 0 when sent and committed; 4 when the file can't be read consistently
    // (errMsg says why, nothing committed); else the stop status the
    // progress callback returned. Portal and connection failures throw.
    // cache may be null. A file whose times can't tell of a write within
    // its read (ReadWindow) is read a second time and stored only when both
    // reads agree; its mark then leaves it to be read by the next run.
    int UploadFile(CloudFolder folder, std::string relativeName, CloudFile* file, LocalFS* share,
                   SyncProgCallback* progress, CloudCache* cache,
                   FileSyncStatistics& statistics);
    // As UploadFile, but the commit's reply is left in flight: when the
    // commit was sent, pending gets its request and the bytes reported
    // for the file (pending->sent.seq stays -1 otherwise), and nothing is
    // marked or counted yet; commitEnded() finishes the file.
    struct PendingCommit {
        SentCommit sent;
        long long reported = 0;
        // False when the file's times can't tell a change after its read:
        // its mark leaves it to be read again by the next run.
        bool settled = true;
        // Skipped: written to while it was read (errMsg says how).
        bool changed = false;
        // Read as it was (asRead) and written to meanwhile: stored, though
        // it may not be consistent; errMsg says so.
        bool torn = false;
    };
    // started: the file's Start File Transaction sent ahead by sendStart;
    // the upload reads its reply in place of starting the transaction.
    // asRead (a regular file that changed during an earlier read, none
    // started): read once, to the size it has when opened, and stored as
    // read with its size and time then, even when written to meanwhile.
    int UploadFileUncommitted(CloudFolder folder, std::string relativeName, CloudFile* file,
                              LocalFS* share, SyncProgCallback* progress,
                              FileSyncStatistics& statistics, PendingCommit& pending,
                              const SentCommit* started = nullptr, bool asRead = false);
    // A file's reason when it was stored as read while written to.
    static const char* const kStoredWhileWritten;
    // Sends file's Start File Transaction without waiting for its reply.
    SentCommit sendStart(CloudFolder folder, const CloudFile& file);
    // Reads and drops the reply of a start sent ahead whose file won't be
    // uploaded; never throws.
    void dropStart(const SentCommit& started);
    // A small file sent in steps, so that the steps of many files overlap:
    // its content is read and named whole (one map) before its turn, its
    // Get Missing Chunks goes once its start reply is in, its Block Puts
    // once the missing chunks are known, and its commit once every put is
    // answered. The requests and their bytes are those of UploadFile.
    // A chunk id as a key; ids are HMACs, so any eight of their bytes hash well.
    using ChunkKey = std::array<unsigned char, ChunkFormat::kIdSize>;
    struct ChunkKeyHash {
        size_t operator()(const ChunkKey& key) const {
            size_t h;
            memcpy(&h, key.data(), sizeof h);
            return h;
        }
    };
    static ChunkKey keyOf(const char* id) {
        ChunkKey key;
        memcpy(key.data(), id, key.size());
        return key;
    }
    struct SmallFile {
        std::string data;
        std::unique_ptr<ChunkList> list;
        std::string mapName;
        FileSyncStatistics statistics;
        int transactionId = -1;
        SentCommit query;  // its Get Missing Chunks
        // Chunk ids and their puts, replies still to read.
        std::vector<std::pair<ChunkKey, SentCommit>> puts;
        // Missing chunks another file has put, reply still to come.
        std::vector<ChunkData*> borrowed;
        long long sent = 0;            // chunk bytes put
        bool settled = true;           // as PendingCommit's
        bool queried = false;
        bool put = false;
    };
    static const long long kSmallFileBytes = 65536;
    // Reads and names a regular file of at most kSmallFileBytes as one map;
    // false, with nothing sent or read from the link, for any other file
    // or one that can't be read now: its upload then takes its turn.
    bool loadSmall(CloudFolder folder, const std::string& relativeName, const CloudFile& file,
                   LocalFS* share, SmallFile& small);
    // Reads the start reply and sends the Get Missing Chunks.
    void querySmall(CloudFolder folder, const SentCommit& started, SmallFile& small);
    // Reads the missing chunks and sends their Block Puts.
    void putSmall(CloudFolder folder, SmallFile& small);
    // Reads the put replies (a failure throws once all are read: nothing
    // is committed), reports the file's bytes and sends the commit; the
    // status as UploadFileUncommitted's.
    int commitSmall(CloudFolder folder, SmallFile& small, SyncProgCallback* progress,
                    PendingCommit& pending);
    // Reads and drops whatever replies of small are still to come; never throws.
    void dropSmall(SmallFile& small);
    // Lets go of the folder the small files were read from, at the end of
    // a run's files.
    void endSmallReads() { mSmallReader.forget(); }
    // Reads the commit reply of a file sent by UploadFileUncommitted; on
    // success counts it and marks it sent in cache (may be null). Portal
    // and connection failures throw, and nothing is marked; a mark that
    // fails throws CloudCache::MarkFailed, the file counted.
    void commitEnded(const PendingCommit& pending, CloudFile* file, SyncProgCallback* progress,
                     CloudCache* cache);

    // Given each chunk as it is cut, its bytes valid until it returns.
    using ChunkSink = std::function<void(const Chunk&)>;
    // The next map of input from offset: 1 when full and more may follow,
    // 0 at the end or when stopped (status then non-zero). mapName gets 40
    // hex digits and a zero. statistics may be null.
    int createChunkList(CloudFolder folder, InputStream* input, long long& offset,
                        ChunkList& list, char* mapName, FileSyncStatistics* statistics,
                        SyncProgCallback* progress, eRSSyncStatus& status,
                        const ChunkSink& sink = nullptr);
    void sendChunkToPeer(CloudFolder folder, int transactionId, Chunk* chunk);

    // 0 when restored; else the stop status of the progress callback. A
    // chunk is taken from the local file as it is cut from it, from the
    // very bytes its id was made of; whatever the file no longer holds
    // (written to meanwhile) is fetched from the portal. Portal and
    // file-system failures throw, and so does a file the share can't take
    // safely: a cloud name that would leave the share, a link in the share
    // in the way, a link whose target leaves the share. Nothing partial is
    // ever left at the file's place: the whole new file is renamed over the
    // old one. A folder that holds anything is never replaced: the file
    // then fails with "a folder stands in its place".
    int DownloadFile(CloudFolder folder, std::string relativeName, CloudFile* file,
                     LocalFS* share, LocalFS* workDirectory, SyncProgCallback* progress,
                     FileSyncStatistics& statistics, std::string const& snapshotId,
                     eOverwriteMode mode);
    // Where the last DownloadFile left its entry below the share: its own
    // place (placed, or found the snapshot's and left), the name beside it,
    // or "" when it placed nothing.
    const std::string& placedAs() const { return mPlacedAs; }

    // Appends the map names of a file in a snapshot.
    void getMapFileName(CloudFolder folder, std::string snapshotId, const char* path,
                        const char* name, std::vector<std::string>* mapNames);
    // The same, and the entry's own type and size into info: a folder or a
    // link has no maps of its own content.
    void getFileEntry(CloudFolder folder, std::string snapshotId, const char* path,
                      const char* name, std::vector<std::string>* mapNames, FSUtils::FileInfo* info);
    // The map names from a Get Metadata reply, which it closes and deletes;
    // the entry's information into info when given.
    void readMapNames(Reply* reply, std::vector<std::string>* mapNames,
                      FSUtils::FileInfo* info = nullptr);
    // Fetches a map, appends its records to list and checks its name.
    void readMapFile(CloudFolder folder, std::string mapName, ChunkList& list);
    // The bytes of a map's Block Get reply, which it closes and deletes.
    std::string readMapBytes(Reply* reply);
    // Downloads take their metadata and maps from lookahead while it is
    // set (not owned; null: every request is sent in its turn), and keep
    // the folders of the last file open for the next ones.
    void setLookahead(RestoreLookahead* lookahead) {
        mLookahead = lookahead;
        if (lookahead == nullptr) mFolders.forget();
    }
    CloudFS* getCloudFS() { return mCloudFS; }
    // One chunk, waited for; its length.
    int getChunkFromPeer(CloudFolder folder, const char* id, char* buffer);
    // Queues a chunk; once the pipeline is full, the oldest one's length
    // (its record in record), else 0.
    int getChunkFromPeerAsync(CloudFolder folder, const char* id, long long offset,
                              char* buffer, RestoreChunkData* record);
    // The oldest outstanding chunk; 0 when none.
    int readBlockGetReply(CloudFolder folder, char* buffer, RestoreChunkData* record);
    // Reads and drops every outstanding chunk reply.
    void resetBlockGetReply(CloudFolder folder);
    // Reads a chunk reply through the folder's filters and checks its id
    // (and its length, when expected is not negative); closes the reply.
    int readGetChunkReply(CloudFolder folder, const char* id, Reply* reply, char* buffer,
                          int expected = -1);
    // Exception when the seek or the write fails.
    void writeChunk(char* data, int length, long long offset, OutputStream* output,
                    FileSyncStatistics& statistics, long long* covered, long long* sent);
    static std::string addTimeStamp(std::string name, long long milliseconds);
    // The work folder's name for rel's temporary and backup files (".tmp"
    // and ".backup" added), which always fits a folder entry.
    static std::string workName(const std::string& rel);
    static void removeTmpFiles(LocalFS* workDirectory, std::string const& relativeName);
    // A cloud path ("" allowed) or name that is safe as a local one.
    static bool isSafeCloudPath(const std::string& path);
    static bool isSafeCloudName(const std::string& name);

    // Chunks per map; tests make it small to reach several maps quickly.
    void setChunksPerMap(int n) { mChunksPerMap = n < 1 ? 1 : n; }

    // Whether the file or link at rel in share holds the content stored
    // under mapNames at file's size: RS_SYNC_RUNNING when it does,
    // RS_SYNC_SKIPPED when it differs or can't be read, else the stop
    // status. placeDir: the open folder of rel, or AT_FDCWD to reach it
    // by its path. local gets the file opened (a link's text is read
    // into a buffer of its own).
    int readsAsStored(CloudFolder folder, const std::string& rel, const CloudFile& file, LocalFS* share,
                      int placeDir, const std::vector<std::string>& mapNames, SyncProgCallback* progress,
                      std::unique_ptr<InputStream>& local);

    // The longest link target a restore can make.
    static const int kMaxLinkTarget = 2047;

private:
    // expectedSize: the size the scan recorded (-1: not checked); content
    // of another size is skipped as changed during the read. maps gets the
    // name of each map sent. hold: the chunks are sent from the bytes they
    // were cut from, kept per map, never read again.
    class ContentUpload;
    int uploadContent(CloudFolder folder, InputStream* input, int transactionId,
                      SyncProgCallback* progress, FileSyncStatistics& statistics,
                      long long& reported, long long expectedSize, std::vector<std::string>& maps,
                      bool hold = false);
    // Notes a file written to while it was read: why into statistics (may
    // be null); RS_SYNC_SKIPPED.
    int changedWhileRead(FileSyncStatistics* statistics, const std::string& why);
    // Reads input again from its start: 0 when it names the same maps and
    // has the same size, RS_SYNC_SKIPPED (errMsg set) when not, else the
    // stop status of the progress callback. held: the maps were cut as
    // uploadContent cuts them when it holds their bytes.
    int readsAlike(CloudFolder folder, InputStream* input, const std::vector<std::string>& maps,
                   long long size, SyncProgCallback* progress, FileSyncStatistics& statistics,
                   bool held = false);
    // The chunk buffer, allocated at the first use; use names it in the error.
    char* chunkBuffer(const char* use);
    // Reads every outstanding Block Put reply, logging their errors.
    void drainQuietly();
    // UploadFile's work; with pending, the commit reply is left in flight.
    class OneUpload;
    int upload(CloudFolder folder, const std::string& relativeName, CloudFile* file, LocalFS* share,
               SyncProgCallback* progress, CloudCache* cache, FileSyncStatistics& statistics,
               PendingCommit* pending, const SentCommit* started, bool asRead = false);

    // DownloadFile's work: looks at the place, rebuilds the entry, sets
    // its attributes and places it by the mode.
    int download(CloudFolder folder, const std::string& rel, CloudFile* file, LocalFS* share,
                 LocalFS* workDirectory, SyncProgCallback* progress,
                 FileSyncStatistics& statistics, const std::string& snapshotId,
                 eOverwriteMode mode);
    // Writes the file's content into output, chunk by chunk, reusing what
    // oldFile (may be null) still holds. 0, or the status that stopped it
    // with every outstanding chunk reply drained.
    int rebuild(CloudFolder folder, CloudFile* file, const std::vector<std::string>& mapNames,
                InputStream* oldFile, OutputStream* output, SyncProgCallback* progress,
                FileSyncStatistics& statistics);
    // For the file or link at rel in placeDir, which stands there described
    // as the snapshot's entry file: when its content cut into maps names
    // mapNames, it gets file's owner, mode and times in place and counts as
    // restored (0). RS_SYNC_SKIPPED when it differs or can't be read; local
    // then holds the file opened, for its chunks to be reused. Else the
    // stop status.
    int keepInPlace(CloudFolder folder, const std::string& rel, CloudFile* file, LocalFS* share,
                    int placeDir, const std::vector<std::string>& mapNames,
                    SyncProgCallback* progress, std::unique_ptr<InputStream>& local);
    // Cuts the next map of oldFile from oldOffset and writes each chunk
    // where sequence (a map's positions, the first at newOffset) has its
    // id, from the very bytes its id was made of, marking those positions
    // in reused. The status as createChunkList's.
    eRSSyncStatus copyLocalChunks(CloudFolder folder, InputStream* oldFile, long long& oldOffset,
                                  const std::vector<ChunkData*>& sequence, long long newOffset,
                                  OutputStream* output, SyncProgCallback* progress,
                                  std::vector<bool>& reused);
    // The map length recorded for the chunk at position; -1 when none.
    int takeExpected(long long position);
    // Reports progress; on a stop drains and deletes the work file.
    int updateStatus(SyncProgCallback* progress, CloudFolder folder, char* buffer,
                     long long* covered, long long* sent, LocalFS* workDirectory,
                     const std::string& rel);

    // One put for small files under way with the same chunk: the portal
    // answered their Get Missing Chunks before the first one's put, and
    // the others wait for its reply instead of putting the chunk again.
    struct SharedPut {
        SentCommit put;
        bool stored = false;  // its reply said so
        int borrowers = 0;
    };
    void sendSmallPut(CloudFolder folder, SmallFile& small, ChunkData* chunk);
    void lendPut(const ChunkKey& id, const SentCommit& put, bool stored);
    // The chunk ids of stored puts, oldest first, so that only a window of
    // them is kept.
    std::unordered_map<ChunkKey, SharedPut, ChunkKeyHash> mSharedPuts;
    std::deque<ChunkKey> mStoredPuts;

    CloudFS* mCloudFS;  // not owned
    int mChunksPerMap;
    // While set, a map also ends once its chunks hold this many bytes.
    long long mMapBytes = 0;
    // The current upload met a write during its read.
    bool mChanged = false;
    // Plain lengths of the outstanding chunks by their offset in the file.
    std::map<long long, int> mExpectedLengths;
    // Bytes of the current download counted done so far: taken back when
    // it fails, so a file fetched again is not counted twice.
    long long mDownloadReported = 0;
    std::unique_ptr<ChunkPayloadReader> mPayloadReader;
    RestoreLookahead* mLookahead = nullptr;
    RestoreFolders mFolders;
    std::string mPlacedAs;
    // The chunk buffer of every upload and download (one file at a time),
    // and the chunker's of every map: allocated once, not per file.
    std::unique_ptr<char[]> mChunkBuffer;
    std::unique_ptr<char[]> mStreamBuffer;
    // The chunker's chunk and map name, whose keyed digests serve map
    // after map under one folder key.
    std::unique_ptr<Chunk> mChunk;
    std::unique_ptr<MapName> mMapName;
    // What loadSmall reads a file into first, and how.
    std::unique_ptr<char[]> mSmallBuffer;
    SmallFileReader mSmallReader;
    // The IVs of the chunks sent: a fresh random one each, drawn in bulk.
    RandomPool mIvs;
};
