/*
 * Turns backup and restore operations into numbered requests on the current SyncDispatcher and
 * reads back the replies by number. Requests are either exchanged one at a time, sent ahead and
 * later read through a SentCommit, or pipelined in mPutRequests and mGetRequests up to
 * mMaxBufferedRequests. mLink counts changes of dispatcher, and a number is only good for the link
 * it was sent on. A file goes through start transaction, missing chunks, block puts and commit,
 * and the commit first collects the replies of the pipelined puts. Message bodies are mostly built
 * and parsed by CloudMessages.
 */
#include "cloud/CloudFS.h"

#include "cloud/Chunk.h"
#include "cloud/ChunkFormat.h"
#include "cloud/ChunkMap.h"
#include "cloud/CloudCache.h"
#include "cloud/CloudTransaction.h"
#include "cloud/CloudMessages.h"
#include "cloud/CloudProtocol.h"
#include "cloud/MD5Stream.h"
#include "cloud/SyncProgCallback.h"
#include "cloud/ThrottledOutputStream.h"
#include "cloud/WholeReply.h"
#include "common/AesStream.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/GzipMemberEncoder.h"

#include <algorithm>
#include <cstring>
#include "nas/portal/TLVOutputStream.h"

namespace {

const uint32_t kZytpTrace = 0x4000;

bool zytpTrace() { return (gDLevel.load() & kZytpTrace) != 0; }

// The first byte of every chunk payload.
const char kPayloadFlag = 1;

// The IV and the padding unit of an encrypted payload.
const size_t kAesBlock = 16;

}  // namespace

CloudFS::CloudFS(SyncDispatcher* dispatcher, int depth, ThrottledOutputStream* throttle)
    : mMD5Stream(new MD5Stream),
      mThrottledStream(throttle),
      mSyncDispatcher(dispatcher),
      // Without room for one request in flight nothing could be sent.
      mMaxBufferedRequests(depth < 1 ? 1 : depth) {}

CloudFS::~CloudFS() = default;

// Counts as a new link even if the same dispatcher is set again, so a SentCommit made before this
// call no longer passes checkLink.
void CloudFS::setSyncDispatcher(SyncDispatcher* dispatcher) {
    {
        std::lock_guard<std::mutex> lock(mDispatcherMutex);
        mSyncDispatcher = dispatcher;
        ++mLink;
    }
}

// The requests in flight belong to the run thread; a new connection, set from
// the main thread, only changes mLink, and the run thread drops the old
// connection's numbers the next time it looks at them.
void CloudFS::dropStaleRequests() {
    unsigned link = currentLink();
    if (link == mRequestsLink) return;
    mRequestsLink = link;
    // A reader that found its requests silently gone would take a file
    // with chunks missing for a whole one.
    mPutsLost = mPutsLost || !mPutRequests.empty();
    // The old flag is kept with an or because a second change of link may find the lists already
    // empty. Puts and gets have separate flags: whichever path notices the change first clears
    // both lists, and the other path must still learn of its own loss on its next call.
    mGetsLost = mGetsLost || !mGetRequests.empty();
    mPutRequests.clear();
    mPutCounter = 0;
    mGetRequests.clear();
}

// Reports a loss once: the flag is cleared before the throw, so the next file starts afresh. A seq
// of 0 or more is a request just sent that has not been recorded anywhere; its reply is given up
// here because no later call would read it. Callers with no such request pass -1.
void CloudFS::throwIfLost(bool& lost, int seq) {
    if (!lost) return;
    lost = false;
    if (seq >= 0) abandonReply(seq);
    throw IOException("Connection failure: replies of requests in flight were lost");
}

void CloudFS::unsetSyncDispatcher() {
    std::lock_guard<std::mutex> lock(mDispatcherMutex);
    mSyncDispatcher = nullptr;
    ++mLink;
}

bool CloudFS::isSyncDispatcher() {
    std::lock_guard<std::mutex> lock(mDispatcherMutex);
    return mSyncDispatcher != nullptr;
}

