/*
 * Gives tests scratch directories that clean up after themselves, plus helpers to read, write,
 * delete and re-own files. A TempDir gets its name from mkdtemp below tempBase(), and its
 * destructor hands the path to removeTree. That notes the starting device and lets TreeRemover
 * recurse, each directory being emptied before it is unlinked. Deletion reports problems through a
 * bool and a message, while creating directories and TempDir::write throw.
 */
#include "testsupport/TempDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Works relative to open directory descriptors, so remove and removeChildren call each other with
// a parent descriptor and a single name. One descriptor stays open per level of depth.
class TreeRemover {
public:
    explicit TreeRemover(std::string* error) : mError(error) {}

    // Removes name (in the directory parent) and what it holds; shown is its
    // full path, for messages.
    bool remove(int parent, const char* name, const std::string& shown, dev_t device) {
        struct stat st;
        if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT || fail(shown);
        if (!S_ISDIR(st.st_mode)) return unlinkat(parent, name, 0) == 0 || errno == ENOENT || fail(shown);
        // A mount point stays, as do the files of the other file system.
        if (st.st_dev != device) return fail(shown, EXDEV);
        // Emptying a directory takes read, write and search permission, so 0500 becomes 0700 here.
        // A failed chmod is not reported itself; the open or unlink that follows shows it.
        if ((st.st_mode & S_IRWXU) != S_IRWXU) fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, 0);
        bool ok = removeChildren(parent, name, shown, device);
        // Tried even after a child failed; the error then still names the child, because fail
        // keeps the first message.
        return (unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT || fail(shown)) && ok;
    }

private:
    bool removeChildren(int parent, const char* name, const std::string& shown, dev_t device) {
        int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return fail(shown);
        DIR* dir = fdopendir(fd);
        if (!dir) {
            close(fd);
            return fail(shown);
        }
        // The whole listing first, before it changes.
        std::vector<std::string> names;
        while (dirent* e = readdir(dir)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        }
        bool ok = true;
        // remove stands before ok, so one failure does not stop the siblings from being removed.
        for (const std::string& n : names) ok = remove(dirfd(dir), n.c_str(), shown + "/" + n, device) && ok;
        closedir(dir);
        return ok;
    }
    // The default argument reads errno at each call, so fail must directly follow the call that
    // failed.
    bool fail(const std::string& shown, int err = errno) {
        if (mError && mError->empty()) *mError = shown + ": " + strerror(err);
        return false;
    }

    std::string* mError;
};

// nftw passes no context to its callback.
uid_t sOwner;
gid_t sGroup;

int chownEntry(const char* path, const struct stat*, int, FTW*) { return lchown(path, sOwner, sGroup); }

}  // namespace

std::string tempBase() {
    const char* base = getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

bool removeTree(const std::string& path, std::string* error) {
    std::string ignored;
    std::string* sink = error ? error : &ignored;
    // fail writes just into an empty string, so text from an earlier call has to go first.
    sink->clear();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        *sink = path + ": " + strerror(errno);
        return false;
    }
    return TreeRemover(sink).remove(AT_FDCWD, path.c_str(), path, st.st_dev);
}

bool chownTree(const std::string& path, uid_t uid, gid_t gid) {
    sOwner = uid;
    sGroup = gid;
    // A nonzero result from chownEntry ends the walk and becomes nftw's result. 16 limits the
    // descriptors nftw holds open, not the depth.
    return nftw(path.c_str(), chownEntry, 16, FTW_PHYS | FTW_MOUNT) == 0;
}

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = tempBase() + "/" + prefix + ".XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("cannot create " + pattern + ": " + strerror(errno));
    mPath = buf.data();
}

TempDir::~TempDir() {
    std::string error;
    if (!removeTree(mPath, &error)) ADD_FAILURE() << "temporary directory left behind: " << error;
}

std::string TempDir::makeDir(const std::string& name) const {
    std::string p = file(name);
    if (mkdir(p.c_str(), 0700) != 0) throw std::runtime_error("cannot create " + p + ": " + strerror(errno));
    return p;
}

std::string TempDir::write(const std::string& name, const std::string& data) const {
    std::string p = file(name);
    if (!writeFile(p, data)) throw std::runtime_error("cannot write " + p);
    return p;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffer, so a late write error still shows in the stream state returned
    // below.
    out.close();
    return static_cast<bool>(out);
}
