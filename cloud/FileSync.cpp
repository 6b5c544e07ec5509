#include "cloud/FileSync.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "cloud/Chunk.h"
#include "cloud/ChunkFormat.h"
#include "cloud/ChunkPayloadReader.h"
#include "cloud/ChunkStream.h"
#include "cloud/CloudCache.h"
#include "cloud/CloudFS.h"
#include "cloud/CloudFile.h"
#include "cloud/CloudMessages.h"
#include "cloud/CloudProtocol.h"
#include "cloud/CloudUtils.h"
#include "cloud/ChunkMap.h"
#include "cloud/FileStreams.h"
#include "cloud/LocalFS.h"
#include "cloud/PrefixInputStream.h"
#include "cloud/ReadWindow.h"
#include "cloud/RestoreLookahead.h"
#include "cloud/RestorePlace.h"
#include "cloud/RestoreWork.h"
#include "cloud/ShareDir.h"
#include "cloud/SyncProgCallback.h"
#include "cloud/WholeReply.h"
#include "common/BufferStream.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "common/SystemError.h"
#include "common/RandomPool.h"
#include "common/uuidString.h"

namespace {

const int kChunkBufferSize = ChunkFormat::kMaxChunkSize;
const long long kReportEvery = 102400;
const int kStopCheckEvery = 100;
const char* const kBackingUp = "Backing up files";
// A map whose chunks' bytes are held ends at this many bytes, so that what
// it keeps stays small.
const long long kHeldMapBytes = 8 << 20;

// The map byte limit of FileSync for one read of a file: held or none.
class HeldMaps {
public:
    HeldMaps(long long& limit, bool held) : mLimit(limit) { mLimit = held ? kHeldMapBytes : 0; }
    ~HeldMaps() { mLimit = 0; }
    HeldMaps(const HeldMaps&) = delete;
    HeldMaps& operator=(const HeldMaps&) = delete;

private:
    long long& mLimit;
};

int reportTransferred(SyncProgCallback* progress, int files, long long covered, long long sent) {
    return progress != nullptr ? progress->updateTransferred(kBackingUp, files, covered, sent) : 0;
}

// The whole target of the link name in dir; false when it can't be read.
bool readLinkTarget(int dir, const std::string& name, std::string& target) {
    std::vector<char> buf(256);
    for (int tries = 0; tries < 8; ++tries) {
        ssize_t n = readlinkat(dir, name.c_str(), buf.data(), buf.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) < buf.size()) {
            target.assign(buf.data(), static_cast<size_t>(n));
            return true;
        }
        buf.resize(buf.size() * 2);
    }
    errno = ENAMETOOLONG;
    return false;
}

// Reads up to n bytes, as many as the stream gives.
int readFully(InputStream* in, char* buf, int n) {
    int total = 0;
    while (total < n) {
        int got = in->read(buf + total, n - total);
        if (got <= 0) break;
        total += got;
    }
    return total;
}

}  // namespace

void FileSyncStatistics::printStatistics() const {
    DlogFunc(4, "Transfer info - %lld/%lld bytes, %lld/%lld blocks", totalReqChunksSize,
             totalChunksSize, totalReqChunks, totalChunks);
}

FileSync::FileSync(CloudFS* fs)
    : mCloudFS(fs),
      mChunksPerMap(ChunkFormat::kChunksPerMap),
      mPayloadReader(new ChunkPayloadReader) {}

FileSync::~FileSync() = default;

void FileSync::beginRun() {
    mSharedPuts.clear();
    mStoredPuts.clear();
}

int FileSync::createChunkList(CloudFolder folder, InputStream* input, long long& offset,
                              ChunkList& list, char* mapName, FileSyncStatistics* statistics,
                              SyncProgCallback* progress, eRSSyncStatus& status,
                              const ChunkSink& sink) {
    status = RS_SYNC_RUNNING;
    if (syncTrace()) DlogFunc(4, "CreateChunkList: Read the files and create all chunks");
    if (input->seekg(offset) != 0) {
        int err = errno;
        status = static_cast<eRSSyncStatus>(
            changedWhileRead(statistics, "File changed during processing: " + errnoText(err)));
        return 0;
    }
    const char* key = folder.getShareKey();
    // The keyed digests are made once per folder key, not per map.
    if (!mMapName || !mMapName->hasKey(key, ChunkFormat::kFolderKeySize))
        mMapName.reset(new MapName(key, ChunkFormat::kFolderKeySize));
    MapName& name = *mMapName;
    name.restart();
    if (!mStreamBuffer) mStreamBuffer.reset(new (std::nothrow) char[ChunkStream::kBufferSize]);
    if (!mStreamBuffer) throw Exception("Failed to allocate chunk buffer in ChunkStream class");
    ChunkStream chunks(input, mStreamBuffer.get());
    if (!mChunk) mChunk.reset(new Chunk);
    Chunk& chunk = *mChunk;
    int count = 0;
    long long bytes = 0;
    int result = 0;
    time_t started = time(nullptr);
    while (chunks.getNextChunk(key, ChunkFormat::kFolderKeySize, chunk) == 1) {
        int length = chunk.getChunkLength();
        if (count == 0 && syncTrace()) {
            DlogFunc(4, "CreateChunkList: chunk %d length %d offset %lld", count, length, offset);
        }
        list.addChunk(ChunkData(chunk.getChunkId(), length, offset, false));
        if (sink) sink(chunk);
        name.addId(chunk.getChunkId());
        offset += length;
        if (statistics != nullptr) statistics->incrementTotalChunksSize(length);
        ++count;
        bytes += length;
        if (count >= mChunksPerMap || (mMapBytes > 0 && bytes >= mMapBytes)) {
            result = 1;
            break;
        }
        if (count % kStopCheckEvery == 0) {
            int s = reportTransferred(progress, 0, 0, 0);
            if (s != 0) {
                status = static_cast<eRSSyncStatus>(s);
                if (syncTrace()) DlogFunc(4, "CreateChunkList: reading file has been stopped");
                return 0;
            }
        }
    }
    if (syncTrace() && count > 1) {
        DlogFunc(4, "Chunkify time: %ld seconds", static_cast<long>(time(nullptr) - started));
    }
    name.finish(mapName);
    if (syncTrace()) {
        DlogFunc(4, "CreateChunkList: The total number of chunks - %d", list.getChunkSize());
    }
    return result;
}

namespace {

// A Block Put sent by put(iv) with a fresh IV; its failures named.
template <class Put>
auto putChunk(RandomPool& ivs, Put put) {
    uuidString uuid(ivs);
    std::string iv = uuid.lastPart(16);
    try {
        return put(&iv[0]);
    } catch (const MsgException&) {
        // The portal's refusal keeps its code: the caller decides by it.
        throw;
    } catch (const IOException& e) {
        throw IOException("Failed to send chunk to server [IO error]", e);
    } catch (const Exception& e) {
        throw Exception("Failed to send chunk to server", e);
    }
}

}  // namespace

void FileSync::sendChunkToPeer(CloudFolder folder, int transactionId, Chunk* chunk) {
    putChunk(mIvs, [&](char* iv) {
        return mCloudFS->BlockPut(folder, transactionId, std::string(chunk->getChunkId(), ChunkFormat::kIdSize),
                                  const_cast<char*>(chunk->getChunkData()), chunk->getChunkLength(), iv);
    });
}

