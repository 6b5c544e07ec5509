// What a user reads back from a restore run through zylorctl against the
// whole daemon and the test portal program: a folder typed as a shell path
// (./docs/sub) or with its share in another case is taken as the listing
// takes it, and a path that climbs out is refused in one line; a time no
// snapshot was taken at is said to be so, with the nearest snapshots; a
// time is taken as the listing or "cloud list" shows it; the
// progress shown never goes back, not even at a failed end on a volume that
// fills; an entry the volume can't name fails by its path in the share and
// the system's reason; a restore run again after a kill gives every folder
// the snapshot's time, those it wrote into included.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "cloud/tests/CloudTestSupport.h"
#include "cloud/tests/LoopDisk.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/Deadline.h"
#include "testsupport/MountNamespace.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using daemonruns::has;
using runchecks::expectCleanExit;
using wholecli::CliBackupDaemon;
using zylorctl::ctl;
using zylorctl::CtlRun;

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The progress lines zylorctl printed for a restore: percentage and the
// bytes shown, in order.
struct Shown {
    int percent;
    std::string bytes;
};
std::vector<Shown> progressLines(const std::string& output) {
    std::vector<Shown> lines;
    const std::regex line("Restore: +([0-9]+)%  files [0-9]+/[0-9]+  bytes ([^/]+)/");
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
        lines.push_back({std::stoi((*it)[1]), (*it)[2]});
    return lines;
}

// "1.5 MiB" and the like back in bytes, to the shown precision.
double bytesOf(const std::string& shown) {
    double n = std::stod(shown);
    for (const char* unit : {"KiB", "MiB", "GiB"}) {
        n *= 1024;
        if (shown.find(unit) != std::string::npos) return n;
    }
    return n / (1024.0 * 1024 * 1024 * 1024);
}

}  // namespace