long long CloudFS::silentMs() {
    std::lock_guard<std::mutex> lock(mDispatcherMutex);
    return mSyncDispatcher != nullptr ? mSyncDispatcher->silentMs() : 0;
}

// Takes the reference under the same lock as the null check, so the main thread can't swap the
// dispatcher between the two. The caller uses the pointer after the lock is gone and relies on
// that reference.
SyncDispatcher* CloudFS::takeDispatcher(const char* failure) {
    std::lock_guard<std::mutex> lock(mDispatcherMutex);
    if (mSyncDispatcher == nullptr) throw Exception(failure);
    mSyncDispatcher->increaseRefCounter();
    return mSyncDispatcher;
}

Request* CloudFS::openRequest(SyncDispatcher* dispatcher, OutputStream* over) {
    // The reference is released by the request's close, or by createRequest
    // when it throws.
    Request* request = dispatcher->createRequest(over);
    if (request == nullptr) throw Exception("Failed to create request stream");
    return request;
}

Request* CloudFS::createSyncRequest() {
    SyncDispatcher* d = takeDispatcher("Failed to create request stream - syncDispatcher NULL");
    return openRequest(d, nullptr);
}

Request* CloudFS::createThrottledSyncRequest() {
    SyncDispatcher* d = takeDispatcher("Failed to create request stream - syncDispatcher NULL");
    if (mThrottledStream != nullptr && mThrottledStream->isEnabled()) {
        // Pointed again at this dispatcher's stream for each throttled request, since the
        // dispatcher may have been replaced since the last one.
        mThrottledStream->setOutputStream(d->getSSLOutputStream());
        return openRequest(d, mThrottledStream);
    }
    return openRequest(d, nullptr);
}

// Fetches the reply with the given number, which need not be the oldest one outstanding.
// mReplyWaitMs and mStopped go along to bound the wait. The caller owns the returned Reply and has
// to close it; there is no null result, as that becomes an exception.
Reply* CloudFS::createSyncReply(int seq, bool streamed) {
    SyncDispatcher* d = takeDispatcher("Failed to create reply stream - syncDispatcher NULL");
    Reply* reply = d->getReply(seq, mReplyWaitMs, mStopped, streamed);
    if (reply == nullptr) throw Exception("Failed to create reply stream");
    return reply;
}

// Tells the dispatcher that nobody will read this reply. An Exception is logged and not passed on,
// so that throwIfLost can still throw its own error afterwards and DropReply can serve as cleanup.
void CloudFS::abandonReply(int seq) {
    try {
        SyncDispatcher* d = takeDispatcher("Failed to create reply stream - syncDispatcher NULL");
        d->NotifyEndReply(seq);
    } catch (const Exception& e) {
        DlogFunc(2, "abandonReply: %s", e.what());
    }
}

// For replies that carry no fields the caller wants: the TLV stream is opened on the reply but
// nothing is read from it here. A put's or commit's failure surfaces as an exception from this
// call, which resetRequests sorts by type.
void CloudFS::readEmptyReply(int seq) {
    std::unique_ptr<Reply> reply(createSyncReply(seq));
    TLVInputStream in(seq, reply->getInputStream(), false);
    reply->close();
}

void CloudFS::finishTLVReply(int seq) {
    std::unique_ptr<Reply> reply(createSyncReply(seq));
    reply->close();
}

// Records a put and, once the window is full, waits for the oldest one. With mMaxBufferedRequests
// at 3, the puts get keys 0, 1 and 2; the third raises mPutCounter to 3, so key 3 - 3 = 0 is read
// and two stay in flight. With 1, each put waits for its own reply.
void CloudFS::pipelinePut(int seq) {
    dropStaleRequests();
    throwIfLost(mPutsLost, seq);
    mPutRequests[mPutCounter] = seq;
    ++mPutCounter;
    if (mPutCounter < mMaxBufferedRequests) return;
    auto it = mPutRequests.find(mPutCounter - mMaxBufferedRequests);
    if (it == mPutRequests.end()) {
        throw Exception("Block put failure: didn't find the requested index");
    }
    int oldest = it->second;
    // Erased before the reply is read: if reading throws, resetRequests must not wait again for a
    // number already used up.
    mPutRequests.erase(it);
    readEmptyReply(oldest);
}

