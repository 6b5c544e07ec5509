/*
 * Writes a file by way of a temporary one and reads a file whole, using plain POSIX calls. A write
 * runs in a fixed order: fill the temporary file, sync it, close it, rename it, then sync the
 * directory. Renaming before the data is synced could leave the new name on incomplete content
 * after a power loss.
 */
#include "db/AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/Dlog.h"

namespace {

// write() may take fewer bytes than asked, so the loop continues from done; a signal before
// anything is written just repeats the call.
bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Makes the rename itself durable.
void syncDirectoryOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    // "a/b" gives "a", "/b" gives "/", and "b" gives ".".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

bool AtomicFile::write(const std::string& path, const std::string& data) {
    std::string temp = path + ".new";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        DlogFunc(DLOG_ERROR, "Cannot create %s: errno %d", temp.c_str(), errno);
        return false;
    }
    // Keeps the first failure: later steps are skipped or leave it alone, though the descriptor is
    // closed in either case.
    int err = 0;
    if (!writeAll(fd, data) || ::fsync(fd) != 0) err = errno ? errno : EIO;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        DlogFunc(DLOG_ERROR, "Cannot write %s: errno %d", path.c_str(), err);
        ::unlink(temp.c_str());
        return false;
    }
    syncDirectoryOf(path);
    return true;
}

bool AtomicFile::read(const std::string& path, std::string& data) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // The caller's string changes only after a complete read.
    data.swap(out);
    return true;
}