TEST(ZylordRestoreAnswersTest, FoldersAndTimesAreTakenAsTheListingTakesThem) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    ASSERT_EQ(mkdir((d.storage() + "/docs/proj").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d.storage() + "/docs/proj/sub").c_str(), 0755), 0);
    d.writeFile("docs/proj/sub/f", "in sub");
    d.writeFile("docs/proj/g", "beside sub");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    d.holdRetries();
    CtlRun backedUp = ctl(d, "backup --start --timeout 120");
    ASSERT_EQ(backedUp.code, 0) << backedUp.output;
    const std::string snapshot = runchecks::newestSnapshot(d);
    ASSERT_NE(snapshot, "");

    // Only the folder typed comes back: its sibling file stays away.
    for (const char* typed : {"./docs/proj/sub", "DOCS/proj/sub", "docs/./proj//sub/"}) {
        SCOPED_TRACE(typed);
        ASSERT_EQ(runchecks::shell("rm -f '" + d.storage() + "/docs/proj/sub/f' '" + d.storage() + "/docs/proj/g'"), 0);
        CtlRun r = ctl(d, "restore --snapshot " + snapshot + " --timeout 120 '" + typed + "'");
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_TRUE(has(r.output, "Restore completed")) << r.output;
        EXPECT_EQ(portalprogram::slurp(d.storage() + "/docs/proj/sub/f"), "in sub");
        EXPECT_FALSE(exists(d.storage() + "/docs/proj/g"));
    }
    CtlRun up = ctl(d, "restore --timeout 120 docs/../docs/proj");
    EXPECT_EQ(up.code, 1) << up.output;
    EXPECT_EQ(up.output, "zylorctl: docs/../docs/proj goes up with \"..\", which no folder of a snapshot "
                         "does; name it from the storage root, e.g. sample/docs\n");

    // A time with no snapshot: said so, the nearest named, nothing started.
    CtlRun listed = ctl(d, "snapshots");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(listed.output, m, std::regex("snapshot " + snapshot + "  (\\S+)"))) << listed.output;
    const std::string named = "snapshot " + snapshot + " of " + m[1].str();
    const int restores = d.newestTaskId("Restore");
    for (const char* when : {"2001-01-01T00:00:00", "2199-01-01T00:00:00"}) {
        SCOPED_TRACE(when);
        CtlRun r = ctl(d, std::string("restore --snapshot ") + when + " --timeout 120 docs");
        EXPECT_EQ(r.code, 1) << r.output;
        EXPECT_EQ(r.output, std::string("zylorctl: No snapshot was "
                                        "taken at ") +
                                when + "; the nearest: " + named + "\n");
    }
    EXPECT_EQ(d.newestTaskId("Restore"), restores);
    // The time the listing shows still names its snapshot.
    ASSERT_EQ(unlink((d.storage() + "/docs/proj/sub/f").c_str()), 0);
    CtlRun byTime = ctl(d, "restore --snapshot " + m[1].str() + " --timeout 120 docs/proj/sub");
    EXPECT_EQ(byTime.code, 0) << byTime.output;
    EXPECT_TRUE(has(byTime.output, "Restoring " + named)) << byTime.output;
    EXPECT_EQ(portalprogram::slurp(d.storage() + "/docs/proj/sub/f"), "in sub");
    // So does the time as "cloud list" shows times, a blank for the "T";
    // a time in no form it takes is refused with the forms it takes.
    std::string listedForm = m[1].str();
    ASSERT_EQ(listedForm.at(10), 'T');
    listedForm[10] = ' ';
    ASSERT_EQ(unlink((d.storage() + "/docs/proj/sub/f").c_str()), 0);
    CtlRun byListedTime = ctl(d, "restore --snapshot '" + listedForm + "' --timeout 120 docs/proj/sub");
    EXPECT_EQ(byListedTime.code, 0) << byListedTime.output;
    EXPECT_TRUE(has(byListedTime.output, "Restoring " + named)) << byListedTime.output;
    EXPECT_EQ(portalprogram::slurp(d.storage() + "/docs/proj/sub/f"), "in sub");
    const int restoresBefore = d.newestTaskId("Restore");
    for (const char* bad : {"17.12.2026 21:00:09", "2026-12-17"}) {
        SCOPED_TRACE(bad);
        CtlRun r = ctl(d, std::string("restore --snapshot '") + bad + "' --timeout 120 docs");
        EXPECT_EQ(r.code, 1) << r.output;
        EXPECT_TRUE(has(r.output, "YYYY-MM-DDTHH:MM:SS or \"YYYY-MM-DD HH:MM:SS\"")) << r.output;
        EXPECT_FALSE(has(r.output, "not a valid")) << r.output;
    }
    EXPECT_EQ(d.newestTaskId("Restore"), restoresBefore);
    expectCleanExit(d);
}

// A restore into a volume that fills: one file comes back, the next runs out
// of room on the way, the last finds none. What is shown never goes back,
// the end included.
TEST(ZylordRestoreAnswersTest, ProgressNeverGoesBackOnAVolumeThatFills) {
    if (geteuid() != 0) GTEST_SKIP() << "a tmpfs of our own needs root";
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    const std::string media = d.storage() + "/media";
    std::string why;
    if (!mountns::mountTmpfsPrivately(media, 4 << 20, why)) GTEST_SKIP() << why;
    struct Unmount {
        std::string at;
        ~Unmount() { mountns::unmount(at); }
    } unmount{media};
    const size_t kFile = 1 << 20;
    for (unsigned i = 0; i < 3; ++i)
        d.writeFile("media/" + std::string(1, static_cast<char>('a' + i)) + ".bin", cloudtest::randomBytes(kFile, 40 + i));
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    d.holdRetries();
    CtlRun backedUp = ctl(d, "backup --start --timeout 120");
    ASSERT_EQ(backedUp.code, 0) << backedUp.output;
    const std::string snapshot = runchecks::newestSnapshot(d);

    // Room for the restore's own records, the first file and half the next.
    ASSERT_EQ(runchecks::shell("rm -f '" + media + "'/*.bin"), 0);
    struct statvfs fs;
    ASSERT_EQ(statvfs(media.c_str(), &fs), 0);
    const long long room = static_cast<long long>(kFile) * 3 / 2 + (128 << 10);
    const long long fill = static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_bsize) - room;
    ASSERT_GT(fill, 0);
    ASSERT_EQ(runchecks::shell("head -c " + std::to_string(fill) + " /dev/zero > '" + media + "/fill'"), 0);

    CtlRun r = ctl(d, "restore --snapshot " + snapshot + " --timeout 120 media");
    EXPECT_EQ(r.code, 3) << r.output;
    EXPECT_TRUE(has(r.output, "The volume of share media is full")) << r.output;
    // Each file that did not fit says so on its own line too.
    EXPECT_TRUE(has(r.output, "    media/b.bin: The volume of share media is full: Failed to download file\n")) << r.output;
    EXPECT_FALSE(has(r.output, "    media/b.bin: Failed to download file")) << r.output;
    EXPECT_EQ(portalprogram::slurp(media + "/a.bin"), cloudtest::randomBytes(kFile, 40));
    std::vector<Shown> lines = progressLines(r.output);
    ASSERT_FALSE(lines.empty()) << r.output;
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_GE(lines[i].percent, lines[i - 1].percent) << r.output;
        EXPECT_GE(bytesOf(lines[i].bytes), bytesOf(lines[i - 1].bytes)) << r.output;
    }
    // The end: where the run got to, the bytes of the file it was writing
    // when the room ran out included.
    const Shown& end = lines.back();
    EXPECT_GT(bytesOf(end.bytes), static_cast<double>(kFile)) << r.output;
    EXPECT_GE(end.percent, 33) << r.output;
    expectCleanExit(d);
}

