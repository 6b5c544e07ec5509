// The whole daemon counts the backup selection ("Calculate backup quota",
// /proc/backup/quotaData) of a share that holds an entry its scan can't
// read: the count does not pass for complete. It ends failed, says how
// many entries it could not count and the first, with why, and keeps the
// figures of what it did count; the backup of the same share says it
// skipped as many. Once the entry is readable, the count completes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nas/tests/DeepPath.h"
#include "nas/tests/TwoShareFixture.h"
#include "testsupport/NetNamespace.h"

using namespace wholetest;

namespace {

// Waits until no count runs; the id of the newest one, 0 when none was made.
int awaitQuotaIdle(WholeDaemon& d) {
    for (int i = 0; i < 1500; ++i) {
        d.drain();
        std::vector<DataSet> tasks = d.tasks("Calculate backup quota");
        if (tasks.empty()) return 0;
        if (item(tasks.back(), "status") != "Running") return std::stoi(item(tasks.back(), "id"));
        RealTime::sleepMs(20);
    }
    return -1;
}

// A count asked for by hand, to its end: the record of its task.
DataSet countNow(WholeDaemon& d) {
    const int before = awaitQuotaIdle(d);
    EXPECT_GE(before, 0);
    EXPECT_EQ(d.sync("calcquota").code, 200);
    const int after = awaitQuotaIdle(d);
    EXPECT_GT(after, before);
    return get(d.c(), "/proc/bgtasks/" + std::to_string(after));
}

// Files (and links) of the selection that find reaches, and their bytes.
std::string selected(const std::string& storage, const char* what, const std::string& prune) {
    const std::string find = "find '" + storage + "/docs' '" + storage + "/media' \\( -name .zylor" + prune +
                             " \\) -prune -o \\( -type f -o -type l \\) ";
    if (std::string(what) == "files") return cloudtest::runCommand(find + "-print | wc -l");
    return cloudtest::runCommand(find + "-printf '%s\\n' | awk '{s+=$1} END {print s}'");
}

}  // namespace

// As root the daemon reads a folder of mode 000 all the same: the entry
// no scan can read here is one past the longest path.
TEST(ZylordQuotaTest, ACountThatCouldNotReadAnEntryFailsNamingItAndKeepsItsFigures) {
    ZYLOR_IN_NET_NAMESPACE();
    WholeDaemon d(3);
    const std::string storage = d.dirs.root() + "/storage";
    ASSERT_NO_FATAL_FAILURE(deeppath::makeDeeperThanPathMax(storage + "/docs/too deep"));
    const std::string readable = selected(storage, "files", " -o -name 'too deep'");
    const std::string readableBytes = selected(storage, "bytes", " -o -name 'too deep'");
    // The file at the bottom is part of the selection.
    ASSERT_EQ(std::stoi(selected(storage, "files", "")), std::stoi(readable) + 1);
    ASSERT_NO_FATAL_FAILURE(d.startAttached());

    DataSet counted = countNow(d);
    EXPECT_EQ(item(counted, "status"), "Failed") << DataSet::toXML(counted);
    const std::string why = item(counted, "description");
    const std::string first = "Calculate backup quota failed: Not counted: 1 files were skipped (the first: docs/too deep/";
    EXPECT_EQ(why.rfind(first, 0), 0u) << why;
    const std::string end = ": Failed to read file info: File name too long (errno 36)) - the figures are partial";
    EXPECT_TRUE(why.size() > end.size() && why.compare(why.size() - end.size(), end.size(), end) == 0) << why;
    // What it read is counted, and kept.
    EXPECT_EQ(item(counted, "result/totalFiles"), readable) << DataSet::toXML(counted);
    DataSet quota = get(d.c(), "/proc/backup/quotaData");
    EXPECT_EQ(item(quota, "status"), "Failed");
    EXPECT_EQ(item(quota, "filesNum"), readable);
    EXPECT_EQ(item(quota, "filesSize"), readableBytes);

    // The backup of the same selection says it skipped as many.
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    EXPECT_EQ(d.lastSync("lastSyncResult"), "Completed successfully [ 1 files were skipped ]");

    // The file moved up and the folders gone: the count completes, the
    // file counted.
    ASSERT_EQ(cloudtest::runCommand("cd '" + storage + "/docs' && find 'too deep' -name bottom.txt "
                                    "-execdir mv bottom.txt '" + storage + "/docs/was deep.txt' \\; && "
                                    "rm -rf 'too deep' && echo ok"),
              "ok");
    counted = countNow(d);
    EXPECT_EQ(item(counted, "status"), "Completed") << DataSet::toXML(counted);
    EXPECT_EQ(item(counted, "description"), "Calculate backup quota completed");
    quota = get(d.c(), "/proc/backup/quotaData");
    EXPECT_EQ(item(quota, "status"), "Completed");
    EXPECT_EQ(item(quota, "filesNum"), std::to_string(std::stoi(readable) + 1));
    EXPECT_EQ(item(quota, "filesSize"), std::to_string(std::stoll(readableBytes) + 5));
    expectCleanExit(d);
}