int FileSync::changedWhileRead(FileSyncStatistics* statistics, const std::string& why) {
    if (syncTrace()) DlogFunc(4, "File changed during processing");
    if (statistics != nullptr) statistics->setErrMsg(why);
    mChanged = true;
    return RS_SYNC_SKIPPED;
}

// One read of a file's content, map by map: each map cut, the chunks the
// portal lacks of it read again, checked and sent, the bytes covered
// reported.
class FileSync::ContentUpload {
public:
    ContentUpload(FileSync& sync, CloudFolder& folder, InputStream* input, int transactionId,
                  SyncProgCallback* progress, FileSyncStatistics& statistics, long long& reported,
                  bool hold)
        : mSync(sync),
          mFolder(folder),
          mInput(input),
          mTransactionId(transactionId),
          mProgress(progress),
          mStatistics(statistics),
          mReported(reported),
          mHold(hold),
          mBuffer(sync.chunkBuffer("upload")),
          mCut(sync.mMapBytes, hold),
          mKeep([this](const Chunk& c) {
              mHeld.append(c.getChunkData(), static_cast<size_t>(c.getChunkLength()));
          }) {}
    ContentUpload(const ContentUpload&) = delete;
    ContentUpload& operator=(const ContentUpload&) = delete;

    // As uploadContent.
    int run(long long expectedSize, std::vector<std::string>& maps);

private:
    // Cuts the next map, its name into maps, and sends what the portal
    // lacks of it: 0, or why the upload ends. more: whether a map may
    // follow.
    int sendMap(std::vector<std::string>& maps, int& more);
    // Reads the missing chunk e again, checks it and sends it; reports the
    // bytes covered every kReportEvery of them and at the map's last.
    int sendMissing(ChunkData& e, bool last);
    // Reports the rest of the map, past the last chunk sent, as covered.
    int endMap(const ChunkList& list, int lastSent);

    FileSync& mSync;
    CloudFolder& mFolder;
    InputStream* mInput;
    const int mTransactionId;
    SyncProgCallback* mProgress;  // may be null
    FileSyncStatistics& mStatistics;
    long long& mReported;  // bytes reported so far for the file
    // The chunks are sent from the bytes they were cut from, held per map.
    const bool mHold;
    // The bytes of the chunk being sent.
    char* const mBuffer;
    // The map's byte limit while the read lasts.
    HeldMaps mCut;
    // The map's bytes from mMapStart, when held, and what appends to them.
    std::string mHeld;
    const ChunkSink mKeep;
    long long mMapStart = 0;
    // The first byte not yet cut.
    long long mOffset = 0;
    // The byte up to which the file is accounted for.
    long long mPosition = 0;
    // Bytes accounted for since the last report, and those sent.
    long long mCovered = 0;
    long long mSent = 0;
    // The index of the next map.
    int mMapIndex = 0;
};

int FileSync::ContentUpload::run(long long expectedSize, std::vector<std::string>& maps) {
    int more = 1;
    while (more == 1) {
        int status = sendMap(maps, more);
        if (status != RS_SYNC_RUNNING) return status;
    }
    if (expectedSize >= 0 && mOffset != expectedSize) {
        // Grown or cut since the scan: the stored content would not be the
        // size the listing records.
        return mSync.changedWhileRead(&mStatistics, "File changed during processing");
    }
    return RS_SYNC_RUNNING;
}

int FileSync::ContentUpload::sendMap(std::vector<std::string>& maps, int& more) {
    char mapName[ChunkFormat::kMapNameLength + 1] = {0};
    ChunkList list;
    eRSSyncStatus status = RS_SYNC_RUNNING;
    mMapStart = mOffset;
    mHeld.clear();
    more = mSync.createChunkList(mFolder, mInput, mOffset, list, mapName, &mStatistics, mProgress,
                                 status, mHold ? mKeep : nullptr);
    if (status != RS_SYNC_RUNNING) {
        if (syncTrace()) DlogFunc(4, "Upload file has been stopped (1)");
        return status;
    }
    if (list.getChunkSize() == 0) {
        more = 0;
        return RS_SYNC_RUNNING;
    }
    maps.emplace_back(mapName);
    std::vector<int> missing;
    mSync.mCloudFS->GetMissingChunks(mFolder, mTransactionId, mMapIndex, mapName, &list, &missing);
    ++mMapIndex;
    if (syncTrace()) {
        DlogFunc(4, "The number of chunks that should be send to cloud: %d",
                 static_cast<int>(missing.size()));
    }
    int lastSent = -1;
    for (size_t i = 0; i < missing.size(); ++i) {
        int p = missing[i];
        ChunkData* e = list.findChunkByIndex(p);
        if (e == nullptr) throw Exception("Missing chunk outside the map");
        if (e->isSent()) continue;
        int s = sendMissing(*e, i + 1 == missing.size());
        if (s != RS_SYNC_RUNNING) return s;
        lastSent = p;
    }
    return endMap(list, lastSent);
}

int FileSync::ContentUpload::sendMissing(ChunkData& e, bool last) {
    int got;
    if (mHold) {
        got = e.getLength();
        memcpy(mBuffer, mHeld.data() + static_cast<size_t>(e.getOffset() - mMapStart), static_cast<size_t>(got));
    } else {
        if (mInput->seekg(e.getOffset()) != 0) {
            int err = errno;
            mSync.mCloudFS->resetRequests();
            return mSync.changedWhileRead(&mStatistics, "File changed during processing: " + errnoText(err));
        }
        got = readFully(mInput, mBuffer, e.getLength());
    }
    Chunk chunk(mBuffer, got, mFolder.getShareKey(), ChunkFormat::kFolderKeySize);
    if (got != e.getLength() || memcmp(chunk.getChunkId(), e.getChunkId(), ChunkFormat::kIdSize) != 0) {
        mSync.mCloudFS->resetRequests();
        return mSync.changedWhileRead(&mStatistics, "File changed during processing");
    }
    mSync.sendChunkToPeer(mFolder, mTransactionId, &chunk);
    e.setSent(true);
    mStatistics.incrementTotalReqChunksSize(e.getLength());
    mCovered += (e.getOffset() - mPosition) + e.getLength();
    mSent += e.getLength();
    mPosition = e.getOffset() + e.getLength();
    if (mCovered >= kReportEvery || last) {
        int s = reportTransferred(mProgress, 0, mCovered, mSent);
        if (s != 0) {
            mSync.mCloudFS->resetRequests();
            if (syncTrace()) DlogFunc(4, "Upload file has been stopped(2)");
            return s;
        }
        mReported += mCovered;
        mCovered = mSent = 0;
    }
    return RS_SYNC_RUNNING;
}

int FileSync::ContentUpload::endMap(const ChunkList& list, int lastSent) {
    std::vector<ChunkData*> sequence = list.getChunkList();
    for (size_t i = static_cast<size_t>(lastSent + 1); i < sequence.size(); ++i) {
        mCovered += sequence[i]->getLength();
    }
    int s = reportTransferred(mProgress, 0, mCovered, 0);
    if (s != 0) {
        mSync.mCloudFS->resetRequests();
        if (syncTrace()) DlogFunc(4, "Upload file has been stopped(3)");
        return s;
    }
    mPosition += mCovered;
    mReported += mCovered;
    mCovered = 0;
    mSync.mCloudFS->resetRequests();
    return RS_SYNC_RUNNING;
}