// A file fetched whole that can't take its place (a folder of the user's
// stands there) is no file restored: the progress counts the files that
// came back, and the end names the one that failed.
TEST(ZylordRestoreAnswersTest, AFileThatCantTakeItsPlaceIsNotCountedRestored) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) d.writeFile(std::string("docs/") + name, name);
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    d.holdRetries();
    CtlRun backedUp = ctl(d, "backup --start --timeout 120");
    ASSERT_EQ(backedUp.code, 0) << backedUp.output;
    const std::string snapshot = runchecks::newestSnapshot(d);
    const std::string docs = d.storage() + "/docs";
    ASSERT_EQ(runchecks::shell("rm '" + docs + "'/*.txt && mkdir '" + docs + "/b.txt'"), 0);
    d.writeFile("docs/b.txt/mine", "the user's own");

    CtlRun r = ctl(d, "restore --snapshot " + snapshot + " --timeout 120 docs");
    EXPECT_EQ(r.code, 3) << r.output;
    EXPECT_EQ(portalprogram::slurp(docs + "/b.txt/mine"), "the user's own");
    EXPECT_EQ(portalprogram::slurp(docs + "/c.txt"), "c.txt");
    const std::vector<std::string> lines = {"Restore: ", "1 file skipped or failed; the first:\n",
                                            "    docs/b.txt: Failed to download file\na folder stands in its place\n"};
    for (const std::string& line : lines) EXPECT_TRUE(has(r.output, line)) << line << "\n" << r.output;
    // The last progress line: where the run ended.
    const size_t last = r.output.rfind("Restore: ");
    ASSERT_NE(last, std::string::npos) << r.output;
    EXPECT_TRUE(has(r.output.substr(last, r.output.find('\n', last) - last), "  files 2/3  ")) << r.output;
    expectCleanExit(d);
}

