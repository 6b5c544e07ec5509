// The whole daemon against the test portal program with a selected share
// whose folder goes away, as a disk unplugged or a share renamed does:
// while the daemon runs, or while it is stopped. Each backup meanwhile
// backs up the other share and ends failed naming the share, whose
// entries the snapshot keeps; once the folder is back the next backup
// takes it, with no restart and no settings save.

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <string>

#include "nas/tests/TwoShareFixture.h"
#include "testsupport/FolderGate.h"
#include "testsupport/NetNamespace.h"

using namespace wholetest;
using daemonruns::has;

namespace {

const char kAway[] = "Backup failed: The share media is not on this device";

// Started, attached and backed up once. The daemon's retries are held:
// a retry of a failed run would meet the test's next backup, which must be
// its own and see what changed since.
void startBackedUp(WholeDaemon& d) {
    ASSERT_NO_FATAL_FAILURE(d.startAttached());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    ASSERT_EQ(d.lastSync("lastSyncRC"), "OK") << d.lastSync("lastSyncResult");
}

// The test's own backup, one that began after the test's last change: a
// run of the daemon's own that the start met (the attach after a one-step
// set retries the failed run) may have read the tree before it.
bool backUpAfterTheChange(WholeDaemon& d) {
    daemonruns::RunEnd end = d.backup();
    if (end.ended && end.followed) end = d.backup();
    return end.ended;
}

// Two backups with the share away, each after a new file on the other
// share: each fails naming the share, backs up the new file, and its
// snapshot keeps what the share held.
void expectSitsOut(WholeDaemon& d, const std::string& storage, const std::string& tag) {
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("backup " + std::to_string(round) + " with the share away");
        const std::string name = "docs/" + tag + " " + std::to_string(round) + ".txt";
        std::ofstream(storage + "/" + name) << "new\n";
        ASSERT_TRUE(backUpAfterTheChange(d)) << d.daemon->output();
        EXPECT_EQ(d.lastSync("lastSyncRC"), "TransientError");
        EXPECT_EQ(d.lastSync("lastSyncResult"), kAway);
        StoredSnapshot snapshot = d.stored(d.newest());
        EXPECT_EQ(snapshot.message, kAway);
        EXPECT_EQ(snapshot.entries.count(name), 1u);
        EXPECT_EQ(snapshot.entries.count("media/small/f0001.dat"), 1u);
        EXPECT_EQ(snapshot.entries.count("media/small/f0002.dat"), 1u);
    }
}

// The share back with a new file: the next backup takes it.
void expectTakenWhenBack(WholeDaemon& d, const std::string& storage, const std::string& elsewhere,
                         const std::string& tag) {
    ASSERT_EQ(rename(elsewhere.c_str(), (storage + "/media").c_str()), 0);
    const std::string name = "media/small/" + tag + ".dat";
    std::ofstream(storage + "/" + name) << "came back with the share\n";
    ASSERT_TRUE(backUpAfterTheChange(d)) << d.daemon->output();
    EXPECT_EQ(d.lastSync("lastSyncRC"), "OK") << d.lastSync("lastSyncResult");
    EXPECT_EQ(d.lastSync("lastSyncResult"), "Completed successfully");
    StoredSnapshot snapshot = d.stored(d.newest());
    EXPECT_EQ(snapshot.entries.count(name), 1u);
    EXPECT_EQ(snapshot.entries.count("media/small/f0001.dat"), 1u);
}

}  // namespace

TEST(ZylordShareAwayTest, AShareAwayWhileTheDaemonRunsSitsOutEachBackupUntilItIsBack) {
    ZYLOR_IN_NET_NAMESPACE();
    // Its folder moved, cache folder and all: out of the storage as a disk
    // unplugged, or to a new name, which the storage then offers as a
    // share of its own that nothing selects.
    for (const char* away : {"unplugged", "storage/media renamed"}) {
        SCOPED_TRACE(away);
        WholeDaemon d(3);
        const std::string storage = d.dirs.root() + "/storage";
        const std::string elsewhere = d.dirs.root() + "/" + away;
        ASSERT_NO_FATAL_FAILURE(startBackedUp(d));

        ASSERT_EQ(rename((storage + "/media").c_str(), elsewhere.c_str()), 0);
        ASSERT_NO_FATAL_FAILURE(expectSitsOut(d, storage, "while running"));
        ASSERT_NO_FATAL_FAILURE(expectTakenWhenBack(d, storage, elsewhere, "back while running"));
        expectCleanExit(d);
    }
}

