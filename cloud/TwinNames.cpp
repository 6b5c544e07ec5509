/*
 * Decides whether two names in a folder reach one entry, as on a volume that folds case or
 * normalises. Spelling alone gives a coarse first grouping, and the disk has the last word: fresh
 * looks at both names are compared, then the folder's listing settles it, since a name listed as
 * spelled is an entry of its own. Nothing is kept between calls, and a folder that can't be listed
 * yields no twin.
 */
#include "cloud/TwinNames.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

std::string twinnames::key(const std::string& leaf) {
    std::string out;
    out.reserve(leaf.size());
    size_t before = 0;  // the key's size before the last character
    for (size_t i = 0; i < leaf.size();) {
        const unsigned char c = static_cast<unsigned char>(leaf[i]);
        // Plain ASCII, as most names are: no decoding.
        if (c < 0x80) {
            before = out.size();
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
            ++i;
            continue;
        }
        const size_t n = c >= 0xC0 && c < 0xE0 && i + 1 < leaf.size() ? 2 : 1;
        // É is C3 89, so (0x3 << 6) | 0x09 gives 0xC9. A lead byte that ends the name has no
        // second byte to read and counts alone.
        const unsigned cp = n == 2 ? ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(leaf[i + 1]) & 0x3Fu) : c;
        const char* const as = leaf.data() + i;
        i += n;
        // A joining mark takes the letter before it along: "Cafe" plus U+0301 shrinks from "cafe"
        // to "caf", which is also what the ready-made é leaves. A second mark finds the size
        // already cut.
        if (cp >= 0x300 && cp <= 0x36F) {
            out.resize(before);
            continue;
        }
        // Noted even when the letter is then dropped, so that a mark after it doesn't cut the
        // letter before.
        before = out.size();
        unsigned folded = cp;
        if (cp >= 'A' && cp <= 'Z') folded = cp + 0x20;
        else if (cp >= 0x391 && cp <= 0x3A9) folded = cp + 0x20;
        else if (cp >= 0x410 && cp <= 0x42F) folded = cp + 0x20;
        // й (0x439) is и with a mark, so it goes as the accented letters do; Α, folded to 0x3B1,
        // stays.
        if ((cp >= 0xC0 && cp <= 0x24F) || (cp >= 0x386 && cp <= 0x3CE && folded < 0x3B1) ||
            (cp >= 0x3CA && cp <= 0x3CE) || (cp >= 0x400 && cp <= 0x40F) || (cp >= 0x450 && cp <= 0x45F) ||
            folded == 0x439) {
            continue;
        }
        // Α (0x391) folds to 0x3B1, written as 0xC0 | 0xE and 0x80 | 0x31: CE B1.
        if (folded == cp) out.append(as, n);
        else if (folded < 0x80) out += static_cast<char>(folded);
        else out += {static_cast<char>(0xC0 | (folded >> 6)), static_cast<char>(0x80 | (folded & 0x3F))};
    }
    return out;
}

std::string twinnames::bucket(const std::string& leaf) {
    for (char c : leaf)
        if (static_cast<unsigned char>(c) >= 0x80) return std::string(1, '\x01');
    return key(leaf);
}

bool twinnames::lookNow(int dir, const char* name, struct stat64* st) {
    struct statx sx;
    if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC,
                STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME, &sx) != 0) {
        // A kernel or library without it: the cached look.
        return errno == ENOSYS && ::fstatat64(dir, name, st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    *st = {};
    // Only the fields set here hold values; the rest, such as the owner, stay zero.
    st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st->st_ino = sx.stx_ino;
    st->st_mode = sx.stx_mode;
    st->st_size = static_cast<off64_t>(sx.stx_size);
    st->st_mtim.tv_sec = static_cast<time_t>(sx.stx_mtime.tv_sec);
    st->st_mtim.tv_nsec = sx.stx_mtime.tv_nsec;
    st->st_ctim.tv_sec = static_cast<time_t>(sx.stx_ctime.tv_sec);
    st->st_ctim.tv_nsec = sx.stx_ctime.tv_nsec;
    return true;
}

// True for two hard links as well, so twinAmong asks the listing before it believes it.
bool twinnames::alike(const struct stat64& a, const struct stat64& b) {
    if (a.st_dev != b.st_dev || (a.st_mode & S_IFMT) != (b.st_mode & S_IFMT)) return false;
    return a.st_ino == b.st_ino ||
           (a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
            a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
            a.st_ctim.tv_nsec == b.st_ctim.tv_nsec);
}

bool twinnames::asciiCaseTwins(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || ::strcasecmp(a.c_str(), b.c_str()) != 0) return false;
    for (char c : a)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    for (char c : b)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool twinnames::lists(int dir, const std::string& leaf, const struct stat64* st, std::string* other) {
    // A description of its own: a held one's offset stays untouched.
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // True on failure, with other untouched, makes twinAmong report no twin.
    if (fd < 0) return true;
    // Once this succeeds, the stream owns fd and closedir closes it.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return true;
    }
    bool found = false;
    std::string alikeName;
    // The search goes on past a likeness, since leaf itself may be listed later and then wins.
    while (struct dirent* e = ::readdir(d)) {
        if (leaf == e->d_name) {
            found = true;
            break;
        }
        struct stat64 es;
        if (st != nullptr && alikeName.empty() && std::string(".") != e->d_name &&
            std::string("..") != e->d_name &&
            ::fstatat64(dir, e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0 && alike(es, *st)) {
            alikeName = e->d_name;
        }
    }
    ::closedir(d);
    if (!found && other != nullptr) *other = alikeName;
    return found;
}

std::string twinnames::twinAmong(int dir, const std::string& name, const std::vector<std::string>& others,
                                 bool folders) {
    struct stat64 st;
    // Nothing there yet is no twin: the common case, one look.
    if (!lookNow(dir, name.c_str(), &st)) return "";
    for (const std::string& other : others) {
        struct stat64 ost;
        if (other == name || !lookNow(dir, other.c_str(), &ost) ||
            S_ISDIR(ost.st_mode) != folders || S_ISDIR(st.st_mode) != folders ||
            (!asciiCaseTwins(name, other) && !alike(st, ost))) {
            continue;
        }
        // An entry listed under its own name is itself, however alike.
        return lists(dir, name, nullptr, nullptr) ? "" : other;
    }
    return "";
}
