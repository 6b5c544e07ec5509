// The whole daemon sees a file changed in ways that keep its size and
// modification time: rewritten in place or replaced by a rename with its
// time put back, or dated past 2038 (its stored time clamped) and rewritten.
// The next backup stores each one's new content; after that a backup reads
// nothing. A restore makes the next backup read the restored files once,
// sending no chunk; a cache from before the change stamps reads each file
// once too, and so catches a change it had missed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cloud/CloudProtocol.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using wholecli::CliBackupDaemon;
using wholecli::randomBytes;

namespace {

const time_t kTime = 1600000000;    // 2020
const time_t kFuture = 4102444800;  // 2100: stored as the latest time the metadata holds

void setTimes(const std::string& path, time_t second) {
    timespec times[2] = {{second, 0}, {second, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

timespec timesOf(const std::string& path, bool change) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return {0, 0};
    return change ? st.st_ctim : st.st_mtim;
}

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Until the volume's status-change clock, whose ticks may be coarse, is past
// the change times of paths: a probe's status is changed until it shows so.
void awaitChangeClockPast(const std::vector<std::string>& paths, const std::string& probe) {
    timespec newest{0, 0};
    for (const std::string& p : paths)
        if (later(timesOf(p, true), newest)) newest = timesOf(p, true);
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool past = false;
    for (mode_t mode = 0600; !past && std::chrono::steady_clock::now() < deadline; mode ^= 0040) {
        ASSERT_EQ(chmod(probe.c_str(), mode), 0);
        past = later(timesOf(probe, true), newest);
    }
    ASSERT_TRUE(past) << "the change clock did not move";
    unlink(probe.c_str());
}

// Files started and chunks put by the portal's requests since from.
struct Sent {
    int files;
    int chunks;
};
Sent sentSince(CliBackupDaemon& d, size_t from) {
    std::map<int, int> counts = runchecks::requestsByType(runchecks::transcript(d), from);
    return {counts[cloudproto::kStartFileTransaction], counts[cloudproto::kBlockPut]};
}

// A backup started and followed to its end: what it sent, and "OK" when it
// completed.
Sent backUp(CliBackupDaemon& d, std::string& rc) {
    const size_t from = runchecks::transcript(d).size();
    daemonruns::RunEnd end = runchecks::backup(d);
    rc = end.ended ? end.rc : "did not end: " + end.message;
    return sentSince(d, from);
}

void rewriteInPlace(const std::string& path, const std::string& data, off_t at) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
    close(fd);
}

}  // namespace

TEST(ZylordChangeDetectionTest, ChangesKeepingSizeAndTimeAreBackedUpAndReadOnce) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    d.holdRetries();
    const std::string docs = d.storage() + "/docs";
    const std::string db = docs + "/db.img", report = docs + "/report.doc", touched = docs + "/touched.txt",
                      future = docs + "/future.bin", kept = docs + "/kept.txt";
    d.writeFile("docs/db.img", randomBytes(1 << 20, 1));
    d.writeFile("docs/report.doc", randomBytes(40000, 2));
    d.writeFile("docs/touched.txt", "the first words of it\n");
    d.writeFile("docs/future.bin", randomBytes(5000, 3));
    d.writeFile("docs/kept.txt", "never changed\n");
    for (const std::string& p : {db, report, touched, kept}) ASSERT_NO_FATAL_FAILURE(setTimes(p, kTime));
    ASSERT_NO_FATAL_FAILURE(setTimes(future, kFuture));
    std::string rc;
    const Sent first = backUp(d, rc);
    ASSERT_EQ(rc, "OK") << d.daemon->output();
    EXPECT_EQ(first.files, 5 + 2) << "the files and the two shares' folders";

