#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cloud/CloudFile.h"
#include "cloud/CloudFolder.h"
#include "cloud/RestoreChunkData.h"
#include "cloud/SentCommit.h"
#include "cloud/SyncProgCallback.h"

class ChunkList;
class CloudCache;
class CloudTransaction;
class GzipMemberEncoder;
class InputStream;
class MD5Stream;
class OutputStream;
class Reply;
class Request;
class SyncDispatcher;
class TLVInputStream;
class ThrottledOutputStream;

// The device's client of the portal's cloud file system over one portal
// connection's dispatcher: every operation sends one request and reads one
// reply; Block Put and Block Get keep up to the depth of requests in flight.
//
// Threads: one thread at a time uses a client (the pipelines and filters
// are not locked). setSyncDispatcher, unsetSyncDispatcher and
// isSyncDispatcher may come from the main thread while a run works: the run
// takes the dispatcher and a reference on it under the lock.
class CloudFS {
public:
    CloudFS(SyncDispatcher* dispatcher, int depth, ThrottledOutputStream* throttle);
    ~CloudFS();
    CloudFS(const CloudFS&) = delete;
    CloudFS& operator=(const CloudFS&) = delete;

    // A new connection: the unread replies of the old one are forgotten.
    void setSyncDispatcher(SyncDispatcher* dispatcher);
    void unsetSyncDispatcher();
    bool isSyncDispatcher();
    // Bounds every wait for a reply to ms of real time (negative: no bound,
    // the default). For a client whose user must not wait on a stalled
    // portal for longer than that; set before the client is used.
    void setReplyWait(long long ms) { mReplyWaitMs = ms; }
    // Asked while a reply is awaited: true ends the wait (a run told to
    // stop must not wait for ever on a portal that stalls). Set before the
    // client is used.
    void setStopCheck(std::function<bool()> stopped) { mStopped = std::move(stopped); }
    // How long a wait on the connection has seen nothing move, in
    // milliseconds (SyncDispatcher::silentMs); 0 without one. Any thread.
    long long silentMs();

    // Each holds a reference on the dispatcher until it is closed.
    Request* createSyncRequest();
    Request* createThrottledSyncRequest();
    Reply* createSyncReply(int seq, bool streamed = false);

    // Reads the replies of every outstanding Block Put; throws the first
    // portal error among them once all are read.
    void resetRequests();
    // Waits for the reply of seq and ends it unread.
    void finishTLVReply(int seq);
    int getRestoreReqSize() {
        dropStaleRequests();
        return static_cast<int>(mGetRequests.size());
    }
    // The caller gives up the replies of the Block Gets in flight, read or
    // lost with their link.
    void forgetLostGets() { mGetsLost = false; }
    // The oldest outstanding Block Get's reply and record; null when none.
    Reply* readBlockGetReply(RestoreChunkData* record);
    static std::string removeDirSeperator(std::string& path);
    // Throws when snapshot is empty: no snapshot is ever listed as "".
    static void requireSnapshot(const std::string& snapshot);

    int getMaxBufferedRequests() const { return mMaxBufferedRequests; }
    std::mutex& getCacheMutex() { return mCacheMutex; }

    // Snapshots. StartSnapshotTransaction first brings the caches of
    // transaction in step with the cloud's current snapshot (a stop there is
    // returned and no snapshot starts), then starts a new snapshot and
    // records it as last started in every cache and as the run's id; 0.
    // starting, when given, is told the cloud's current snapshot (as the
    // check read it; "" without a transaction) just before the new one is
    // asked for.
    int StartSnapshotTransaction(CloudFolder folder, CloudTransaction* transaction,
                                 SyncProgCallback* progress,
                                 const std::function<void(const std::string&)>& starting = nullptr);
    // Returns status as given.
    eRSSyncStatus EndSnapshotTransaction(CloudFolder folder, CloudTransaction* transaction,
                                         SyncProgCallback* progress, eRSSyncStatus& status,
                                         std::string rc, std::string msg);
    std::string GetCurrentSnapshot(CloudFolder folder);
    // Sends the current-snapshot request and gives its reply up: whatever
    // comes back shows the link answers. Never waits for the portal; the
    // connection it went on.
    unsigned SendProbe(CloudFolder folder);
    // Appends to ids.
    void GetListSnapshots(CloudFolder folder, std::vector<std::string>& ids);

