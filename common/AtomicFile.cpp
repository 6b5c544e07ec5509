/*
 * Replaces, writes and reads whole files with POSIX calls. A replacement goes through a fixed
 * order: create a uniquely named file beside the target, write it, sync it, close it, rename it
 * over the target, then sync the directory. Each function collects the first failure in a local
 * err, so that the descriptor is closed and a temporary file removed before the error is reported.
 * The cleanup of stale files relies on the same name mark that createTemp uses, so the two must
 * change together.
 */
#include "common/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "common/SystemError.h"

namespace {

// Temporary files are named path + kTempMark + pid + "." + a counter.
const char kTempMark[] = ".new.";

// Loops because one call may take only part of the data. On false, errno is set for the caller,
// also when write() returns 0 and sets none itself.
bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Works on the text alone: "db.xml" gives ".", "/db.xml" gives "/" and "/a/db.xml" gives "/a".
std::string directoryOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Makes the rename itself durable.
void syncDirectoryOf(const std::string& path) {
    int fd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new content is already in place by now, so a failure here is not reported and write()
    // still returns true.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Creates a temporary file beside path that no other writer uses; its
// descriptor, or -1 with errno set.
int createTemp(const std::string& path, std::string& temp) {
    // Shared by the threads of the process, so no two get the same number; the process id in the
    // name keeps processes apart.
    static std::atomic<unsigned> counter(0);
    std::string stem = path + kTempMark + StringUtils::i2s(static_cast<int>(getpid())) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Left behind by a killed process whose id this one now has.
        temp = stem + StringUtils::i2s(static_cast<int>(counter++));
        // O_EXCL makes the open fail on an existing name instead of reusing that file. The rename
        // keeps this file's mode, so the target ends up with it rather than its old one.
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Only a taken name is worth another try; any other error would meet the next name as
        // well.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

namespace AtomicFile {

bool write(const std::string& path, const std::string& data, int* error) {
    std::string temp;
    int fd = createTemp(path, temp);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        // The sync has to come before the rename, or a power loss could leave the final name on a
        // file whose bytes never reached the disk.
        if (!writeAll(fd, data) || ::fsync(fd) != 0) err = errno ? errno : EIO;
        if (::close(fd) != 0 && !err) err = errno;
        if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
        // errno is already saved in err, so this call cannot disturb it. After a successful rename
        // the temporary name is gone and there is nothing to remove.
        if (err) ::unlink(temp.c_str());
    }
    if (err) {
        DlogFunc(DLOG_ERROR, "Cannot write %s: %s", path.c_str(), errorText(err).c_str());
        if (error) *error = err;
        return false;
    }
    syncDirectoryOf(path);
    return true;
}

bool writeScratch(const std::string& path, const std::string& data, int* error) {
    // Never through a link, into something that is no file, or waiting on a
    // pipe.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        // Asks the open descriptor, not the path, so the file checked is the very one that is
        // written.
        struct stat status;
        if (::fstat(fd, &status) != 0)
            err = errno;
        else if (!S_ISREG(status.st_mode))
            err = kNotRegular;
        else if (!writeAll(fd, data))
            err = errno ? errno : EIO;
        if (::close(fd) != 0 && !err) err = errno;
    }
    if (err) {
        DlogFunc(DLOG_ERROR, "Cannot write %s: %s", path.c_str(), errorText(err).c_str());
        if (error) *error = err;
        return false;
    }
    return true;
}

bool read(const std::string& path, std::string& data, int* error, size_t limit) {
    // Not blocking: opening a named pipe would wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    std::string out;
    if (fd >= 0) {
        // The size is checked before any memory is taken for it. A file of exactly limit bytes is
        // accepted, and max_size() bounds the default limit so that resize() isn't asked for an
        // impossible length.
        struct stat status;
        if (::fstat(fd, &status) != 0) {
            err = errno;
        } else if (!S_ISREG(status.st_mode)) {
            err = kNotRegular;
        } else if (static_cast<unsigned long long>(status.st_size) > std::min(limit, out.max_size())) {
            err = EFBIG;
        } else {
            out.resize(static_cast<size_t>(status.st_size));
            size_t done = 0;
            while (done < out.size()) {
                ssize_t n = ::read(fd, &out[done], out.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    err = errno;
                    break;
                }
                if (n == 0) break;  // shrunk since it was opened
                done += static_cast<size_t>(n);
            }
            // Drops the unread tail: if 100 bytes were expected and the file ended after 60, 60
            // remain.
            out.resize(done);
        }
        ::close(fd);
    }
    if (err) {
        if (error) *error = err;
        return false;
    }
    // The caller's string changes only here, so a failed read leaves it as it was.
    data.swap(out);
    return true;
}

std::string errorText(int error) {
    // kNotRegular is no errno, so the system has no text for it.
    return error == kNotRegular ? "not a regular file" : systemErrorText(error);
}

void removeStaleTemps(const std::string& path) {
    std::string dir = directoryOf(path);
    std::string::size_type slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The trailing dot of the mark matters: for "db.xml" it matches "db.xml.new.9.17" but neither
    // "db.xml.newer" nor "db.xml.gz.new.5.1".
    std::string prefix = name + kTempMark;
    // The one shared name that earlier versions used.
    std::string shared = name + ".new";
    std::unique_ptr<DIR, int (*)(DIR*)> cursor(::opendir(dir.c_str()), ::closedir);
    if (!cursor) return;
    while (dirent* entry = ::readdir(cursor.get())) {
        if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0 && shared != entry->d_name)
            continue;
        std::string stale = dir + "/" + entry->d_name;
        if (::unlink(stale.c_str()) == 0)
            DlogFunc(DLOG_INFO, "Removed %s, left behind by an interrupted write", stale.c_str());
    }
}

}  // namespace AtomicFile