// Collects the replies of the pipelined puts and leaves the window empty with the counter back at
// 0. One failed reply does not end the loop, because the others would otherwise stay unread on the
// connection. The first MsgException and the first IOException are kept and thrown only after the
// state is cleared, so the next file can use the same object.
void CloudFS::resetRequests() {
    dropStaleRequests();
    throwIfLost(mPutsLost, -1);
    std::unique_ptr<MsgException> first;
    std::unique_ptr<IOException> lost;
    for (const auto& entry : mPutRequests) {
        if (zytpTrace()) DlogFunc(4, "RESP START - * - seq=%d", entry.second);
        try {
            readEmptyReply(entry.second);
        } catch (const MsgException& e) {
            DlogFunc(1, "resetRequests: failed with msg exception %s", e.what());
            if (!first) first.reset(new MsgException(e));
        } catch (const IOException& e) {
            DlogFunc(1, "resetRequests: failed with exception %s", e.what());
            if (!lost) lost = std::make_unique<IOException>(e);
        } catch (const Exception& e) {
            DlogFunc(1, "resetRequests: failed with exception %s", e.what());
        }
        if (zytpTrace()) DlogFunc(4, "RESP END - * - seq=%d", entry.second);
    }
    mPutRequests.clear();
    mPutCounter = 0;
    // A put whose reply never came (a lost link, a stop while waiting) may
    // not be stored: its file must not be committed as if it were.
    if (lost) throw IOException(*lost);
    // Comes second to a lost reply: when both happened, the caller sees the connection failure
    // rather than the server's message.
    if (first) throw MsgException(*first);
}

// Hands out the reply of the oldest pipelined get, or null when none is left, so a caller can
// drain the queue by calling until null. The entry leaves the queue before the wait, so a failed
// read is not tried again. The record is filled only once the reply is there, and may be null.
Reply* CloudFS::readBlockGetReply(RestoreChunkData* record) {
    dropStaleRequests();
    throwIfLost(mGetsLost, -1);
    if (mGetRequests.empty()) return nullptr;
    RestoreChunkData oldest = mGetRequests.front();
    mGetRequests.erase(mGetRequests.begin());
    Reply* reply = createSyncReply(oldest.mSequence);
    if (record != nullptr) record->setData(oldest);
    return reply;
}

std::string CloudFS::removeDirSeperator(std::string& path) {
    return CloudMessages::removeDirSeperator(path);
}

// Sends one chunk and returns without waiting for its reply unless the window is full. An
// exception from here may therefore belong to an earlier chunk of the same file, not to the one
// passed in.
int CloudFS::BlockPut(CloudFolder folder, int transactionId, std::string chunkId, char* data,
                      int length, char* iv) {
    pipelinePut(SendBlockPut(folder, transactionId, chunkId, data, length, iv).seq);
    return 0;
}

// Reads the reply of a put sent directly with SendBlockPut. Such puts are not in mPutRequests, so
// neither pipelinePut nor resetRequests will wait for them; the caller must do so before
// committing.
void CloudFS::ReadPutReply(const SentCommit& sent) {
    checkLink(sent);
    readEmptyReply(sent.seq);
}

