// The local scan into a volume's cache: a first scan and an unchanged scan
// of 10,000 and 100,000 files, each beside a plain walk (opendir, readdir,
// lstat) of the same tree in the same run, and the peak resident memory.
// Usage: cloud_scan_bench [work directory]
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "cloud/CloudCacheWrapper.h"
#include "cloud/CloudTransaction.h"
#include "cloud/SyncProgCallback.h"
#include "db/DataSet.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Zero is the answer that asks for no stop, so the scan runs to its end and no time goes into
// reporting.
class Quiet : public SyncProgCallback {
public:
    int updateTotal(const std::string&, int, long long) override { return 0; }
};

// Files in folders of 500, the way a photo share looks.
void makeTree(const std::string& root, int files) {
    mkdir(root.c_str(), 0755);
    for (int i = 0; i < files; ++i) {
        // File 499 goes to d0 and file 500 opens d1, so 10,000 files fill 20 folders. The folder
        // has to be made before its first file, since ofstream creates no directories.
        std::string dir = root + "/d" + std::to_string(i / 500);
        if (i % 500 == 0) mkdir(dir.c_str(), 0755);
        std::ofstream(dir + "/file" + std::to_string(i) + ".jpg") << i;
    }
}

// Counts folders as well as files but not the root itself, so 10,000 files give at least 10,020
// entries. Links are counted and not followed, because lstat describes the link; a folder that
// can't be opened adds nothing below it.
long walk(const std::string& dir) {
    long n = 0;
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        std::string path = dir + "/" + name;
        if (lstat(path.c_str(), &st) != 0) continue;
        ++n;
        if (S_ISDIR(st.st_mode)) n += walk(path);
    }
    closedir(d);
    return n;
}

// The kernel's high-water mark, in KB on Linux. It never falls during the process, so the smaller
// tree has to be measured first for its figure to mean anything.
long peakRssKb() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

DataSet node(bool included) {
    return DataSet::fromXML(std::string("<obj class='DirEntry'><att id='name'><val>root</val></att>"
                                        "<att id='isIncluded'><val>") +
                            (included ? "true" : "false") + "</val></att><att id='children'/></obj>");
}

}  // namespace

int main(int argc, char** argv) {
    std::string base = argc > 1 ? argv[1] : "/tmp";
    std::string work = base + "/cloud_scan_bench." + std::to_string(getpid());
    mkdir(work.c_str(), 0755);
    for (int files : {10000, 100000}) {
        std::string share = work + "/share" + std::to_string(files);
        makeTree(share, files);
        // Made once per tree and shared by both runs: the second scan is an unchanged one only
        // because it meets the cache the first has filled.
        CloudCacheWrapper caches({{"data", share}}, "cloudCache.db", false);
        ShareDataMap shares{{"data", ShareData(share, "data")}};
        Quiet quiet;
        double scans[2];
        for (int run = 0; run < 2; ++run) {
            CloudTransaction t(shares, {{"data", share}}, caches.getCloudCacheMap(), node(true),
                               node(false), nullptr, false);
            t.setTransactionID(std::to_string(run + 1));
            Clock::time_point start = Clock::now();
            t.updateCacheFromFS(&quiet, true);
            scans[run] = seconds(start);
        }
        // The walk comes after both scans, so it reads a tree the kernel has just been through.
        Clock::time_point start = Clock::now();
        long walked = walk(share);
        double plain = seconds(start);
        printf("%6d files: first scan %8.0f files/s, unchanged scan %8.0f files/s, "
               "plain walk %9.0f entries/s; peak RSS %ld KiB\n",
               files, files / scans[0], files / scans[1], walked / plain, peakRssKb());
    }
    // The caches went out of scope with each pass of the loop, before their folders are removed
    // here. A failed removal makes the exit code 1.
    std::string cmd = "rm -rf '" + work + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