int FileSync::uploadContent(CloudFolder folder, InputStream* input, int transactionId,
                            SyncProgCallback* progress, FileSyncStatistics& statistics,
                            long long& reported, long long expectedSize,
                            std::vector<std::string>& maps, bool hold) {
    ContentUpload upload(*this, folder, input, transactionId, progress, statistics, reported, hold);
    return upload.run(expectedSize, maps);
}

int FileSync::readsAlike(CloudFolder folder, InputStream* input, const std::vector<std::string>& maps,
                         long long size, SyncProgCallback* progress, FileSyncStatistics& statistics,
                         bool held) {
    // Cut into maps as the first read was.
    HeldMaps cut(mMapBytes, held);
    std::vector<std::string> again;
    long long offset = 0;
    int more = 1;
    while (more == 1) {
        char mapName[ChunkFormat::kMapNameLength + 1] = {0};
        ChunkList list;
        eRSSyncStatus status = RS_SYNC_RUNNING;
        more = createChunkList(folder, input, offset, list, mapName, nullptr, progress, status);
        if (status != RS_SYNC_RUNNING && status != RS_SYNC_SKIPPED) return status;
        if (status == RS_SYNC_SKIPPED || list.getChunkSize() == 0) break;
        again.emplace_back(mapName);
    }
    if (again == maps && offset == size) return RS_SYNC_RUNNING;
    return changedWhileRead(&statistics, "File changed during processing");
}

int FileSync::UploadFile(CloudFolder folder, std::string relativeName, CloudFile* file,
                         LocalFS* share, SyncProgCallback* progress, CloudCache* cache,
                         FileSyncStatistics& statistics) {
    return upload(folder, relativeName, file, share, progress, cache, statistics, nullptr,
                  nullptr);
}

const char* const FileSync::kStoredWhileWritten = "Stored while it was being written: it may not be consistent";

int FileSync::UploadFileUncommitted(CloudFolder folder, std::string relativeName, CloudFile* file,
                                    LocalFS* share, SyncProgCallback* progress,
                                    FileSyncStatistics& statistics, PendingCommit& pending,
                                    const SentCommit* started, bool asRead) {
    pending = PendingCommit();
    int rc = upload(folder, relativeName, file, share, progress, nullptr, statistics, &pending,
                    started, asRead);
    pending.changed = rc == RS_SYNC_SKIPPED && mChanged;
    return rc;
}

SentCommit FileSync::sendStart(CloudFolder folder, const CloudFile& file) {
    return mCloudFS->SendStartTransaction(folder, file.path, file.name, file.metadata);
}

void FileSync::dropStart(const SentCommit& started) {
    try {
        mCloudFS->ReadStartReply(started);
    } catch (const Exception& e) {
        DlogFunc(4, "A start sent ahead ended with %s", e.what());
    } catch (const std::exception& e) {
        DlogFunc(1, "A start sent ahead ended with %s", e.what());
    }
}

bool FileSync::loadSmall(CloudFolder folder, const std::string& relativeName, const CloudFile& file,
                         LocalFS* share, SmallFile& small) {
    if (file.info.type != FSUtils::FT_FILE || file.info.size > static_cast<unsigned long long>(kSmallFileBytes))
        return false;
    // One byte more than a small file holds tells one that grew. Read into
    // one buffer for all: the file keeps only its own size while ahead.
    const size_t room = static_cast<size_t>(kSmallFileBytes) + 1;
    if (!mSmallBuffer) mSmallBuffer.reset(new char[room]);
    // Grown or cut since the scan, or no longer a file: the whole upload in
    // its turn skips it or says why.
    ssize_t got = mSmallReader.read(share->getLocalFSPath(), relativeName,
                                    static_cast<size_t>(file.info.size), mSmallBuffer.get(),
                                    small.settled);
    if (got < 0) return false;
    small.data.assign(mSmallBuffer.get(), static_cast<size_t>(got));
    DlogFunc(4, "Uploading file %s %s size %d", file.path.c_str(), file.name.c_str(), static_cast<int>(got));
    BufferInputStream content(small.data.data(), static_cast<int>(got));
    small.list.reset(new ChunkList);
    char mapName[ChunkFormat::kMapNameLength + 1] = {0};
    long long offset = 0;
    eRSSyncStatus status = RS_SYNC_RUNNING;
    if (createChunkList(folder, &content, offset, *small.list, mapName, &small.statistics, nullptr,
                        status) != 0 ||
        status != RS_SYNC_RUNNING)
        return false;  // more than one map
    small.mapName = mapName;
    return true;
}

void FileSync::querySmall(CloudFolder folder, const SentCommit& started, SmallFile& small) {
    small.transactionId = mCloudFS->ReadStartReply(started);
    small.queried = true;
    if (small.list->getChunkSize() == 0) {
        small.put = true;  // an empty file: nothing to ask for
        return;
    }
    small.query =
        mCloudFS->SendGetMissingChunks(folder, small.transactionId, 0, small.mapName, *small.list);
}

void FileSync::sendSmallPut(CloudFolder folder, SmallFile& small, ChunkData* e) {
    std::string id(e->getChunkId(), ChunkFormat::kIdSize);
    SentCommit put = putChunk(mIvs, [&](char* iv) {
        return mCloudFS->SendBlockPut(folder, small.transactionId, id,
                                      &small.data[static_cast<size_t>(e->getOffset())], e->getLength(), iv);
    });
    ChunkKey key = keyOf(e->getChunkId());
    small.puts.emplace_back(key, put);
    lendPut(key, put, false);
    small.statistics.incrementTotalReqChunksSize(e->getLength());
    small.sent += e->getLength();
}

void FileSync::lendPut(const ChunkKey& id, const SentCommit& put, bool stored) {
    const size_t kStoredKept = 4096;
    SharedPut& shared = mSharedPuts[id];
    shared.put = put;
    shared.stored = stored;
    if (!stored) return;
    mStoredPuts.push_back(id);
    while (mStoredPuts.size() > kStoredKept) {
        auto old = mSharedPuts.find(mStoredPuts.front());
        if (old != mSharedPuts.end() && old->second.stored && old->second.borrowers == 0) mSharedPuts.erase(old);
        mStoredPuts.pop_front();
    }
}

void FileSync::putSmall(CloudFolder folder, SmallFile& small) {
    std::vector<int> missing;
    SentCommit query = small.query;
    small.query = SentCommit();
    mCloudFS->ReadMissingChunks(query, small.list->getChunkSize(), &missing);
    small.put = true;
    for (int p : missing) {
        ChunkData* e = small.list->findChunkByIndex(p);
        if (e == nullptr) throw Exception("Missing chunk outside the map");
        if (e->isSent()) continue;
        e->setSent(true);
        auto shared = mSharedPuts.find(keyOf(e->getChunkId()));
        if (shared == mSharedPuts.end()) {
            sendSmallPut(folder, small, e);
        } else if (!shared->second.stored) {
            ++shared->second.borrowers;
            small.borrowed.push_back(e);
        }
    }
}

