#include "testportal/FileBytes.h"

#include <errno.h>
#include <unistd.h>

namespace testportal {

bool writeAt(int fd, const char* data, size_t n, uint64_t offset) {
    for (size_t at = 0; at < n;) {
        ssize_t done = pwrite(fd, data + at, n - at, static_cast<off_t>(offset + at));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        at += static_cast<size_t>(done);
    }
    return true;
}

bool readAt(int fd, char* out, size_t n, uint64_t offset) {
    for (size_t at = 0; at < n;) {
        ssize_t done = pread(fd, out + at, n - at, static_cast<off_t>(offset + at));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        at += static_cast<size_t>(done);
    }
    return true;
}

}  // namespace testportal