SentCommit CloudFS::SendBlockPut(CloudFolder folder, int transactionId, const std::string& chunkId,
                                 char* data, int length, char* iv) {
    // The id is written below as exactly kIdSize raw bytes, so a shorter string would be read past
    // its end. The check stands before the request is opened, so nothing has been sent when it
    // throws.
    if (chunkId.size() != static_cast<size_t>(ChunkFormat::kIdSize)) {
        throw Exception("Block put failure: invalid chunk id");
    }
    if (zytpTrace()) {
        DlogFunc(4, "REQ START - Block Put - txId=%d length=%d name=%s", transactionId, length,
                 chunkId.c_str());
    }
    SentCommit sent = sendAhead(true, [&](OutputStream* out, int seq) {
        TLVOutputStream msg(cloudproto::kBlockPut, seq, out, false);
        TLVOutputStream::writeInt(folder.getFolderID(), &msg);
        TLVOutputStream::writeShort(transactionId, &msg);
        msg.write(const_cast<char*>(chunkId.data()), ChunkFormat::kIdSize);
        std::unique_ptr<TLVOutputStream> element(msg.writeTagStream(cloudproto::kTagData, false));
        // From here to the close, what is written to mMD5Stream goes into the data element and
        // into the digest. The stream is a member shared by all puts, so two puts must not be
        // built at the same time.
        mMD5Stream->init(element.get());
        char flag = kPayloadFlag;
        // Written through the digest stream, so the MD5 covers this flag as well as the payload in
        // the form it is sent, after compression and encryption.
        mMD5Stream->write(&flag, 1);
        writePayload(folder, data, length, iv);
        mMD5Stream->close();
        msg.write(reinterpret_cast<char*>(const_cast<unsigned char*>(mMD5Stream->getMD5())),
                  MD5Stream::kDigestSize);
        msg.close();
    });
    if (zytpTrace()) {
        DlogFunc(4, "REQ END - Block Put - txId=%d length=%d name=%s", transactionId, length,
                 chunkId.c_str());
    }
    return sent;
}

// Writes the chunk in one of four forms, depending on the folder's key and its compression
// setting. Plain data goes out straight from the caller's buffer; the other forms are built in
// mPayload. Compression comes before encryption because encrypted bytes no longer compress. An iv
// of kAesBlock bytes is needed only when the folder has a key.
void CloudFS::writePayload(CloudFolder& folder, char* data, int length, char* iv) {
    if (length < 0 || (length > 0 && data == nullptr))
        throw IOException("Block put failure: invalid chunk length");
    aes_key_st* key = folder.getAesEncryptKey();
    bool compress = folder.shouldCompress();
    if (key == nullptr && !compress) {
        mMD5Stream->write(data, length);
        return;
    }
    const size_t ivSize = key != nullptr ? kAesBlock : 0;
    // Worst-case size, since encryption happens in place and may lengthen the data. For 1000 bytes
    // with a key and no compression this is 16 + 1000 + 16 = 1032: the IV, the data, and up to one
    // block of padding.
    size_t room = ivSize + (compress ? GzipMemberEncoder::bound(static_cast<size_t>(length))
                                     : static_cast<size_t>(length)) + kAesBlock;
    // Only grows, so later chunks reuse the buffer. It can hold leftovers of a longer chunk, which
    // is why the final write goes by size and not by mPayload.size().
    if (mPayload.size() < room) mPayload.resize(room);
    char* body = mPayload.data() + ivSize;
    size_t size;
    if (compress) {
        size = payloadEncoder().encode(data, static_cast<size_t>(length), body);
    } else {
        memcpy(body, data, static_cast<size_t>(length));
        size = static_cast<size_t>(length);
    }
    if (key != nullptr) {
        size = static_cast<size_t>(aesCbcEncryptInPlace(
            key, iv, reinterpret_cast<unsigned char*>(body), static_cast<int>(size)));
        // The IV goes in front of the encrypted bytes, in the gap left by starting body at ivSize,
        // so both are sent with a single write.
        memcpy(mPayload.data(), iv, kAesBlock);
        size += ivSize;
    }
    mMD5Stream->write(mPayload.data(), static_cast<int>(size));
}

GzipMemberEncoder& CloudFS::payloadEncoder() {
    // Made on first use: the management connection's client never needs it.
    if (!mEncoder) mEncoder.reset(new GzipMemberEncoder);
    return *mEncoder;
}