    ASSERT_NO_FATAL_FAILURE(awaitChangeClockPast({db, report, touched, future, kept}, d.storage() + "/probe"));
    const timespec folderTime = timesOf(docs, false);
    struct Change {
        const char* what;
        std::function<void()> make;
    };
    const Change changes[] = {
        {"4 KiB of db.img rewritten in place, its time put back",
         [&] {
             rewriteInPlace(db, randomBytes(4096, 4), 300000);
             setTimes(db, kTime);
         }},
        {"report.doc replaced by a new file of its size and time through a rename",
         [&] {
             const std::string fresh = d.storage() + "/report.new";
             d.writeFile("report.new", randomBytes(40000, 5));
             setTimes(fresh, kTime);
             ASSERT_EQ(rename(fresh.c_str(), report.c_str()), 0);
         }},
        {"touched.txt rewritten, its time put back",
         [&] {
             d.writeFile("docs/touched.txt", "other first words here\n");
             setTimes(touched, kTime);
         }},
        {"future.bin, dated 2100, rewritten and dated a year later",
         [&] {
             rewriteInPlace(future, randomBytes(5000, 6), 0);
             setTimes(future, kFuture + 365 * 86400);
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        ASSERT_NO_FATAL_FAILURE(change.make());
    }
    // The folder as it was: only its files changed.
    const timespec folderTimes[2] = {folderTime, folderTime};
    ASSERT_EQ(utimensat(AT_FDCWD, docs.c_str(), folderTimes, 0), 0);
    TempDir copy("copy");
    runchecks::copyShares(d, copy.path());

    const Sent second = backUp(d, rc);
    ASSERT_EQ(rc, "OK") << d.daemon->output();
    EXPECT_EQ(second.files, 4) << "each changed file read again, the unchanged one not";
    EXPECT_GT(second.chunks, 0);
    EXPECT_LT(second.chunks, first.chunks) << "only the chunks the portal lacks";
    const std::string changed = runchecks::newestSnapshot(d);

    const Sent third = backUp(d, rc);
    ASSERT_EQ(rc, "OK") << d.daemon->output();
    EXPECT_EQ(third.files, 0);
    EXPECT_EQ(third.chunks, 0);

    // The snapshot of the changes gives back their new content.
    EXPECT_EQ(runchecks::restoreMatches(d, changed, copy.path()), "yes") << d.daemon->output();

    // Restored files are new files on the disk: read once, no chunk sent.
    const Sent restored = backUp(d, rc);
    ASSERT_EQ(rc, "OK") << d.daemon->output();
    EXPECT_EQ(restored.files, 5);
    EXPECT_EQ(restored.chunks, 0);
    const Sent after = backUp(d, rc);
    ASSERT_EQ(rc, "OK") << d.daemon->output();
    EXPECT_EQ(after.files, 0);
    EXPECT_EQ(after.chunks, 0);
    runchecks::expectCleanExit(d);
}

// The share's cache as a daemon without change stamps left it, with a change
// that kept the file's size and time made meanwhile: the next backup reads
// each file once, stores the change, and then reads none.
TEST(ZylordChangeDetectionTest, ACacheWithoutChangeStampsReadsEachFileOnce) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    d.holdRetries();
    const std::string docs = d.storage() + "/docs";
    d.writeFile("docs/missed.txt", "as first backed up\n");
    d.writeFile("docs/same.txt", "never changed\n");
    for (const char* name : {"missed.txt", "same.txt"}) ASSERT_NO_FATAL_FAILURE(setTimes(docs + "/" + name, kTime));
    std::string rc;
    ASSERT_EQ(backUp(d, rc).files, 2 + 2) << "the files and the two shares' folders";
    ASSERT_EQ(rc, "OK") << d.daemon->output();
    runchecks::expectCleanExit(d);

    const std::string cache = docs + "/.zylor/cloudCache.db";
    ASSERT_EQ(runchecks::shell("sqlite3 '" + cache +
                               "' 'ALTER TABLE files DROP COLUMN localstamp; ALTER TABLE files DROP COLUMN cloudstamp;'"),
              0);
    d.writeFile("docs/missed.txt", "changed, time kept\n");
    ASSERT_NO_FATAL_FAILURE(setTimes(docs + "/missed.txt", kTime));
    TempDir copy("copy");
    runchecks::copyShares(d, copy.path());

    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    const Sent upgraded = backUp(d, rc);
    ASSERT_EQ(rc, "OK") << d.daemon->output();
    EXPECT_EQ(upgraded.files, 2);
    const std::string snapshot = runchecks::newestSnapshot(d);
    const Sent next = backUp(d, rc);
    ASSERT_EQ(rc, "OK") << d.daemon->output();
    EXPECT_EQ(next.files, 0);
    EXPECT_EQ(runchecks::restoreMatches(d, snapshot, copy.path()), "yes") << d.daemon->output();
    runchecks::expectCleanExit(d);
}
