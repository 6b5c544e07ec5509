#pragma once

// The cloud store's payload files: one per chunk, named by the hex of its
// id, below DIR/f<folder>/chunks (and the maps a store kept as files before
// they went into its database, below DIR/f<folder>/maps). The files are
// spread over 256 folders ("00" to "ff", a one-byte hash of the name), so
// that no folder grows to tens of thousands of entries, whose lookups cost
// the kernel more than the write itself. A store written before the spread
// (every file directly in chunks/ or maps/) is moved into it when a folder
// is first used.
//
// A payload is written in place, without a file beside it renamed over: a
// stop (SIGTERM) waits for the request at hand, a write that fails leaves
// no file, and a test stand-in need not survive a crash of its own.
//
// Not thread-safe: the cloud store calls it under its lock.

#include <map>
#include <string>
#include <utility>

namespace testportal {

class PayloadFiles {
public:
    explicit PayloadFiles(std::string dir);
    ~PayloadFiles();
    PayloadFiles(const PayloadFiles&) = delete;
    PayloadFiles& operator=(const PayloadFiles&) = delete;

    bool exists(int folder, const std::string& name, bool map);
    // The whole payload; false when there is none.
    bool read(int folder, const std::string& name, bool map, std::string& out);
    // Throws when the payload can't be written whole (and leaves none).
    void write(int folder, const std::string& name, bool map, const std::string& data);

    // The file's path below the folder's chunks/ or maps/: "xx/<hex>".
    static std::string relativePath(const std::string& name);

private:
    // The descriptor of a folder's chunks/ or maps/, made and opened once.
    int kindFd(int folder, bool map);

    std::string mDir;
    std::map<std::pair<int, bool>, int> mFds;
};

}  // namespace testportal