int FileSync::commitSmall(CloudFolder folder, SmallFile& small, SyncProgCallback* progress,
                          PendingCommit& pending) {
    pending = PendingCommit();
    // Every put reply is read; the first failure is thrown after them, as
    // a file with a refused chunk is never committed.
    std::unique_ptr<MsgException> refused;
    std::unique_ptr<IOException> lost;
    // A borrowed chunk its first file did not store (yet) is put here.
    std::vector<ChunkData*> borrowed;
    borrowed.swap(small.borrowed);
    for (ChunkData* e : borrowed) {
        auto shared = mSharedPuts.find(keyOf(e->getChunkId()));
        bool stored = shared != mSharedPuts.end() && shared->second.stored;
        if (shared != mSharedPuts.end()) --shared->second.borrowers;
        if (!stored) sendSmallPut(folder, small, e);
    }
    std::vector<std::pair<ChunkKey, SentCommit>> puts;
    puts.swap(small.puts);
    for (const auto& put : puts) {
        bool stored = false;
        try {
            mCloudFS->ReadPutReply(put.second);
            stored = true;
        } catch (const MsgException& e) {
            if (!refused) refused.reset(new MsgException(e));
        } catch (const IOException& e) {
            if (!lost) lost.reset(new IOException(e));
        }
        auto shared = mSharedPuts.find(put.first);
        if (shared == mSharedPuts.end() || shared->second.put.seq != put.second.seq ||
            shared->second.put.link != put.second.link)
            continue;
        if (stored) lendPut(put.first, put.second, true);
        else mSharedPuts.erase(shared);  // its borrowers put it themselves
    }
    if (lost) throw IOException(*lost);
    if (refused) throw MsgException(*refused);
    long long size = static_cast<long long>(small.data.size());
    int s = reportTransferred(progress, 0, size, small.sent);
    if (s != 0) return s;
    pending.sent = mCloudFS->SendCommitTransaction(folder, small.transactionId);
    pending.reported = size;
    pending.settled = small.settled;
    small.statistics.printStatistics();
    return RS_SYNC_RUNNING;
}

void FileSync::dropSmall(SmallFile& small) {
    try {
        if (small.query.seq >= 0) mCloudFS->DropReply(small.query);
        for (const auto& put : small.puts) mCloudFS->DropReply(put.second);
    } catch (const std::exception& e) {
        DlogFunc(2, "Dropping a file's replies: %s", e.what());
    }
    for (const auto& put : small.puts) {
        auto shared = mSharedPuts.find(put.first);
        if (shared != mSharedPuts.end() && !shared->second.stored && shared->second.put.seq == put.second.seq)
            mSharedPuts.erase(shared);  // its borrowers put it themselves
    }
    for (ChunkData* e : small.borrowed) {
        auto shared = mSharedPuts.find(keyOf(e->getChunkId()));
        if (shared != mSharedPuts.end()) --shared->second.borrowers;
    }
    small.query = SentCommit();
    small.puts.clear();
    small.borrowed.clear();
}

void FileSync::commitEnded(const PendingCommit& pending, CloudFile* file, SyncProgCallback* progress,
                           CloudCache* cache) {
    mCloudFS->ReadCommitReply(pending.sent);
    int type = file->info.type;
    if (type == FSUtils::FT_FILE || type == FSUtils::FT_SYMLINK) reportTransferred(progress, 1, 0, 0);
    // Stored whatever becomes of its mark (CloudCache::MarkFailed).
    if (cache != nullptr) cache->markSent(file->path, file->name, pending.settled);
}

// One file's upload: the steps of UploadFile over the state they share.
// Lives within the upload's try, so that what it opened is closed before a
// failure is handled.
class FileSync::OneUpload {
public:
    OneUpload(FileSync& sync, CloudFolder& folder, const std::string& relativeName, CloudFile* file,
              LocalFS* share, SyncProgCallback* progress, CloudCache* cache,
              FileSyncStatistics& statistics, PendingCommit* pending, const SentCommit* started,
              bool asRead, long long& reported)
        : mSync(sync),
          mFolder(folder),
          mRelativeName(relativeName),
          mFile(file),
          mShare(share),
          mProgress(progress),
          mCache(cache),
          mStatistics(statistics),
          mPending(pending),
          mStarted(started),
          mAsRead(asRead),
          mReported(reported),
          mType(file->info.type),
          mContent(mType == FSUtils::FT_FILE || mType == FSUtils::FT_SYMLINK) {}
    OneUpload(const OneUpload&) = delete;
    OneUpload& operator=(const OneUpload&) = delete;

    // The status as UploadFileUncommitted's.
    int run();

private:
    // Starts the file's transaction unless one was started.
    void start();
    // Sends a file's or link's content, its transaction started: 0, or why
    // it ends here.
    int sendContent();
    // The link's target into mTarget; false (errMsg set) when it can't be
    // stored.
    bool readLink();
    // Opens the content to read; false (errMsg set) when it can't.
    bool openInput();
    // The entry can't be read: errMsg says why (err).
    void cantOpen(int err);
    // Starts the transaction of a file read as it is when opened, and
    // reads no further than its size then.
    void startAsOpened();
    // What the read of content that ended with status is worth: 0 when what
    // was sent may be committed.
    int checkRead(int status);
    // checkRead for a file read as it was when opened.
    int checkReadAsOpened();
    // Commits and records the file sent.
    void commit();
    // Sends the commit, its reply left in flight with mPending.
    void sendCommit();

    FileSync& mSync;
    CloudFolder& mFolder;
    const std::string& mRelativeName;  // below the share
    CloudFile* mFile;
    LocalFS* mShare;
    SyncProgCallback* mProgress;  // may be null
    CloudCache* mCache;           // may be null
    FileSyncStatistics& mStatistics;
    PendingCommit* mPending;        // null: the commit is awaited
    const SentCommit* mStarted;     // a start sent ahead, or null
    const bool mAsRead;             // stored as read, even when written to meanwhile
    long long& mReported;           // bytes reported for the file, taken back on a lost link
    const int mType;
    // A file or link: its content is sent.
    const bool mContent;
    // The file's transaction; -1 until started.
    int mTransactionId = -1;
    // The file read as it is when opened: its transaction starts then.
    bool mReadFirst = false;
    // Its times tell a later write: it need not be read by the next run.
    bool mSettled = true;
    // Stored as read while written to.
    bool mTorn = false;
    // The entry on the share, its content, and a link's target.
    std::unique_ptr<File> mLocal;
    std::unique_ptr<InputStream> mInput;
    std::string mTarget;
    // The read's span, from before the file was opened.
    std::optional<ReadWindow> mWindow;
    // mInput as a file's stream; null for a link.
    FileInputStream* mFileInput = nullptr;
    // The size the content must have; -1: not checked.
    long long mExpected = -1;
    // What is read: mInput, or no further than mPrefix lets it.
    InputStream* mReading = nullptr;
    std::unique_ptr<InputStream> mPrefix;
    // The names of the maps sent.
    std::vector<std::string> mMaps;
};

int FileSync::OneUpload::run() {
    // A start sent ahead is read first, whatever becomes of the file.
    if (mStarted != nullptr) mTransactionId = mSync.mCloudFS->ReadStartReply(*mStarted);
    if (!mContent) {
        start();
    } else {
        int status = sendContent();
        if (status != RS_SYNC_RUNNING) return status;
    }
    if (mPending != nullptr) sendCommit();
    else commit();
    mStatistics.printStatistics();
    return RS_SYNC_RUNNING;
}

void FileSync::OneUpload::start() {
    if (mTransactionId < 0)
        mTransactionId = mSync.mCloudFS->StartTransaction(mFolder, mFile->path, mFile->name,
                                                          mFile->metadata);
}

