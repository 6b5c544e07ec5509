// A selection changed while a backup runs, through the running daemon's
// local API: what the running backup left out is backed up by a run that
// starts as soon as that one ends.

#include <gtest/gtest.h>

#include <string>

#include "cloud/CloudProtocol.h"
#include "nas/tests/TwoShareFixture.h"
#include "testsupport/NetNamespace.h"

using namespace wholetest;
using wirebytes::Response;

namespace {

// Every share, in the one include set.
const char kEverything[] =
    "<obj class=\"BackupPolicy\"><att id=\"includeSets\"><list>"
    "<obj class=\"BackupSet\"><att id=\"name\"><val>All File Types</val></att>"
    "<att id=\"isEnabled\"><val>true</val></att><att id=\"directoryTree\">"
    "<obj class=\"DirEntry\"><att id=\"name\"><val>root</val></att>"
    "<att id=\"isIncluded\"><val>true</val></att></obj></att></obj></list></att></obj>";

bool holdsShare(const StoredSnapshot& snapshot, const std::string& share) {
    for (const std::string& entry : snapshot.entries)
        if (entry == share || entry.compare(0, share.size() + 1, share + "/") == 0) return true;
    return false;
}

}  // namespace

// An encrypted folder, whose settings change attaches nothing again: the
// running backup goes on without the share added, and the next starts at
// its end, not at the next scheduled time a day later.
TEST(ZylordBackupSelectionTest, ShareAddedDuringABackupIsTakenByARunRightAfterIt) {
    ZYLOR_IN_NET_NAMESPACE();
    WholeDaemon d(3);
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_EQ(d.easySet({"docs"}, intervalSchedule(24, 0), "Default", nullptr).code, 200);
    ASSERT_TRUE(d.awaitReady()) << d.daemon->output();

    // The run stands at its first file's commit while the selection changes.
    const std::string gate = "open." + std::to_string(cloudproto::kCommitFileTransaction);
    portalprogram::shutGate(d.state.path(), cloudproto::kCommitFileTransaction, gate);
    const int before = d.ends();
    ASSERT_EQ(d.sync("start").code, 200);
    ASSERT_TRUE(portalprogram::awaitGate(d.state.path(), cloudproto::kCommitFileTransaction)) << d.daemon->output();
    // Its snapshot, taken while it stands: the next run may have begun its
    // own by the time this one's end is seen.
    const std::string first = d.newest();
    Response r = d.c().call(1, "/config/backup/backupPolicy", kEverything);
    ASSERT_EQ(r.code, 200) << r.body;
    portalprogram::openGate(d.state.path(), gate);
    ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
    EXPECT_TRUE(holdsShare(d.stored(first), "docs"));
    EXPECT_FALSE(holdsShare(d.stored(first), "media"));

    // The next run comes by itself, at once, and takes the share added.
    ASSERT_TRUE(d.awaitEnd(before + 1)) << d.daemon->output();
    EXPECT_EQ(d.events("BackupEndedLog").size(), 2u);
    const std::string second = d.newest();
    EXPECT_NE(second, first);
    EXPECT_TRUE(holdsShare(d.stored(second), "media"));
    expectCleanExit(d);
}
