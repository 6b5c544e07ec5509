#include "testportal/FolderWatch.h"

#include <dirent.h>
#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

namespace testportal {

namespace {

// A name made, written or moved in is there; one removed or moved out is not.
const uint32_t kThere = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE;
const uint32_t kGone = IN_DELETE | IN_MOVED_FROM;

}  // namespace

FolderWatch::FolderWatch(const std::string& dir, std::string prefix) : mDir(dir), mPrefix(std::move(prefix)) {
    mFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (mFd >= 0 && inotify_add_watch(mFd, dir.c_str(), kThere | kGone | IN_ONLYDIR) < 0) {
        close(mFd);
        mFd = -1;
    }
    // Watched first, then listed: a file made in between is in one or both.
    std::lock_guard<std::mutex> lock(mLock);
    listLocked();
}

FolderWatch::~FolderWatch() {
    if (mFd >= 0) close(mFd);
}

bool FolderWatch::mayExist(const std::string& name) {
    std::lock_guard<std::mutex> lock(mLock);
    return mFd < 0 || mThere.count(name) > 0;
}

void FolderWatch::listLocked() {
    mThere.clear();
    DIR* d = opendir(mDir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d))
        if (strncmp(e->d_name, mPrefix.c_str(), mPrefix.size()) == 0) mThere.insert(e->d_name);
    closedir(d);
}

void FolderWatch::catchUp() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mFd < 0) return;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(mFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nothing more (EAGAIN)
        bool lost = false;
        for (ssize_t at = 0; at < n;) {
            const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_IGNORED) {
                // The folder itself went: no more notices, look every time.
                close(mFd);
                mFd = -1;
                return;
            }
            if (e->mask & IN_Q_OVERFLOW) lost = true;
            if (e->len == 0 || strncmp(e->name, mPrefix.c_str(), mPrefix.size()) != 0) continue;
            if (e->mask & kGone) mThere.erase(e->name);
            else if (e->mask & kThere) mThere.insert(e->name);
        }
        if (lost) listLocked();  // notices were dropped: look again
    }
}

}  // namespace testportal