int FileSync::OneUpload::sendContent() {
    mLocal.reset(mShare->getFile(mRelativeName));
    if (mType == FSUtils::FT_SYMLINK && !readLink()) return RS_SYNC_SKIPPED;
    // Read as it is: its transaction starts with what it holds when opened.
    mReadFirst = mAsRead && mType == FSUtils::FT_FILE && mTransactionId < 0;
    if (!mReadFirst) start();
    // Begins before the file is opened, so a write after its first
    // description is within it.
    mWindow.emplace();
    if (!openInput()) return RS_SYNC_SKIPPED;
    mExpected = mType == FSUtils::FT_FILE ? static_cast<long long>(mFile->info.size) : -1;
    mReading = mInput.get();
    if (mReadFirst) startAsOpened();
    int status = mSync.uploadContent(mFolder, mReading, mTransactionId, mProgress, mStatistics,
                                     mReported, mExpected, mMaps, mReadFirst);
    status = checkRead(status);
    mInput->close();
    // Nothing of the file is held while the portal answers the commit.
    mPrefix.reset();
    mInput.reset();
    mLocal.reset();
    return status;
}

bool FileSync::OneUpload::readLink() {
    std::string path = mShare->getLocalFSPath() + "/" + mRelativeName;
    if (!readLinkTarget(AT_FDCWD, path, mTarget)) {
        cantOpen(errno);
        return false;
    }
    // Stored cut, a link would come back pointing elsewhere.
    if (mTarget.size() > static_cast<size_t>(kMaxLinkTarget)) {
        mStatistics.setErrMsg("Link target too long: " + std::to_string(mTarget.size()) + " bytes");
        return false;
    }
    return true;
}

bool FileSync::OneUpload::openInput() {
    if (mType == FSUtils::FT_SYMLINK) {
        mInput.reset(new BufferInputStream(mTarget.data(), static_cast<int>(mTarget.size())));
    } else {
        mFileInput = mLocal->getInputFile();
        mInput.reset(mFileInput);
    }
    if (!mInput) {
        cantOpen(errno);
        return false;
    }
    return true;
}

void FileSync::OneUpload::cantOpen(int err) {
    DlogFunc(4, "Failed to open file %s", mFile->name.c_str());
    mStatistics.setErrMsg("Failed to open file: " + errnoText(err));
}

void FileSync::OneUpload::startAsOpened() {
    // Its size and time as opened; what is appended later is not read,
    // what is written in place may be.
    FSUtils::FileInfo now = mFile->info, opened;
    FSUtils::describe(mFileInput->opened(), opened);
    now.size = opened.size;
    now.modifiedTime = opened.modifiedTime;
    mExpected = static_cast<long long>(now.size);
    mTransactionId = mSync.mCloudFS->StartTransaction(mFolder, mFile->path, mFile->name,
                                                      CloudUtils::toString(now));
    mPrefix.reset(new PrefixInputStream(mReading, mExpected));
    mReading = mPrefix.get();
}

int FileSync::OneUpload::checkRead(int status) {
    if (mReadFirst && status == RS_SYNC_RUNNING) return checkReadAsOpened();
    if (status != RS_SYNC_RUNNING || mFileInput == nullptr) return status;
    if (mFileInput->changedSinceOpened()) {
        // Written to while read, in place and keeping its size perhaps: the
        // chunks the portal already held may be of the older version.
        return mSync.changedWhileRead(&mStatistics, "File changed during processing");
    }
    if (!mWindow->tells(mFileInput->descriptor(), mFileInput->opened())) {
        // Its times can't show a write within the read: read alike a second
        // time, what was sent is a version the file held between the two
        // reads. Its times can't show a later write either, so its mark
        // leaves it to the next run.
        mSettled = false;
        return mSync.readsAlike(mFolder, mInput.get(), mMaps, mExpected, mProgress, mStatistics);
    }
    return status;
}

int FileSync::OneUpload::checkReadAsOpened() {
    // Stored as read, each chunk as it was cut; whether the file held it
    // whole is told. Its cache row keeps the scan's description, so the
    // next run reads it again.
    mSettled = false;
    int status = RS_SYNC_RUNNING;
    bool whole = !mFileInput->changedSinceOpened();
    if (whole && !mWindow->tells(mFileInput->descriptor(), mFileInput->opened())) {
        int again = mSync.readsAlike(mFolder, mReading, mMaps, mExpected, mProgress, mStatistics, true);
        if (again != RS_SYNC_RUNNING && again != RS_SYNC_SKIPPED) status = again;
        whole = again == RS_SYNC_RUNNING;
    }
    if (status == RS_SYNC_RUNNING && !whole) {
        mTorn = true;
        mStatistics.setErrMsg(kStoredWhileWritten);
    }
    return status;
}

void FileSync::OneUpload::commit() {
    mSync.mCloudFS->CommitTransaction(mFolder, mTransactionId);
    if (syncTrace()) DlogFunc(4, "Finish sending file to cloud");
    if (mContent) reportTransferred(mProgress, 1, 0, 0);
    if (mCache != nullptr) mCache->markSent(mFile->path, mFile->name, mSettled);
}

void FileSync::OneUpload::sendCommit() {
    mPending->sent = mSync.mCloudFS->SendCommitTransaction(mFolder, mTransactionId);
    mPending->reported = mReported;
    mPending->settled = mSettled;
    mPending->torn = mTorn;
}

int FileSync::upload(CloudFolder folder, const std::string& relativeName, CloudFile* file, LocalFS* share,
                     SyncProgCallback* progress, CloudCache* cache, FileSyncStatistics& statistics,
                     PendingCommit* pending, const SentCommit* started, bool asRead) {
    int type = file->info.type;
    mChanged = false;
    bool content = type == FSUtils::FT_FILE || type == FSUtils::FT_SYMLINK;
    DlogFunc(4, "Uploading %s %s %s size %llu", content ? "file" : "directory", file->path.c_str(),
             file->name.c_str(), static_cast<unsigned long long>(file->info.size));
    long long reported = 0;
    try {
        OneUpload one(*this, folder, relativeName, file, share, progress, cache, statistics, pending,
                      started, asRead, reported);
        return one.run();
    } catch (const IOException& e) {
        DlogFunc(1, "IOException: failed with exception %s. Erase transferred size %lld",
                 e.details().c_str(), reported);
        if (progress != nullptr) progress->eraseTransferred(reported);
        drainQuietly();
        throw;
    } catch (...) {
        drainQuietly();
        throw;
    }
}

char* FileSync::chunkBuffer(const char* use) {
    if (!mChunkBuffer) mChunkBuffer.reset(new (std::nothrow) char[kChunkBufferSize]);
    if (!mChunkBuffer) {
        throw Exception(std::string("Failed to allocate chunk buffer used to ") + use + " chunks");
    }
    return mChunkBuffer.get();
}

void FileSync::drainQuietly() {
    // The outstanding replies are collected; their errors are the first
    // failure's consequences and must not hide it.
    try {
        mCloudFS->resetRequests();
    } catch (const Exception& e) {
        DlogFunc(2, "resetRequests: %s", e.what());
    }
}

