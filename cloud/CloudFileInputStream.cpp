/*
 * Serves byte ranges of a snapshot file by turning an offset into a map, then a chunk, then a
 * place in that chunk. The constructor looks the entry up, refuses folders and links and loads the
 * first map. read() then loops: findMap() selects the map, and a chunk is fetched only when mCache
 * holds a different one. loadMap() replaces the chunk tables and extends mMapStarts, on which
 * findMap() depends.
 */
#include "cloud/CloudFileInputStream.h"

#include <algorithm>
#include <cstring>

#include "cloud/Chunk.h"
#include "cloud/ChunkFormat.h"
#include "cloud/FileSync.h"
#include "common/Exception.h"

CloudFileInputStream::CloudFileInputStream(CloudFolder folder, std::string snapshotId,
                                           std::string path, std::string name,
                                           FileSync* fileSync)
    : mFolder(folder), mSnapshotId(snapshotId), mName(name), mFileSync(fileSync) {
    const std::string shown = path.empty() ? name : path + "/" + name;
    FSUtils::FileInfo info = {};
    info.type = FSUtils::FT_FILE;
    try {
        mFileSync->getFileEntry(mFolder, mSnapshotId, path.c_str(), name.c_str(), &mMapNames, &info);
    } catch (const IOException& e) {
        throw IOException("Failed to get file - IO error", e);
    } catch (const Exception& e) {
        throw Exception("Failed to get file", e);
    }
    // A folder or a link has no content of its own to read: read as one,
    // it would give nothing, or the link's target, as if it were a file.
    if (info.type == FSUtils::FT_DIR) throw Exception(shown + " is a folder, not a file");
    if (info.type == FSUtils::FT_SYMLINK) throw Exception(shown + " is a symbolic link, not a file");
    mSize = static_cast<long long>(info.size);
    try {
        if (!mMapNames.empty()) {
            if (mMapNames[0].empty()) {
                throw Exception("Failed to get map file name from metadata of file " + name);
            }
            // loadMap(0) works out the start of map 1 from this entry, so it has to be there
            // first.
            mMapStarts.push_back(0);
            loadMap(0);
            if (mChunkIds.empty()) throw Exception("Failed to read map file for file " + name);
        }
    } catch (const IOException& e) {
        throw IOException("Failed to get file - IO error", e);
    } catch (const Exception& e) {
        throw Exception("Failed to get file", e);
    }
    mCache.reset(new char[ChunkFormat::kMaxChunkSize]);
}

CloudFileInputStream::~CloudFileInputStream() = default;

// The map is read into a local list before any member changes, so if readMapFile() throws, the
// previous map stays current. Chunks of 100 and 50 bytes give mChunkStarts {0, 100, 150}.
void CloudFileInputStream::loadMap(size_t index) {
    ChunkList list;
    mFileSync->readMapFile(mFolder, mMapNames[index], list);
    mChunkIds.clear();
    mChunkStarts.assign(1, 0);
    for (ChunkData* c : list.getChunkList()) {
        mChunkIds.emplace_back(c->getChunkId(), ChunkFormat::kIdSize);
        mChunkStarts.push_back(mChunkStarts.back() + c->getLength());
    }
    mCurrentMap = index;
    // The cached index counts within one map; under another map the same number would mean another
    // chunk.
    mCachedChunk = -1;
    // Only the first load of a map adds the next start; a reload after a jump back adds nothing.
    if (mMapStarts.size() == index + 1) mMapStarts.push_back(mMapStarts[index] + mChunkStarts.back());
}

bool CloudFileInputStream::findMap(long long offset) {
    if (mMapNames.empty() || offset < 0) return false;
    // With starts {0, 400, 650} and map 1 current, offset 399 steps back to map 0 and offset 400
    // stays.
    size_t target = mCurrentMap;
    while (target > 0 && offset < mMapStarts[target]) --target;
    // Forward, every map on the way is read once to learn where the next
    // one starts.
    while (offset >= mMapStarts[target + 1]) {
        if (target + 1 >= mMapNames.size()) return false;
        if (target + 1 != mCurrentMap) loadMap(target + 1);
        ++target;
    }
    if (target != mCurrentMap) loadMap(target);
    return true;
}

int CloudFileInputStream::read(char* buffer, long long offset, int n) {
    int delivered = 0;
    while (delivered < n) {
        if (!findMap(offset)) {
            // Maps that end before the size the snapshot gives would pass
            // for the whole file.
            if (offset < mSize)
                throw Exception("The maps of " + mName + " end at byte " + std::to_string(offset) + " of " +
                                std::to_string(mSize));
            break;
        }
        long long within = offset - mMapStarts[mCurrentMap];
        // The chunk before the first start greater than within holds the byte. With {0, 100, 150},
        // 100 gives index 1; a chunk of length zero is passed over.
        auto it = std::upper_bound(mChunkStarts.begin(), mChunkStarts.end(), within);
        long long index = (it - mChunkStarts.begin()) - 1;
        if (index != mCachedChunk) {
            mCachedLength = mFileSync->getChunkFromPeer(
                mFolder, mChunkIds[static_cast<size_t>(index)].data(), mCache.get());
            mCachedChunk = index;
            const size_t at = static_cast<size_t>(index);
            // take is worked out from this length, so a chunk shorter than its map record could
            // make it zero or negative. Resetting the index makes a later read fetch the chunk
            // again.
            if (mCachedLength != mChunkStarts[at + 1] - mChunkStarts[at]) {
                mCachedChunk = -1;
                throw Exception("Received an invalid chunk");
            }
        }
        long long inChunk = within - mChunkStarts[static_cast<size_t>(index)];
        int take = static_cast<int>(std::min<long long>(mCachedLength - inChunk, n - delivered));
        memcpy(buffer + delivered, mCache.get() + inChunk, static_cast<size_t>(take));
        delivered += take;
        offset += take;
    }
    return delivered;
}

int CloudFileInputStream::read(char* buffer, int n) {
    // When this throws, mPosition is unchanged and the next plain read starts at the same offset.
    int got = read(buffer, mPosition, n);
    mPosition += got;
    return got;
}

int CloudFileInputStream::seekg(long long position) {
    if (position < 0) return -1;
    mPosition = position;
    return 0;
}