// With wait set, returns the reply to this very request and leaves record alone. Otherwise the
// request joins the queue, and the result is null until the queue is full, then the reply of the
// oldest request. With a depth of 3, asking for A, B and C gives null, null and A's reply, so the
// caller must use record to learn which chunk it holds. The remaining replies are fetched with
// readBlockGetReply.
Reply* CloudFS::BlockGet(CloudFolder folder, std::string name, int type, long long position,
                         bool wait, RestoreChunkData* record) {
    if (zytpTrace()) {
        DlogFunc(4, "REQ START - Block Get - type=%s name=%s",
                 type == cloudproto::kBlockMap ? "mapfile" : "data", name.c_str());
    }
    int seq = sendRequest(false, [&](OutputStream* out, int n) {
        CloudMessages::writeBlockGet(out, n, folder.getFolderID(), type, name);
    });
    if (wait) return createSyncReply(seq);
    // Zero-filled, so a name shorter than kIdSize is padded; a longer one is cut to fit the
    // record. The request itself carried the full name.
    char id[ChunkFormat::kIdSize] = {0};
    memcpy(id, name.data(), std::min(name.size(), sizeof(id)));
    dropStaleRequests();
    throwIfLost(mGetsLost, seq);
    mGetRequests.push_back(RestoreChunkData(seq, id, position));
    if (static_cast<int>(mGetRequests.size()) < mMaxBufferedRequests) return nullptr;
    return readBlockGetReply(record);
}

SentCommit CloudFS::SendGetMetadata(CloudFolder folder, std::string path, std::string name,
                                    std::string snapshot) {
    return sendAhead(false, [&](OutputStream* out, int seq) {
        CloudMessages::writeGetMetadata(out, seq, folder.getFolderID(), path, name, snapshot);
    });
}

// Unlike BlockGet without wait, this does not enter mGetRequests, so it neither counts against the
// window nor comes back from readBlockGetReply. The caller ends it with TakeReply or DropReply.
SentCommit CloudFS::SendBlockGet(CloudFolder folder, std::string name, int type) {
    if (zytpTrace()) {
        DlogFunc(4, "REQ START - Block Get - type=%s name=%s",
                 type == cloudproto::kBlockMap ? "mapfile" : "data", name.c_str());
    }
    return sendAhead(false, [&](OutputStream* out, int n) {
        CloudMessages::writeBlockGet(out, n, folder.getFolderID(), type, name);
    });
}

Reply* CloudFS::TakeReply(const SentCommit& sent) {
    checkLink(sent);
    return createSyncReply(sent.seq);
}

// Does nothing for a negative number or for one from an earlier link, where the same number could
// belong to another request by now. It can thus be called in cleanup without first checking the
// connection.
void CloudFS::DropReply(const SentCommit& sent) {
    if (sent.seq < 0 || sent.link != currentLink()) return;
    abandonReply(sent.seq);
}

// Checks the caches before asking the server for a new snapshot. If the check returns a non-zero
// status, that status is returned, starting is not called and no request is sent. Without a
// transaction the cache steps are skipped and starting receives an empty string.
int CloudFS::StartSnapshotTransaction(CloudFolder folder, CloudTransaction* transaction,
                                      SyncProgCallback* progress,
                                      const std::function<void(const std::string&)>& starting) {
    if (syncTrace()) DlogFunc(4, "StartSnapshotTransaction: Start a new transaction");
    std::string current;
    if (transaction != nullptr) {
        int status = checkCache(folder, transaction, progress, &current);
        if (status != 0) {
            if (syncTrace()) DlogFunc(4, "rebuild cache has been stopped");
            return status;
        }
    }
    if (starting) starting(current);
    std::string id;
    exchange(
        false,
        [&](OutputStream* out, int seq) {
            CloudMessages::writeStartSnapshot(out, seq, folder.getFolderID());
        },
        [&](TLVInputStream& in) { id = CloudMessages::readSnapshotId(in); });
    if (transaction != nullptr) {
        for (auto& entry : transaction->getCloudCacheMap()) {
            // Caught per cache, so one that can't store the id does not keep the others from doing
            // so, nor stop the snapshot that the server has already started.
            try {
                entry.second->setLastStartedSnapshot(id);
                entry.second->commit();
            } catch (const Exception& e) {
                DlogFunc(1, "setLastStartedSnapshot: failed with exception %s",
                         e.details().c_str());
            }
        }
    }
    if (syncTrace()) DlogFunc(4, "StartSnapshotTransaction: Transaction id is %s", id.c_str());
    if (transaction != nullptr) transaction->setTransactionID(id);
    return 0;
}

