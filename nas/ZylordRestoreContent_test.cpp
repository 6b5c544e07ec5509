// A restore through zylorctl against the whole daemon leaves a local file in
// place as the snapshot's only when its content is the snapshot's: a file
// damaged in place, its size and times put back (bit rot, a program that
// writes in place and keeps the time), is restored by an overwrite restore
// of the file and of its share, and keep both puts the snapshot's copy
// beside it; skip keeps what stands. A restore over an intact share fetches
// no chunk.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "cloud/CloudProtocol.h"
#include "cloud/tests/CloudTestSupport.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using wholecli::CliBackupDaemon;
using zylorctl::CtlRun;
using zylorctl::ctl;

namespace {

using daemonruns::has;

std::string read(const std::string& path) { return portalprogram::slurp(path); }

time_t modified(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// Writes bytes at offset in place, then puts the file's times back: its
// size and times are what they were.
void damage(const std::string& path, off_t offset, const std::string& bytes) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    close(fd);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, st.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, st.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
}

}  // namespace

TEST(ZylordRestoreContentTest, AFileDamagedInPlaceWithItsSizeAndTimeKeptIsRestored) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    mkdir((d.storage() + "/docs/rot").c_str(), 0755);
    const std::string photo = cloudtest::randomBytes(1 << 20, 7);
    const std::string text = "a text of some length, damaged in its middle by eight bytes\n";
    d.writeFile("docs/rot/photo.jpg", photo);
    d.writeFile("docs/b.txt", text);
    d.writeFile("media/c.txt", "another share");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    TempDir copy("copy");
    const std::string snapshot = runchecks::backUpAndCopy(d, copy.path());
    ASSERT_FALSE(snapshot.empty()) << d.daemon->output();
    const std::string docs = d.storage() + "/docs";
    const time_t photoTime = modified(docs + "/rot/photo.jpg");
    const time_t textTime = modified(docs + "/b.txt");

    struct Case {
        const char* what;
        const char* args;  // after "restore --snapshot ID"
        const char* file;  // below docs, damaged before the restore
        const char* mode;  // what is there after it
    };
    const Case cases[] = {
        {"overwrite, the file", "docs/rot/photo.jpg", "rot/photo.jpg", "restored"},
        {"overwrite, its share", "docs", "b.txt", "restored"},
        {"overwrite, everything", "", "rot/photo.jpg", "restored"},
        {"keep both, its share", "--overwrite KeepBoth docs", "b.txt", "beside"},
        {"skip, its share", "--overwrite Skip docs", "b.txt", "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = docs + "/" + c.file;
        const std::string original = read(path);
        const off_t middle = static_cast<off_t>(original.size() / 2);
        // A byte flipped, or eight overwritten.
        std::string bytes = original.size() > 100000 ? original.substr(middle, 1) : "XXXXXXXX";
        if (bytes.size() == 1) bytes[0] = static_cast<char>(~bytes[0]);
        ASSERT_NO_FATAL_FAILURE(damage(path, middle, bytes));
        const std::string damaged = read(path);
        ASSERT_NE(damaged, original);

        CtlRun r = ctl(d, "restore --snapshot " + snapshot + " " + c.args);
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_TRUE(has(r.output, "Restore completed")) << r.output;
        const std::string folder = path.substr(0, path.rfind('/'));
        const std::set<std::string> there = runchecks::entriesOf(folder);
        if (std::string(c.mode) == "restored") {
            EXPECT_TRUE(read(path) == original) << "the damaged file was left in place\n" << r.output;
            EXPECT_EQ(modified(path), std::string(c.file) == "b.txt" ? textTime : photoTime);
        } else {
            // Keep both and skip leave what stands.
            EXPECT_TRUE(read(path) == damaged);
        }
        // What stands beside it: the snapshot's copy in keep both alone.
        std::set<std::string> beside = there;
        beside.erase(path.substr(path.rfind('/') + 1));
        beside.erase("rot");
        if (std::string(c.mode) == "beside") {
            ASSERT_EQ(beside.size(), 1u) << r.output;
            EXPECT_TRUE(read(folder + "/" + *beside.begin()) == original);
            unlink((folder + "/" + *beside.begin()).c_str());
        } else {
            EXPECT_TRUE(beside.empty()) << beside.size() << " entries beside it";
        }
        // Whatever the case left, the next begins from the snapshot's files.
        runchecks::shell("cp -a '" + copy.path() + "/docs/.' '" + docs + "/'");
        ASSERT_TRUE(runchecks::sharesEqual(d, copy.path()));
    }

    // Over intact shares the restore completes, leaves them as they are,
    // and fetches no chunk: the content is checked where it stands.
    const size_t from = runchecks::transcript(d).size();
    CtlRun intact = ctl(d, "restore --snapshot " + snapshot);
    EXPECT_EQ(intact.code, 0) << intact.output;
    EXPECT_TRUE(has(intact.output, "Restore completed")) << intact.output;
    EXPECT_TRUE(runchecks::sharesEqual(d, copy.path()));
    EXPECT_EQ(runchecks::entriesOf(docs + "/rot"), std::set<std::string>{"photo.jpg"});
    EXPECT_EQ(runchecks::requestsByType(runchecks::transcript(d), from)[cloudproto::kBlockGet], 0)
        << runchecks::describe(runchecks::requestsByType(runchecks::transcript(d), from));
    runchecks::expectCleanExit(d);
}
