/*
 * Keeps each payload in a file of its own, reached through a cached descriptor of its chunks or
 * maps folder. kindFd() makes the folders, opens the descriptor and moves flat files into spread
 * folders before any lookup, so relativePath() is the one place to look. For that reason even
 * exists() and read() may create folders, move files or throw on first use. The descriptors stay
 * open until the destructor.
 */
#include "testportal/PayloadFiles.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "testportal/Wire.h"

namespace testportal {

namespace {

// The folder of a file name: FNV-1a folded to one byte, two hex digits.
std::string spreadFolder(const std::string& fileName) {
    // The result must not change for a given name: files are found again by computing it anew.
    // Folding XORs the four bytes of h, so 0x12345678 gives 0x78 ^ 0x56 ^ 0x34 ^ 0x12 = 0x08,
    // folder "08".
    uint32_t h = 2166136261u;
    for (unsigned char c : fileName) h = (h ^ c) * 16777619u;
    return toHex(std::string(1, static_cast<char>((h ^ (h >> 8) ^ (h >> 16) ^ (h >> 24)) & 0xff)));
}

bool isSpreadFolder(const char* name) {
    return strlen(name) == 2 && isxdigit(static_cast<unsigned char>(name[0])) &&
           isxdigit(static_cast<unsigned char>(name[1]));
}

void makeDir(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("can't make " + path);
}

// Files left directly in a folder by the layout before the spread go into
// their spread folders.
void spreadFlatFiles(int fd, const std::string& path) {
    // A second descriptor is opened because closedir() closes the one given to fdopendir(), while
    // fd must stay open for the caller.
    int listFd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = listFd < 0 ? nullptr : fdopendir(listFd);
    if (d == nullptr) {
        if (listFd >= 0) close(listFd);
        throw std::runtime_error("can't list " + path);
    }
    // Names are collected first and moved afterwards, since adding and renaming entries during
    // readdir() could make it skip or repeat some.
    std::vector<std::string> flat;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || isSpreadFolder(e->d_name)) continue;
        struct stat st;
        // Only regular files move; other folders and symbolic links stay where they are.
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) flat.push_back(e->d_name);
    }
    closedir(d);
    for (const std::string& name : flat) {
        const std::string folder = spreadFolder(name);
        if (mkdirat(fd, folder.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("can't make " + path + "/" + folder);
        // Each move stands alone: after a failure the files already moved stay moved, and the next
        // first use handles the rest.
        if (renameat(fd, name.c_str(), fd, (folder + "/" + name).c_str()) != 0)
            throw std::runtime_error("can't move " + path + "/" + name);
    }
}

}  // namespace

PayloadFiles::PayloadFiles(std::string dir) : mDir(std::move(dir)) {}

PayloadFiles::~PayloadFiles() {
    for (auto& entry : mFds) close(entry.second);
}

std::string PayloadFiles::relativePath(const std::string& name) {
    const std::string file = toHex(name);
    return spreadFolder(file) + "/" + file;
}

int PayloadFiles::kindFd(int folder, bool map) {
    auto it = mFds.find({folder, map});
    if (it != mFds.end()) return it->second;
    const std::string folderDir = mDir + "/f" + std::to_string(folder);
    const std::string path = folderDir + (map ? "/maps" : "/chunks");
    makeDir(folderDir);
    makeDir(path);
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("can't open " + path);
    try {
        spreadFlatFiles(fd, path);
    } catch (...) {
        close(fd);
        throw;
    }
    // Recorded only after the spread succeeded, so a failed attempt is made again on the next call
    // rather than leaving flat files unseen.
    mFds[{folder, map}] = fd;
    return fd;
}

bool PayloadFiles::exists(int folder, const std::string& name, bool map) {
    return faccessat(kindFd(folder, map), relativePath(name).c_str(), F_OK, 0) == 0;
}

bool PayloadFiles::read(int folder, const std::string& name, bool map, std::string& out) {
    int fd = openat(kindFd(folder, map), relativePath(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok) {
        // Its size first, so the payload is read into place with one call.
        out.resize(static_cast<size_t>(st.st_size));
        size_t at = 0;
        // A read may return fewer bytes than asked, so it repeats until the size is reached. An
        // end of file before that counts as failure, and out then holds no usable payload.
        while (ok && at < out.size()) {
            ssize_t n = ::read(fd, &out[at], out.size() - at);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) at += static_cast<size_t>(n);
        }
    }
    close(fd);
    return ok;
}

void PayloadFiles::write(int folder, const std::string& name, bool map, const std::string& data) {
    const int dirFd = kindFd(folder, map);
    const std::string relative = relativePath(name);
    // O_TRUNC replaces a payload of the same name. The old one is gone as soon as the file opens,
    // even if the write then fails.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    int fd = openat(dirFd, relative.c_str(), flags, 0600);
    // ENOENT means the spread folder is missing. Trying the file first saves a mkdirat() on every
    // write to a folder that exists.
    if (fd < 0 && errno == ENOENT) {
        // Its spread folder is made with its first file.
        if (mkdirat(dirFd, relative.substr(0, 2).c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("can't make the folder of " + relative);
        fd = openat(dirFd, relative.c_str(), flags, 0600);
    }
    if (fd < 0) throw std::runtime_error("can't write " + relative);
    size_t at = 0;
    while (at < data.size()) {
        ssize_t n = ::write(fd, data.data() + at, data.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    // close() can report a write error that write() didn't, so its result counts too.
    bool closed = close(fd) == 0;
    if (at < data.size() || !closed) {
        // No part of a payload is ever taken for the whole.
        unlinkat(dirFd, relative.c_str(), 0);
        throw std::runtime_error("can't write " + relative);
    }
}

}  // namespace testportal