// The status passed in is returned as it came; failure of the exchange itself shows only as an
// exception. rc and msg are what the server is told about the outcome.
eRSSyncStatus CloudFS::EndSnapshotTransaction(CloudFolder folder, CloudTransaction*,
                                              SyncProgCallback*, eRSSyncStatus& status,
                                              std::string rc, std::string msg) {
    if (syncTrace()) DlogFunc(4, "EndSnapshotTransaction: Transaction ended");
    exchange(false, [&](OutputStream* out, int seq) {
        CloudMessages::writeEndSnapshot(out, seq, folder.getFolderID(), rc, msg);
    });
    return status;
}

std::string CloudFS::GetCurrentSnapshot(CloudFolder folder) {
    std::string id;
    exchange(
        false,
        [&](OutputStream* out, int seq) {
            CloudMessages::writeGetCurrentSnapshot(out, seq, folder.getFolderID());
        },
        [&](TLVInputStream& in) { id = CloudMessages::readSnapshotId(in); });
    return id;
}

// Sends a cheap request whose answer is not wanted: the reply is given up at once, then the
// request is flushed out instead of waiting for more output. The returned link number lets the
// caller tell later whether the connection is still the one probed.
unsigned CloudFS::SendProbe(CloudFolder folder) {
    const SentCommit sent = sendAhead(false, [&](OutputStream* out, int seq) {
        CloudMessages::writeGetCurrentSnapshot(out, seq, folder.getFolderID());
    });
    abandonReply(sent.seq);
    FlushRequests();
    return sent.link;
}

void CloudFS::GetListSnapshots(CloudFolder folder, std::vector<std::string>& ids) {
    exchange(
        false,
        [&](OutputStream* out, int seq) {
            CloudMessages::writeListSnapshots(out, seq, folder.getFolderID());
        },
        [&](TLVInputStream& in) { CloudMessages::readSnapshotIds(in, ids); });
}

int CloudFS::StartTransaction(CloudFolder folder, std::string path, std::string name,
                              std::string metadata) {
    return ReadStartReply(SendStartTransaction(folder, path, name, metadata));
}

SentCommit CloudFS::SendStartTransaction(CloudFolder folder, const std::string& path,
                                         const std::string& name, const std::string& metadata) {
    if (syncTrace()) DlogFunc(4, "StartTransaction: Send meta data file to cloud");
    return sendAhead(false, [&](OutputStream* out, int seq) {
        CloudMessages::writeStartFileTransaction(out, seq, folder.getFolderID(), path, name,
                                                 metadata);
    });
}

// Returns the transaction id that the missing-chunks request, the block puts and the commit of
// this file have to carry.
int CloudFS::ReadStartReply(const SentCommit& sent) {
    checkLink(sent);
    int id = 0;
    receive(sent.seq, [&](TLVInputStream& in) { id = CloudMessages::readTransactionId(in); });
    return id;
}

void CloudFS::GetMissingChunks(CloudFolder folder, int transactionId, int mapIndex,
                               std::string mapName, ChunkList* list, std::vector<int>* missing) {
    // A run outside the map fails the file rather than pointing past it.
    ReadMissingChunks(SendGetMissingChunks(folder, transactionId, mapIndex, mapName, *list),
                      list->getChunkSize(), missing);
}

SentCommit CloudFS::SendGetMissingChunks(CloudFolder folder, int transactionId, int mapIndex,
                                         const std::string& mapName, ChunkList& list) {
    // Encoded before the request is opened, so a failure here leaves no half-written message on
    // the connection.
    std::string records = ChunkMap::encode(list);
    return sendAhead(true, [&](OutputStream* out, int seq) {
        CloudMessages::writeGetMissingChunks(out, seq, folder.getFolderID(), transactionId, mapIndex,
                                             mapName, records);
    });
}

