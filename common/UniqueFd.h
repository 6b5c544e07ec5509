#pragma once

// Owns one file descriptor and closes it when it goes, so no path of the
// class that holds it can leak the descriptor into a later child program or
// close a number that meanwhile belongs to someone else. Moves, never copies.
// One thread at a time.
class UniqueFd {
public:
    UniqueFd() = default;
    // Takes fd over; a negative value holds nothing.
    explicit UniqueFd(int fd) : mFd(fd < 0 ? -1 : fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : mFd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return mFd; }
    bool valid() const { return mFd >= 0; }
    // Hands the descriptor over to the caller, who closes it.
    int release() {
        int fd = mFd;
        mFd = -1;
        return fd;
    }
    // Closes what it holds, then holds fd. Returns close()'s result (0 when
    // nothing was held).
    int reset(int fd = -1);

private:
    int mFd = -1;
};

// pipe2 with both ends close-on-exec; false (ends untouched) on failure.
bool makeCloexecPipe(UniqueFd& readEnd, UniqueFd& writeEnd);
