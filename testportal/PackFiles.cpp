/*
 * Keeps payloads in numbered pack files per folder and reads them back by place. append() only
 * grows a string in memory and gives out the offset the bytes will have in the file; flush()
 * writes the strings, and read() serves a place from the string or the file. While a pack holds
 * anything, heldFrom + held.size() equals end, and the offsets rest on that. Descriptors stay open
 * in mPacks until the destructor, which writes nothing, so flush() has to come before it.
 */
#include "testportal/PackFiles.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "testportal/FileBytes.h"

namespace testportal {

namespace {

const char kPrefix[] = "pack-";

}  // namespace

PackFiles::PackFiles(std::string dir, uint64_t packBytes) : mDir(std::move(dir)), mPackBytes(packBytes) {}

PackFiles::~PackFiles() {
    for (auto& entry : mPacks) close(entry.second.fd);
}

std::string PackFiles::relativePath(int folder, uint32_t pack) {
    return "f" + std::to_string(folder) + "/" + kPrefix + std::to_string(pack);
}

// The returned pointer stays good while other packs are opened, since std::map doesn't move its
// entries. Without create, a file that can't be opened for whatever reason gives nullptr.
PackFiles::Pack* PackFiles::open(int folder, uint32_t pack, bool create) {
    auto it = mPacks.find({folder, pack});
    if (it != mPacks.end()) return &it->second;
    const std::string path = mDir + "/" + relativePath(folder, pack);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        const std::string folderDir = mDir + "/f" + std::to_string(folder);
        if (mkdir(folderDir.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("can't make " + folderDir);
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        if (!create) return nullptr;
        throw std::runtime_error("can't open " + path);
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        throw std::runtime_error("can't look at " + path);
    }
    Pack& p = mPacks[{folder, pack}];
    p.fd = fd;
    // New payloads go after whatever the file already has, including bytes an earlier run left
    // without a record.
    p.end = static_cast<uint64_t>(st.st_size);
    return &p;
}

uint32_t PackFiles::currentPack(int folder) {
    auto it = mCurrent.find(folder);
    if (it != mCurrent.end()) return it->second;
    uint32_t highest = 0;
    const std::string folderDir = mDir + "/f" + std::to_string(folder);
    if (DIR* d = opendir(folderDir.c_str())) {
        const size_t prefix = strlen(kPrefix);
        while (dirent* e = readdir(d)) {
            if (strncmp(e->d_name, kPrefix, prefix) != 0) continue;
            char* end = nullptr;
            unsigned long n = strtoul(e->d_name + prefix, &end, 10);
            // The rest of the name must be a whole number: "pack-12" counts as 12, while "pack-"
            // and "pack-12.tmp" are passed over. No folder or no pack gives 0.
            if (end != e->d_name + prefix && *end == '\0' && n > highest && n <= UINT32_MAX)
                highest = static_cast<uint32_t>(n);
        }
        closedir(d);
    }
    mCurrent[folder] = highest;
    return highest;
}

PackFiles::Place PackFiles::append(int folder, const std::string& data) {
    uint32_t number = currentPack(folder);
    Pack* pack = open(folder, number, true);
    // An empty pack takes a payload of any size, so one larger than mPackBytes still finds a
    // place. With mPackBytes 100 and end 90, 10 bytes still fit, but 20 go to offset 0 of the next
    // pack.
    if (pack->end > 0 && pack->end + data.size() > mPackBytes) {
        mCurrent[folder] = ++number;
        pack = open(folder, number, true);
    }
    // Written before end or held change, so a throw here leaves the pack as it was.
    if (!pack->held.empty() && pack->held.size() + data.size() > kHeldBytes && !writeHeld(*pack))
        throw std::runtime_error("can't write " + relativePath(folder, number));
    Place place;
    place.pack = number;
    place.offset = pack->end;
    place.length = static_cast<uint32_t>(data.size());
    // heldFrom matters only while something is held, so it is set anew with the first payload: at
    // end 100, 30 bytes give heldFrom 100 and end 130.
    if (pack->held.empty()) pack->heldFrom = pack->end;
    pack->held += data;
    pack->end += data.size();
    return place;
}

bool PackFiles::writeHeld(Pack& pack) {
    if (!writeAt(pack.fd, pack.held.data(), pack.held.size(), pack.heldFrom)) return false;
    pack.heldFrom += pack.held.size();
    pack.held.clear();
    return true;
}

void PackFiles::flush() {
    std::string failed;
    // Goes on after a failure, so the other packs still get written; the first one that failed is
    // named in the exception.
    for (auto& entry : mPacks)
        if (!entry.second.held.empty() && !writeHeld(entry.second) && failed.empty())
            failed = relativePath(entry.first.first, entry.first.second);
    if (failed.empty()) return;
    // Nothing may point at what was held: the next payloads take its place.
    for (auto& entry : mPacks) {
        Pack& pack = entry.second;
        if (pack.held.empty()) continue;
        // Only packs whose write failed still hold bytes here. Moving end back to heldFrom gives
        // their offsets out again.
        pack.held.clear();
        pack.end = pack.heldFrom;
        if (ftruncate(pack.fd, static_cast<off_t>(pack.heldFrom)) != 0) {
            // A part written stays as bytes nothing points at.
            struct stat st;
            if (fstat(pack.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > pack.end)
                pack.end = static_cast<uint64_t>(st.st_size);
        }
        pack.heldFrom = pack.end;
    }
    throw std::runtime_error("can't write " + failed);
}

bool PackFiles::read(int folder, const Place& place, std::string& out) {
    Pack* pack = open(folder, place.pack, false);
    if (pack == nullptr) return false;
    // Held bytes are the tail of the pack, so an offset below heldFrom is already in the file.
    if (!pack->held.empty() && place.offset >= pack->heldFrom) {
        const uint64_t at = place.offset - pack->heldFrom;
        if (at + place.length > pack->held.size()) return false;
        out.assign(pack->held, static_cast<size_t>(at), place.length);
        return true;
    }
    out.resize(place.length);
    return readAt(pack->fd, &out[0], out.size(), place.offset);
}

}  // namespace testportal
