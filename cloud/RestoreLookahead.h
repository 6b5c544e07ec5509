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
// trip after another: the metadata of each of the next files, and the maps
// of the file after the current one. A reply read early that failed keeps
// its failure for its own file, which alone fails with it. What is never
// taken is given up; after a lost link everything is forgotten and the
// files ask again themselves.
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

    // The next file to download (cloud path and name), in download order;
    // false once depth files wait.
    bool add(const std::string& path, const std::string& name);
    bool full() const { return mFiles.size() >= mDepth; }

    // Begins the download of path/name: its map names when its metadata was
    // asked for ahead (true), else false and the caller asks itself. A
    // failure of its early requests is thrown here. The files queued before
    // it are given up, and the maps of the file after it are asked for.
    bool beginFile(const std::string& path, const std::string& name,
                   std::vector<std::string>& mapNames);
    // The reply of the current file's next map when that was asked for
    // ahead under this name, else null; the caller closes and deletes it.
    Reply* takeMap(const std::string& mapName);

    // Gives up every request (a lost link, the end of a run).
    void clear();

private:
    struct File {
        std::string path;
        std::string name;
        SentCommit metadata;  // seq -1 once read, or when never sent
        bool known = false;   // map names read
        std::vector<std::string> maps;
        std::deque<SentCommit> mapRequests;  // for maps[0], maps[1], ...
        size_t nextMap = 0;                  // the map mapRequests.front() is for
        std::exception_ptr failure;
    };
    void drop(File& file);
    // Reads the metadata of file and sends its first maps' requests.
    void prepare(File& file);

    CloudFS* mFs;      // not owned
    FileSync* mSync;   // not owned
    CloudFolder mFolder;
    std::string mSnapshot;
    size_t mDepth;
    std::deque<File> mFiles;  // queued, in download order
    File mCurrent;            // the file being downloaded
    bool mHasCurrent = false;
};
