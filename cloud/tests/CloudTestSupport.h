#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "common/StringUtils.h"

// Helpers shared by the cloud engine's tests.
namespace cloudtest {

// Reproducible pseudo-random bytes.
inline std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(rng() & 0xff);
    return out;
}

// Half random, half text-like, in alternating 1 MiB stretches.
inline std::string mixedData(size_t size) {
    std::mt19937 rng(2024);
    const char* words[] = {"backup", "snapshot", "the", "folder", "chunk", "of", "portal",
                           "and", "restore", "a", "file", "data", "volume", "device"};
    std::string out;
    out.reserve(size);
    const size_t stretch = 1 << 20;
    while (out.size() < size) {
        size_t end = std::min(size, out.size() + stretch);
        bool text = (out.size() / stretch) % 2 == 1;
        while (out.size() < end) {
            if (text) {
                out += words[rng() % 14];
                out += (rng() % 12 == 0) ? '\n' : ' ';
            } else {
                uint32_t r = rng();
                out.append(reinterpret_cast<const char*>(&r), 4);
            }
        }
        out.resize(end);
    }
    return out;
}

// The target of the link at path; empty when there is none.
inline std::string linkText(const std::string& path) {
    char text[4096];
    ssize_t n = readlink(path.c_str(), text, sizeof(text));
    return n < 0 ? std::string() : std::string(text, static_cast<size_t>(n));
}

// Whether dir's file system leaves a hole in a file whose size was set.
inline bool keepsHoles(const std::string& dir) {
    std::string probe = dir + "/hole-probe";
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st;
    bool holes = ftruncate(fd, 1 << 20) == 0 && fstat(fd, &st) == 0 && st.st_blocks == 0;
    close(fd);
    unlink(probe.c_str());
    return holes;
}

inline std::string hex(const std::string& bytes) {
    return StringUtils::hexEncode(bytes.data(), static_cast<unsigned>(bytes.size()));
}

inline std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Standard output of a shell command, trimmed of its line end.
inline std::string runCommand(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// HMAC-SHA1 of a file's bytes by the openssl command, as lower-case hex.
inline std::string opensslHmacSha1(const std::string& file, const std::string& key) {
    std::string out = runCommand("openssl mac -digest SHA1 -macopt hexkey:" + hex(key) +
                                 " -in '" + file + "' HMAC 2>/dev/null");
    return lower(out);
}

// Overwrites the first 4 KiB of an SQLite file in place, as a disk error
// may: its header and first page are lost, the file and its inode stay. A
// connection open on the file meets it at its next read.
inline bool damageHead(const std::string& db) {
    FILE* f = fopen(db.c_str(), "r+b");
    if (f == nullptr) return false;
    const std::string junk(4096, 'x');
    bool ok = fwrite(junk.data(), 1, junk.size(), f) == junk.size();
    return fclose(f) == 0 && ok;
}

// Damages an SQLite file past its first page (the header and the schema
// stay): the rows can no longer be read. With announce, the header's change
// counter moves on too, so that a connection open on the file drops the
// pages it holds at its next read. False when there is no such page.
inline bool damageRows(const std::string& db, bool announce = false) {
    FILE* f = fopen(db.c_str(), "r+b");
    if (f == nullptr) return false;
    bool ok = fseek(f, 0, SEEK_END) == 0;
    long size = ok ? ftell(f) : -1;
    ok = size > 4096 && fseek(f, 4096, SEEK_SET) == 0;
    if (ok) {
        std::string junk(static_cast<size_t>(size - 4096), '\xff');
        ok = fwrite(junk.data(), 1, junk.size(), f) == junk.size();
    }
    unsigned char counter[4];
    if (ok && announce) {
        ok = fseek(f, 24, SEEK_SET) == 0 && fread(counter, 1, 4, f) == 4;
        for (int i = 3; ok && i >= 0 && ++counter[i] == 0; --i) {
        }
        ok = ok && fseek(f, 24, SEEK_SET) == 0 && fwrite(counter, 1, 4, f) == 4;
    }
    return fclose(f) == 0 && ok;
}

}  // namespace cloudtest
