#pragma once

// The cloud store's chunk payloads, appended one after another to pack
// files, DIR/f<folder>/pack-<n>; a pack that reached kPackBytes is followed
// by the next number. Where a payload went (pack, offset, length) is kept
// by the caller, in the store's database: a file made per payload cost the
// kernel more than the whole rest of a Block Put.
//
// Appended payloads are held in memory and written by flush(), one write
// per pack for all a transaction appended: a write per payload cost the
// test portal more than the rest of its Block Put.
//
// The caller records a payload's place once append returned and calls
// flush() before that record becomes visible (its transaction commits);
// the commit says the payload is stored. A crash of the program may leave
// bytes no row points at, never a row whose bytes are not there.
//
// Not thread-safe: the cloud store calls it under its lock. One writer per
// store folder (the program); other instances may read.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace testportal {

class PackFiles {
public:
    // Past this a pack takes no more payloads; 32-bit offsets stay far away.
    static const uint64_t kPackBytes = uint64_t(256) << 20;

    struct Place {
        uint32_t pack = 0;
        uint64_t offset = 0;
        uint32_t length = 0;
    };

    // packBytes: a smaller size for tests.
    explicit PackFiles(std::string dir, uint64_t packBytes = kPackBytes);
    ~PackFiles();
    PackFiles(const PackFiles&) = delete;
    PackFiles& operator=(const PackFiles&) = delete;

    // Past this much held in a pack, its held payloads are written before
    // it takes another.
    static const size_t kHeldBytes = size_t(1) << 20;

    // Appends a payload to the folder's pack, held until flush(); throws
    // when held payloads had to be written and could not (they stay held,
    // this one is not appended).
    Place append(int folder, const std::string& data);
    // Writes every held payload. Throws when one can't be written whole;
    // then every payload held is dropped and its place taken by the next.
    void flush();
    // The payload at place, held or written; false when the pack lacks
    // those bytes.
    bool read(int folder, const Place& place, std::string& out);

    // The pack file's path below DIR.
    static std::string relativePath(int folder, uint32_t pack);

private:
    struct Pack {
        int fd = -1;
        uint64_t end = 0;  // where the next payload goes
        uint64_t heldFrom = 0;  // where the held bytes go
        std::string held;
    };
    // The pack open, made when create is set; nullptr when missing.
    Pack* open(int folder, uint32_t pack, bool create);
    // The folder's pack that takes payloads: the highest number there.
    uint32_t currentPack(int folder);
    // Writes the pack's held bytes; false when they can't be written whole
    // (they stay held).
    bool writeHeld(Pack& pack);

    std::string mDir;
    uint64_t mPackBytes;
    std::map<std::pair<int, uint32_t>, Pack> mPacks;
    std::map<int, uint32_t> mCurrent;  // by folder, once looked up
};

}  // namespace testportal
