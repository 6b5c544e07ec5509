#include "cloud/RestoreLookahead.h"

#include "cloud/Chunk.h"
#include "cloud/ChunkFormat.h"
#include "cloud/ChunkMap.h"
#include "cloud/CloudFS.h"
#include "cloud/CloudProtocol.h"
#include "cloud/FileSync.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "nas/portal/SyncDispatcher.h"

namespace {

// Maps asked for ahead per file: a map holds up to 10,000 chunks, so the
// first ones cover every small file and the start of a large one.
const size_t kMapsAhead = 2;
// Files whose maps are asked for ahead, once their metadata has come: at
// least the first ones, more while their listed sizes stay below a bound (a
// map's size grows with its file's).
const size_t kFilesMapsAhead = 192;
const size_t kFilesMapsAlways = 16;
const long long kMapFileBytesAhead = 64ll << 20;
// Files whose first chunks are asked for ahead, once their map has come.
const size_t kFilesChunksAhead = 128;
// Chunk bytes asked for ahead, of one file and of all: replies wait in memory.
const long long kChunkBytesAhead = 1 << 20;
const long long kAllChunkBytesAhead = 4 << 20;
// Requests that go out together: enough for their replies to come in a few
// reads, few enough that the portal always has work.
const size_t kRequestsPerBatch = 48;
// A wait for one reply lasts until that many more have come of those sent
// with it, at most kLingerMs longer.
const size_t kRepliesPerWake = 32;
const long long kLingerMs = 20;

}  // namespace

RestoreLookahead::RestoreLookahead(CloudFS* fs, FileSync* sync, const CloudFolder& folder,
                                   std::string snapshot, size_t depth)
    : mFs(fs), mSync(sync), mFolder(folder), mSnapshot(std::move(snapshot)),
      mDepth(depth < 1 ? 1 : depth) {}

RestoreLookahead::~RestoreLookahead() { clear(); }

bool RestoreLookahead::add(const std::string& path, const std::string& name, long long size,
                           bool fresh, bool checked) {
    if (full()) return false;
    File file;
    file.path = path;
    file.name = name;
    file.size = size;
    file.fresh = fresh;
    file.checked = checked;
    try {
        file.metadata = mFs->SendGetMetadata(mFolder, path, name, mSnapshot);
    } catch (const Exception& e) {
        // Not sent: the file asks itself when its turn comes.
        DlogFunc(4, "RestoreLookahead: %s", e.what());
        return true;
    }
    noteSent(file.metadata);
    mFiles.push_back(std::move(file));
    return true;
}

bool RestoreLookahead::queuedFresh(const std::string& path, const std::string& name) const {
    // The file to begin is the first one but for those passed over.
    const size_t kLooked = 8;
    for (size_t i = 0; i < mFiles.size() && i < kLooked; ++i) {
        if (mFiles[i].path == path && mFiles[i].name == name) return mFiles[i].fresh;
    }
    return false;
}

bool RestoreLookahead::beginFile(const std::string& path, const std::string& name,
                                 std::vector<std::string>& mapNames) {
    if (mHasCurrent) {
        drop(mCurrent);
        mHasCurrent = false;
    }
    size_t at = 0;
    while (at < mFiles.size() && (mFiles[at].path != path || mFiles[at].name != name)) ++at;
    if (at == mFiles.size()) return false;
    // Files passed over (skipped, refused, stopped) are given up.
    for (size_t i = 0; i < at; ++i) drop(mFiles[i]);
    popFront(at);
    mCurrent = std::move(mFiles.front());
    popFront(1);
    mHasCurrent = true;
    prepare(mCurrent, true);
    // While this one is restored, the next files' chunks travel (their maps
    // were asked for files ago) and so do the maps of those after them. The
    // replies come in order, so the first one not here ends each walk; each
    // walk begins past the files it has done already.
    long long mapBytes = mPreparedBytes;
    for (size_t i = mPrepared; i < mFiles.size() && i < kFilesMapsAhead; ++i) {
        mapBytes += mFiles[i].size;
        if (i >= kFilesMapsAlways && mapBytes > kMapFileBytesAhead) break;
        if (!prepare(mFiles[i], false)) break;
        ++mPrepared;
        mPreparedBytes += mFiles[i].size;
    }
    for (size_t i = mFetched; i < mFiles.size() && i < kFilesChunksAhead; ++i) {
        if (!mFiles[i].known && !mFiles[i].failure) break;
        if (!fetchChunks(mFiles[i])) break;
        ++mFetched;
    }
    if (mUnsent >= kRequestsPerBatch) flush();
    if (mCurrent.failure) {
        std::exception_ptr failure = mCurrent.failure;
        drop(mCurrent);
        mHasCurrent = false;
        std::rethrow_exception(failure);
    }
    mapNames.insert(mapNames.end(), mCurrent.maps.begin(), mCurrent.maps.end());
    return true;
}

bool RestoreLookahead::takeMap(const std::string& mapName, std::string& bytes) {
    if (!mHasCurrent || mCurrent.nextMap >= mCurrent.maps.size() ||
        mCurrent.maps[mCurrent.nextMap] != mapName) {
        return false;
    }
    if (mCurrent.nextMap == 0 && (mCurrent.firstMapRead || mCurrent.firstMapFailure)) {
        mCurrent.nextMap = 1;
        if (mCurrent.firstMapFailure) std::rethrow_exception(mCurrent.firstMapFailure);
        bytes.swap(mCurrent.firstMap);
        return true;
    }
    if (mCurrent.mapRequests.empty()) return false;
    SentCommit sent = mCurrent.mapRequests.front();
    mCurrent.mapRequests.pop_front();
    ++mCurrent.nextMap;
    bytes = mSync->readMapBytes(take(sent));
    return true;
}

