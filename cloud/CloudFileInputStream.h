#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudFolder.h"
#include "common/Streams.h"

class FileSync;

// One file of a cloud snapshot read at any offset without restoring it:
// one map's chunk list and one chunk are held at a time. Map starts are
// learnt from the maps' record lengths, so reads may jump anywhere, forward
// or back. Nothing is fetched before the first read that needs a chunk,
// besides the first map. One thread at a time.
class CloudFileInputStream : public InputStream {
public:
    // Exception "Failed to get file" (IOException "Failed to get file - IO
    // error" for an I/O failure) with the cause when the file's maps can't
    // be had; "<path> is a folder, not a file" (or "a symbolic link") for
    // an entry that has no content of its own.
    CloudFileInputStream(CloudFolder folder, std::string snapshotId, std::string path,
                         std::string name, FileSync* fileSync);
    ~CloudFileInputStream() override;
    CloudFileInputStream(const CloudFileInputStream&) = delete;
    CloudFileInputStream& operator=(const CloudFileInputStream&) = delete;

    // The bytes at offset, at most n; fewer only at the end of the file.
    // Throws where the maps end before the file's size.
    int read(char* buffer, long long offset, int n);
    // Reads on from where the previous plain read ended.
    int read(char* buffer, int n) override;
    int seekg(long long position) override;
    void close() override {}
    bool eof() override { return false; }

private:
    void loadMap(size_t index);
    // Makes the map holding offset current; false past the end.
    bool findMap(long long offset);

    CloudFolder mFolder;
    std::string mSnapshotId;
    std::string mName;
    FileSync* mFileSync;  // not owned
    std::vector<std::string> mMapNames;
    std::vector<long long> mMapStarts;  // known for maps up to the furthest read, and one beyond
    size_t mCurrentMap = 0;
    // The current map's chunk ids and their starts within the map; the
    // last start is the map's length.
    std::vector<std::string> mChunkIds;
    std::vector<long long> mChunkStarts;
    long long mCachedChunk = -1;  // index in the current map, -1 when none
    int mCachedLength = 0;
    std::unique_ptr<char[]> mCache;
    long long mPosition = 0;  // of the plain read
    long long mSize = 0;      // as the snapshot gives it
};
