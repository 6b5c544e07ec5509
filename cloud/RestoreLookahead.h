#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <string>
#include <vector>

#include "cloud/CloudFolder.h"
#include "cloud/SentCommit.h"

class CloudFS;
class FileSync;
class Reply;

// The requests of the files a restore downloads next, sent before their
// turn so that their replies are there when it comes instead of one round
// trip after another: the metadata of each of the next files, the first
// maps of those whose metadata has come, and the first chunks of those
// whose map has come when nothing is at their place on the share (nothing
// there to reuse). Only replies that have come are read ahead, so the file
// being restored alone ever waits; the requests go out together, a batch
// at a time, so that their replies come together too. The chunk bytes
// asked for ahead are bounded, and so is the listed size of the files
// whose maps are. A reply read early that failed keeps its failure for its
// own file, which alone fails with it. What is never taken is given up;
// after a lost link everything is forgotten and the files ask again
// themselves.
//
// Threads: the restore thread alone, like the CloudFS it sends on.
class RestoreLookahead {
public:
    // depth: the files whose metadata is asked for ahead.
    RestoreLookahead(CloudFS* fs, FileSync* sync, const CloudFolder& folder,
                     std::string snapshot, size_t depth);
    ~RestoreLookahead();
    RestoreLookahead(const RestoreLookahead&) = delete;
    RestoreLookahead& operator=(const RestoreLookahead&) = delete;

    // The next file to download (cloud path, name and listed size), in
    // download order; fresh: nothing is at its place now, so its chunks may
    // be asked for ahead. False once depth files wait. checked: its content
    // is first checked where it stands, which needs its map names alone;
    // its maps are asked for when it differs.
    bool add(const std::string& path, const std::string& name, long long size, bool fresh,
             bool checked = false);
    bool full() const { return mFiles.size() >= mDepth; }
    // Whether path/name, about to begin, was queued as fresh.
    bool queuedFresh(const std::string& path, const std::string& name) const;

    // Begins the download of path/name: its map names when its metadata was
    // asked for ahead (true), else false and the caller asks itself. A
    // failure of its early requests is thrown here. The files queued before
    // it are given up, and the maps of the file after it are asked for.
    bool beginFile(const std::string& path, const std::string& name,
                   std::vector<std::string>& mapNames);
    // The bytes of the current file's next map when that was asked for
    // ahead under this name (true; its failure is thrown here), else false.
    bool takeMap(const std::string& mapName, std::string& bytes);
    // The reply of the current file's chunk id when it was asked for ahead,
    // else null; the caller closes and deletes it. Asked in map order:
    // chunks asked for ahead and passed over are given up.
    Reply* takeChunk(const char* id);

    // Gives up every request (a lost link, the end of a run).
    void clear();

private:
    struct File {
        std::string path;
        std::string name;
        long long size = 0;
        SentCommit metadata;  // seq -1 once read, or when never sent
        bool known = false;   // map names read
        std::vector<std::string> maps;
        std::deque<SentCommit> mapRequests;  // for maps[0], maps[1], ...
        size_t nextMap = 0;                  // the map mapRequests.front() is for
        bool fresh = false;
        bool checked = false;
        bool firstMapRead = false;  // the first map's reply read into firstMap
        std::string firstMap;
        std::exception_ptr firstMapFailure;
        struct Chunk {
            std::string id;
            SentCommit request;
            long long length;
        };
        std::deque<Chunk> chunks;
        std::exception_ptr failure;
    };
    void drop(File& file);
    // Takes count files off the front of the queue (moved out or dropped).
    void popFront(size_t count);
    // Reads the metadata of file and sends its first maps' requests.
    // wait: also when its reply has not come yet (else nothing is done).
    // False when it has not come.
    bool prepare(File& file, bool wait);
    // Reads the first map of a prepared file and asks for its first chunks,
    // once the map's reply has come. False when it has not, or when the
    // chunk bytes ahead are at their bound.
    bool fetchChunks(File& file);
    // The requests sent since the last batch went out, and the bytes of
    // chunks asked for ahead and not yet taken.
    void noteSent(const SentCommit& sent);
    size_t mUnsent = 0;
    long long mChunkBytes = 0;
    // Sends the batch of requests that waits.
    void flush();
    // The reply of a request sent ahead, for the current file; when it has
    // not come, the wait also covers replies that travel with it.
    Reply* take(const SentCommit& sent);
    // The latest requests sent, oldest first, each with the batch it went
    // out in.
    struct Sent {
        SentCommit request;
        unsigned batch;
    };
    std::deque<Sent> mRecent;
    unsigned mBatch = 0;

    CloudFS* mFs;      // not owned
    FileSync* mSync;   // not owned
    CloudFolder mFolder;
    std::string mSnapshot;
    size_t mDepth;
    std::deque<File> mFiles;  // queued, in download order
    // The first files of mFiles that prepare, and then fetchChunks, are done
    // with (each walk stops at the first reply not here), and the listed
    // size of the prepared ones.
    size_t mPrepared = 0;
    size_t mFetched = 0;
    long long mPreparedBytes = 0;
    File mCurrent;            // the file being downloaded
    bool mHasCurrent = false;
};