    // File transactions: the id of the new one.
    int StartTransaction(CloudFolder folder, std::string path, std::string name,
                         std::string metadata);
    // The start in two halves, for a caller that sends several files'
    // starts ahead: the request, and later the reading of its reply (the
    // transaction id). As with the commit below, a reply asked for on
    // another connection throws IOException.
    SentCommit SendStartTransaction(CloudFolder folder, const std::string& path,
                                    const std::string& name, const std::string& metadata);
    int ReadStartReply(const SentCommit& sent);
    // Appends the sequence indices of list's chunks the portal lacks.
    void GetMissingChunks(CloudFolder folder, int transactionId, int mapIndex,
                          std::string mapName, ChunkList* list, std::vector<int>* missing);
    // The same in two halves, for a caller with several files under way.
    SentCommit SendGetMissingChunks(CloudFolder folder, int transactionId, int mapIndex,
                                    const std::string& mapName, ChunkList& list);
    void ReadMissingChunks(const SentCommit& sent, int chunks, std::vector<int>* missing);
    // Whether the reply of a request sent ahead has come whole (or will
    // never come: its connection is gone), so reading it won't wait.
    bool IsReplyReady(const SentCommit& sent);
    // Changes whenever a reply of the connection comes whole, the
    // connection fails or another one takes its place.
    unsigned long long ReplyEvents();
    // Sends the requests waiting in the connection's buffer.
    void FlushRequests();
    // Waits until the reply of sent has come (see SyncDispatcher::awaitReady),
    // at most waitMs; takes nothing. Any thread.
    void AwaitReply(const SentCommit& sent, long long waitMs);
    // Reads every outstanding Block Put reply first and throws the first
    // error among them, so a file with a refused chunk is never committed.
    int CommitTransaction(CloudFolder folder, int transactionId);
    // The commit in two halves, for a caller that keeps several files'
    // commits in flight: the request (after every Block Put reply, as
    // above), whose sequence number it returns, and later the reading of
    // its reply. A reply asked for on another connection than the one its
    // request went on throws IOException: the number means nothing there.
    SentCommit SendCommitTransaction(CloudFolder folder, int transactionId);
    void ReadCommitReply(const SentCommit& sent);

    // Listings; the caller deletes the iterator. An empty snapshot is
    // refused, never sent.
    CloudFilesIterator* GZipList(CloudFolder folder, std::string path, std::string snapshot,
                                 bool recursive);
    CloudFilesIterator* GZipFullList(CloudFolder folder, std::vector<std::string> paths,
                                     std::vector<std::string> names, std::string snapshot,
                                     bool recursive);

    // The listing of path served from the caches of transaction once they
    // are checked against snapshot (never an empty one); the iterator owns
    // transaction (when this throws, the caller still does).
    CloudFilesIterator* GZipListCache(CloudFolder folder, std::string path, bool recursive,
                                      CloudTransaction* transaction, std::string snapshot);

