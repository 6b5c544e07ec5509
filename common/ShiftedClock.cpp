/*
 * Adds a number of seconds, read from a shared file mapping, to the system clocks. map() attaches
 * the file once, and a later write() to it shows in the next clock reading.
 */
#include "common/ShiftedClock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/UniqueFd.h"

namespace {

timespec shifted(timespec ts, int32_t seconds) {
    // Only whole seconds move, so tv_nsec stays in range for negative shifts too.
    ts.tv_sec += seconds;
    return ts;
}

}  // namespace

ShiftedClock::~ShiftedClock() {
    if (mShift) munmap(mShift, sizeof(int32_t));
}

bool ShiftedClock::map(const std::string& path) {
    // A second call must not replace a pointer that other threads may be reading.
    if (mShift) return false;
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) return false;
    // Grown with zeros: no shift until the writer sets one.
    if (st.st_size < static_cast<off_t>(sizeof(int32_t)) && ftruncate(fd.get(), sizeof(int32_t)) != 0)
        return false;
    // The mapping outlives the descriptor. The file had to be grown first, as touching a page
    // wholly past its end raises SIGBUS.
    void* at = mmap(nullptr, sizeof(int32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (at == MAP_FAILED) return false;
    mShift = static_cast<int32_t*>(at);
    return true;
}

int32_t ShiftedClock::shiftSeconds() const {
    // Written by another process: an aligned 32-bit word, read whole.
    return mShift ? __atomic_load_n(mShift, __ATOMIC_ACQUIRE) : 0;
}

timespec ShiftedClock::realtime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return shifted(ts, shiftSeconds());
}

timespec ShiftedClock::monotonic() { return shifted(RealTime::monotonic(), shiftSeconds()); }

bool ShiftedClock::write(const std::string& path, int32_t seconds) {
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    return fd.valid() && pwrite(fd.get(), &seconds, sizeof(seconds), 0) == static_cast<ssize_t>(sizeof(seconds));
}
