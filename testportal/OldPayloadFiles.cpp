#include "testportal/OldPayloadFiles.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace testportal {

namespace {

bool isHex(const std::string& text) {
    if (text.empty() || text.size() % 2 != 0) return false;
    for (unsigned char c : text)
        if (!isxdigit(c)) return false;
    return true;
}

std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

bool isSpreadFolder(const std::string& name) { return name.size() == 2 && isHex(name); }

// The names in a folder but "." and "..", each with whether it is a folder.
std::vector<std::pair<std::string, bool>> listFolder(const std::string& path) {
    std::vector<std::pair<std::string, bool>> out;
    DIR* d = opendir(path.c_str());
    if (d == nullptr) throw std::runtime_error("can't list " + path);
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        const std::string name = e->d_name;
        bool folder = lstat((path + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        out.emplace_back(name, folder);
    }
    closedir(d);
    return out;
}

std::string readWhole(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("can't open " + path);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            throw std::runtime_error("can't read " + path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

}  // namespace

OldPayloadFiles::OldPayloadFiles(std::string dir) : mDir(std::move(dir)) {}

void OldPayloadFiles::forEachKind(const std::function<void(int, bool, const std::string&)>& each) {
    DIR* d = opendir(mDir.c_str());
    if (d == nullptr) return;
    std::vector<int> folders;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != 'f' || !isdigit(static_cast<unsigned char>(e->d_name[1]))) continue;
        char* end = nullptr;
        long id = strtol(e->d_name + 1, &end, 10);
        if (*end == '\0' && id > 0 && id <= 0x7fffffff) folders.push_back(static_cast<int>(id));
    }
    closedir(d);
    for (int folder : folders) {
        for (bool map : {false, true}) {
            const std::string path = mDir + "/f" + std::to_string(folder) + (map ? "/maps" : "/chunks");
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) each(folder, map, path);
        }
    }
}

bool OldPayloadFiles::any() {
    bool found = false;
    forEachKind([&found](int, bool, const std::string&) { found = true; });
    return found;
}

void OldPayloadFiles::forEach(const std::function<void(const File&)>& each) {
    forEachKind([&each](int folder, bool map, const std::string& path) {
        File f;
        f.folder = folder;
        f.map = map;
        // The folder's files directly, and those of its spread folders.
        auto take = [&](const std::string& dir, const std::string& name) {
            if (!isHex(name)) return;  // a leftover of a write, never a payload
            f.name = fromHex(name);
            f.data = readWhole(dir + "/" + name);
            each(f);
        };
        for (const auto& entry : listFolder(path)) {
            if (!entry.second) {
                take(path, entry.first);
            } else if (isSpreadFolder(entry.first)) {
                const std::string spread = path + "/" + entry.first;
                for (const auto& inner : listFolder(spread))
                    if (!inner.second) take(spread, inner.first);
            }
        }
    });
}

void OldPayloadFiles::remove() {
    forEachKind([](int, bool, const std::string& path) {
        for (const auto& entry : listFolder(path)) {
            const std::string inner = path + "/" + entry.first;
            if (entry.second) {
                for (const auto& file : listFolder(inner)) unlink((inner + "/" + file.first).c_str());
                if (rmdir(inner.c_str()) != 0) throw std::runtime_error("can't remove " + inner);
            } else if (unlink(inner.c_str()) != 0) {
                throw std::runtime_error("can't remove " + inner);
            }
        }
        if (rmdir(path.c_str()) != 0) throw std::runtime_error("can't remove " + path);
    });
}

}  // namespace testportal