    // Cache check and rebuild (CloudFSCache.cpp). Each returns 0 or the
    // non-zero status that stopped it; progress may be null.
    //
    // Against the cloud's current snapshot; a portal code below 1000 is
    // thrown as PermanentBackupFailureEx. current, when given, gets the
    // snapshot checked against.
    int checkCache(CloudFolder folder, CloudTransaction* transaction, SyncProgCallback* progress,
                   std::string* current = nullptr);
    // Rebuilds every cache that is empty or stamped other than snapshot; a
    // cache is cleared with its stamp, so one whose rebuild ends early is
    // rebuilt by the next check. An empty snapshot (a folder that holds
    // none) empties the caches and lists nothing.
    int checkCache(CloudFolder folder, CloudTransaction* transaction, SyncProgCallback* progress,
                   std::string snapshot);
    bool detectStaleCache(CloudFolder& folder, CloudCache* cache, std::string snapshot);
    // Records the full listing of paths and names in snapshot in the
    // caches; textOnly: the reports carry a running total as text.
    int buildCache(CloudFolder& folder, CloudTransaction* transaction, SyncProgCallback* progress,
                   std::string& snapshot, std::vector<std::string>& paths,
                   std::vector<std::string>& names, bool textOnly);
    // The same; the paths and names of which the listing held no entry
    // (the whole snapshot's "/" aside) are added to missing, without their
    // leading and trailing "/"; the paths it held as folders with nothing
    // below, to empty when given.
    int buildCache(CloudFolder& folder, CloudTransaction* transaction, SyncProgCallback* progress,
                   std::string& snapshot, std::vector<std::string>& paths,
                   std::vector<std::string>& names, bool textOnly,
                   std::vector<std::string>* missing, std::vector<std::string>* empty = nullptr);
    void beginTransaction(CloudTransaction* transaction);
    void commitTransaction(CloudTransaction* transaction);
    // Deletes from the cloud the shares of the snapshot's top level that
    // are not among shares (names compared with case).
    int removeDeletedShares(CloudFolder& folder, std::string snapshot,
                            std::vector<std::string> shares, SyncProgCallback* progress);
    // The names of the top of snapshot as the last removeDeletedShares
    // left it, when it listed that snapshot whole; false otherwise.
    bool listedTop(const std::string& snapshot, std::set<std::string>& names) const;
    // Sends the deletion of every cache row the run's scan did not stamp, in
    // batches of at most 1000; an IOException ends it. A refused batch keeps
    // its rows and the other caches go on; then it throws
    // PermanentBackupFailureEx (an error tag below 1000) or Exception.
    int deleteFiles(CloudFolder folder, CloudTransaction* transaction, SyncProgCallback* progress);

    // The Get Metadata reply, unread; the caller closes and deletes it.
    Reply* GetMapFileName(CloudFolder folder, std::string path, std::string name,
                          std::string snapshot);
    int SetFolder(std::string name);
    int DeleteFile(CloudFolder folder, std::string path, std::string name);

    // One chunk payload (flag byte, the IV and ciphertext when the folder
    // encrypts, of the gzip member when it compresses), pipelined.
    int BlockPut(CloudFolder folder, int transactionId, std::string chunkId, char* data,
                 int length, char* iv);
    // A Block Put outside the pipeline, whose reply the caller reads with
    // ReadPutReply before the file's commit.
    SentCommit SendBlockPut(CloudFolder folder, int transactionId, const std::string& chunkId,
                            char* data, int length, char* iv);
    void ReadPutReply(const SentCommit& sent);
    // The compressor of the payloads (its counters tell what it chose).
    GzipMemberEncoder& payloadEncoder();
    // Block Get; with wait its own reply, else the pipeline's oldest reply
    // once depth are outstanding (null before), its record in record.
    Reply* BlockGet(CloudFolder folder, std::string name, int type, long long position,
                    bool wait, RestoreChunkData* record);

    // Requests sent ahead of their turn (a restore's next files), outside
    // the Block Get pipeline; their replies are taken later, in any order.
    SentCommit SendGetMetadata(CloudFolder folder, std::string path, std::string name,
                               std::string snapshot);
    SentCommit SendBlockGet(CloudFolder folder, std::string name, int type);
    // The reply of a request sent ahead; the caller closes and deletes it.
    // IOException "Connection failure" when it went on an earlier connection.
    Reply* TakeReply(const SentCommit& sent);
    // Gives up the reply of a request sent ahead, unread; a request of an
    // earlier connection is only forgotten (its number means nothing now).
    void DropReply(const SentCommit& sent);

    // A whole request built by write(out, seq) and its reply, read by
    // read(reply) when given; every request and reply is closed and freed,
    // also when one throws.
    template <class Writer, class Reader>
    void exchange(bool throttled, Writer write, Reader read);
    template <class Writer>
    void exchange(bool throttled, Writer write) {
        exchange(throttled, write, [](TLVInputStream&) {});
    }
    // Sends a request and hands back its reply unread; the caller closes
    // and deletes it.
    template <class Writer>
    Reply* request(Writer write);