namespace {

const char* const kRestoring = "Restoring files";
// A map never holds more than this many bytes of records.
const size_t kMaxMapBytes = 16u << 20;

// What stands at name in the folder dir, never following a link; FT_NONE
// when nothing does.
FSUtils::fileType standing(int dir, const std::string& name) {
    struct stat64 st;
    if (::fstatat64(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FSUtils::FT_NONE;
    return S_ISREG(st.st_mode)   ? FSUtils::FT_FILE
           : S_ISDIR(st.st_mode) ? FSUtils::FT_DIR
           : S_ISLNK(st.st_mode) ? FSUtils::FT_SYMLINK
                                 : FSUtils::FT_OTHER;
}

tFileAttributes attributesOf(const FSUtils::FileInfo& info) {
    tFileAttributes attributes;
    memset(&attributes, 0, sizeof(attributes));
    attributes.mode = info.mode;
    attributes.uid = info.uid;
    attributes.gid = info.gid;
    return attributes;
}

// A file the share can't take without following what was planted there.
Exception placeRefused(const std::string& rel, int err) {
    if (err == ELOOP) return Exception("DownloadFile: Refused to write through a link: " + rel);
    return Exception("DownloadFile: Can't reach the folder of " + rel + ": " + errnoText(err));
}

}  // namespace

std::string FileSync::workName(const std::string& rel) {
    // A name near the longest a folder takes has no room for ".backup": it
    // is cut and made unique again with a digest of the whole.
    const size_t kRoom = 255 - 7;
    size_t slash = rel.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (rel.size() - start <= kRoom) return rel;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(rel.data(), rel.size(), md, &n, EVP_sha1(), nullptr);
    std::string digest = StringUtils::hexEncode(reinterpret_cast<char*>(md), n);
    return rel.substr(0, start) + rel.substr(start, kRoom - digest.size() - 1) + "~" + digest;
}

bool FileSync::isSafeCloudName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool FileSync::isSafeCloudPath(const std::string& path) {
    if (path.empty()) return true;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos
                                                                         : slash - start);
        if (!isSafeCloudName(part)) return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

std::string FileSync::addTimeStamp(std::string name, long long milliseconds) {
    return RestorePlace::besideName(name, milliseconds, 0);
}

void FileSync::removeTmpFiles(LocalFS* workDirectory, std::string const& relativeName) {
    std::string base = workDirectory->getLocalFSPath() + "/" + workName(relativeName);
    unlink((base + ".backup").c_str());
    unlink((base + ".tmp").c_str());
}

void FileSync::getMapFileName(CloudFolder folder, std::string snapshotId, const char* path,
                              const char* name, std::vector<std::string>* mapNames) {
    readMapNames(mCloudFS->GetMapFileName(folder, path, name, snapshotId), mapNames);
}

void FileSync::getFileEntry(CloudFolder folder, std::string snapshotId, const char* path,
                            const char* name, std::vector<std::string>* mapNames,
                            FSUtils::FileInfo* info) {
    readMapNames(mCloudFS->GetMapFileName(folder, path, name, snapshotId), mapNames, info);
}

void FileSync::readMapNames(Reply* received, std::vector<std::string>* mapNames,
                            FSUtils::FileInfo* info) {
    std::unique_ptr<Reply> reply(received);
    std::vector<std::pair<std::string, std::string>> pairs;
    try {
        readWholeReply([&] {
            TLVInputStream in(reply->getSeq(), reply->getInputStream(), false);
            CloudMessages::readMetadataPairs(in, pairs);
        });
    } catch (...) {
        reply->close();
        throw;
    }
    reply->close();
    std::string metadata;
    for (const auto& pair : pairs) {
        if (pair.first != "MapFileName") {
            if (info != nullptr) metadata += pair.first + "=" + pair.second + "\n";
            continue;
        }
        size_t start = 0;
        while (start <= pair.second.size()) {
            size_t comma = pair.second.find(',', start);
            if (comma == std::string::npos) comma = pair.second.size();
            if (comma > start) mapNames->push_back(pair.second.substr(start, comma - start));
            start = comma + 1;
        }
    }
    if (info != nullptr) CloudUtils::toStruct(metadata, *info);
}

void FileSync::readMapFile(CloudFolder folder, std::string mapName, ChunkList& list) {
    std::string bytes;
    if (mLookahead == nullptr || !mLookahead->takeMap(mapName, bytes)) {
        bytes = readMapBytes(
            mCloudFS->BlockGet(folder, mapName, cloudproto::kBlockMap, 0, true, nullptr));
    }
    ChunkMap::read(bytes, folder.getShareKey(), ChunkFormat::kFolderKeySize, mapName, list);
}

std::string FileSync::readMapBytes(Reply* received) {
    std::unique_ptr<Reply> reply(received);
    std::string bytes;
    try {
        readWholeReply([&] {
            TLVInputStream in(reply->getSeq(), reply->getInputStream(), false);
            char buf[16384];
            int n;
            while ((n = in.read(buf, sizeof(buf))) > 0) {
                bytes.append(buf, static_cast<size_t>(n));
                if (bytes.size() > kMaxMapBytes) throw Exception("Map file data is incorrect");
            }
        });
    } catch (...) {
        reply->close();
        throw;
    }
    reply->close();
    return bytes;
}

int FileSync::readGetChunkReply(CloudFolder folder, const char* id, Reply* reply, char* buffer,
                                int expected) {
    std::unique_ptr<Reply> owned(reply);
    int total = 0;
    try {
        total = readWholeReply([&] {
            TLVInputStream in(reply->getSeq(), reply->getInputStream(), false);
            return mPayloadReader->decode(folder, id, &in, buffer, expected);
        });
    } catch (...) {
        reply->close();
        throw;
    }
    reply->close();
    return total;
}

int FileSync::getChunkFromPeer(CloudFolder folder, const char* id, char* buffer) {
    Reply* reply = mCloudFS->BlockGet(folder, std::string(id, ChunkFormat::kIdSize),
                                      cloudproto::kBlockData, 0, true, nullptr);
    return readGetChunkReply(folder, id, reply, buffer);
}

int FileSync::getChunkFromPeerAsync(CloudFolder folder, const char* id, long long offset,
                                    char* buffer, RestoreChunkData* record) {
    Reply* reply = mCloudFS->BlockGet(folder, std::string(id, ChunkFormat::kIdSize),
                                      cloudproto::kBlockData, offset, false, record);
    if (reply == nullptr) return 0;
    return readGetChunkReply(folder, record->mChunkId, reply, buffer,
                             takeExpected(record->mPosition));
}

int FileSync::readBlockGetReply(CloudFolder folder, char* buffer, RestoreChunkData* record) {
    Reply* reply = mCloudFS->readBlockGetReply(record);
    if (reply == nullptr) return 0;
    return readGetChunkReply(folder, record->mChunkId, reply, buffer,
                             takeExpected(record->mPosition));
}

int FileSync::takeExpected(long long position) {
    auto it = mExpectedLengths.find(position);
    if (it == mExpectedLengths.end()) return -1;
    int length = it->second;
    mExpectedLengths.erase(it);
    return length;
}

void FileSync::resetBlockGetReply(CloudFolder) {
    RestoreChunkData record;
    while (mCloudFS->getRestoreReqSize() > 0) {
        try {
            std::unique_ptr<Reply> reply(mCloudFS->readBlockGetReply(&record));
            if (reply) reply->close();
        } catch (const Exception& e) {
            DlogFunc(2, "resetBlockGetReply: %s", e.what());
        }
    }
    mCloudFS->forgetLostGets();
    mExpectedLengths.clear();
}

void FileSync::writeChunk(char* data, int length, long long offset, OutputStream* output,
                          FileSyncStatistics& statistics, long long* covered, long long* sent) {
    if (output->seekp(offset) != 0) throw Exception("Failed to seek in output file");
    output->write(data, length);
    statistics.incrementTotalReqChunksSize(length);
    statistics.incrementTotalChunksSize(length);
    *covered += length;
    *sent += length;
}

int FileSync::updateStatus(SyncProgCallback* progress, CloudFolder folder, char*,
                           long long* covered, long long* sent, LocalFS*, const std::string&) {
    int status = progress != nullptr
                     ? progress->updateTransferred(kRestoring, 0, *covered, *sent)
                     : 0;
    if (status == 0) {
        mDownloadReported += *covered;
        *covered = *sent = 0;
        return 0;
    }
    if (syncTrace()) DlogFunc(4, "Download file has been stopped(2)");
    resetBlockGetReply(folder);
    return status;
}

int FileSync::DownloadFile(CloudFolder folder, std::string relativeName, CloudFile* file,
                           LocalFS* share, LocalFS* workDirectory, SyncProgCallback* progress,
                           FileSyncStatistics& statistics, std::string const& snapshotId,
                           eOverwriteMode mode) {
    // A cloud name becomes a local path only when it can't leave the share.
    if (!isSafeCloudPath(relativeName) || relativeName.empty() ||
        !isSafeCloudPath(file->path) || !isSafeCloudName(file->name)) {
        DlogFunc(2, "DownloadFile: refused cloud name %s", relativeName.c_str());
        statistics.setErrMsg("Invalid file name in the cloud");
        throw Exception("Failed to download file",
                        Exception("Invalid file name in the cloud: " + relativeName));
    }
    mDownloadReported = 0;
    mPlacedAs.clear();
    try {
        int rc = download(folder, relativeName, file, share, workDirectory, progress, statistics,
                          snapshotId, mode);
        if (mLookahead == nullptr) mFolders.forget();
        return rc;
    } catch (const Exception& e) {
        mFolders.forget();
        resetBlockGetReply(folder);
        if (progress != nullptr && mDownloadReported > 0) {
            progress->eraseTransferred(mDownloadReported);
        }
        removeTmpFiles(workDirectory, relativeName);
        if (const MsgException* m = dynamic_cast<const MsgException*>(&e)) {
            throw MsgException(m->getMsgErrorTagID(), "Failed to download file", e);
        }
        if (dynamic_cast<const IOException*>(&e) != nullptr) {
            throw IOException("Failed to download file - IO error ", e);
        }
        throw Exception("Failed to download file", e);
    }
}

int FileSync::download(CloudFolder folder, const std::string& rel, CloudFile* file,
                       LocalFS* share, LocalFS* workDirectory, SyncProgCallback* progress,
                       FileSyncStatistics& statistics, const std::string& snapshotId,
                       eOverwriteMode mode) {
    std::string root = share->getLocalFSPath();
    // What is there now, reached without following anything planted in the
    // share; a folder missing on the way means nothing is there. A place
    // the lookahead found free is not looked at again when it may be
    // overwritten: whatever came since is found when the file is placed,
    // and taken the way an occupied place is.
    bool freeAhead =
        mode == OVERWRITE && mLookahead != nullptr && mLookahead->queuedFresh(file->path, file->name);
    int placeDir = mFolders.share(root, ShareDir::parentOf(rel), false);
    if (placeDir < 0 && errno != ENOENT) throw placeRefused(rel, errno);
    FSUtils::fileType there = FSUtils::FT_NONE;
    if (placeDir >= 0 && !freeAhead) there = standing(placeDir, ShareDir::leafOf(rel));
    bool present = there != FSUtils::FT_NONE;
    if (present && mode == SKIP) {
        if (syncTrace()) {
            DlogFunc(4, "Don't download file %s - file exists and no overwrite was set",
                     rel.c_str());
        }
        // Nothing restored: out of the total, by the cloud's size as the
        // total counted it, never shown as a file that came back.
        return progress != nullptr ? progress->takeOutOfChanged(1, static_cast<long long>(file->info.size)) : 0;
    }
    if (snapshotId.empty()) throw Exception("Failed to get current snapshot ID");
    std::vector<std::string> mapNames;
    if (mLookahead == nullptr || !mLookahead->beginFile(file->path, file->name, mapNames)) {
        getMapFileName(folder, snapshotId, file->path.c_str(), file->name.c_str(), &mapNames);
    }
    // What stands there described as the snapshot's entry is left in place
    // only when its content is the snapshot's too: a write in place that
    // kept the size and the times changes no description. Where it differs
    // it is taken as any changed entry, its chunks reused.
    std::unique_ptr<InputStream> oldFile;
    if (file->localAlike && there == file->info.type) {
        int status = keepInPlace(folder, rel, file, share, placeDir, mapNames, progress, oldFile);
        if (status == RS_SYNC_RUNNING) mPlacedAs = rel;
        if (status != RS_SYNC_SKIPPED) return status;
        if (syncTrace()) DlogFunc(4, "DownloadFile: %s differs from the snapshot's", rel.c_str());
    }
    DlogFunc(4, "Downloading file %s %s", file->path.c_str(), file->name.c_str());
    // Made when missing; a failure shows when the work file can't be made.
    int workDir = mFolders.work(workDirectory, ShareDir::parentOf(rel));
    std::string tmpPath = workDirectory->getLocalFSPath() + "/" + workName(rel) + ".tmp";
    // The work file by its name in its open folder, or by its path when
    // that folder could not be opened (and the failure names the path).
    bool workReached = workDir >= 0;
    std::string tmpLeaf = workReached ? ShareDir::leafOf(tmpPath) : tmpPath;
    if (!workReached) workDir = AT_FDCWD;
    // Where nothing is, the file is made without a name in the folder it
    // goes to: no work entry to make and rename, and one cut short leaves
    // nothing behind. A work folder that can't be reached fails the file
    // all the same.
    RestoreWork work(file->info.type == FSUtils::FT_SYMLINK, workDir, tmpLeaf, rel, placeDir,
                     !present && workReached);
    if (there == FSUtils::FT_FILE && !oldFile) {
        std::unique_ptr<File> existing(share->getFile(rel));
        oldFile.reset(existing->getInputFile());
    }

    int status = rebuild(folder, file, mapNames, oldFile.get(), work.output(), progress,
                         statistics);
    if (oldFile) oldFile->close();
    if (status != RS_SYNC_RUNNING) {
        work.discard();
        return status;
    }
    work.finish(attributesOf(file->info), static_cast<long>(file->info.modifiedTime));
    if (syncTrace()) DlogFunc(4, "Finish reading file from cloud");

    // A folder's row may come after its files': the parents are made here,
    // and every step below goes through this folder's descriptor.
    int dir = mFolders.share(root, ShareDir::parentOf(rel), true);
    if (dir < 0) throw placeRefused(rel, errno);
    RestorePlace place(mode, root, rel, present, strtoll(snapshotId.c_str(), nullptr, 10));
    const bool placed = place.put(work, dir) == RestorePlace::PLACED;
    if (placed) mPlacedAs = place.placedAs();
    // Counted once it stands in its place: one that could not be placed
    // failed, and one kept out by what came there meanwhile is out of the
    // files to restore (its bytes were fetched all the same).
    if (progress != nullptr && placed) progress->updateTransferred(kRestoring, 1, 0, 0);
    else if (progress != nullptr) progress->takeOutOfChanged(1, 0);
    statistics.printStatistics();
    return RS_SYNC_RUNNING;
}

eRSSyncStatus FileSync::copyLocalChunks(CloudFolder folder, InputStream* oldFile,
                                       long long& oldOffset, const std::vector<ChunkData*>& sequence,
                                       long long newOffset, OutputStream* output,
                                       SyncProgCallback* progress, std::vector<bool>& reused) {
    std::vector<long long> offsets(sequence.size());
    std::unordered_map<ChunkKey, std::vector<size_t>, ChunkKeyHash> positions;
    for (size_t i = 0; i < sequence.size(); ++i) {
        offsets[i] = newOffset;
        newOffset += sequence[i]->getLength();
        positions[keyOf(sequence[i]->getChunkId())].push_back(i);
    }
    // Written at once from the chunker's buffer: bytes the file no longer
    // holds as the snapshot has them give chunks of other ids, fetched then.
    auto copy = [&](const Chunk& chunk) {
        auto found = positions.find(keyOf(chunk.getChunkId()));
        if (found == positions.end()) return;
        for (size_t p : found->second) {
            if (sequence[p]->getLength() != chunk.getChunkLength()) continue;
            if (output->seekp(offsets[p]) != 0) throw Exception("Failed to seek in output file");
            output->write(const_cast<char*>(chunk.getChunkData()), chunk.getChunkLength());
            reused[p] = true;
        }
        positions.erase(found);
    };
    ChunkList cut;
    char name[ChunkFormat::kMapNameLength + 1] = {0};
    eRSSyncStatus status = RS_SYNC_RUNNING;
    createChunkList(folder, oldFile, oldOffset, cut, name, nullptr, progress, status, copy);
    return status;
}

int FileSync::readsAsStored(CloudFolder folder, const std::string& rel, const CloudFile& file,
                            LocalFS* share, int placeDir, const std::vector<std::string>& mapNames,
                            SyncProgCallback* progress, std::unique_ptr<InputStream>& local) {
    std::string target;
    // A link's text is no file to reuse chunks from: it stays here.
    std::unique_ptr<InputStream> linkText;
    if (file.info.type == FSUtils::FT_SYMLINK) {
        if (!readLinkTarget(placeDir, placeDir == AT_FDCWD ? share->getLocalFSPath() + "/" + rel : ShareDir::leafOf(rel),
                            target))
            return RS_SYNC_SKIPPED;
        linkText.reset(new BufferInputStream(target.data(), static_cast<int>(target.size())));
    } else {
        std::unique_ptr<File> existing(share->getFile(rel));
        local.reset(existing->getInputFile());
        if (!local) return RS_SYNC_SKIPPED;
    }
    FileSyncStatistics unused;
    return readsAlike(folder, linkText ? linkText.get() : local.get(), mapNames,
                      static_cast<long long>(file.info.size), progress, unused);
}

int FileSync::keepInPlace(CloudFolder folder, const std::string& rel, CloudFile* file,
                          LocalFS* share, int placeDir, const std::vector<std::string>& mapNames,
                          SyncProgCallback* progress, std::unique_ptr<InputStream>& local) {
    const bool link = file->info.type == FSUtils::FT_SYMLINK;
    const std::string leaf = ShareDir::leafOf(rel);
    int status = readsAsStored(folder, rel, *file, share, placeDir, mapNames, progress, local);
    if (status != RS_SYNC_RUNNING) return status;
    FileInputStream* opened = link ? nullptr : static_cast<FileInputStream*>(local.get());
    // Its owner, mode and times as a restored entry gets them, on the very
    // file checked.
    const tFileAttributes attributes = attributesOf(file->info);
    const long writeTime = static_cast<long>(file->info.modifiedTime);
    if (link) {
        ShareDir::setLinkOwner(placeDir, leaf, attributes);
        ShareDir::setTime(placeDir, leaf, writeTime);
    } else {
        ShareDir::setChangedAttributes(opened->descriptor(), attributes);
        ShareDir::setTime(opened->descriptor(), writeTime);
    }
    if (syncTrace()) DlogFunc(4, "DownloadFile: %s is the snapshot's, left in place", rel.c_str());
    long long covered = static_cast<long long>(file->info.size), sent = 0;
    status = updateStatus(progress, folder, nullptr, &covered, &sent, nullptr, file->name);
    if (status != 0) return status;
    if (progress != nullptr) progress->updateTransferred(kRestoring, 1, 0, 0);
    return RS_SYNC_RUNNING;
}

int FileSync::rebuild(CloudFolder folder, CloudFile* file, const std::vector<std::string>& mapNames,
                      InputStream* oldFile, OutputStream* output, SyncProgCallback* progress,
                      FileSyncStatistics& statistics) {
    char* const buffer = chunkBuffer("download");

    long long oldOffset = 0, newOffset = 0, covered = 0, sent = 0;
    RestoreChunkData record;
    mExpectedLengths.clear();
    for (const std::string& mapName : mapNames) {
        ChunkList cloudList;
        readMapFile(folder, mapName, cloudList);
        std::vector<ChunkData*> sequence = cloudList.getChunkList();
        // The positions of the map written from the local file.
        std::vector<bool> reused(sequence.size(), false);
        if (oldFile != nullptr) {
            eRSSyncStatus status = copyLocalChunks(folder, oldFile, oldOffset, sequence, newOffset,
                                                   output, progress, reused);
            if (status != RS_SYNC_RUNNING) {
                if (syncTrace()) DlogFunc(4, "Download file has been stopped(1)");
                resetBlockGetReply(folder);
                return status;
            }
        }
        if (syncTrace()) DlogFunc(4, "DownloadFile: start reading chunks from cloud");
        for (size_t i = 0; i < sequence.size(); ++i) {
            ChunkData* e = sequence[i];
            Reply* ahead = !reused[i] && mLookahead != nullptr
                               ? mLookahead->takeChunk(e->getChunkId())
                               : nullptr;
            if (ahead != nullptr) {
                // Asked for before this file's turn: here already.
                int n = readGetChunkReply(folder, e->getChunkId(), ahead, buffer, e->getLength());
                writeChunk(buffer, n, newOffset, output, statistics, &covered, &sent);
            } else if (!reused[i]) {
                mExpectedLengths[newOffset] = e->getLength();
                int n = getChunkFromPeerAsync(folder, e->getChunkId(), newOffset, buffer,
                                              &record);
                if (n > 0) {
                    writeChunk(buffer, n, record.mPosition, output, statistics, &covered, &sent);
                }
            } else {
                statistics.incrementTotalChunksSize(e->getLength());
                covered += e->getLength();
            }
            newOffset += e->getLength();
            if (covered >= kReportEvery || i + 1 == sequence.size()) {
                int status = updateStatus(progress, folder, buffer, &covered, &sent, nullptr,
                                          file->name);
                if (status != 0) return status;
            }
        }
    }
    int n;
    while ((n = readBlockGetReply(folder, buffer, &record)) > 0) {
        writeChunk(buffer, n, record.mPosition, output, statistics, &covered, &sent);
        if (covered >= kReportEvery) {
            int status =
                updateStatus(progress, folder, buffer, &covered, &sent, nullptr, file->name);
            if (status != 0) return status;
        }
    }
    // Every chunk asked for came: a file is never placed with one missing.
    if (!mExpectedLengths.empty()) {
        throw IOException("Connection failure: " + std::to_string(mExpectedLengths.size()) +
                          " chunks of the file never came");
    }
    return updateStatus(progress, folder, buffer, &covered, &sent, nullptr, file->name);
}