// Names an exFAT disk can't take, restored onto one: each fails by its path
// in the share with the system's reason; the rest comes back.
TEST(ZylordRestoreAnswersTest, AnEntryTheVolumeCantNameIsNamedByItsPathInTheShare) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    const std::string media = d.storage() + "/media";
    ASSERT_EQ(mkdir((media + "/proj").c_str(), 0755), 0);
    for (const char* name : {"proj/a:b.txt", "proj/what?.txt", "proj/plain.txt"}) d.writeFile(std::string("media/") + name, name);
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    d.holdRetries();
    CtlRun backedUp = ctl(d, "backup --start --timeout 120");
    ASSERT_EQ(backedUp.code, 0) << backedUp.output;
    const std::string snapshot = runchecks::newestSnapshot(d);

    // The share moves to an exFAT disk, which the daemon sees from its next
    // start on. A FUSE driver mounts on an empty folder only.
    expectCleanExit(d);
    ASSERT_EQ(runchecks::shell("rm -rf '" + media + "'/* '" + media + "'/.zylor"), 0);
    TempDir images("images");
    cloudtest::LoopDisk disk(images.file("media.img"), media, 32, cloudtest::LoopDisk::EXFAT);
    if (!disk.mounted()) GTEST_SKIP() << "no exFAT disk can be mounted here (needs root and exfat-fuse)";
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    CtlRun r = ctl(d, "restore --snapshot " + snapshot + " --timeout 120 media");
    EXPECT_EQ(r.code, 3) << r.output;
    for (const char* name : {"a:b.txt", "what?.txt"}) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.output, m, std::regex("    media/proj/" + std::regex_replace(name, std::regex("[?.]"), "\\$&") +
                                                              ": Failed to download file\nDownloadFile: Failed to create file "
                                                              "proj/\\S+: ([^\n]*) \\(errno [0-9]+\\)\n")))
            << r.output;
        EXPECT_NE(m[1].str(), "");
    }
    EXPECT_FALSE(has(r.output, ".workDir")) << r.output;
    EXPECT_EQ(portalprogram::slurp(media + "/proj/plain.txt"), "proj/plain.txt");
    expectCleanExit(d);
}

// A restore cut off by a kill and then run again: every folder ends with
// the snapshot's time, those whose files only the second run replaced too.
TEST(ZylordRestoreAnswersTest, ARestoreRunAgainAfterAKillGivesEachFolderTheSnapshotsTime) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d{std::vector<std::string>{}, {{"ZYLOR_RECONNECT_WAIT_MS", "300"}}};
    const time_t kFolderTime = 1300000000;
    const int kFolders = 8;
    const size_t kSize = 20000;
    auto folder = [&d](int i) { return d.storage() + "/docs/f" + std::to_string(i); };
    // Written in place: the folders keep their times.
    auto writeFiles = [&](unsigned seed) {
        for (int i = 0; i < kFolders; ++i)
            d.writeFile("docs/f" + std::to_string(i) + "/file", cloudtest::randomBytes(kSize, seed + i));
    };
    auto replaced = [&] {
        int n = 0;
        for (int i = 0; i < kFolders; ++i) n += portalprogram::slurp(folder(i) + "/file") == cloudtest::randomBytes(kSize, 1 + i);
        return n;
    };
    auto folderTimes = [&] {
        std::string wrong;
        for (int i = 0; i < kFolders; ++i) {
            struct stat st;
            if (stat(folder(i).c_str(), &st) != 0 || st.st_mtime != kFolderTime) wrong += " f" + std::to_string(i);
        }
        return wrong;
    };
    for (int i = 0; i < kFolders; ++i) ASSERT_EQ(mkdir(folder(i).c_str(), 0755), 0);
    writeFiles(1);
    for (int i = 0; i < kFolders; ++i) {
        const timespec times[2] = {{kFolderTime, 0}, {kFolderTime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, folder(i).c_str(), times, 0), 0);
    }
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    d.holdRetries();
    ASSERT_EQ(d.backup().rc, "OK") << d.daemon->output();
    const std::string snapshot = runchecks::newestSnapshot(d);

    // Every file changed since; the restore is killed once it has replaced
    // half of them, the portal holding a chunk of the last ones.
    writeFiles(100);
    ASSERT_EQ(folderTimes(), "");
    const int kChunk = 40;
    const int sent = runchecks::requestsByType(runchecks::transcript(d))[kChunk];
    runchecks::setFault(d, kChunk, std::to_string(sent + 16) + ":hold");
    ASSERT_EQ(runchecks::startRestore(d, snapshot).code, 200);
    ASSERT_TRUE(runchecks::awaitTaken(d, kChunk)) << d.daemon->output();
    EXPECT_TRUE(waitUntil([&] { return replaced() >= kFolders / 2; }, std::chrono::seconds(120)));
    runchecks::kill9(d);
    runchecks::clearFault(d, kChunk);
    ASSERT_LT(replaced(), kFolders);

    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    ASSERT_EQ(d.restore(snapshot), "Completed") << d.daemon->output();
    EXPECT_EQ(replaced(), kFolders);
    EXPECT_EQ(folderTimes(), "");
    expectCleanExit(d);
}