    // The entries of a listing reply; owns the reply.
    class FilesIterator : public CloudFilesIterator {
    public:
        explicit FilesIterator(Reply* reply);
        ~FilesIterator() override;
        FilesIterator(const FilesIterator&) = delete;
        FilesIterator& operator=(const FilesIterator&) = delete;

    protected:
        bool nextImpl() override;

    private:
        std::unique_ptr<Reply> mReply;
        std::unique_ptr<TLVInputStream> mReplyStream;
        std::unique_ptr<InputStream> mListStream;
    };

private:
    // Sends the request that write(out, seq) builds; its sequence number.
    template <class Writer>
    int sendRequest(bool throttled, Writer write);
    // Reads the reply of seq with read, as exchange does.
    template <class Reader>
    void receive(int seq, Reader read);
    unsigned currentLink();
    // Forgets the requests in flight of an earlier connection; their
    // replies are lost, which the next reader of them learns.
    void dropStaleRequests();
    // IOException when the replies of requests in flight were lost with a
    // connection; seq, just sent, is given up with them.
    void throwIfLost(bool& lost, int seq);
    // IOException when sent went on an earlier connection.
    void checkLink(const SentCommit& sent);
    int checkCacheLocked(CloudFolder& folder, CloudTransaction* transaction,
                         SyncProgCallback* progress, std::string& snapshot);
    // One batch of at most 1000 rows of cache; sets full when it held 1000.
    // A row of a share not among owned (the run's shares of this cache;
    // none: any share) is not deleted in the cloud: it leaves the cache,
    // and its share is added to foreign.
    int deleteBatch(CloudFolder& folder, CloudCache* cache, const std::string& snapshot,
                    SyncProgCallback* progress, int& total, bool& full,
                    const std::set<std::string>& owned, std::set<std::string>& foreign);
    friend class DeleteFilesTransaction;
    SyncDispatcher* takeDispatcher(const char* failure);
    Request* openRequest(SyncDispatcher* dispatcher, OutputStream* over);
    // Records a sent Block Put; reads the oldest reply once depth are out.
    void pipelinePut(int seq);
    // Opens and checks the reply of seq, then ends it.
    void readEmptyReply(int seq);
    // Writes the payload after the flag byte into mMD5Stream.
    void writePayload(CloudFolder& folder, char* data, int length, char* iv);
    // Gives up the reply of a request that was cut short.
    void abandonReply(int seq);
    // The request write(out, seq) builds (through the upload limit when
    // throttled), and the connection it went on.
    template <class Writer>
    SentCommit sendAhead(bool throttled, Writer write);

    std::unique_ptr<MD5Stream> mMD5Stream;
    // A chunk is bounded, so its payload is built whole in mPayload: one
    // compression pass, then encryption in place, then one write.
    std::unique_ptr<GzipMemberEncoder> mEncoder;
    std::vector<char> mPayload;
    ThrottledOutputStream* mThrottledStream;  // borrowed, may be null
    std::mutex mCacheMutex;                   // held for a whole cache check
    std::string mTopSnapshot;                 // what mTop is the top of
    std::set<std::string> mTop;
    SyncDispatcher* mSyncDispatcher;          // borrowed, may be null
    std::mutex mDispatcherMutex;              // guards mSyncDispatcher and mLink
    unsigned mLink = 0;                       // changes with every connection
    unsigned mRequestsLink = 0;               // the link mPutRequests/mGetRequests belong to
    bool mPutsLost = false;                   // puts in flight dropped with their link
    bool mGetsLost = false;                   // gets in flight dropped with their link
    long long mReplyWaitMs = -1;
    std::function<bool()> mStopped;
    int mMaxBufferedRequests;
    std::map<int, int> mPutRequests;  // put index -> sequence number
    int mPutCounter = 0;
    std::vector<RestoreChunkData> mGetRequests;
};

#include "cloud/CloudFS_impl.h"