// The chunk count must be that of the list sent with the request, as it is the limit against which
// the returned runs are checked.
void CloudFS::ReadMissingChunks(const SentCommit& sent, int chunks, std::vector<int>* missing) {
    checkLink(sent);
    receive(sent.seq, [&](TLVInputStream& in) { CloudMessages::readMissingChunks(in, chunks, *missing); });
}

// Says true as well when the link is gone or changed. A polling caller then goes on to read the
// reply and gets the connection failure there, instead of waiting for an answer that can't come.
bool CloudFS::IsReplyReady(const SentCommit& sent) {
    std::lock_guard<std::mutex> lock(mDispatcherMutex);
    if (mSyncDispatcher == nullptr || sent.link != mLink) return true;
    return mSyncDispatcher->isReplyReady(sent.seq);
}

// A value to compare for change, with the link in the upper 32 bits and the dispatcher's event
// count in the lower. Link 2 with 5 events gives 2 * 4294967296 + 5 = 8589934597. A new connection
// thus changes the value even if its count happens to equal the old one. The cast comes before the
// shift, since shifting a 32-bit value by 32 is undefined.
unsigned long long CloudFS::ReplyEvents() {
    std::lock_guard<std::mutex> lock(mDispatcherMutex);
    unsigned events = mSyncDispatcher != nullptr ? mSyncDispatcher->replyEvents() : 0;
    return (static_cast<unsigned long long>(mLink) << 32) | events;
}

// Returns at once on a stale link, and otherwise does not say whether the reply came; callers ask
// IsReplyReady afterwards.
void CloudFS::AwaitReply(const SentCommit& sent, long long waitMs) {
    SyncDispatcher* d;
    {
        std::lock_guard<std::mutex> lock(mDispatcherMutex);
        if (mSyncDispatcher == nullptr || sent.link != mLink) return;
        d = mSyncDispatcher;
        // Keeps the dispatcher alive through the wait, which runs outside the lock. Waiting with
        // the lock held would block setSyncDispatcher and unsetSyncDispatcher, the very calls that
        // replace a dead connection.
        d->increaseRefCounter();
    }
    d->awaitReady(sent.seq, waitMs);
    d->decreaseRefCounter();
}

void CloudFS::FlushRequests() {
    std::lock_guard<std::mutex> lock(mDispatcherMutex);
    if (mSyncDispatcher != nullptr) mSyncDispatcher->flushRequests();
}

int CloudFS::CommitTransaction(CloudFolder folder, int transactionId) {
    ReadCommitReply(SendCommitTransaction(folder, transactionId));
    return 0;
}

SentCommit CloudFS::SendCommitTransaction(CloudFolder folder, int transactionId) {
    // The commit goes out only after the pipelined puts have been answered. If one was lost or
    // refused, this throws and the commit is never sent.
    resetRequests();
    return sendAhead(false, [&](OutputStream* out, int seq) {
        CloudMessages::writeCommitFileTransaction(out, seq, folder.getFolderID(), transactionId);
    });
}

void CloudFS::ReadCommitReply(const SentCommit& sent) {
    checkLink(sent);
    readEmptyReply(sent.seq);
}

// The link may change right after the lock is released, so the result is a snapshot: equal numbers
// prove only that the link was current at that moment.
unsigned CloudFS::currentLink() {
    std::lock_guard<std::mutex> lock(mDispatcherMutex);
    return mLink;
}

void CloudFS::checkLink(const SentCommit& sent) {
    // A number of another connection means nothing on this one.
    if (sent.link != currentLink()) throw IOException("Connection failure");
}

void CloudFS::requireSnapshot(const std::string& snapshot) {
    if (snapshot.empty()) throw Exception("No snapshot to list");
}

