#pragma once

// The entries a restore placed, so that a name the volume takes for one of
// them (a case-folding or normalising volume: "Readme" reaching "README")
// is never taken for the user's copy of that name and replaced or skipped.
// What stands at a name is one of them when the folder lists no entry of
// that exact name and it is the same entry (see twinnames::alike), or, for
// a plain ASCII name, the folder lists a name of its key that was placed
// (see twinnames::asciiCaseTwins). The
// names placed are kept for the whole run: entries of other folders may
// come between two twins ("Photo.JPG", "Photos/a.jpg", "photo.jpg"). A
// plain ASCII name is kept as a hash of its folder and twin key, and looked
// at on the disk only when a name of its key was placed in its folder (a
// name met for the first time costs one probe); any other name by what
// stands there, in every script the volume may fold. One thread at a time
// (the restore's).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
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
    // rel's folder below root made the one looked at: its hash kept. The
    // offset of rel's leaf.
    size_t reach(const std::string& root, const std::string& rel);
    // A plain ASCII leaf of the folder reached by its twin key, hashed
    // without making the key; never 0.
    uint64_t keyHash(const char* leaf) const;
    // Whether key is among mAsciiKeys; key added there.
    bool hasKey(uint64_t key) const;
    void addKey(uint64_t key);
    // Of the folder dir's entries of leaf's twin key, the one that the
    // entry st standing at leaf is (of its type: its look may be stale);
    // "" when none is, or the folder lists leaf.
    std::string placedAlike(int dir, const std::string& leaf, const struct stat64& st) const;

    // Device, inode; and type, size, modification and change times.
    using Id = std::pair<dev_t, ino64_t>;
    using Look = std::tuple<dev_t, mode_t, off64_t, time_t, long, time_t, long>;
    static Look lookOf(const struct stat64& st);

    std::string mRoot;
    std::string mParent;
    uint64_t mFolder = 0;
    bool mReached = false;
    // The twin keys of the plain ASCII names placed, with their folder: an
    // open table (0 free, at most half full), in one block however many
    // files a run places, none of a node of its own.
    std::vector<uint64_t> mAsciiKeys;
    size_t mKeyCount = 0;
    unsigned mKeyBits = 0;
    // The other names placed, by what stood there once placed, with the
    // hash of their folder.
    using Placed = std::pair<uint64_t, std::string>;
    std::map<Id, Placed> mById;
    std::map<Look, Placed> mByLook;
};
