#include "cloud/ReadWindow.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <initializer_list>

#include "cloud/FileSystemType.h"
#include "common/Clock.h"

namespace {

const long long kSecond = 1000000000LL;
// Where nothing can be known of the volume.
const long long kUnknown = 2 * kSecond;
const long long kMostCoarse = 2 * kSecond;

long long nsOf(const timespec& t) { return static_cast<long long>(t.tv_sec) * kSecond + t.tv_nsec; }

// How far the time a write stamps may lag the clock: the timer tick.
long long tickNs() {
    static const long long tick = [] {
        timespec res;
        if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0 || nsOf(res) <= 0) return 10000000LL;
        return nsOf(res);
    }();
    return tick;
}

long long volumeGranularity(int fd, const struct stat64& st) {
    unsigned long type = 0;
    if (!fstype::of(fd, type)) return kUnknown;
    if (type == fstype::kMsdos) return 2 * kSecond;
    // FUSE drivers (the appliance's exFAT one among them): whole seconds at
    // the most, and attributes the kernel may keep for a second (the default).
    if (type == fstype::kFuse) return 2 * kSecond;
    if (type == fstype::kExfat) return kSecond;
    // Inodes without room for a fraction (ext3, ext4 with 128-byte ones).
    if (st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0) return kSecond;
    return 0;
}

std::atomic<long long (*)(int, const struct stat64&)> sProbe{nullptr};

}  // namespace

ReadWindow::Reading ReadWindow::read() {
    Clock& clock = Clock::get();
    const long long before = nsOf(clock.monotonic());
    const long long wall = nsOf(clock.realtime());
    const long long after = nsOf(clock.monotonic());
    return Reading{wall, before + (after - before) / 2, after - before};
}

ReadWindow::ReadWindow() : mStart(read()) {}

long long ReadWindow::granularityNs(int fd, const struct stat64& st) {
    long long (*probe)(int, const struct stat64&) = sProbe.load();
    return probe != nullptr ? probe(fd, st) : volumeGranularity(fd, st);
}

void ReadWindow::setGranularityProbe(long long (*probe)(int fd, const struct stat64& st)) { sProbe = probe; }

bool ReadWindow::tells(int fd, const struct stat64& st) const {
    const Reading now = read();
    // A wall clock stepped back or forth under the read moves the stamps
    // of a write within it by as much, and may end the span before its
    // start: the window takes in the step on both sides. The readings'
    // own spreads count as a step, so a reading taken apart never narrows
    // it.
    const long long stepped = std::llabs((now.wall - mStart.wall) - (now.steady - mStart.steady)) +
                              mStart.spread + now.spread;
    const long long start = std::min(mStart.wall, now.wall) - stepped;
    const long long end = std::max(mStart.wall, now.wall) + stepped;
    // Times beyond the widest window tell without asking the volume.
    const long long widest = kMostCoarse + kSecond;
    long long window = -1;
    for (const timespec& time : {st.st_mtim, st.st_ctim}) {
        const long long t = nsOf(time);
        if (t < start - widest || t > end + widest) continue;
        if (window < 0) window = granularityNs(fd, st) + tickNs();
        // A write within the read stamps a time from start - window to
        // end; one that rounds rather than cuts, up to end + window.
        if (t >= start - window && t <= end + window) return false;
    }
    return true;
}