CloudFilesIterator* CloudFS::GZipList(CloudFolder folder, std::string path, std::string snapshot,
                                      bool recursive) {
    requireSnapshot(snapshot);
    // Edits path in place, so both the trace and the request below use the changed form. An empty
    // path is traced as "all".
    removeDirSeperator(path);
    if (syncTrace()) {
        DlogFunc(4, "CloudFS::GZipList: Get gzip list - path '%s' snapshotID '%s'",
                 path.empty() ? "all" : path.c_str(), snapshot.c_str());
    }
    Reply* reply = request([&](OutputStream* out, int seq) {
        CloudMessages::writeGZipList(out, seq, folder.getFolderID(), path, snapshot, recursive);
    });
    return new FilesIterator(reply);
}

CloudFilesIterator* CloudFS::GZipFullList(CloudFolder folder, std::vector<std::string> paths,
                                          std::vector<std::string> names, std::string snapshot,
                                          bool recursive) {
    requireSnapshot(snapshot);
    if (syncTrace()) {
        DlogFunc(4, "CloudFS::GZipFullList: Get gzip full list -  snapshotID '%s'",
                 snapshot.c_str());
    }
    // Read as it comes: the listing of a whole tree may be long.
    int seq = sendRequest(false, [&](OutputStream* out, int seq) {
        CloudMessages::writeGZipFullList(out, seq, folder.getFolderID(), paths, names, snapshot,
                                         recursive);
    });
    // Passes streamed as true, where GZipList takes its reply through request. The iterator takes
    // over the reply, and the caller owns the iterator.
    return new FilesIterator(createSyncReply(seq, true));
}

// Sends the same message as SendGetMetadata but waits for the answer. The reply comes back unread;
// the caller parses and closes it.
Reply* CloudFS::GetMapFileName(CloudFolder folder, std::string path, std::string name,
                               std::string snapshot) {
    return request([&](OutputStream* out, int seq) {
        CloudMessages::writeGetMetadata(out, seq, folder.getFolderID(), path, name, snapshot);
    });
}

int CloudFS::SetFolder(std::string name) {
    if (syncTrace()) {
        DlogFunc(4, "SetFolder: send set folder command to cloud. Folder=%s", name.c_str());
    }
    unsigned id = 0;
    exchange(
        false, [&](OutputStream* out, int seq) { CloudMessages::writeSetFolder(out, seq, name); },
        [&](TLVInputStream& in) { id = CloudMessages::readFolderId(in); });
    return static_cast<int>(id);
}

int CloudFS::DeleteFile(CloudFolder folder, std::string path, std::string name) {
    exchange(false, [&](OutputStream* out, int seq) {
        CloudMessages::writeDeleteFile(out, seq, folder.getFolderID(), path, name);
    });
    return 0;
}

// Opens the name list inside the reply. mListStream is obtained from mReplyStream, which reads
// from the reply, so they are taken down in the opposite order, both here on failure and in the
// destructor.
CloudFS::FilesIterator::FilesIterator(Reply* reply) : mReply(reply) {
    try {
        readWholeReply([&] {
            mReplyStream.reset(new TLVInputStream(reply->getSeq(), reply->getInputStream(), false));
            mListStream.reset(mReplyStream->readMsg(cloudproto::kTagNameList, true));
        });
    } catch (...) {
        // The destructor won't run: the reply is ended here.
        mListStream.reset();
        mReplyStream.reset();
        mReply->close();
        throw;
    }
}

CloudFS::FilesIterator::~FilesIterator() {
    mListStream.reset();
    mReplyStream.reset();
    if (mReply) mReply->close();
}

// Reads the next entry into mCurrent, overwriting the previous one. At the end of the list the
// stream is dropped, so further calls return false without touching the reply again.
bool CloudFS::FilesIterator::nextImpl() {
    if (!mListStream) return false;
    bool more = readWholeReply([&] {
        return CloudMessages::nextListingEntry(static_cast<TLVInputStream&>(*mListStream),
                                               mCurrent);
    });
    if (!more) mListStream.reset();
    return more;
}
