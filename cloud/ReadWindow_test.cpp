#include "cloud/ReadWindow.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cloud/tests/LoopDisk.h"
#include "common/Clock.h"
#include "common/UniqueFd.h"
#include "testsupport/TempDir.h"

namespace {

const long long kSecond = 1000000000LL;
const time_t kStart = 1700000000;

long long sProbed = 0;
long long probed(int, const struct stat64&) { return sProbed; }

struct ScopedGranularity {
    explicit ScopedGranularity(long long ns) {
        sProbed = ns;
        ReadWindow::setGranularityProbe(probed);
    }
    ~ScopedGranularity() { ReadWindow::setGranularityProbe(nullptr); }
};

timespec at(long long offsetNs) {
    long long ns = static_cast<long long>(kStart) * kSecond + offsetNs;
    return timespec{static_cast<time_t>(ns / kSecond), static_cast<long>(ns % kSecond)};
}

// A read from kStart that lasts 5 s, of a file whose modification and
// change times lie at the offsets from kStart: whether they tell of a write
// within it, by the volume's granularity. The timer tick is taken to be
// below half a second.
TEST(ReadWindowTest, TimesNearTheReadCantTellOfAWriteWithinIt) {
    struct Case {
        const char* name;
        long long granularity;
        long long mtime, ctime;  // from the read's start
        bool tells;
    };
    const long long s = kSecond;
    const long long old = -3600 * s;
    const Case cases[] = {
        {"fine, written well before", 0, -1 * s, -1 * s, true},
        {"fine, written during", 0, 2 * s, 2 * s, false},
        {"fine, changed during, modified before", 0, old, 2 * s, false},
        {"fine, dated after", 0, 6 * s, 6 * s, true},
        {"seconds, written in the second before", s, -s / 2, -s / 2, false},
        {"seconds, written before that", s, -3 * s / 2, -3 * s / 2, true},
        {"seconds, written during", s, 3 * s, 3 * s, false},
        {"seconds, dated just after", s, 5 * s + s / 2, 5 * s + s / 2, false},
        {"seconds, dated after", s, 7 * s, 7 * s, true},
        {"FAT, written 1.5 s before", 2 * s, -3 * s / 2, -3 * s / 2, false},
        {"FAT, written 2.5 s before", 2 * s, -5 * s / 2, -5 * s / 2, true},
        {"FAT, modified before, changed just before", 2 * s, old, -s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedGranularity granularity(c.granularity);
        ManualClock clock(kStart);
        ScopedClock installed(&clock);
        ReadWindow window;
        clock.advance(5);
        struct stat64 st {};
        st.st_mtim = at(c.mtime);
        st.st_ctim = at(c.ctime);
        EXPECT_EQ(window.tells(-1, st), c.tells);
    }
}

// A wall clock stepped during the read (NTP, a time set by hand) moves the
// stamps of a write within it by the step, away from the span the wall
// clock shows, and may end the span before its start: the window takes in
// the step, so such a write can't be trusted, while times well beyond the
// window and the step still tell.
TEST(ReadWindowTest, AWallClockSteppedDuringTheReadWidensTheWindowByTheStep) {
    struct Case {
        const char* name;
        long long wallStep;  // 2 s into the 5 s read
        long long mtime;     // from the read's start, by the wall clock of then
        bool tells;
    };
    const long long s = kSecond;
    const Case cases[] = {
        {"not stepped, written well before", 0, -3600 * s, true},
        {"stepped back past the start, written after the step", -10 * s, -8 * s, false},
        {"stepped back within the read, written after the step", -4 * s, -2 * s, false},
        {"stepped back, written just before the step's reach", -10 * s, -9 * s - s / 2, false},
        {"stepped forward an hour, written just after the step", 3600 * s, 3602 * s, false},
        {"stepped back a second, written a day before", -s, -86400 * s, true},
        {"stepped forward an hour, written a day before", 3600 * s, -86400 * s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedGranularity granularity(0);
        ManualClock clock(kStart);
        ScopedClock installed(&clock);
        ReadWindow window;
        clock.advance(2);
        if (c.wallStep != 0) clock.setWall(static_cast<time_t>(kStart + 2 + c.wallStep / s));
        clock.advance(3);
        struct stat64 st {};
        st.st_mtim = at(c.mtime);
        st.st_ctim = at(c.mtime);
        EXPECT_EQ(window.tells(-1, st), c.tells);
    }
}

// What the volumes say of their times: a fraction where the inode keeps
// one, whole seconds where it has no room for one (ext4 with 128-byte
// inodes), and 2 s through FUSE (exFAT on the appliance: whole seconds,
// and attributes the kernel may keep a second).
TEST(ReadWindowTest, VolumesTellHowCoarseTheirTimesAre) {
    TempDir dir("window");
    struct Volume {
        const char* name;
        std::unique_ptr<cloudtest::LoopDisk> disk;
        std::string folder;
        long long granularity;
    };
    Volume volumes[] = {
        {"this test's own", nullptr, dir.path(), 0},
        {"ext4 with 128-byte inodes", nullptr, dir.makeDir("ext4"), kSecond},
        {"exFAT through FUSE", nullptr, dir.makeDir("exfat"), 2 * kSecond},
    };
    volumes[1].disk.reset(
        new cloudtest::LoopDisk(dir.file("ext4.img"), volumes[1].folder, 16, cloudtest::LoopDisk::EXT4_SMALL_INODES));
    volumes[2].disk.reset(
        new cloudtest::LoopDisk(dir.file("exfat.img"), volumes[2].folder, 16, cloudtest::LoopDisk::EXFAT));
    for (const Volume& v : volumes) {
        SCOPED_TRACE(v.name);
        if (v.disk && !v.disk->mounted()) {
            std::cout << "[ SKIPPED  ] " << v.name << ": can't be mounted here (needs root and the tools)\n";
            continue;
        }
        const std::string path = v.folder + "/f";
        ASSERT_TRUE(writeFile(path, "data"));
        // A fraction where the volume keeps one.
        timespec times[2] = {{kStart, 123456789}, {kStart, 123456789}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        struct stat64 st;
        ASSERT_EQ(fstat64(fd.get(), &st), 0);
        EXPECT_EQ(ReadWindow::granularityNs(fd.get(), st), v.granularity);
        fd.reset();
        unlink(path.c_str());
    }
}

}  // namespace
