#include "cloud/ReadWindow.h"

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
// How far the two clocks may drift apart over one read without a step:
// both are slewed alike, so only the reading itself adds to this.
const long long kClocksAgree = 1000000LL;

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
    const long long start = mStart.wall;
    const long long end = now.wall;
    // A wall clock stepped back or forth under the read: the stamps of a
    // write within it may lie anywhere.
    const long long wallSpan = end - start, steadySpan = now.steady - mStart.steady;
    if (wallSpan < 0 || std::llabs(wallSpan - steadySpan) > kClocksAgree + mStart.spread + now.spread)
        return false;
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
