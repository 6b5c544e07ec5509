#include "cloud/FileSync.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "cloud/Chunk.h"
#include "cloud/ChunkFormat.h"
#include "cloud/ChunkStream.h"
#include "cloud/CloudCache.h"
#include "cloud/CloudFS.h"
#include "cloud/CloudFile.h"
#include "cloud/ChunkMap.h"
#include "cloud/FileStreams.h"
#include "cloud/LocalFS.h"
#include "common/AesStream.h"
#include "common/BufferStream.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/GzipStream.h"
#include "common/uuidString.h"

namespace {

const uint32_t kFileSyncTrace = 0x800;

bool fileSyncTrace() { return (gDLevel.load() & kFileSyncTrace) != 0; }

const int kChunkBufferSize = ChunkFormat::kMaxChunkSize;
const long long kReportEvery = 102400;
const int kStopCheckEvery = 100;
const char* const kBackingUp = "Backing up files";

int reportTransferred(SyncProgCallback* progress, int files, long long covered, long long sent) {
    return progress != nullptr ? progress->updateTransferred(kBackingUp, files, covered, sent) : 0;
}

// The whole target of a link; false when it can't be read.
bool readLinkTarget(const std::string& path, std::string& target) {
    std::vector<char> buf(256);
    for (int tries = 0; tries < 8; ++tries) {
        ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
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
      mDecryptStream(new EncryptedInputStream),
      mInflateStream(new CompressedInputStream),
      mChunksPerMap(ChunkFormat::kChunksPerMap) {}

FileSync::~FileSync() = default;

int FileSync::createChunkList(CloudFolder folder, InputStream* input, long long& offset,
                              ChunkList& list, char* mapName, FileSyncStatistics* statistics,
                              SyncProgCallback* progress, eRSSyncStatus& status) {
    status = RS_SYNC_RUNNING;
    if (fileSyncTrace()) DlogFunc(4, "CreateChunkList: Read the files and create all chunks");
    if (input->seekg(offset) != 0) {
        int err = errno;
        status = RS_SYNC_SKIPPED;
        if (fileSyncTrace()) DlogFunc(4, "File changed during processing");
        if (statistics != nullptr) {
            statistics->setErrMsg("File changed during processing. errno " + std::to_string(err));
        }
        return 0;
    }
    const char* key = folder.getShareKey();
    MapName name(key, ChunkFormat::kFolderKeySize);
    ChunkStream chunks(input);
    Chunk chunk;
    int count = 0;
    int result = 0;
    time_t started = time(nullptr);
    while (chunks.getNextChunk(key, ChunkFormat::kFolderKeySize, chunk) == 1) {
        int length = chunk.getChunkLength();
        if (count == 0 && fileSyncTrace()) {
            DlogFunc(4, "CreateChunkList: chunk %d length %d offset %lld", count, length, offset);
        }
        list.addChunk(ChunkData(chunk.getChunkId(), length, offset, false));
        name.addId(chunk.getChunkId());
        offset += length;
        if (statistics != nullptr) statistics->incrementTotalChunksSize(length);
        ++count;
        if (count >= mChunksPerMap) {
            result = 1;
            break;
        }
        if (count % kStopCheckEvery == 0) {
            int s = reportTransferred(progress, 0, 0, 0);
            if (s != 0) {
                status = static_cast<eRSSyncStatus>(s);
                if (fileSyncTrace()) DlogFunc(4, "CreateChunkList: reading file has been stopped");
                return 0;
            }
        }
    }
    if (fileSyncTrace() && count > 1) {
        DlogFunc(4, "Chunkify time: %ld seconds", static_cast<long>(time(nullptr) - started));
    }
    name.finish(mapName);
    if (fileSyncTrace()) {
        DlogFunc(4, "CreateChunkList: The total number of chunks - %d", list.getChunkSize());
    }
    return result;
}

void FileSync::sendChunkToPeer(CloudFolder folder, int transactionId, Chunk* chunk) {
    uuidString uuid;
    std::string iv = uuid.lastPart(16);
    try {
        mCloudFS->BlockPut(folder, transactionId,
                           std::string(chunk->getChunkId(), ChunkFormat::kIdSize),
                           const_cast<char*>(chunk->getChunkData()), chunk->getChunkLength(),
                           &iv[0]);
    } catch (const MsgException&) {
        // The portal's refusal keeps its code: the caller decides by it.
        throw;
    } catch (const IOException& e) {
        throw IOException("Failed to send chunk to server [IO error]", e);
    } catch (const Exception& e) {
        throw Exception("Failed to send chunk to server", e);
    }
}

int FileSync::uploadContent(CloudFolder folder, InputStream* input, int transactionId,
                            SyncProgCallback* progress, FileSyncStatistics& statistics,
                            long long& reported) {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kChunkBufferSize]);
    if (!buffer) throw Exception("Failed to allocate chunk buffer used to upload chunks");
    long long offset = 0, position = 0, covered = 0, sent = 0;
    int mapIndex = 0;
    int more = 1;
    while (more == 1) {
        char mapName[ChunkFormat::kMapNameLength + 1] = {0};
        ChunkList list;
        eRSSyncStatus status = RS_SYNC_RUNNING;
        more = createChunkList(folder, input, offset, list, mapName, &statistics, progress, status);
        if (status != RS_SYNC_RUNNING) {
            if (fileSyncTrace()) DlogFunc(4, "Upload file has been stopped (1)");
            return status;
        }
        if (list.getChunkSize() == 0) break;
        std::vector<int> missing;
        mCloudFS->GetMissingChunks(folder, transactionId, mapIndex, mapName, &list, &missing);
        ++mapIndex;
        if (fileSyncTrace()) {
            DlogFunc(4, "The number of chunks that should be send to cloud: %d",
                     static_cast<int>(missing.size()));
        }
        int lastSent = -1;
        for (size_t i = 0; i < missing.size(); ++i) {
            int p = missing[i];
            ChunkData* e = list.findChunkByIndex(p);
            if (e == nullptr) throw Exception("Missing chunk outside the map");
            if (e->isSent()) continue;
            if (input->seekg(e->getOffset()) != 0) {
                int err = errno;
                mCloudFS->resetRequests();
                if (fileSyncTrace()) DlogFunc(4, "File changed during processing");
                statistics.setErrMsg("File changed during processing. errno " +
                                     std::to_string(err));
                return RS_SYNC_SKIPPED;
            }
            int got = readFully(input, buffer.get(), e->getLength());
            Chunk chunk(buffer.get(), got, folder.getShareKey(), ChunkFormat::kFolderKeySize);
            if (got != e->getLength() ||
                memcmp(chunk.getChunkId(), e->getChunkId(), ChunkFormat::kIdSize) != 0) {
                mCloudFS->resetRequests();
                if (fileSyncTrace()) DlogFunc(4, "File changed during processing");
                statistics.setErrMsg("File changed during processing");
                return RS_SYNC_SKIPPED;
            }
            sendChunkToPeer(folder, transactionId, &chunk);
            e->setSent(true);
            statistics.incrementTotalReqChunksSize(e->getLength());
            covered += (e->getOffset() - position) + e->getLength();
            sent += e->getLength();
            position = e->getOffset() + e->getLength();
            if (covered >= kReportEvery || i + 1 == missing.size()) {
                int s = reportTransferred(progress, 0, covered, sent);
                if (s != 0) {
                    mCloudFS->resetRequests();
                    if (fileSyncTrace()) DlogFunc(4, "Upload file has been stopped(2)");
                    return s;
                }
                reported += covered;
                covered = sent = 0;
            }
            lastSent = p;
        }
        std::vector<ChunkData*> sequence = list.getChunkList();
        for (size_t i = static_cast<size_t>(lastSent + 1); i < sequence.size(); ++i) {
            covered += sequence[i]->getLength();
        }
        int s = reportTransferred(progress, 0, covered, 0);
        if (s != 0) {
            mCloudFS->resetRequests();
            if (fileSyncTrace()) DlogFunc(4, "Upload file has been stopped(3)");
            return s;
        }
        position += covered;
        reported += covered;
        covered = 0;
        mCloudFS->resetRequests();
    }
    return RS_SYNC_RUNNING;
}

int FileSync::UploadFile(CloudFolder folder, std::string relativeName, CloudFile* file,
                         LocalFS* share, SyncProgCallback* progress, CloudCache* cache,
                         FileSyncStatistics& statistics) {
    int type = file->info.type;
    bool content = type == FSUtils::FT_FILE || type == FSUtils::FT_SYMLINK;
    DlogFunc(4, "Uploading %s %s %s size %llu", content ? "file" : "directory", file->path.c_str(),
             file->name.c_str(), static_cast<unsigned long long>(file->info.size));
    long long reported = 0;
    try {
        int transactionId;
        if (!content) {
            transactionId = mCloudFS->StartTransaction(folder, file->path, file->name,
                                                       file->metadata);
        } else {
            std::unique_ptr<File> local(share->getFile(relativeName));
            std::unique_ptr<InputStream> input;
            std::string target;
            if (type == FSUtils::FT_SYMLINK) {
                std::string path = share->getLocalFSPath() + "/" + relativeName;
                if (!readLinkTarget(path, target)) {
                    int err = errno;
                    DlogFunc(4, "Failed to open file %s", file->name.c_str());
                    statistics.setErrMsg("Failed to open file. errno " + std::to_string(err));
                    return RS_SYNC_SKIPPED;
                }
                // Stored cut, a link would come back pointing elsewhere.
                if (target.size() > static_cast<size_t>(kMaxLinkTarget)) {
                    statistics.setErrMsg("Link target too long: " +
                                         std::to_string(target.size()) + " bytes");
                    return RS_SYNC_SKIPPED;
                }
            }
            transactionId = mCloudFS->StartTransaction(folder, file->path, file->name,
                                                       file->metadata);
            if (type == FSUtils::FT_SYMLINK) {
                input.reset(new BufferInputStream(target.data(), static_cast<int>(target.size())));
            } else {
                input.reset(local->getInputFile());
            }
            if (!input) {
                int err = errno;
                DlogFunc(4, "Failed to open file %s", file->name.c_str());
                statistics.setErrMsg("Failed to open file. errno " + std::to_string(err));
                return RS_SYNC_SKIPPED;
            }
            int status = uploadContent(folder, input.get(), transactionId, progress, statistics,
                                       reported);
            input->close();
            if (status != RS_SYNC_RUNNING) return status;
        }
        mCloudFS->CommitTransaction(folder, transactionId);
        if (cache != nullptr) {
            cache->updateFileCloudData(file->path, file->name);
            cache->commit();
        }
        if (fileSyncTrace()) DlogFunc(4, "Finish sending file to cloud");
        if (content) reportTransferred(progress, 1, 0, 0);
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
    statistics.printStatistics();
    return RS_SYNC_RUNNING;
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
