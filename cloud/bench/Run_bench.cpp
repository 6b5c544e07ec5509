// Whole runs against the test portal program on loopback: a tree of small
// files backed up, backed up again unchanged (files per second), wiped and
// restored (MB/s), with the device's peak memory after each phase; the
// portal is a process of its own and counts nowhere. ZYLOR_BENCH_FILES sets
// the number of files (10000); at 100000 the peak must stay where it was.
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "cloud/tests/CloudRunFixture.h"
#include "common/Dlog.h"
#include "testportal/tests/PortalProgram.h"

namespace {

using cloudtest::CloudRunFixture;
using cloudtest::RunProgress;
using cloudtest::RunResult;
using Steady = std::chrono::steady_clock;

long peakKb() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The resident size now, and SQLite's peak, in KB.
std::string memory() {
    std::ifstream status("/proc/self/status");
    std::string line, rss;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) rss = line.substr(6);
    }
    struct mallinfo2 m = mallinfo2();
    return "now" + rss + ", SQLite peak " + std::to_string(sqlite3_memory_highwater(1) / 1024) +
           " KB, heap in use " + std::to_string(m.uordblks / 1024) + " KB, free in heap " +
           std::to_string(m.fordblks / 1024) + " KB, mapped " + std::to_string(m.hblkhd / 1024) +
           " KB";
}

double since(Steady::time_point t) {
    return std::chrono::duration<double>(Steady::now() - t).count();
}

TEST_F(CloudRunFixture, BackupAgainAndRestoreOfManySmallFiles) {
    const char* env = getenv("ZYLOR_BENCH_FILES");
    const int files = env != nullptr ? atoi(env) : 10000;
    gDLevel.store(2);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    TempDir state("benchportal");
    portalprogram::Program program(
        state.path(), {"--folder", "f:" + cloudtest::hex(key()) + ":compress:encrypt"});
    ASSERT_NE(program.port(), 0);
    endpoint = {program.port(), state.path() + "/trustedCAs.pem", "/C=XX/O=Zylor Test"};

    long long bytes = 0;
    for (int i = 0; i < files; ++i) {
        std::string dir = sharePath("docs") + "/d" + std::to_string(i / 100);
        if (i % 100 == 0) mkdir(dir.c_str(), 0755);
        std::string data = cloudtest::randomBytes(1024 + (i * 37) % 3072, static_cast<unsigned>(i));
        std::ofstream(dir + "/f" + std::to_string(i), std::ios::binary) << data;
        bytes += static_cast<long long>(data.size());
    }
    startDevice();
    printf("%d files, %.1f MB, peak RSS before the runs %ld KB\n", files, bytes / 1e6, peakKb());

    Steady::time_point t = Steady::now();
    RunProgress first;
    first.keepEnded = false;
    RunResult r = backup(first);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.failed, 0);
    double s = since(t);
    printf("backup            %9.0f files/s  %7.1f s   peak RSS %ld KB\n", files / s, s, peakKb());
    printf("                  %s\n", memory().c_str());

    t = Steady::now();
    RunProgress again;
    again.keepEnded = false;
    ASSERT_EQ(backup(again).status, 0);
    ASSERT_EQ(again.endedCount, 0);
    s = since(t);
    printf("backup unchanged  %9.0f files/s  %7.1f s   peak RSS %ld KB\n", files / s, s, peakKb());
    printf("                  %s\n", memory().c_str());

    std::string why;
    ASSERT_TRUE(removeTree(sharePath("docs"), &why)) << why;
    mkdir(sharePath("docs").c_str(), 0755);
    t = Steady::now();
    RunProgress prog;
    prog.keepEnded = false;
    RunResult restored = restore(prog, r.snapshot);
    ASSERT_EQ(restored.status, 0);
    ASSERT_EQ(restored.failed, 0);
    s = since(t);
    printf("restore           %9.1f MB/s     %7.1f s   peak RSS %ld KB\n", bytes / s / 1e6, s,
           peakKb());
    printf("                  %s\n", memory().c_str());
    stopDevice();
}

}  // namespace
