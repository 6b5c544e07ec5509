#pragma once

// Holds every opening of a folder, and of the folders and files right in
// it, by any process, until the test lets it through: the state a test
// checks while a scan is half way, however fast the machine. A scan that
// lists the folder waits in the kernel at the next subfolder it opens.
// Uses fanotify's permission events, which need CAP_SYS_ADMIN; the test's
// own process must not open what it holds.

#include <chrono>
#include <deque>
#include <string>

class FolderGate {
public:
    // With reads, each read of a file right in it is held too, before the
    // read takes anything: a reader stops part way through a file.
    explicit FolderGate(const std::string& folder, bool reads = false);
    // Lets everything held, and everything after, through.
    ~FolderGate();
    FolderGate(const FolderGate&) = delete;
    FolderGate& operator=(const FolderGate&) = delete;

    // Whether openings are held; why says what was refused when not.
    bool holding(std::string& why) const;
    // Waits up to limit until an opening is held; the path opened, or ""
    // when none came.
    std::string awaitHeld(std::chrono::milliseconds limit);
    // Whether the oldest held is a read, not an opening.
    bool heldRead() const { return !mReads.empty() && mReads.front(); }
    // Lets the oldest held opening through.
    void pass();
    // Lets openings through until one of path is held (a read of it when
    // read), each waited for up to limit; whether it came.
    bool passUntil(const std::string& path, bool read, std::chrono::milliseconds limit);
    // Lets every held opening through and holds no more.
    void openUp();

private:
    int mFd = -1;
    std::string mWhy;
    std::deque<int> mHeld;  // the event's file descriptors, oldest first
    std::deque<std::string> mPaths;
    std::deque<bool> mReads;
};
