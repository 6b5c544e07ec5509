#pragma once

// The entries a restore placed in the folder it works in, so that a name
// the volume takes for one of them (a case-folding or normalising volume:
// "Readme" reaching "README") is never taken for the user's copy of that
// name and replaced or skipped. What stands at a name is one of them when
// it is the same entry (see twinnames::alike) and the folder lists no
// entry of that exact name. A plain ASCII name is looked at on the disk
// only when a name of its twin key was placed (a name met for the first
// time costs nothing); any other name by what stands there, in every
// script the volume may fold. The files of a folder come together: only
// the last folder's are kept. One thread at a time (the restore's).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

class RestoreTwins {
public:
    // The name of rel's folder this run placed that the entry standing at
    // rel (below root) is; "" when nothing stands there, or something the
    // run did not place.
    std::string twinOf(const std::string& root, const std::string& rel);
    // What stands at rel now was placed there by this run.
    void placed(const std::string& root, const std::string& rel);

private:
    // The names kept forgotten when rel's folder is another than the last.
    void reach(const std::string& root, const std::string& rel);
    // A hash of a plain ASCII leaf's twin key, made without the key.
    static uint64_t keyHash(const std::string& leaf);

    // Device, inode; and type, size, modification and change times.
    using Id = std::pair<dev_t, ino64_t>;
    using Look = std::tuple<dev_t, mode_t, off64_t, time_t, long, time_t, long>;
    static Look lookOf(const struct stat64& st);

    std::string mRoot;
    std::string mParent;
    bool mReached = false;
    // Plain ASCII names placed in the folder, and where each stands there
    // by the hash of its twin key: a name met for the first time costs one
    // probe.
    std::vector<std::string> mAscii;
    std::unordered_multimap<uint64_t, size_t> mAsciiByKey;
    // The other names placed, by what stood there once placed.
    std::map<Id, std::string> mById;
    std::map<Look, std::string> mByLook;
};
