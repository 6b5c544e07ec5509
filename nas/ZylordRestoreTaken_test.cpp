// What a restore takes and leaves, through the whole daemon: a restore asked
// while a backup makes a newer snapshot takes the newest finished one and
// names it; a sparse image comes back taking about its data's room; a
// restore killed midway leaves no work file past the next start; a link cut
// during a restore is said to be cut during a restore.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "cloud/CloudProtocol.h"
#include "cloud/tests/CloudTestSupport.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testportal/tests/PortalProgram.h"
#include "testsupport/Deadline.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using backupdaemon::get;
using backupdaemon::item;
using wholecli::CliBackupDaemon;
using zylorctl::Ctl;

namespace {

using daemonruns::has;

std::string slurp(const std::string& path) { return portalprogram::slurp(path); }

// The event log's records as the API answers a query of all of them.
std::string eventLog(CliBackupDaemon& d) {
    return d.c()
        .call(3, "/config/logging/general",
              "<obj>" + backupdaemon::att("name", "query") + "<att id=\"param\"><obj class=\"QueryLogsParam\">" +
                  backupdaemon::att("countLimit", "1000") + "</obj></att></obj>")
        .body;
}

// The files below the restore's work folders of the storage.
std::string workFiles(CliBackupDaemon& d) {
    return cloudtest::runCommand("find '" + d.storage() + "' -path '*/.workDir/*' ! -type d");
}

// Bytes the file takes on its volume.
long long used(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) * 512 : -1;
}

}  // namespace

// The file damaged and a folder deleted after the last snapshot; a backup
// that takes both runs, held in its snapshot, when `zylorctl restore docs`
// is asked. The restore waits for it and then brings back the good ones,
// from the snapshot that was the newest finished when asked; its answer,
// zylorctl and its end event name that snapshot with its time.
TEST(ZylordRestoreTakenTest, RestoreAskedDuringABackupTakesTheNewestFinishedSnapshotAndNamesIt) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    runchecks::shell("mkdir -p '" + d.storage() + "/docs/sub'");
    d.writeFile("docs/doc.txt", "the good version");
    d.writeFile("docs/sub/kept.txt", "kept in a folder");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    d.holdRetries();
    ASSERT_EQ(runchecks::backup(d).rc, "OK") << d.daemon->output();
    const std::string good = runchecks::newestSnapshot(d);
    ASSERT_FALSE(good.empty());
    const std::string shown = item(get(d.c(), "/proc/backup/snapshots").get(0), "timestamp");

    d.writeFile("docs/doc.txt", "DAMAGED by ransomware, and longer");
    runchecks::shell("rm -rf '" + d.storage() + "/docs/sub'");
    // Held in its snapshot: the portal's current one is the backup's.
    const std::string& state = d.state.path();
    portalprogram::shutGate(state, cloudproto::kStartFileTransaction, "backup");
    int before = d.ends();
    ASSERT_EQ(runchecks::sync(d, "start").code, 200);
    ASSERT_TRUE(portalprogram::awaitGate(state, cloudproto::kStartFileTransaction)) << d.daemon->output();

    Ctl restore("restore docs");
    for (Deadline deadline(std::chrono::seconds(60)); !has(restore.output(), "\n") && !deadline.passed();)
        Ctl::drain(d);
    EXPECT_EQ(restore.output().rfind("Restoring snapshot " + good + " of " + shown + "\n", 0), 0u)
        << restore.output();
    EXPECT_EQ(item(d.task("Restore"), "status"), "NotStarted");
    portalprogram::openGate(state, "backup");
    ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
    EXPECT_EQ(runchecks::history(d, "syncLastStatus/lastSyncRC"), "OK");
    EXPECT_NE(runchecks::newestSnapshot(d), good);

    zylorctl::CtlRun ran = zylorctl::finished(d, restore);
    EXPECT_EQ(ran.code, 0) << ran.output;
    EXPECT_TRUE(has(ran.output, "Restore completed\n")) << ran.output;
    EXPECT_EQ(slurp(d.storage() + "/docs/doc.txt"), "the good version");
    EXPECT_EQ(slurp(d.storage() + "/docs/sub/kept.txt"), "kept in a folder");
    EXPECT_TRUE(has(eventLog(d), "Completed successfully - snapshot " + good + " of " + shown)) << eventLog(d);
    runchecks::expectCleanExit(d);
}