TEST(ZylordShareAwayTest, AShareAwayWhenTheDaemonStartsSitsOutEachBackupUntilItIsBack) {
    ZYLOR_IN_NET_NAMESPACE();
    WholeDaemon d(3);
    const std::string storage = d.dirs.root() + "/storage";
    const std::string elsewhere = d.dirs.root() + "/unplugged";
    ASSERT_NO_FATAL_FAILURE(startBackedUp(d));

    const int exit = d.stop();
    ASSERT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << d.daemon->output();
    ASSERT_EQ(rename((storage + "/media").c_str(), elsewhere.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitReady()) << d.daemon->output();
    ASSERT_NO_FATAL_FAILURE(expectSitsOut(d, storage, "after a start"));
    ASSERT_NO_FATAL_FAILURE(expectTakenWhenBack(d, storage, elsewhere, "back after a start"));
    expectCleanExit(d);
}

// The share's folder moved away under a backup, cache folder and all: while
// the scan goes through it, or while a new file of it is read for upload.
// The cache fails once moved, and the run says the share is gone, not that
// its volume refused a write, nor fails the other share with it; the next
// backups sit it out until it is back.
TEST(ZylordShareAwayTest, AShareMovedAwayUnderABackupIsNotOnThisDevice) {
    ZYLOR_IN_NET_NAMESPACE();
    const struct {
        const char* when;
        const char* held;  // right in the share: the scan's opening, or a read
        bool read;
    } cases[] = {
        {"while scanned", "small", false},
        {"while a file is read", "new.bin", true},
    };
    for (const auto& at : cases) {
        SCOPED_TRACE(at.when);
        WholeDaemon d(3);
        const std::string storage = d.dirs.root() + "/storage";
        const std::string media = storage + "/media";
        const std::string elsewhere = d.dirs.root() + "/unplugged";
        ASSERT_NO_FATAL_FAILURE(startBackedUp(d));

        ASSERT_TRUE(writeFile(media + "/new.bin", randomBytes(300000, 5)));
        std::ofstream(storage + "/docs/new.txt") << "taken all the same\n";
        FolderGate gate(media, at.read);
        std::string why;
        if (!gate.holding(why)) GTEST_SKIP() << "no folder can be held here: " << why;
        const int before = d.ends();
        ASSERT_EQ(d.sync("start").code, 200);
        ASSERT_TRUE(gate.passUntil(media + "/" + at.held, at.read, kWait)) << d.daemon->output();
        ASSERT_EQ(rename(media.c_str(), elsewhere.c_str()), 0);
        gate.openUp();
        ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
        EXPECT_EQ(d.lastSync("lastSyncRC"), "TransientError");
        EXPECT_EQ(d.lastSync("lastSyncResult"), kAway) << d.daemon->output();
        StoredSnapshot snapshot = d.stored(d.newest());
        EXPECT_EQ(snapshot.entries.count("docs/new.txt"), 1u);
        EXPECT_EQ(snapshot.entries.count("media/small/f0001.dat"), 1u);
        ASSERT_NO_FATAL_FAILURE(expectSitsOut(d, storage, "moved under a run"));
        ASSERT_NO_FATAL_FAILURE(expectTakenWhenBack(d, storage, elsewhere, "back after a move under a run"));
        expectCleanExit(d);
    }
}

// Saves that leave the selection as it is keep a selected share that is
// away: a pause and a resume (each writes the settings), a new retry
// interval. Once the share is back, the next backup takes it.
TEST(ZylordShareAwayTest, SavesThatLeaveTheSelectionAloneKeepAShareThatIsAway) {
    ZYLOR_IN_NET_NAMESPACE();
    WholeDaemon d(3);
    const std::string storage = d.dirs.root() + "/storage";
    const std::string elsewhere = d.dirs.root() + "/unplugged";
    ASSERT_NO_FATAL_FAILURE(d.startAttached());
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    ASSERT_EQ(d.lastSync("lastSyncRC"), "OK") << d.lastSync("lastSyncResult");

    const struct {
        const char* save;
        std::function<bool()> made;
    } saves[] = {
        {"pause and resume", [&] { return d.sync("pause").code == 200 && d.sync("resume").code == 200; }},
        {"retry interval",
         [&] { return d.c().call(1, "/config/backup/retryInterval", DataSet::toXML(DataSet(5))).code == 200; }},
    };
    for (const auto& save : saves) {
        SCOPED_TRACE(save.save);
        ASSERT_EQ(rename((storage + "/media").c_str(), elsewhere.c_str()), 0);
        ASSERT_TRUE(save.made()) << d.daemon->output();
        EXPECT_NE(DataSet::toXML(get(d.c(), "/config/backup/backupPolicy/includeSets")).find("media"),
                  std::string::npos);
        ASSERT_NO_FATAL_FAILURE(expectTakenWhenBack(d, storage, elsewhere, save.save));
    }
    expectCleanExit(d);
}

// A new selection that still names a selected share that is away keeps it,
// through the settings and through the one-step set alike: it sits out the
// runs and is taken again once back. A share never selected that is not
// here is still refused by the one-step set.
TEST(ZylordShareAwayTest, ANewSelectionKeepsASelectedShareThatIsAway) {
    ZYLOR_IN_NET_NAMESPACE();
    WholeDaemon d(3);
    const std::string storage = d.dirs.root() + "/storage";
    const std::string elsewhere = d.dirs.root() + "/unplugged";
    ASSERT_NO_FATAL_FAILURE(d.startAttached());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    ASSERT_EQ(d.lastSync("lastSyncRC"), "OK") << d.lastSync("lastSyncResult");
    ASSERT_EQ(mkdir((storage + "/other").c_str(), 0755), 0);
    std::ofstream(storage + "/other/o.txt") << "one more share\n";
    ASSERT_EQ(rename((storage + "/media").c_str(), elsewhere.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(expectSitsOut(d, storage, "before the new selection"));

    auto selected = [&] { return DataSet::toXML(get(d.c(), "/config/backup/backupPolicy/includeSets")); };
    // The selection saved with one more share ticked, media still named.
    DataSet policy = get(d.c(), "/config/backup/backupPolicy");
    ASSERT_NE(policy, DataSet::NullDataSet);
    DataSet shares = policy.get("includeSets").get(0).get("directoryTree").get("children");
    DataSet other(DataSet::OBJECT, "DirEntry", nullptr, false);
    other.set("name", DataSet("other"));
    other.set("isIncluded", DataSet(true));
    shares.add(other);
    ASSERT_EQ(d.c().call(1, "/config/backup/backupPolicy", DataSet::toXML(policy)).code, 200);
    EXPECT_TRUE(has(selected(), "media")) << selected();
    EXPECT_TRUE(has(selected(), "other")) << selected();
    ASSERT_NO_FATAL_FAILURE(expectSitsOut(d, storage, "after the new selection"));
    EXPECT_EQ(d.stored(d.newest()).entries.count("other/o.txt"), 1u);

    // The same through the one-step set, and a share never selected that is
    // not here refused, the settings as they were.
    ASSERT_EQ(d.easySet({"docs", "media", "other"}, intervalSchedule(24, 0), "None", nullptr).code, 200)
        << d.daemon->output();
    EXPECT_TRUE(has(selected(), "media")) << selected();
    wirebytes::Response refused = d.easySet({"docs", "nothere"}, intervalSchedule(24, 0), "None", nullptr);
    EXPECT_NE(refused.code, 200);
    EXPECT_TRUE(has(refused.body, "Folder nothere doesn")) << refused.body;
    EXPECT_TRUE(has(selected(), "media")) << selected();

    ASSERT_TRUE(d.awaitReady()) << d.daemon->output();
    ASSERT_NO_FATAL_FAILURE(expectTakenWhenBack(d, storage, elsewhere, "back after the new selection"));
    EXPECT_EQ(d.stored(d.newest()).entries.count("other/o.txt"), 1u);
    expectCleanExit(d);
}