Reply* RestoreLookahead::takeChunk(const char* id) {
    if (!mHasCurrent) return nullptr;
    while (!mCurrent.chunks.empty()) {
        File::Chunk front = mCurrent.chunks.front();
        mCurrent.chunks.pop_front();
        mChunkBytes -= front.length;
        if (front.id.compare(0, std::string::npos, id, ChunkFormat::kIdSize) == 0) {
            return take(front.request);
        }
        mFs->DropReply(front.request);
    }
    return nullptr;
}

bool RestoreLookahead::fetchChunks(File& file) {
    if (!file.fresh || file.failure || file.firstMapRead || file.firstMapFailure ||
        file.mapRequests.empty() || file.nextMap != 0) {
        return true;
    }
    if (mChunkBytes >= kAllChunkBytesAhead || !mFs->IsReplyReady(file.mapRequests.front())) {
        return false;
    }
    SentCommit sent = file.mapRequests.front();
    file.mapRequests.pop_front();
    ChunkList list;
    try {
        file.firstMap = mSync->readMapBytes(mFs->TakeReply(sent));
        file.firstMapRead = true;
        // Its name is checked when the download reads it; a map that fails
        // there fails its file, and the chunks asked for here are given up.
        ChunkMap::parse(file.firstMap, list, nullptr);
    } catch (const Exception&) {
        // The download reads the map again from these bytes and fails
        // there, or the failure itself is thrown when it asks.
        if (!file.firstMapRead) file.firstMapFailure = std::current_exception();
        return true;
    }
    long long bytes = 0;
    try {
        for (ChunkData* chunk : list.getChunkList()) {
            if (bytes >= kChunkBytesAhead) break;
            std::string id(chunk->getChunkId(), ChunkFormat::kIdSize);
            SentCommit request = mFs->SendBlockGet(mFolder, id, cloudproto::kBlockData);
            file.chunks.push_back({id, request, chunk->getLength()});
            noteSent(request);
            bytes += chunk->getLength();
            mChunkBytes += chunk->getLength();
        }
    } catch (const Exception& e) {
        // The download asks for the rest itself.
        DlogFunc(4, "RestoreLookahead: %s", e.what());
    }
    return true;
}

bool RestoreLookahead::prepare(File& file, bool wait) {
    if (file.known || file.failure) return true;
    if (file.metadata.seq < 0) {
        file.failure = std::make_exception_ptr(IOException("Connection failure"));
        return true;
    }
    if (!wait && !mFs->IsReplyReady(file.metadata)) return false;
    try {
        SentCommit sent = file.metadata;
        file.metadata.seq = -1;
        mSync->readMapNames(take(sent), &file.maps);
        file.known = true;
    } catch (const Exception&) {
        // Its own file fails with it when its turn comes.
        file.failure = std::current_exception();
        return true;
    }
    try {
        for (size_t i = 0; !file.checked && i < file.maps.size() && i < kMapsAhead; ++i) {
            file.mapRequests.push_back(mFs->SendBlockGet(mFolder, file.maps[i], cloudproto::kBlockMap));
            noteSent(file.mapRequests.back());
        }
    } catch (const Exception& e) {
        // The file asks for the rest itself.
        DlogFunc(4, "RestoreLookahead: %s", e.what());
    }
    return true;
}

void RestoreLookahead::drop(File& file) {
    if (file.metadata.seq >= 0) mFs->DropReply(file.metadata);
    file.metadata.seq = -1;
    for (const SentCommit& sent : file.mapRequests) mFs->DropReply(sent);
    file.mapRequests.clear();
    for (const File::Chunk& chunk : file.chunks) {
        mFs->DropReply(chunk.request);
        mChunkBytes -= chunk.length;
    }
    file.chunks.clear();
}

void RestoreLookahead::popFront(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (mPrepared > 0) {
            --mPrepared;
            mPreparedBytes -= mFiles.front().size;
        }
        if (mFetched > 0) --mFetched;
        mFiles.pop_front();
    }
}

void RestoreLookahead::clear() {
    if (mHasCurrent) drop(mCurrent);
    mHasCurrent = false;
    for (File& file : mFiles) drop(file);
    mFiles.clear();
    mPrepared = mFetched = 0;
    mPreparedBytes = 0;
    mUnsent = 0;
    mRecent.clear();
}

void RestoreLookahead::noteSent(const SentCommit& sent) {
    ++mUnsent;
    mRecent.push_back({sent, mBatch});
    if (mRecent.size() > kRepliesPerWake * 4) mRecent.pop_front();
}

void RestoreLookahead::flush() {
    mFs->FlushRequests();
    mUnsent = 0;
    ++mBatch;
}

Reply* RestoreLookahead::take(const SentCommit& sent) {
    if (!mFs->IsReplyReady(sent)) {
        // The wait sends what is unsent: a batch of its own.
        mUnsent = 0;
        ++mBatch;
        // The replies of one batch come close together, and in order: the
        // wait lasts until the last of the next ones that went out with this
        // one (never longer than a moment more), so that one wake-up serves
        // them all instead of one each.
        size_t at = mRecent.size();
        while (at > 0 && (mRecent[at - 1].request.seq != sent.seq ||
                          mRecent[at - 1].request.link != sent.link)) {
            --at;
        }
        if (at > 0) {
            size_t own = at - 1;
            unsigned sentWith = mRecent[own].batch;
            size_t last = own;
            for (size_t i = own + 1; i < mRecent.size() && i <= own + kRepliesPerWake; ++i) {
                if (mRecent[i].batch == sentWith) last = i;
            }
            if (last != own) mFs->AwaitReply(mRecent[last].request, kLingerMs);
        }
    }
    return mFs->TakeReply(sent);
}
