/*
 * Turns openings, and reads if asked, into events that wait in the kernel for an answer. awaitHeld
 * collects them in three queues kept in step, pass answers the oldest and drops it from all three,
 * and passUntil alternates the two until the wanted one is in front. Whoever caused an event stays
 * blocked until its answer is written or the group's descriptor is closed.
 */
#include "testsupport/FolderGate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "testsupport/Deadline.h"

FolderGate::FolderGate(const std::string& folder, bool reads) {
    // Permission events need a content class group; non-blocking reads let awaitHeld keep its own
    // time limit.
    mFd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
    if (mFd < 0) {
        mWhy = std::string("fanotify_init: ") + strerror(errno);
        return;
    }
    const uint64_t mask = FAN_OPEN_PERM | FAN_ONDIR | FAN_EVENT_ON_CHILD | (reads ? FAN_ACCESS_PERM : 0);
    if (fanotify_mark(mFd, FAN_MARK_ADD, mask, AT_FDCWD, folder.c_str()) != 0) {
        mWhy = "fanotify_mark " + folder + ": " + strerror(errno);
        close(mFd);
        mFd = -1;
    }
}

FolderGate::~FolderGate() { openUp(); }

bool FolderGate::holding(std::string& why) const {
    why = mWhy;
    return mFd >= 0;
}

std::string FolderGate::awaitHeld(std::chrono::milliseconds limit) {
    Deadline deadline(limit);
    // One read can bring several events, so later calls return the front one without reading until
    // pass has emptied the queue.
    while (mHeld.empty() && mFd >= 0) {
        alignas(fanotify_event_metadata) char buffer[4096];
        ssize_t got = read(mFd, buffer, sizeof buffer);
        if (got < 0 && errno == EAGAIN) {
            if (deadline.passed()) break;
            pollfd p{mFd, POLLIN, 0};
            poll(&p, 1, deadline.leftMs());
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (; FAN_EVENT_OK(event, got); event = FAN_EVENT_NEXT(event, got)) {
            // An event without a descriptor, such as a queue overflow, has nothing to answer.
            if (event->fd < 0) continue;
            char path[4096] = "";
            const std::string link = "/proc/self/fd/" + std::to_string(event->fd);
            ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
            mPaths.push_back(std::string(path, n > 0 ? static_cast<size_t>(n) : 0));
            mHeld.push_back(event->fd);
            mReads.push_back((event->mask & FAN_ACCESS_PERM) != 0);
        }
    }
    return mPaths.empty() ? "" : mPaths.front();
}

void FolderGate::pass() {
    if (mHeld.empty()) return;
    fanotify_response answer{mHeld.front(), FAN_ALLOW};
    if (write(mFd, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) {
        // Closing the group below lets it through all the same.
    }
    // The answer names the event by this descriptor, so the close has to follow the write.
    close(mHeld.front());
    mHeld.pop_front();
    mPaths.pop_front();
    mReads.pop_front();
}

// The match stays held, for the caller to pass. The limit starts anew for each opening: with 5
// others ahead of path the wait can take 6 limits.
bool FolderGate::passUntil(const std::string& path, bool read, std::chrono::milliseconds limit) {
    for (int i = 0; i < 1000; ++i) {
        const std::string held = awaitHeld(limit);
        if (held.empty()) return false;
        if (held == path && heldRead() == read) return true;
        pass();
    }
    return false;
}

void FolderGate::openUp() {
    while (!mHeld.empty()) pass();
    // With the group gone, the kernel lets through whatever came meanwhile.
    if (mFd >= 0) close(mFd);
    // From here awaitHeld returns at once and a second openUp does nothing.
    mFd = -1;
}
