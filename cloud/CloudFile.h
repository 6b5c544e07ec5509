#pragma once

#include <cstring>
#include <string>

#include "common/FSUtils.h"

// One entry of a cloud listing or a cache query.
class CloudFile {
public:
    CloudFile() { memset(&info, 0, sizeof(info)); }

    // path and name joined by "/", either alone when the other is empty.
    std::string getFileFullName() const;

    std::string path;  // share name and directories, no leading or trailing '/'
    std::string name;
    std::string md5;   // the metadata MD5, 32 lower-case hex digits
    FSUtils::FileInfo info;
    std::string metadata;  // the metadata text (CloudUtils)
    // False for a changed entry of a cache of which the cloud holds no
    // version yet.
    bool stored = true;
    // A restore's entry whose local file was described as this one: only
    // its content may differ.
    bool localAlike = false;
};

// Walks cloud entries: listings, cache queries and restore walks. next()
// returns the held entry, overwritten by the following call, or null at the
// end. Whoever receives an iterator deletes it. One thread at a time.
class CloudFilesIterator {
public:
    virtual ~CloudFilesIterator();

    CloudFile* next() { return nextImpl() ? &mCurrent : nullptr; }

protected:
    // Fills mCurrent with the next entry; false at the end.
    virtual bool nextImpl() = 0;

    CloudFile mCurrent;
};

// Compares two paths over the length of the shorter: a path is equivalent to
// every longer path that begins with it.
struct dir_cmp_str {
    bool operator()(const std::string& a, const std::string& b) const {
        size_t n = a.size() < b.size() ? a.size() : b.size();
        return memcmp(a.data(), b.data(), n) < 0;
    }
};
