// The snapshot listing of /proc/backup from the portal's snapshot ids.

#include "nas/backup/SnapshotList.h"

#include <gtest/gtest.h>

#include "nas/backup/tests/SyncFixture.h"
#include "testsupport/ScopedEnv.h"

using namespace synctest;

class SnapshotListTest : public SyncFixture {};

TEST_F(SnapshotListTest, OnlyNumericIdsWithLocalTimeStamps) {
    ZYLOR_IN_NET_NAMESPACE();
    ScopedEnv zone("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    tzset();
    start();
    // 1283421600 is 2010-09-02T10:00:00 UTC, noon in summer at CET; 1262347200 is
    // 2010-01-01T12:00:00 UTC, 13:00 in winter.
    DataSet proc = backupdata::snapshotProc(
        db.get(), {"current", "1283421600123", "not a number", "0x10", "", "-5", "1262347200999",
                   "99999999999999999999"});
    DataSet snapshots = proc.get("snapshots");
    ASSERT_EQ(snapshots.length(), 2);
    EXPECT_EQ(snapshots.get(0).get("id").value(), "1283421600123");
    EXPECT_EQ(snapshots.get(0).get("timestamp").value(), "2010-09-02T12:00:00");
    EXPECT_EQ(snapshots.get(1).get("id").value(), "1262347200999");
    EXPECT_EQ(snapshots.get(1).get("timestamp").value(), "2010-01-01T13:00:00");
    EXPECT_EQ(snapshots.get(0).getClass(), std::string("CloudSnapshot"));
    EXPECT_EQ(proc.getClass(), std::string("BackupProc"));
    EXPECT_EQ(backupdata::snapshotProc(db.get(), {}).get("snapshots").length(), 0);
}

// 2010-10-31: at 03:00 summer time the clock went back to 02:00. The two
// snapshots taken at 02:30 are told apart by their offsets.
TEST_F(SnapshotListTest, SnapshotsInTheRepeatedHourShowTheirOffsets) {
    ZYLOR_IN_NET_NAMESPACE();
    ScopedEnv zone("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    tzset();
    start();
    DataSet snapshots =
        backupdata::snapshotProc(db.get(), {"1288485000000", "1288488600000", "1288492200000"}).get("snapshots");
    ASSERT_EQ(snapshots.length(), 3);
    EXPECT_EQ(snapshots.get(0).get("timestamp").value(), "2010-10-31T02:30:00+02:00");
    EXPECT_EQ(snapshots.get(1).get("timestamp").value(), "2010-10-31T02:30:00+01:00");
    EXPECT_EQ(snapshots.get(2).get("timestamp").value(), "2010-10-31T03:30:00");
}

TEST_F(SnapshotListTest, ANumberTheListNamedBeforeIsListedOnce) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    DataSet snapshots = backupdata::snapshotProc(
        db.get(), {"1700000000000", "1700000000000", "01700000000000", "1700000001000"})
                            .get("snapshots");
    ASSERT_EQ(snapshots.length(), 2);
    EXPECT_EQ(snapshots.get(0).get("id").value(), "1700000000000");
    EXPECT_EQ(snapshots.get(1).get("id").value(), "1700000001000");
}

// A time as the listing shows it names the snapshot taken in that second.
TEST(SnapshotInSecond, TheNewestIdOfThatSecond) {
    const std::vector<std::string> ids = {"current", "1700000000999", "1700000000001",
                                          "1700000001000", "junk", "1699999999999"};
    EXPECT_EQ(backupdata::snapshotInSecond(ids, 1700000000), "1700000000999");
    EXPECT_EQ(backupdata::snapshotInSecond(ids, 1700000001), "1700000001000");
    EXPECT_EQ(backupdata::snapshotInSecond(ids, 1699999999), "1699999999999");
    EXPECT_EQ(backupdata::snapshotInSecond(ids, 1700000002), "");
    EXPECT_EQ(backupdata::snapshotInSecond({}, 0), "");
}

// A second without a snapshot is answered with the newest one before it and
// the oldest one after it, by the names a restore gives them.
TEST(SnapshotsNear, TheNewestBeforeAndTheOldestAfter) {
    ScopedEnv zone("TZ", "UTC0");
    tzset();
    const std::vector<std::string> ids = {"current", "1700000100000", "1700000000999", "junk",
                                          "1700000200000", "1699999000000"};
    const struct {
        long long second;
        const char* near;
    } cases[] = {
        {1700000050, "snapshot 1700000000999 of 2023-11-14T22:13:20, snapshot 1700000100000 of 2023-11-14T22:15:00"},
        {1700000300, "snapshot 1700000200000 of 2023-11-14T22:16:40"},
        {1699998000, "snapshot 1699999000000 of 2023-11-14T21:56:40"},
    };
    for (const auto& c : cases) EXPECT_EQ(backupdata::snapshotsNear(ids, c.second), c.near) << c.second;
    EXPECT_EQ(backupdata::snapshotsNear({"current"}, 1700000050), "");
}

// An id that holds no time is named without one, never with the time now.
TEST(SnapshotNamed, AnIdWithoutATimeIsNamedAlone) {
    ScopedEnv zone("TZ", "UTC0");
    tzset();
    EXPECT_EQ(backupdata::snapshotNamed("1700000100000"), "snapshot 1700000100000 of 2023-11-14T22:15:00");
    for (const char* id : {"0", "123", "999", "current"})
        EXPECT_EQ(backupdata::snapshotNamed(id), std::string("snapshot ") + id);
}

// A snapshot a backup of the device was cut off in is marked; the others,
// and an unfinished id the portal no longer lists, are not.
TEST_F(SnapshotListTest, OnlyTheUnfinishedOnesAreMarked) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    DataSet snapshots = backupdata::snapshotProc(db.get(), {"1700000000000", "1700000001000", "1700000002000"},
                                                 {"1700000001000", "1699999999000"})
                            .get("snapshots");
    ASSERT_EQ(snapshots.length(), 3);
    EXPECT_EQ(snapshots.get(0).get("unfinished"), DataSet::NullDataSet);
    EXPECT_EQ(snapshots.get(1).get("unfinished").value(), "true");
    EXPECT_EQ(snapshots.get(2).get("unfinished"), DataSet::NullDataSet);
}

TEST(SnapshotAfterTest, ASnapshotIsAfterAnotherByItsMilliseconds) {
    EXPECT_TRUE(backupdata::snapshotAfter("1700000001000", "1700000000000"));
    EXPECT_FALSE(backupdata::snapshotAfter("1700000000000", "1700000001000"));
    EXPECT_FALSE(backupdata::snapshotAfter("1700000000000", "1700000000000"));
    EXPECT_TRUE(backupdata::snapshotAfter("1700000000001", "0001700000000000")) << "leading zeros are the same number";
    for (const char* other : {"", "current", "17x", "99999999999999999999"}) {
        EXPECT_FALSE(backupdata::snapshotAfter(other, "1700000000000")) << other;
        EXPECT_FALSE(backupdata::snapshotAfter("1700000000000", other)) << other;
    }
}
