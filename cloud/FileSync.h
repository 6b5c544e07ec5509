#pragma once

#include <memory>
#include <string>

#include "cloud/CloudFolder.h"
#include "cloud/FileSyncStatistics.h"
#include "cloud/SyncProgCallback.h"

class Chunk;
class ChunkList;
class CloudCache;
class CloudFS;
class CloudFile;
class CompressedInputStream;
class EncryptedInputStream;
class InputStream;
class LocalFS;

// Moves one file between a share and the cloud through a CloudFS: the
// upload sends only the chunks the portal lacks, map by map. One object per
// CloudFS, used by the run's thread only.
class FileSync {
public:
    explicit FileSync(CloudFS* fs);
    ~FileSync();
    FileSync(const FileSync&) = delete;
    FileSync& operator=(const FileSync&) = delete;

    // 0 when sent and committed; 4 when the file can't be read consistently
    // (errMsg says why, nothing committed); else the stop status the
    // progress callback returned. Portal and connection failures throw.
    // cache may be null.
    int UploadFile(CloudFolder folder, std::string relativeName, CloudFile* file, LocalFS* share,
                   SyncProgCallback* progress, CloudCache* cache,
                   FileSyncStatistics& statistics);

    // The next map of input from offset: 1 when full and more may follow,
    // 0 at the end or when stopped (status then non-zero). mapName gets 40
    // hex digits and a zero. statistics may be null.
    int createChunkList(CloudFolder folder, InputStream* input, long long& offset,
                        ChunkList& list, char* mapName, FileSyncStatistics* statistics,
                        SyncProgCallback* progress, eRSSyncStatus& status);
    void sendChunkToPeer(CloudFolder folder, int transactionId, Chunk* chunk);

    // Chunks per map; tests make it small to reach several maps quickly.
    void setChunksPerMap(int n) { mChunksPerMap = n < 1 ? 1 : n; }

    // The longest link target a restore can make.
    static const int kMaxLinkTarget = 2047;

private:
    int uploadContent(CloudFolder folder, InputStream* input, int transactionId,
                      SyncProgCallback* progress, FileSyncStatistics& statistics,
                      long long& reported);
    // Reads every outstanding Block Put reply, logging their errors.
    void drainQuietly();

    CloudFS* mCloudFS;  // not owned
    std::unique_ptr<EncryptedInputStream> mDecryptStream;
    std::unique_ptr<CompressedInputStream> mInflateStream;
    FileSyncStatistics mStatistics;
    int mChunksPerMap;
};