// An image of 48 MiB holding about 1.5 MiB of data, the rest a hole, with
// the data off the 4 KiB blocks: restored into the emptied share it reads
// the same and takes about the room of its data, whatever the chunk
// boundaries in its zeros.
TEST(ZylordRestoreTakenTest, SparseImageComesBackTakingAboutItsDataRoom) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    const std::string image = d.storage() + "/docs/disk.img";
    if (!cloudtest::keepsHoles(d.storage() + "/docs")) GTEST_SKIP() << "the volume keeps no holes";
    ASSERT_EQ(runchecks::shell("truncate -s 48M '" + image +
                               "' && head -c 1000000 /dev/urandom | dd of='" + image +
                               "' oflag=seek_bytes seek=12345 conv=notrunc status=none"
                               " && head -c 500000 /dev/urandom | dd of='" + image +
                               "' oflag=seek_bytes seek=30000001 conv=notrunc status=none"),
              0);
    const long long original = used(image);
    ASSERT_LT(original, 2 << 20);
    TempDir copy("sparse-copy");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_EQ(runchecks::backup(d).rc, "OK") << d.daemon->output();
    runchecks::copyShares(d, copy.path());
    EXPECT_EQ(runchecks::restoreMatches(d, runchecks::newestSnapshot(d), copy.path()), "yes");
    // Its data's blocks and a few part blocks beside them.
    EXPECT_LE(used(image), original + 64 * 1024) << "original " << original;
    runchecks::expectCleanExit(d);
}

// A restore that replaces a file is killed while it fetches it: its work
// file stays behind until the next start of the daemon removes it.
TEST(ZylordRestoreTakenTest, WorkFileOfAKilledRestoreGoesAtTheNextStart) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/big.bin", cloudtest::randomBytes(2 << 20, 1));
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_EQ(runchecks::backup(d).rc, "OK") << d.daemon->output();
    d.writeFile("docs/big.bin", cloudtest::randomBytes(2 << 20, 2));

    const std::string& state = d.state.path();
    portalprogram::shutGate(state, cloudproto::kBlockGet, "restore");
    ASSERT_EQ(runchecks::startRestore(d, runchecks::newestSnapshot(d)).code, 200);
    ASSERT_TRUE(portalprogram::awaitGate(state, cloudproto::kBlockGet)) << d.daemon->output();
    ASSERT_TRUE(waitUntil([&] { return workFiles(d) != ""; }, std::chrono::seconds(60)))
        << "the restore works in its work folder\n" << d.daemon->output();
    runchecks::kill9(d);
    portalprogram::openGate(state, "restore");

    ASSERT_NO_FATAL_FAILURE(d.start());
    EXPECT_EQ(workFiles(d), "");
    runchecks::expectCleanExit(d);
}

// The portal's link cut under a restore: the event says it was cut during
// a restore.
TEST(ZylordRestoreTakenTest, LinkCutDuringARestoreSaysRestore) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a.bin", cloudtest::randomBytes(100000, 3));
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_EQ(runchecks::backup(d).rc, "OK") << d.daemon->output();
    const std::string backupCut = "Connection terminated during backup";
    EXPECT_FALSE(has(eventLog(d), backupCut));

    runchecks::emptyShares(d);
    runchecks::setFault(d, cloudproto::kBlockGet, "cut");
    ASSERT_EQ(runchecks::startRestore(d, runchecks::newestSnapshot(d)).code, 200);
    std::string log;
    ASSERT_TRUE(waitUntil(
        [&] {
            log = eventLog(d);
            if (has(log, "Connection terminated during")) return true;
            RealTime::sleepMs(50);
            return false;
        },
        std::chrono::seconds(60)))
        << log << d.daemon->output();
    EXPECT_TRUE(has(log, "Connection terminated during restore")) << log;
    EXPECT_FALSE(has(log, backupCut)) << log;
    // The restore waits for the link to come back; nothing more to see.
    runchecks::kill9(d);
}
